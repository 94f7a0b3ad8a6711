#pragma once
// join_off_thread: lets go of std::threads by joining them, on a thread of
// its own when the caller must not wait for the join.
//
//   util::threads::join_off_thread("vantrel-joiner", worker);
//   util::threads::join_off_thread("vantrel-joiner", worker, JoinWait::too_long,
//                                  [state = std::move(state)]() mutable noexcept { fold(state); });
//
// Guarantees:
// - The join never waits for the calling thread: when one of the threads is
//   the calling thread, or the caller says the join would wait for it
//   (JoinWait::for_caller), a detached thread named `name` joins them instead
//   and the call returns without waiting.
// - With JoinWait::too_long that thread joins them as well: the threads end,
//   but later than the caller may wait.
// - `after` runs once, when every thread is joined, on the thread that joined
//   them.
// - When no joiner can start (the starter fails, or memory runs out), a join
//   that ends is done here, then `after`; one that would wait for the caller
//   is let go: the threads are detached and `after` never runs. The outcome
//   says which, with the starter's failure text.
// - The joiner is started under `name` and takes its first 15 characters (all
//   the kernel keeps) as its thread name, so /proc shows which joiner it is.
// - Never throws: a thread that cannot be joined is let go, and what `after`
//   throws is dropped.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "util/threads.hpp"

namespace vantrel::util::threads {

// Starts `body` on a new thread that `name` describes; the failure text is
// the operating system's.
using StartThread =
    std::function<std::expected<std::thread, std::string>(std::string_view name, std::function<void()> body)>;

// What a join on the calling thread would wait for, as far as the caller knows.
enum class JoinWait {
  ends,        // threads that end by themselves: joined here unless one is the calling thread
  too_long,    // longer than the caller may wait: handed to the joiner, else joined here
  for_caller,  // something that waits for the calling thread: handed to the joiner, else let go
};

enum class Joined { here, handed_off, let_go };

struct JoinOutcome {
  Joined joined = Joined::here;
  std::string failure;  // why no joiner started, when one was wanted and none did
};

namespace detail {

// Runs `body` on a detached thread started by `start` (a plain std::thread
// when empty) under `name`; the thread first takes the kernel's cut of it as
// its name. The failure text when no thread starts.
std::expected<void, std::string> start_joiner(std::string_view name, std::function<void()> body,
                                              const StartThread& start) noexcept;

struct NoAfter {
  void operator()() const noexcept {}
};

}  // namespace detail

template <class After = detail::NoAfter>
JoinOutcome join_off_thread(std::string_view name, std::span<std::thread> threads, JoinWait wait = JoinWait::ends,
                            After after = {}, const StartThread& start = {}) noexcept {
  auto run_after = [](After& a) noexcept {
    try {
      a();
    } catch (...) {
    }
  };
  const std::thread::id me = std::this_thread::get_id();
  bool waits_for_caller = wait == JoinWait::for_caller;
  for (const std::thread& t : threads) waits_for_caller = waits_for_caller || t.get_id() == me;
  if (!waits_for_caller && wait == JoinWait::ends) {
    for (std::thread& t : threads) join_quietly(t);
    run_after(after);
    return {};
  }

  struct Job {
    std::vector<std::thread> threads;
    std::optional<After> after;
  };
  std::shared_ptr<Job> job;
  std::string failure;
  try {
    job = std::make_shared<Job>();
    job->after.emplace(std::move(after));
    job->threads.reserve(threads.size());
    for (std::thread& t : threads) job->threads.push_back(std::move(t));
    auto started = detail::start_joiner(
        name,
        [job, run_after]() noexcept {
          for (std::thread& t : job->threads) join_quietly(t);
          run_after(*job->after);
        },
        start);
    if (started) return {Joined::handed_off, {}};
    failure = std::move(started.error());
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  // No joiner: the threads are wherever the failure left them.
  std::vector<std::thread>* kept = job ? &job->threads : nullptr;
  auto each = [&](auto&& f) {
    for (std::thread& t : threads) f(t);
    if (kept != nullptr) {
      for (std::thread& t : *kept) f(t);
    }
  };
  if (waits_for_caller) {
    each([](std::thread& t) { detach_quietly(t); });
    return {Joined::let_go, std::move(failure)};
  }
  each([](std::thread& t) { join_quietly(t); });
  if (job && job->after) {
    run_after(*job->after);
  } else {
    run_after(after);
  }
  return {Joined::here, std::move(failure)};
}

template <class After = detail::NoAfter>
JoinOutcome join_off_thread(std::string_view name, std::thread& thread, JoinWait wait = JoinWait::ends,
                            After after = {}, const StartThread& start = {}) noexcept {
  return join_off_thread(name, std::span<std::thread>(&thread, 1), wait, std::move(after), start);
}

}  // namespace vantrel::util::threads
