#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A small column table for time series: one timestamp column `ds` and any
// number of named double columns, each cell possibly missing.
namespace frame {

// One value column. `valid` holds one byte per row (1 = present). A missing
// cell's value is unspecified; NaN is an ordinary value, not "missing".
struct Column {
  std::string name;
  std::vector<double> values;
  std::vector<std::uint8_t> valid;

  bool is_valid(std::size_t row) const { return valid[row] != 0; }
  std::optional<double> at(std::size_t row) const {
    return valid[row] != 0 ? std::optional<double>(values[row]) : std::nullopt;
  }
};

// One cell of a row being appended: a column name and its value (missing
// when empty).
using Cell = std::pair<std::string, std::optional<double>>;

// Rows stand in storage order; nothing here sorts or de-duplicates unless
// asked. Every column (and `ds`) always has exactly `rows()` entries.
class Frame {
 public:
  static constexpr std::string_view k_ds = "ds";

  Frame() = default;
  // An empty table with `ds` followed by the given value columns.
  explicit Frame(const std::vector<std::string>& value_columns);

  std::size_t rows() const { return ds_.size(); }
  bool empty() const { return ds_.empty(); }

  // `ds` in nanoseconds of local wall-clock time; `ds_valid` one byte per row.
  const std::vector<std::int64_t>& ds() const { return ds_; }
  const std::vector<std::uint8_t>& ds_valid() const { return ds_valid_; }
  bool ds_is_valid(std::size_t row) const { return ds_valid_[row] != 0; }
  std::optional<std::int64_t> ds_at(std::size_t row) const {
    return ds_valid_[row] != 0 ? std::optional<std::int64_t>(ds_[row]) : std::nullopt;
  }

  // Value columns in table order (`ds` is not among them).
  const std::vector<Column>& columns() const { return columns_; }
  // "ds" followed by the value column names.
  std::vector<std::string> column_names() const;

  bool has_column(std::string_view name) const { return find(name) != nullptr; }
  // nullptr when there is no value column of that name.
  const Column* find(std::string_view name) const;
  Column* find(std::string_view name);
  // Throws std::out_of_range naming the column when it does not exist.
  const Column& column(std::string_view name) const;
  Column& column(std::string_view name);

  // Adds a value column at the end, every cell missing; returns the existing
  // one when the name is taken. "ds" is rejected (std::invalid_argument).
  Column& add_column(const std::string& name);

  // Replaces the whole `ds` column and value columns at once; every vector
  // must have the same length (std::invalid_argument otherwise). Empty
  // validity vectors mean every cell is present.
  void assign(std::vector<std::int64_t> ds, std::vector<std::uint8_t> ds_valid,
              std::vector<Column> columns);

  // Appends one row. Cells naming a column the table lacks add that column
  // (earlier rows missing there); columns the row does not name get a
  // missing cell. A missing `ds` is allowed.
  void append_row(std::optional<std::int64_t> ds, const std::vector<Cell>& cells);
  // Appends every row of `other` after this table's rows with the union of
  // the columns: this table's columns first, then `other`'s new ones.
  void append(const Frame& other);

  // Drops the first `count` rows (all of them when there are fewer) in
  // place, keeping each column's block: cheaper than a filter when the rows
  // to drop are the oldest of a sorted table.
  void erase_first_rows(std::size_t count);
  // Rows whose `keep` entry is true, in storage order. `keep` must have
  // `rows()` entries (std::invalid_argument otherwise).
  Frame filter(const std::vector<bool>& keep) const;
  template <class Predicate>
  Frame filter_rows(Predicate&& keep_row) const {
    std::vector<bool> keep(rows());
    for (std::size_t row = 0; row < rows(); ++row) keep[row] = static_cast<bool>(keep_row(row));
    return filter(keep);
  }
  // The given rows, in the given order (rows may repeat).
  Frame take(const std::vector<std::size_t>& row_indices) const;

  // Every `ds` present and none smaller than the one before.
  bool is_sorted_by_ds() const;
  // Stable sort by `ds` ascending; rows with a missing `ds` go last.
  Frame sorted_by_ds() const;
  // Of the rows sharing one `ds`, only the last in storage order stays;
  // the kept rows keep their storage order. Rows with a missing `ds` are
  // all kept.
  Frame dedup_keep_last() const;
  // Lays the table on the grid start, start + step, ... up to and including
  // `end` (when reached). Each point takes every value column of the latest
  // row whose `ds` is at or before it, however far back; a point before
  // every row gets missing cells. The table must be sorted by `ds` with no
  // missing `ds` (std::invalid_argument otherwise); among rows with equal
  // `ds` the last counts. `step` must be positive (std::invalid_argument).
  Frame on_grid(std::int64_t start, std::int64_t step, std::int64_t end) const;
  // Rows with no missing cell, `ds` included.
  Frame drop_missing() const;

  // Same columns in the same order and the same cells; missing cells match
  // whatever value they hold, and NaN matches NaN.
  bool operator==(const Frame& other) const;

 private:
  std::vector<std::int64_t> ds_;
  std::vector<std::uint8_t> ds_valid_;
  std::vector<Column> columns_;
};

}  // namespace frame
