/*
 * Keeps a table as parallel vectors, a value and a presence flag per row for `ds` and for each
 * value column, and derives other tables from it. New columns are sized by the current row count,
 * so the methods that append rows first add the columns they need and then lengthen every vector
 * together. Appending, trimming and assigning change the table in place. Sorting, de-duplicating
 * and dropping incomplete rows work out a row mask or order and leave the copying to `take`,
 * directly or through `filter`; the grid builds its result on its own.
 */
#include "frame/frame.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

namespace frame {

namespace {

// NaN compares unequal to itself, hence the second test. Zero and negative zero count as equal.
bool same_double(double a, double b) {
  return a == b || (std::isnan(a) && std::isnan(b));
}

}  // namespace

// Going through `add_column` means a repeated name yields one column and "ds" throws.
Frame::Frame(const std::vector<std::string>& value_columns) {
  for (const auto& name : value_columns) add_column(name);
}

std::vector<std::string> Frame::column_names() const {
  std::vector<std::string> names;
  names.reserve(columns_.size() + 1);
  names.emplace_back(k_ds);
  for (const auto& c : columns_) names.push_back(c.name);
  return names;
}

// A linear scan by exact name. The pointer aims into `columns_`, so adding a column may leave it
// dangling.
const Column* Frame::find(std::string_view name) const {
  for (const auto& c : columns_) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

Column* Frame::find(std::string_view name) {
  for (auto& c : columns_) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

const Column& Frame::column(std::string_view name) const {
  const Column* c = find(name);
  if (c == nullptr) throw std::out_of_range("no column \"" + std::string(name) + "\" in the table");
  return *c;
}

Column& Frame::column(std::string_view name) {
  Column* c = find(name);
  if (c == nullptr) throw std::out_of_range("no column \"" + std::string(name) + "\" in the table");
  return *c;
}

// The reference returned stays good only until another column is added, since `push_back` may move
// the whole vector.
Column& Frame::add_column(const std::string& name) {
  if (name == k_ds) throw std::invalid_argument("\"ds\" cannot be a value column");
  if (Column* existing = find(name)) return *existing;
  Column c;
  c.name = name;
  // One entry per existing row keeps the column as long as `ds_`; the zeros are mere filler behind
  // flags of 0.
  c.values.assign(rows(), 0.0);
  c.valid.assign(rows(), 0);
  columns_.push_back(std::move(c));
  return columns_.back();
}

// All checks run on the arguments before any member is touched, so a throw leaves the table as it
// was.
void Frame::assign(std::vector<std::int64_t> ds, std::vector<std::uint8_t> ds_valid,
                   std::vector<Column> columns) {
  const std::size_t n = ds.size();
  // Flags made here get the room their values were given, so that appending
  // to a table read with spare room moves no column.
  if (ds_valid.empty()) {
    ds_valid.reserve(ds.capacity());
    ds_valid.assign(n, 1);
  }
  if (ds_valid.size() != n) throw std::invalid_argument("ds validity has a different length than ds");
  for (std::size_t i = 0; i < columns.size(); ++i) {
    auto& c = columns[i];
    if (c.name == k_ds) throw std::invalid_argument("\"ds\" cannot be a value column");
    // Comparing with the earlier columns only is enough to catch each pair once. Names must be
    // unique because `find` stops at the first match.
    for (std::size_t j = 0; j < i; ++j) {
      if (columns[j].name == c.name) throw std::invalid_argument("column \"" + c.name + "\" appears twice");
    }
    if (c.valid.empty()) {
      c.valid.reserve(c.values.capacity());
      c.valid.assign(c.values.size(), 1);
    }
    if (c.values.size() != n || c.valid.size() != n) {
      throw std::invalid_argument("column \"" + c.name + "\" has a different length than ds");
    }
  }
  ds_ = std::move(ds);
  ds_valid_ = std::move(ds_valid);
  columns_ = std::move(columns);
}

// Starts the row as missing in every column, then fills in the cells that carry a value.
void Frame::append_row(std::optional<std::int64_t> ds, const std::vector<Cell>& cells) {
  // Must come before `ds_` grows: a column added here gets `rows()` entries, and the loop below
  // adds the one for the new row. A cell named "ds" throws here, before the row is begun.
  for (const auto& cell : cells) add_column(cell.first);
  ds_.push_back(ds.value_or(0));
  ds_valid_.push_back(ds.has_value() ? 1 : 0);
  for (auto& c : columns_) {
    c.values.push_back(0.0);
    c.valid.push_back(0);
  }
  // `find` cannot return null, as every named column was added above. If a name occurs twice, the
  // later value wins, but a later empty cell does not clear an earlier value.
  for (const auto& [name, value] : cells) {
    Column& c = *find(name);
    if (value) {
      c.values.back() = *value;
      c.valid.back() = 1;
    }
  }
}

void Frame::append(const Frame& other) {
  // Done while `rows()` is still the old count, so columns new to this table start with missing
  // cells for the old rows.
  for (const auto& c : other.columns_) add_column(c.name);
  const std::size_t old_rows = rows();
  const std::size_t added = other.rows();
  ds_.insert(ds_.end(), other.ds_.begin(), other.ds_.end());
  ds_valid_.insert(ds_valid_.end(), other.ds_valid_.begin(), other.ds_valid_.end());
  for (auto& c : columns_) {
    if (const Column* src = other.find(c.name)) {
      c.values.insert(c.values.end(), src->values.begin(), src->values.end());
      c.valid.insert(c.valid.end(), src->valid.begin(), src->valid.end());
    } else {
      // A column `other` lacks gets missing cells for all the added rows.
      c.values.resize(old_rows + added, 0.0);
      c.valid.resize(old_rows + added, 0);
    }
  }
}

void Frame::erase_first_rows(std::size_t count) {
  // Without this clamp the end iterator below would run past the vectors.
  count = std::min(count, rows());
  const auto erase_front = [count](auto& v) { v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(count)); };
  erase_front(ds_);
  erase_front(ds_valid_);
  for (auto& c : columns_) {
    erase_front(c.values);
    erase_front(c.valid);
  }
}

Frame Frame::filter(const std::vector<bool>& keep) const {
  if (keep.size() != rows()) throw std::invalid_argument("filter mask length differs from the row count");
  std::vector<std::size_t> indices;
  indices.reserve(rows());
  for (std::size_t row = 0; row < keep.size(); ++row) {
    if (keep[row]) indices.push_back(row);
  }
  return take(indices);
}

// Reads rows by index, so it serves for selecting, reordering and repeating alike.
Frame Frame::take(const std::vector<std::size_t>& row_indices) const {
  Frame out;
  const std::size_t n = row_indices.size();
  out.ds_.resize(n);
  out.ds_valid_.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t row = row_indices[i];
    // This check also covers the column loop below, which uses the same indices unchecked.
    if (row >= rows()) throw std::out_of_range("row index beyond the table");
    out.ds_[i] = ds_[row];
    out.ds_valid_[i] = ds_valid_[row];
  }
  out.columns_.reserve(columns_.size());
  for (const auto& c : columns_) {
    Column oc;
    oc.name = c.name;
    oc.values.resize(n);
    oc.valid.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      oc.values[i] = c.values[row_indices[i]];
      oc.valid[i] = c.valid[row_indices[i]];
    }
    out.columns_.push_back(std::move(oc));
  }
  return out;
}

// An empty table counts as sorted, and equal neighbours are allowed.
bool Frame::is_sorted_by_ds() const {
  for (std::size_t row = 0; row < rows(); ++row) {
    if (ds_valid_[row] == 0) return false;
    if (row > 0 && ds_[row] < ds_[row - 1]) return false;
  }
  return true;
}

Frame Frame::sorted_by_ds() const {
  // Samples are appended in time order almost always; skip the sort then.
  if (is_sorted_by_ds()) return *this;
  std::vector<std::size_t> order(rows());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [this](std::size_t a, std::size_t b) {
    // A present time goes before a missing one, and two missing ones tie, so they keep their
    // storage order. Their stored `ds_` values are never compared.
    if (ds_valid_[a] == 0 || ds_valid_[b] == 0) return ds_valid_[a] != 0 && ds_valid_[b] == 0;
    return ds_[a] < ds_[b];
  });
  return take(order);
}

Frame Frame::dedup_keep_last() const {
  if (is_sorted_by_ds()) {
    // Equal times stand next to each other: keep the last of each run.
    std::vector<bool> keep(rows(), true);
    // Written as `row + 1 < rows()` because `rows() - 1` would wrap around on an empty table. The
    // last row always stays.
    for (std::size_t row = 0; row + 1 < rows(); ++row) keep[row] = ds_[row] != ds_[row + 1];
    return filter(keep);
  }
  // Order rows by time (stable, so equal times keep storage order); the last
  // of each run of equal times is the one to keep.
  std::vector<std::size_t> order(rows());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [this](std::size_t a, std::size_t b) {
    if (ds_valid_[a] == 0 || ds_valid_[b] == 0) return ds_valid_[a] != 0 && ds_valid_[b] == 0;
    return ds_[a] < ds_[b];
  });
  std::vector<bool> keep(rows(), true);
  for (std::size_t i = 0; i + 1 < order.size(); ++i) {
    const std::size_t a = order[i];
    const std::size_t b = order[i + 1];
    // The mask is indexed by storage row, not by sorted position, which is why the result keeps
    // storage order. For times 5, 3, 5 the order is rows 1, 0, 2; rows 0 and 2 tie, row 0 is
    // dropped, and 3, 5 remain.
    if (ds_valid_[a] != 0 && ds_valid_[b] != 0 && ds_[a] == ds_[b]) keep[a] = false;
  }
  return filter(keep);
}

// Walks points and rows together in one forward pass, which is why the rows must be sorted. With
// rows at 10, 20, 20 and a grid from 5 to 30 by 10, the points are 5, 15, 25 and take no row, row
// 0 and row 2.
Frame Frame::on_grid(std::int64_t start, std::int64_t step, std::int64_t end) const {
  if (step <= 0) throw std::invalid_argument("grid step must be positive");
  for (std::size_t row = 0; row < rows(); ++row) {
    if (ds_valid_[row] == 0) throw std::invalid_argument("cannot lay a table with a missing ds on a grid");
    if (row > 0 && ds_[row] < ds_[row - 1]) {
      throw std::invalid_argument("cannot lay a table on a grid unless it is sorted by ds");
    }
  }
  // For each point, the source row (or none) whose values it carries.
  std::vector<std::size_t> source;
  std::vector<std::int64_t> points;
  constexpr std::size_t k_none = static_cast<std::size_t>(-1);
  std::size_t next = 0;  // first row whose ds lies after the current point
  if (end >= start) {
    // Subtracting as unsigned gives the right distance even when `end - start` would not fit a
    // signed 64-bit value. From 5 to 30 by 10 this is 25 / 10 + 1 = 3 points.
    const auto count = static_cast<std::size_t>(
        (static_cast<std::uint64_t>(end) - static_cast<std::uint64_t>(start)) / static_cast<std::uint64_t>(step) + 1);
    points.reserve(count);
    source.reserve(count);
    std::int64_t point = start;
    for (std::size_t i = 0; i < count; ++i, point += step) {
      while (next < rows() && ds_[next] <= point) ++next;
      points.push_back(point);
      // `next` has passed every row at or before the point, so the row just behind it is the
      // latest, and the last among equal times.
      source.push_back(next == 0 ? k_none : next - 1);
    }
  }
  Frame out;
  const std::size_t n = points.size();
  out.ds_ = std::move(points);
  out.ds_valid_.assign(n, 1);
  for (const auto& c : columns_) {
    Column oc;
    oc.name = c.name;
    oc.values.assign(n, 0.0);
    oc.valid.assign(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
      if (source[i] == k_none) continue;
      oc.values[i] = c.values[source[i]];
      // The flag is copied along with the value: a cell missing in the source row stays missing,
      // with no search further back for that column.
      oc.valid[i] = c.valid[source[i]];
    }
    out.columns_.push_back(std::move(oc));
  }
  return out;
}

Frame Frame::drop_missing() const {
  std::vector<bool> keep(rows());
  for (std::size_t row = 0; row < rows(); ++row) {
    bool ok = ds_valid_[row] != 0;
    // With no value columns, only `ds` decides.
    for (const auto& c : columns_) ok = ok && c.valid[row] != 0;
    keep[row] = ok;
  }
  return filter(keep);
}

bool Frame::operator==(const Frame& other) const {
  if (rows() != other.rows() || columns_.size() != other.columns_.size()) return false;
  for (std::size_t row = 0; row < rows(); ++row) {
    if (ds_valid_[row] != other.ds_valid_[row]) return false;
    // Values are compared only where the flag is set, as the filler under a missing cell may
    // differ between equal tables.
    if (ds_valid_[row] != 0 && ds_[row] != other.ds_[row]) return false;
  }
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    const Column& a = columns_[i];
    const Column& b = other.columns_[i];
    if (a.name != b.name) return false;
    for (std::size_t row = 0; row < rows(); ++row) {
      if (a.valid[row] != b.valid[row]) return false;
      if (a.valid[row] != 0 && !same_double(a.values[row], b.values[row])) return false;
    }
  }
  return true;
}

}  // namespace frame
