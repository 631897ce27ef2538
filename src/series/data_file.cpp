#include "series/data_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "series/atomic_file.hpp"
#include "series/storage_error.hpp"

namespace virn::data_file {
namespace {

// The file system's refusals are StorageErrors; only bytes that were read
// whole and fail to decode count as a corrupt file.
std::vector<std::uint8_t> read_bytes(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw StorageError("cannot open", path, errno);
  std::vector<std::uint8_t> bytes;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && info.st_size > 0) bytes.reserve(static_cast<std::size_t>(info.st_size));
  std::uint8_t chunk[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      throw StorageError("cannot read", path, error);
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  ::close(fd);
  return bytes;
}

}  // namespace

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

frame::Frame read(const std::string& path) {
  const std::vector<std::uint8_t> bytes = read_bytes(path);
  try {
    return from_feather(feather::read_buffer(bytes, path), path);
  } catch (const feather::FeatherError& e) {
    throw CorruptFileError(e.what(), path);
  } catch (const std::runtime_error& e) {
    throw CorruptFileError(e.what(), path);
  }
}

void write(const std::string& path, const frame::Frame& table) {
  write_file_atomically(path, feather::write_buffer(to_feather(table)));
}

}  // namespace virn::data_file
