#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "feather/feather.hpp"
#include "frame/frame.hpp"

// The series data file: the data table as a Feather (Arrow IPC) file with
// LZ4 frame compression. `ds` is a nanosecond timestamp without zone; every
// value column (y, floor, cap, ...) is written as float64. Reading also
// accepts int64 value columns and turns them into doubles.
namespace virn::data_file {

// The table's columns as the file holds them, borrowed from `table`.
std::vector<feather::ColumnView> feather_columns(const frame::Frame& table);
// The same as an owning copy.
feather::Table to_feather(const frame::Frame& table);
// `label` names the source in error messages. Throws std::runtime_error when
// `ds` is missing or not a timestamp, a column has an unsupported type, or a
// name repeats.
frame::Frame from_feather(feather::Table table, const std::string& label);

frame::Frame read(const std::string& path);
// The largest time of the table's rows (rows out of time order are
// possible), or none when no row has one.
std::optional<std::int64_t> latest_time(const frame::Frame& table);
// Replaces the file atomically.
void write(const std::string& path, const frame::Frame& table);

}  // namespace virn::data_file
