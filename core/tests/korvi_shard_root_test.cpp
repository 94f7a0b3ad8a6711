// The root-column record of one band: its three states, the moves between
// them chunk by chunk, and what a reader gets back.

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvi/shard/bands.hpp"
#include "proto/response.hpp"

namespace vantrel::korvi_shard_root_test {
namespace {

using korvi::shard::RootColumn;
using Opt = std::optional<std::string>;

// One cell at the root position; `Short` leaves the row without one.
enum class Kind { Text, Number, Price, Timestamp, Null, Unset, Short };
struct RootCell {
  Kind kind = Kind::Text;
  std::string text;
};
RootCell tx(std::string s) { return {Kind::Text, std::move(s)}; }
RootCell k(Kind kind) { return {kind, {}}; }

constexpr std::size_t ROOT = 1;

// Rows of two cells, a number then the root cell (or one cell when Short).
proto::DataTable chunk_of(const std::vector<RootCell>& cells) {
  proto::DataTable t;
  t.headers = {"ms_of_day", "root"};
  for (const auto& c : cells) {
    t.begin_row();
    t.add_number(7);
    switch (c.kind) {
      case Kind::Text: t.add_text(c.text); break;
      case Kind::Number: t.add_number(42); break;
      case Kind::Price: t.add_price(100, 8); break;
      case Kind::Timestamp: t.add_timestamp(1'700'000'000'000); break;
      case Kind::Null: t.add_null(); break;
      case Kind::Unset: t.add_unset(); break;
      case Kind::Short: break;
    }
  }
  return t;
}

struct Step {
  std::size_t rows_before;
  std::vector<RootCell> cells;
};

RootColumn::State uniform(Opt v) { return RootColumn::Uniform{std::move(v)}; }
RootColumn::State per_row(std::vector<Opt> v) { return RootColumn::PerRow{std::move(v)}; }

struct Case {
  std::string name;
  std::vector<Step> steps;
  RootColumn::State expected;
};

std::vector<Case> cases() {
  const Opt spy = "SPY";
  const Opt qqq = "QQQ";
  const Opt none;
  return {
      {"nothing_fed_is_unseen", {}, RootColumn::Unseen{}},
      {"empty_first_chunk_stays_unseen", {{0, {}}}, RootColumn::Unseen{}},
      {"uniform_first_chunk", {{0, {tx("SPY"), tx("SPY")}}}, uniform(spy)},
      {"agreeing_second_chunk_unchanged", {{0, {tx("SPY"), tx("SPY")}}, {2, {tx("SPY")}}}, uniform(spy)},
      {"mixed_second_chunk_back_fills_shared_value",
       {{0, {tx("SPY"), tx("SPY"), tx("SPY"), tx("SPY"), tx("SPY")}}, {5, {tx("SPY"), tx("QQQ"), tx("SPY")}}},
       per_row({spy, spy, spy, spy, spy, spy, qqq, spy})},
      {"absent_then_text_back_fills_absent", {{0, {k(Kind::Null), k(Kind::Number)}}, {2, {tx("QQQ"), tx("QQQ")}}},
       per_row({none, none, qqq, qqq})},
      {"no_text_anywhere_is_uniform_absent",
       {{0, {k(Kind::Number), k(Kind::Price), k(Kind::Timestamp), k(Kind::Null), k(Kind::Unset), k(Kind::Short)}}},
       uniform(none)},
      {"empty_text_and_absent_are_mixed", {{0, {tx(""), k(Kind::Null)}}}, per_row({Opt(""), none})},
      {"empty_text_alone_is_uniform_empty", {{0, {tx(""), tx("")}}}, uniform(Opt(""))},
      {"unseen_with_earlier_rows_goes_per_row", {{3, {tx("A"), tx("A")}}}, per_row({none, none, none, "A", "A"})},
      {"unseen_mixed_first_chunk", {{0, {tx("A"), tx("B")}}}, per_row({"A", "B"})},
      {"uniform_fed_other_value", {{0, {tx("A"), tx("A")}}, {2, {tx("B")}}}, per_row({"A", "A", "B"})},
      {"per_row_appends_ignoring_rows_before",
       {{0, {tx("A"), tx("B")}}, {99, {tx("C"), k(Kind::Short)}}},
       per_row({"A", "B", "C", none})},
      {"empty_chunk_changes_nothing_in_per_row", {{0, {tx("A"), tx("B")}}, {2, {}}}, per_row({"A", "B"})},
      {"empty_chunk_changes_nothing_in_uniform", {{0, {tx("A")}}, {1, {}}}, uniform(Opt("A"))},
      {"case_differs", {{0, {tx("SPY")}}, {1, {tx("spy")}}}, per_row({"SPY", "spy"})},
      {"trailing_blank_differs", {{0, {tx("SPY")}}, {1, {tx("SPY ")}}}, per_row({"SPY", "SPY "})},
  };
}

TEST(KorviShardRootColumn, Transitions) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    RootColumn root;
    for (const auto& s : c.steps) root.observe_chunk(s.rows_before, chunk_of(s.cells), ROOT);
    EXPECT_EQ(root.state(), c.expected);
  }
}

TEST(KorviShardRootColumn, KeepsOwnCopiesAfterTheChunkIsGone) {
  RootColumn root;
  {
    proto::DataTable t = chunk_of({tx("SPY"), tx("QQQ")});
    root.observe_chunk(0, t, ROOT);
  }
  EXPECT_EQ(root.value_at(0), std::optional<std::string_view>("SPY"));
  EXPECT_EQ(root.value_at(1), std::optional<std::string_view>("QQQ"));
}

struct ReadCase {
  std::string name;
  std::vector<Step> steps;
  std::optional<std::optional<std::string_view>> single;
  std::vector<std::optional<std::string_view>> rows;  // value_at(0..n)
};

TEST(KorviShardRootColumn, Readers) {
  using SV = std::optional<std::string_view>;
  const std::vector<ReadCase> table = {
      {"unseen", {}, SV(), {SV(), SV()}},
      {"uniform_value", {{0, {tx("SPY")}}}, SV("SPY"), {SV("SPY"), SV("SPY"), SV("SPY")}},
      {"uniform_absent", {{0, {k(Kind::Null)}}}, SV(), {SV(), SV()}},
      // PerRow has no single value; past the end of its list reads absent.
      {"per_row", {{0, {tx("A"), k(Kind::Null), tx("B")}}}, std::nullopt, {SV("A"), SV(), SV("B"), SV()}},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    RootColumn root;
    for (const auto& s : c.steps) root.observe_chunk(s.rows_before, chunk_of(s.cells), ROOT);
    EXPECT_EQ(root.single_value(), c.single);
    for (std::size_t i = 0; i < c.rows.size(); ++i) EXPECT_EQ(root.value_at(i), c.rows[i]) << "row " << i;
  }
}

}  // namespace
}  // namespace vantrel::korvi_shard_root_test
