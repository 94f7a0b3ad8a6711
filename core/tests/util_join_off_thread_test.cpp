#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "util/join_off_thread.hpp"

namespace util_join_off_thread_test {

namespace threads = vantrel::util::threads;
using threads::Joined;
using threads::JoinWait;

constexpr auto kLimit = std::chrono::seconds(20);

std::string thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Where and when `after` ran: on which thread, under which name, and whether
// the joined thread had already finished its body.
struct AfterSeen {
  std::thread::id on;
  std::string name;
  bool body_done = false;
};

// A thread that waits (bounded) for `release`, then marks `done`.
std::thread held_thread(std::shared_future<void> release, std::shared_ptr<std::atomic<bool>> done) {
  return std::thread([release, done] {
    (void)release.wait_for(kLimit);
    done->store(true);
  });
}

TEST(UtilJoinOffThread, AThreadLettingGoOfItselfHandsTheJoinToANamedJoiner) {
  auto seen = std::make_shared<std::promise<AfterSeen>>();
  std::future<AfterSeen> seen_future = seen->get_future();
  std::promise<Joined> outcome;
  std::future<Joined> outcome_future = outcome.get_future();
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto self = std::make_shared<std::thread>();
  std::promise<void> owned;
  *self = std::thread([&, self_ready = owned.get_future().share()]() mutable {
    (void)self_ready.wait_for(kLimit);
    const auto r = threads::join_off_thread("test-joiner-thread", *self, JoinWait::ends,
                                            [seen, done]() mutable noexcept {
                                              seen->set_value({std::this_thread::get_id(), thread_name(), done->load()});
                                            });
    outcome.set_value(r.joined);
    done->store(true);
  });
  const std::thread::id worker = self->get_id();
  owned.set_value();

  ASSERT_EQ(outcome_future.wait_for(kLimit), std::future_status::ready);
  EXPECT_EQ(outcome_future.get(), Joined::handed_off);
  ASSERT_EQ(seen_future.wait_for(kLimit), std::future_status::ready);
  const AfterSeen s = seen_future.get();
  // The joiner ran `after` once the thread had ended, under the kernel's cut
  // of its name.
  EXPECT_NE(s.on, worker);
  EXPECT_EQ(s.name, "test-joiner-thr");
  EXPECT_TRUE(s.body_done);
}

TEST(UtilJoinOffThread, EachCaseJoinsWhereItsRuleSays) {
  struct Case {
    const char* name;
    JoinWait wait;
    bool starter_refuses;
    Joined joined;
    bool after_runs_here;  // else on the joiner, or (let go) never
  };
  const Case cases[] = {
      {"another thread is joined here", JoinWait::ends, false, Joined::here, true},
      {"a long join goes to the joiner", JoinWait::too_long, false, Joined::handed_off, false},
      {"a long join without a joiner is done here", JoinWait::too_long, true, Joined::here, true},
      {"a join that waits for the caller goes to the joiner", JoinWait::for_caller, false, Joined::handed_off, false},
      {"a join that waits for the caller without a joiner is let go", JoinWait::for_caller, true, Joined::let_go,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::vector<std::thread> held;
    held.push_back(held_thread(released, done));
    held.push_back(held_thread(released, done));
    auto started_names = std::make_shared<std::vector<std::string>>();
    const threads::StartThread start = [refuses = c.starter_refuses, started_names](
                                           std::string_view name,
                                           std::function<void()> body) -> std::expected<std::thread, std::string> {
      started_names->emplace_back(name);
      if (refuses) return std::unexpected("no more threads");
      return std::thread(std::move(body));
    };
    auto seen = std::make_shared<std::promise<AfterSeen>>();
    std::future<AfterSeen> seen_future = seen->get_future();
    // A join here waits for the release: release first, except where the
    // join must not happen here.
    const bool joins_here = c.joined == Joined::here;
    if (joins_here) release.set_value();
    const auto r = threads::join_off_thread("test-joiner", held, c.wait,
                                            [seen, done]() mutable noexcept {
                                              seen->set_value({std::this_thread::get_id(), thread_name(), done->load()});
                                            },
                                            start);
    if (!joins_here) release.set_value();
    EXPECT_EQ(r.joined, c.joined);
    EXPECT_EQ(r.failure, c.starter_refuses ? "no more threads" : "");
    for (const std::thread& t : held) EXPECT_FALSE(t.joinable());
    if (c.wait == JoinWait::ends) {
      EXPECT_TRUE(started_names->empty());
    } else {
      EXPECT_EQ(*started_names, std::vector<std::string>{"test-joiner"});
    }
    if (c.joined == Joined::let_go) {
      EXPECT_EQ(seen_future.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
      seen.reset();  // `after` was dropped uncalled with the job
      EXPECT_EQ(seen_future.wait_for(kLimit), std::future_status::ready);
      EXPECT_THROW(seen_future.get(), std::future_error);
      continue;
    }
    ASSERT_EQ(seen_future.wait_for(kLimit), std::future_status::ready);
    const AfterSeen s = seen_future.get();
    EXPECT_TRUE(s.body_done);
    if (c.after_runs_here) {
      EXPECT_EQ(s.on, std::this_thread::get_id());
    } else {
      EXPECT_NE(s.on, std::this_thread::get_id());
      EXPECT_EQ(s.name, "test-joiner");
    }
  }
}

}  // namespace util_join_off_thread_test
