#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <memory>
#include <numeric>
#include <vector>

#include "row_segments.hpp"

namespace row_segments_test {

using vantrel::columns::RowSegments;
using vantrel::columns::RunOwner;

// Runs of the given sizes holding from, from + 1, ... in order, each owned
// by a counter that records its release.
struct Built {
  RowSegments<int> rows;
  std::shared_ptr<int> released = std::make_shared<int>(0);
};

Built runs_of(const std::vector<std::size_t>& sizes, int from = 0) {
  Built b;
  int next = from;
  for (const std::size_t n : sizes) {
    struct Held {
      std::vector<int> values;
      std::shared_ptr<int> released;
    };
    auto held = std::make_unique<Held>(Held{std::vector<int>(n), b.released});
    std::iota(held->values.begin(), held->values.end(), next);
    next += static_cast<int>(n);
    int* data = held->values.data();
    b.rows.append_run(data, n, RunOwner(held.release(), [](void* p) noexcept {
                        std::unique_ptr<Held> h(static_cast<Held*>(p));
                        ++*h->released;
                      }));
  }
  return b;
}

std::vector<int> iota_to(int n) {
  std::vector<int> v(static_cast<std::size_t>(n));
  std::iota(v.begin(), v.end(), 0);
  return v;
}

// Every way of reading the rows sees `want` in order: each index, both
// iteration directions from either end, iterator steps of every length, and
// the runs' spans.
void expect_reads(const RowSegments<int>& rows, const std::vector<int>& want) {
  ASSERT_EQ(rows.size(), want.size());
  const auto n = static_cast<std::ptrdiff_t>(want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(rows[i], want[i]) << i;
  EXPECT_EQ(std::vector<int>(rows.begin(), rows.end()), want);
  std::vector<int> backwards;
  for (auto it = rows.end(); it != rows.begin();) backwards.push_back(*--it);
  EXPECT_EQ(backwards, std::vector<int>(want.rbegin(), want.rend()));
  for (std::ptrdiff_t i = 0; i <= n; ++i) {
    for (std::ptrdiff_t j = 0; j <= n; ++j) {
      const auto it = rows.begin() + i;
      const auto to = it + (j - i);
      ASSERT_EQ(to - rows.begin(), j) << i << " " << j;
      ASSERT_EQ(rows.end() - (n - j) - to, 0) << i << " " << j;
      if (j < n) {
        ASSERT_EQ(it[j - i], want[static_cast<std::size_t>(j)]) << i << " " << j;
        ASSERT_EQ(*to, want[static_cast<std::size_t>(j)]) << i << " " << j;
      }
    }
  }
  std::vector<int> spans;
  for (std::size_t k = 0; k < rows.run_count(); ++k) {
    EXPECT_FALSE(rows.run(k).empty()) << k;
    spans.insert(spans.end(), rows.run(k).begin(), rows.run(k).end());
  }
  EXPECT_EQ(spans, want);
  if (!want.empty()) {
    EXPECT_EQ(rows.front(), want.front());
    EXPECT_EQ(rows.back(), want.back());
  }
}

// Index, iteration both ways, iterator arithmetic and the per-run spans all
// see the same records in order, whatever the runs' sizes; an empty run is
// not kept and its owner goes at once.
TEST(RowSegments, ReadsAcrossRunsInOrder) {
  static_assert(std::random_access_iterator<RowSegments<int>::const_iterator>);
  static_assert(std::random_access_iterator<RowSegments<int>::iterator>);
  Built b = runs_of({3, 0, 1, 5, 2});
  const RowSegments<int>& rows = b.rows;
  EXPECT_EQ(*b.released, 1);  // the empty run
  ASSERT_EQ(rows.size(), 11u);
  ASSERT_EQ(rows.run_count(), 4u);
  const std::vector<int> want = iota_to(11);
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(rows[i], want[i]) << i;
  EXPECT_EQ(std::vector<int>(rows.begin(), rows.end()), want);
  EXPECT_EQ(std::vector<int>(std::make_reverse_iterator(rows.end()), std::make_reverse_iterator(rows.begin())),
            std::vector<int>(want.rbegin(), want.rend()));
  for (std::ptrdiff_t i = 0; i <= 11; ++i) {
    for (std::ptrdiff_t j = 0; j <= 11; ++j) {
      const auto it = rows.begin() + i;
      ASSERT_EQ((it + (j - i)) - rows.begin(), j);
      if (j < 11) {
        ASSERT_EQ(it[j - i], want[static_cast<std::size_t>(j)]) << i << " " << j;
      }
    }
  }
  std::vector<int> spans;
  for (std::size_t k = 0; k < rows.run_count(); ++k) spans.insert(spans.end(), rows.run(k).begin(), rows.run(k).end());
  EXPECT_EQ(spans, want);
  EXPECT_EQ(rows.front(), 0);
  EXPECT_EQ(rows.back(), 10);
  EXPECT_TRUE(rows == want);
  EXPECT_EQ(std::lower_bound(rows.begin(), rows.end(), 7) - rows.begin(), 7);
}

// Splicing moves runs, not records; copies are deep and joined into one
// run; every owner goes exactly once, when the rows holding it go.
TEST(RowSegments, SpliceMovesRunsAndCopiesOwnTheirRecords) {
  Built a = runs_of({2, 3});
  Built b = runs_of({4});
  const int* first_of_b = &b.rows[0];
  a.rows.splice(std::move(b.rows));
  EXPECT_TRUE(b.rows.empty());
  ASSERT_EQ(a.rows.size(), 9u);
  EXPECT_EQ(&a.rows[5], first_of_b);
  EXPECT_EQ(a.rows.to_vector(), (std::vector<int>{0, 1, 2, 3, 4, 0, 1, 2, 3}));

  RowSegments<int> copy = a.rows;
  EXPECT_EQ(copy.run_count(), 1u);
  EXPECT_TRUE(copy == a.rows);
  copy[0] = 42;
  EXPECT_EQ(a.rows[0], 0);

  RowSegments<int> moved = std::move(a.rows);
  EXPECT_TRUE(a.rows.empty());
  EXPECT_EQ(a.rows.begin(), a.rows.end());
  EXPECT_EQ(*a.released + *b.released, 0);
  moved.clear();
  EXPECT_EQ(*a.released, 2);
  EXPECT_EQ(*b.released, 1);
}

// Rows of several runs spliced onto rows of several runs are indexed from
// where the rows they join end, run after run: every read sees the joined
// records in order, read where they were written, and splicing again goes
// on from the new end.
TEST(RowSegments, SplicedRunsOfAnySizeReadInOrder) {
  struct Case {
    std::vector<std::size_t> onto;
    std::vector<std::size_t> spliced;
  };
  const Case cases[] = {{{2, 3}, {4, 3}}, {{4, 3}, {1, 2, 5}}, {{}, {4, 3}}, {{1}, {3, 1, 4}}, {{3, 4}, {1}}};
  for (const Case& c : cases) {
    Built a = runs_of(c.onto);
    const int joined = static_cast<int>(a.rows.size());
    Built b = runs_of(c.spliced, joined);
    const int total = joined + static_cast<int>(b.rows.size());
    const std::size_t runs = a.rows.run_count() + b.rows.run_count();
    std::vector<const int*> written;
    for (std::size_t i = 0; i < b.rows.size(); ++i) written.push_back(&b.rows[i]);
    a.rows.splice(std::move(b.rows));
    SCOPED_TRACE(::testing::Message() << "onto " << joined << " rows, " << total << " in all");
    EXPECT_TRUE(b.rows.empty());
    EXPECT_EQ(a.rows.run_count(), runs);
    expect_reads(a.rows, iota_to(total));
    for (std::size_t i = 0; i < written.size(); ++i) {
      EXPECT_EQ(&a.rows[static_cast<std::size_t>(joined) + i], written[i]) << i;
    }

    Built more = runs_of({2, 3}, total);
    a.rows.splice(std::move(more.rows));
    expect_reads(a.rows, iota_to(total + 5));
    a.rows.clear();
    EXPECT_EQ(*a.released + *b.released + *more.released, static_cast<int>(runs) + 2);
  }
}

// An adopted vector is one run, read where it was, and taken back out
// without a copy.
TEST(RowSegments, AdoptsAndGivesBackAVectorInPlace) {
  std::vector<int> v = iota_to(5);
  const int* at = v.data();
  RowSegments<int> rows = std::move(v);
  EXPECT_EQ(&rows[0], at);
  std::vector<int> back = std::move(rows).to_vector();
  EXPECT_EQ(back.data(), at);
  EXPECT_EQ(back, iota_to(5));
  EXPECT_TRUE(rows.empty());
  EXPECT_TRUE(RowSegments<int>(std::vector<int>{}).empty());
  EXPECT_EQ(RowSegments<int>(std::vector<int>{}).run_count(), 0u);
}

}  // namespace row_segments_test
