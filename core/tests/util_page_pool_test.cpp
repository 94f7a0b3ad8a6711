#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "korvi/row_parts.hpp"
#include "util/page_pool.hpp"

namespace util_page_pool_test {

using vantrel::korvi::stream::ROW_PART_POOL_BLOCKS;
using vantrel::korvi::stream::row_part_pool;
using vantrel::korvi::stream::RowParts;
using vantrel::util::PageBlock;
using vantrel::util::PagePool;

constexpr std::size_t BLOCK = std::size_t{64} << 10;

TEST(UtilPagePool, KeepsAtMostItsBoundAndHandsKeptBlocksOutFirst) {
  PagePool pool(BLOCK, 2);
  std::vector<PageBlock> blocks;
  for (int i = 0; i < 3; ++i) {
    blocks.push_back(pool.take());
    ASSERT_TRUE(blocks.back());
    EXPECT_EQ(blocks.back().size(), BLOCK);
  }
  std::set<void*> given;
  for (auto& b : blocks) {
    given.insert(b.data());
    pool.give(std::move(b));
  }
  EXPECT_EQ(pool.kept(), 2u);
  // A block of another size, or an empty one, is never kept; either way the
  // giver is left without it.
  pool.give(PageBlock::map(BLOCK * 2));
  pool.give(PageBlock());
  EXPECT_EQ(pool.kept(), 2u);
  PageBlock other = PageBlock::map(BLOCK / 2);
  ASSERT_TRUE(other);
  pool.give(std::move(other));
  EXPECT_FALSE(other);
  EXPECT_EQ(pool.kept(), 2u);
  PageBlock again = pool.take();
  EXPECT_TRUE(given.contains(again.data()));
  EXPECT_EQ(pool.kept(), 1u);
  pool.clear();
  EXPECT_EQ(pool.kept(), 0u);
}

struct alignas(64) Row {
  std::uint64_t id;
  std::uint64_t pad[7];
};

// Appends `n` rows whose ids count up from `from`, through room() and
// commit() as the decoder writes them.
void append_ids(RowParts<Row>& parts, std::uint64_t from, std::size_t n) {
  for (std::size_t i = 0; i < n;) {
    std::size_t available = 0;
    Row* at = parts.room(available);
    const std::size_t k = std::min(available, n - i);
    for (std::size_t j = 0; j < k; ++j) at[j] = Row{from + i + j, {}};
    parts.commit(k);
    i += k;
  }
}

// Rows written into reused parts read back as written, whatever the parts
// held before, and once the rows or the collection are dropped the pool
// holds no more than its bound.
TEST(UtilPagePool, RowPartsReuseTheirPoolAndKeepItBounded) {
  row_part_pool().clear();
  constexpr std::size_t parts = ROW_PART_POOL_BLOCKS + 3;
  const std::size_t n = RowParts<Row>::PART_ROWS * parts - 5;
  for (std::uint64_t round = 0; round < 3; ++round) {
    RowParts<Row> collected;
    for (std::size_t i = 0; i < n;) {
      std::size_t available = 0;
      Row* at = collected.room(available);
      const std::size_t k = std::min(available, n - i);
      for (std::size_t j = 0; j < k; ++j) at[j] = Row{round * n + i + j, {}};
      collected.commit(k);
      i += k;
    }
    EXPECT_LE(row_part_pool().kept(), ROW_PART_POOL_BLOCKS);
    {
      const auto rows = collected.take();
      ASSERT_EQ(rows.size(), n);
      for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(rows[i].id, round * n + i) << round << " " << i;
      // The rows keep their parts while they are held.
      EXPECT_EQ(row_part_pool().kept(), 0u);
    }
    EXPECT_EQ(row_part_pool().kept(), ROW_PART_POOL_BLOCKS);
  }
  {
    // A collection dropped without its join, or cut back, gives its parts
    // back too, still within the bound.
    RowParts<Row> dropped;
    std::vector<Row> some(RowParts<Row>::PART_ROWS * parts, Row{7, {}});
    dropped.append(some.data(), some.size());
    EXPECT_EQ(row_part_pool().kept(), 0u);
    dropped.truncate(1);
    EXPECT_EQ(row_part_pool().kept(), ROW_PART_POOL_BLOCKS);
  }
  EXPECT_EQ(row_part_pool().kept(), ROW_PART_POOL_BLOCKS);
}

// A large response's parts become its rows' storage: every record stays
// where it was written, so the rows are written once and never joined into
// a second buffer.
TEST(UtilPagePool, RowPartsTakeKeepsLargeResponsesInPlace) {
  using Parts = RowParts<Row>;
  // The last part more than half used, so it is kept too, cut back.
  const std::size_t n = Parts::FIRST_ROWS + 2 * Parts::PART_ROWS + Parts::PART_ROWS * 3 / 4;
  const std::size_t probes[] = {0, Parts::FIRST_ROWS - 1, Parts::FIRST_ROWS, Parts::FIRST_ROWS + Parts::PART_ROWS,
                                n - 1};
  Parts collected;
  std::vector<const Row*> written;
  for (std::uint64_t i = 0; i < n; ++i) {
    const Row row{i, {}};
    collected.append(&row, 1);
  }
  for (const std::size_t i : probes) written.push_back(collected.slots_from(i).data());
  const auto rows = collected.take();
  ASSERT_EQ(rows.size(), n);
  for (std::size_t k = 0; k < std::size(probes); ++k) {
    EXPECT_EQ(&rows[probes[k]], written[k]) << probes[k];
    EXPECT_EQ(rows[probes[k]].id, probes[k]);
  }
}

// A response of a few rows is held in the first part, from the heap: it
// takes no block from the pool (so responses in flight at once never map
// and clear fresh parts each), and the first row past it takes exactly one.
TEST(UtilPagePool, FewRowsTakeNoPoolPart) {
  row_part_pool().clear();
  {
    RowParts<Row> warm;
    std::vector<Row> some(RowParts<Row>::FIRST_ROWS + 1, Row{1, {}});
    warm.append(some.data(), some.size());
  }
  ASSERT_EQ(row_part_pool().kept(), 1u);
  // The warm block is back in the pool once the rows are taken when the
  // last part is mostly unused (its records are copied out), and once the
  // rows are dropped when they keep it.
  using Parts = RowParts<Row>;
  struct Case {
    std::size_t rows;
    std::size_t kept_while_collected;  // of the one warm block
    std::size_t kept_while_rows_held;
    std::size_t runs;  // of the rows taken
  };
  const Case cases[] = {{1, 1, 1, 1},
                        {Parts::FIRST_ROWS, 1, 1, 1},
                        {Parts::FIRST_ROWS + 1, 0, 1, 2},
                        {Parts::FIRST_ROWS + Parts::PART_ROWS / 2 - 1, 0, 1, 2},
                        {Parts::FIRST_ROWS + Parts::PART_ROWS, 0, 0, 2}};
  for (const Case& c : cases) {
    RowParts<Row> collected;
    for (std::uint64_t i = 0; i < c.rows; ++i) {
      const Row row{i, {}};
      collected.append(&row, 1);
    }
    EXPECT_EQ(row_part_pool().kept(), c.kept_while_collected) << c.rows;
    {
      const auto rows = collected.take();
      ASSERT_EQ(rows.size(), c.rows);
      EXPECT_EQ(rows.run_count(), c.runs) << c.rows;
      for (std::size_t i = 0; i < c.rows; ++i) ASSERT_EQ(rows[i].id, i) << c.rows << " " << i;
      EXPECT_EQ(row_part_pool().kept(), c.kept_while_rows_held) << c.rows;
    }
    EXPECT_EQ(row_part_pool().kept(), 1u) << c.rows;
  }
  // Cut back into the first part, the pool parts go back.
  RowParts<Row> cut;
  std::vector<Row> some(RowParts<Row>::FIRST_ROWS + 3, Row{2, {}});
  cut.append(some.data(), some.size());
  EXPECT_EQ(row_part_pool().kept(), 0u);
  cut.truncate(RowParts<Row>::FIRST_ROWS);
  EXPECT_EQ(row_part_pool().kept(), 1u);
  EXPECT_EQ(cut.take().size(), RowParts<Row>::FIRST_ROWS);
}

// Cut back to a count inside a pool part, a collection keeps that part:
// only the parts past it go back, so another collection that takes and
// overwrites the pool's blocks meanwhile never writes over a kept row, and
// every kept row reads back as written, with the rows collected after it.
TEST(UtilPagePool, RowPartsTruncateKeepsThePartsOfTheRowsKept) {
  using Parts = RowParts<Row>;
  struct Case {
    std::size_t collected;
    std::size_t kept;
    std::size_t given_back;  // parts to the pool
  };
  const Case cases[] = {{Parts::FIRST_ROWS + 10, Parts::FIRST_ROWS + 5, 0},
                        {Parts::FIRST_ROWS + Parts::PART_ROWS + 10, Parts::FIRST_ROWS + Parts::PART_ROWS + 5, 0},
                        {Parts::FIRST_ROWS + 2 * Parts::PART_ROWS, Parts::FIRST_ROWS + Parts::PART_ROWS, 1}};
  constexpr std::uint64_t OTHER = std::uint64_t{1} << 40;
  constexpr std::size_t MORE = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.collected << " rows cut to " << c.kept);
    row_part_pool().clear();
    Parts collected;
    append_ids(collected, 0, c.collected);
    collected.truncate(c.kept);
    ASSERT_EQ(collected.size(), c.kept);
    EXPECT_EQ(row_part_pool().kept(), c.given_back);
    // Every block the pool holds, and fresh ones, written whole.
    Parts other;
    const std::size_t others = Parts::FIRST_ROWS + 2 * Parts::PART_ROWS;
    append_ids(other, OTHER, others);
    EXPECT_EQ(row_part_pool().kept(), 0u);
    append_ids(collected, c.kept, MORE);
    const auto rows = collected.take();
    ASSERT_EQ(rows.size(), c.kept + MORE);
    for (std::size_t i = 0; i < rows.size(); ++i) ASSERT_EQ(rows[i].id, i) << i;
    const auto other_rows = other.take();
    ASSERT_EQ(other_rows.size(), others);
    for (std::size_t i = 0; i < others; ++i) ASSERT_EQ(other_rows[i].id, OTHER + i) << i;
  }
}

}  // namespace util_page_pool_test
