/*
 * Exercises the in-memory table Frame through building, joining, filtering, sorting, deduplicating
 * and sampling onto a time grid. A typical case builds a few rows with make_y or append_row, runs
 * one operation and reads the result back with cells_of. That helper turns cells into optionals,
 * so one comparison covers values and missing cells alike. Tests share no table, so each can run
 * alone.
 */
#include "frame/frame.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using frame::Frame;
using Cells = std::vector<std::optional<double>>;

constexpr auto k_missing = std::nullopt;

// A table with ds and a "y" column built from parallel lists.
Frame make_y(const std::vector<std::int64_t>& ds, const Cells& y) {
  Frame f({"y"});
  // y needs at least as many entries as ds, since y[i] is read without a bounds check.
  for (std::size_t i = 0; i < ds.size(); ++i) f.append_row(ds[i], {{"y", y[i]}});
  return f;
}

// NaN cells can't be compared through this list, because NaN never equals itself; such cells need
// isnan on the stored value.
Cells cells_of(const Frame& f, const std::string& name) {
  Cells out;
  const auto& c = f.column(name);
  for (std::size_t row = 0; row < f.rows(); ++row) out.push_back(c.at(row));
  return out;
}

// Columns a row names for the first time go to the end, and rows before it get missing cells
// there. Columns it leaves out get a missing cell too, so every column stays as long as ds.
TEST(FrameTest, AppendRowTakesTheUnionOfColumns) {
  Frame f({"y"});
  f.append_row(1, {{"y", 1.0}});
  f.append_row(2, {{"y", 2.0}, {"floor", 5.0}});
  f.append_row(std::nullopt, {{"cap", 9.0}});

  EXPECT_EQ(f.column_names(), (std::vector<std::string>{"ds", "y", "floor", "cap"}));
  EXPECT_EQ(cells_of(f, "y"), (Cells{1.0, 2.0, k_missing}));
  EXPECT_EQ(cells_of(f, "floor"), (Cells{k_missing, 5.0, k_missing}));
  EXPECT_EQ(cells_of(f, "cap"), (Cells{k_missing, k_missing, 9.0}));
  EXPECT_FALSE(f.ds_is_valid(2));
}

// Columns are matched by name, not by position: b lists cap before y, yet its 3.0 lands under y.
// Rows aren't sorted by time, so 5 stays behind 20.
TEST(FrameTest, AppendFrameKeepsOrderAndFillsMissingCells) {
  Frame a = make_y({10, 20}, {1.0, 2.0});
  Frame b({"cap", "y"});
  b.append_row(5, {{"cap", 7.0}, {"y", 3.0}});

  a.append(b);
  EXPECT_EQ(a.column_names(), (std::vector<std::string>{"ds", "y", "cap"}));
  EXPECT_EQ(a.ds(), (std::vector<std::int64_t>{10, 20, 5}));
  EXPECT_EQ(cells_of(a, "y"), (Cells{1.0, 2.0, 3.0}));
  EXPECT_EQ(cells_of(a, "cap"), (Cells{k_missing, k_missing, 7.0}));

  // Appending to an empty table (the new-series case) adopts the other's columns.
  Frame empty;
  empty.append(a);
  EXPECT_EQ(empty, a);
}

TEST(FrameTest, NanIsAValueNotAMissingCell) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Frame f = make_y({1, 2}, {nan, 1.0});
  EXPECT_TRUE(f.column("y").is_valid(0));
  EXPECT_EQ(f.drop_missing().rows(), 2U);
  EXPECT_TRUE(std::isnan(f.on_grid(1, 1, 1).column("y").values[0]));
}

TEST(FrameTest, FilterAndTake) {
  Frame f = make_y({1, 2, 3, 4}, {10.0, 20.0, 30.0, 40.0});
  const Frame odd = f.filter_rows([&](std::size_t row) { return f.ds()[row] % 2 == 1; });
  EXPECT_EQ(odd.ds(), (std::vector<std::int64_t>{1, 3}));
  EXPECT_EQ(cells_of(odd, "y"), (Cells{10.0, 30.0}));
  EXPECT_THROW(f.filter({true}), std::invalid_argument);
  EXPECT_EQ(f.take({3, 3}).ds(), (std::vector<std::int64_t>{4, 4}));
}

TEST(FrameTest, EraseFirstRowsKeepsTheRestWithTheirFlags) {
  Frame f({"y"});
  f.append_row(1, {{"y", 10.0}});
  f.append_row(std::nullopt, {{"y", 20.0}});
  f.append_row(3, {});
  f.append_row(4, {{"y", 40.0}, {"cap", 9.0}});
  // Taken before the erase, which changes f in place. Rows 2 and 3 move to 0 and 1, and their
  // validity flags have to move with them.
  Frame expected = f.filter_rows([](std::size_t row) { return row >= 2; });
  f.erase_first_rows(2);
  EXPECT_EQ(f, expected);
  EXPECT_FALSE(f.column("y").is_valid(0));
  EXPECT_TRUE(f.column("cap").is_valid(1));
  f.erase_first_rows(5);
  EXPECT_EQ(f.rows(), 0U);
  EXPECT_EQ(f.columns().size(), 2U);
}

TEST(FrameTest, SortIsStableAndPutsMissingDsLast) {
  Frame f({"y"});
  f.append_row(3, {{"y", 1.0}});
  f.append_row(std::nullopt, {{"y", 2.0}});
  f.append_row(1, {{"y", 3.0}});
  f.append_row(3, {{"y", 4.0}});
  const Frame sorted = f.sorted_by_ds();
  // The two rows at ds 3 keep their order, 1.0 before 4.0, and the row without ds comes last.
  EXPECT_EQ(cells_of(sorted, "y"), (Cells{3.0, 1.0, 4.0, 2.0}));
  EXPECT_FALSE(sorted.ds_is_valid(3));
}

// The last rows for 5, 1 and 2 are rows 5, 4 and 3, so the result reads 2, 1, 5: storage order,
// not time order.
TEST(FrameTest, DedupKeepsTheLastRowOfEachDsInStorageOrder) {
  Frame f = make_y({5, 1, 5, 2, 1, 5}, {1.0, 2.0, 3.0, 4.0, 5.0, 6.0});
  const Frame d = f.dedup_keep_last();
  EXPECT_EQ(d.ds(), (std::vector<std::int64_t>{2, 1, 5}));
  EXPECT_EQ(cells_of(d, "y"), (Cells{4.0, 5.0, 6.0}));

  // Already in time order (the usual case, taken by a shortcut).
  const Frame sorted = make_y({1, 1, 2, 3, 3, 3}, {1.0, 2.0, 3.0, 4.0, 5.0, 6.0}).dedup_keep_last();
  EXPECT_EQ(sorted.ds(), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(cells_of(sorted, "y"), (Cells{2.0, 3.0, 6.0}));
}

struct GridCase {
  std::string name;
  std::vector<std::int64_t> ds;
  Cells y;
  std::int64_t start, step, end;
  std::vector<std::int64_t> want_ds;
  Cells want_y;
};

// Each grid point takes the last row at or before it. With rows at 3 and 14, point 0 has none and
// is missing, 5 and 10 take 1.0, and 15 and 20 take 2.0.
TEST(FrameTest, OnGridCarriesTheLatestRowForward) {
  const std::vector<GridCase> cases = {
      {"exact points", {0, 10, 20}, {1.0, 2.0, 3.0}, 0, 10, 20, {0, 10, 20}, {1.0, 2.0, 3.0}},
      {"between points", {3, 14}, {1.0, 2.0}, 0, 5, 20, {0, 5, 10, 15, 20}, {k_missing, 1.0, 1.0, 2.0, 2.0}},
      {"long gap is filled", {0, 100}, {1.0, 2.0}, 0, 25, 100, {0, 25, 50, 75, 100}, {1.0, 1.0, 1.0, 1.0, 2.0}},
      {"end not on grid", {0}, {1.0}, 0, 3, 7, {0, 3, 6}, {1.0, 1.0, 1.0}},
      {"equal ds: last wins", {0, 0, 5}, {1.0, 2.0, 3.0}, 0, 5, 5, {0, 5}, {2.0, 3.0}},
      {"missing cell carried", {0, 5}, {k_missing, 2.0}, 0, 5, 10, {0, 5, 10}, {k_missing, 2.0, 2.0}},
      {"negative times", {-10, -5}, {1.0, 2.0}, -12, 4, -4, {-12, -8, -4}, {k_missing, 1.0, 2.0}},
      {"end before start", {0}, {1.0}, 10, 5, 0, {}, {}},
  };
  for (const auto& c : cases) {
    const Frame g = make_y(c.ds, c.y).on_grid(c.start, c.step, c.end);
    EXPECT_EQ(g.ds(), c.want_ds) << c.name;
    EXPECT_EQ(cells_of(g, "y"), c.want_y) << c.name;
  }
}

// A step of 0 would never get past the start, and carrying rows forward relies on known ds values
// in ascending order.
TEST(FrameTest, OnGridRejectsUnsortedInputAndBadStep) {
  EXPECT_THROW(make_y({2, 1}, {1.0, 2.0}).on_grid(0, 1, 2), std::invalid_argument);
  EXPECT_THROW(make_y({1}, {1.0}).on_grid(0, 0, 2), std::invalid_argument);
  Frame missing_ds({"y"});
  missing_ds.append_row(std::nullopt, {{"y", 1.0}});
  EXPECT_THROW(missing_ds.on_grid(0, 1, 2), std::invalid_argument);
}

TEST(FrameTest, DropMissingLooksAtEveryColumnAndDs) {
  Frame f({"y", "cap"});
  f.append_row(1, {{"y", 1.0}, {"cap", 2.0}});
  f.append_row(2, {{"y", 1.0}});
  f.append_row(std::nullopt, {{"y", 1.0}, {"cap", 2.0}});
  f.append_row(4, {{"y", 3.0}, {"cap", 4.0}});
  EXPECT_EQ(f.drop_missing().ds(), (std::vector<std::int64_t>{1, 4}));
}

TEST(FrameTest, ColumnAccessAndAssignValidateNames) {
  Frame f({"y"});
  EXPECT_THROW(f.column("cap"), std::out_of_range);
  EXPECT_THROW(f.add_column("ds"), std::invalid_argument);
  // Two ds values against one cell in y are refused, as are two columns of the same name in the
  // next call.
  EXPECT_THROW(f.assign({1, 2}, {}, {frame::Column{"y", {1.0}, {}}}), std::invalid_argument);
  EXPECT_THROW(f.assign({1}, {}, {frame::Column{"y", {1.0}, {}}, frame::Column{"y", {2.0}, {}}}),
               std::invalid_argument);
  // Empty flag lists mean that everything is present, as the next two checks show.
  f.assign({1}, {}, {frame::Column{"y", {1.0}, {}}});
  EXPECT_EQ(cells_of(f, "y"), (Cells{1.0}));
  EXPECT_TRUE(f.ds_is_valid(0));
}

}  // namespace
