#include "series/data_file.hpp"

#include <stdexcept>

#include "series/atomic_file.hpp"

namespace virn::data_file {

feather::Table to_feather(const frame::Frame& table) {
  feather::Table out;
  out.columns.reserve(table.columns().size() + 1);
  feather::Column ds;
  ds.name = std::string(frame::Frame::k_ds);
  ds.type = feather::ColumnType::timestamp_ns;
  ds.ints = table.ds();
  ds.valid = table.ds_valid();
  out.columns.push_back(std::move(ds));
  for (const auto& c : table.columns()) {
    feather::Column column;
    column.name = c.name;
    column.type = feather::ColumnType::float64;
    column.doubles = c.values;
    column.valid = c.valid;
    out.columns.push_back(std::move(column));
  }
  return out;
}

frame::Frame from_feather(feather::Table table, const std::string& label) {
  feather::Column* ds = nullptr;
  for (auto& column : table.columns) {
    if (column.name == frame::Frame::k_ds) ds = &column;
  }
  if (ds == nullptr) throw std::runtime_error("data file " + label + " has no \"ds\" column");
  if (ds->type != feather::ColumnType::timestamp_ns) {
    throw std::runtime_error("data file " + label + ": column \"ds\" is not a nanosecond timestamp");
  }
  const std::size_t rows = ds->ints.size();
  std::vector<frame::Column> columns;
  for (auto& column : table.columns) {
    if (&column == ds) continue;
    frame::Column c;
    c.name = column.name;
    switch (column.type) {
      case feather::ColumnType::float64: c.values = std::move(column.doubles); break;
      case feather::ColumnType::int64:
        c.values.reserve(column.ints.size());
        for (const auto i : column.ints) c.values.push_back(static_cast<double>(i));
        break;
      case feather::ColumnType::timestamp_ns:
        throw std::runtime_error("data file " + label + ": column \"" + column.name +
                                 "\" is a timestamp; only \"ds\" may be one");
    }
    c.valid = std::move(column.valid);
    if (c.values.size() != rows || (!c.valid.empty() && c.valid.size() != rows)) {
      throw std::runtime_error("data file " + label + ": column \"" + column.name +
                               "\" has a different length than \"ds\"");
    }
    columns.push_back(std::move(c));
  }
  if (!ds->valid.empty() && ds->valid.size() != rows) {
    throw std::runtime_error("data file " + label + ": the validity of \"ds\" has a wrong length");
  }
  frame::Frame out;
  try {
    out.assign(std::move(ds->ints), std::move(ds->valid), std::move(columns));
  } catch (const std::invalid_argument& e) {
    throw std::runtime_error("data file " + label + ": " + e.what());
  }
  return out;
}

frame::Frame read(const std::string& path) { return from_feather(feather::read_file(path), path); }

void write(const std::string& path, const frame::Frame& table) {
  write_file_atomically(path, feather::write_buffer(to_feather(table)));
}

}  // namespace virn::data_file
