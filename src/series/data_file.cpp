#include "series/data_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "series/atomic_file.hpp"
#include "series/storage_error.hpp"
#include "util/fd.hpp"

namespace virn::data_file {
namespace {

// Rows a recording appends at most before the table is written back; a
// table read with this much room behind it takes them without moving.
constexpr std::size_t k_spare_rows = 64;

// The whole file in one block sized by fstat; the bytes are not zeroed
// first, since the read overwrites them. The file system's refusals are
// StorageErrors; only bytes that were read whole and fail to decode count as
// a corrupt file.
struct FileBytes {
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t size = 0;
};

FileBytes read_bytes(const std::string& path) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw StorageError("cannot open", path, errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) throw StorageError("cannot read", path, errno);
  // One byte more than the file claims, so that a file still growing shows
  // as such instead of being cut at its old size.
  std::size_t room = static_cast<std::size_t>(std::max<off_t>(info.st_size, 0)) + 1;
  FileBytes bytes{std::unique_ptr<std::uint8_t[]>(new std::uint8_t[room]), 0};
  for (;;) {
    if (bytes.size == room) {
      room *= 2;
      std::unique_ptr<std::uint8_t[]> larger(new std::uint8_t[room]);
      std::memcpy(larger.get(), bytes.data.get(), bytes.size);
      bytes.data = std::move(larger);
    }
    const ssize_t n = ::read(fd.get(), bytes.data.get() + bytes.size, room - bytes.size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw StorageError("cannot read", path, errno);
    }
    if (n == 0) break;
    bytes.size += static_cast<std::size_t>(n);
  }
  return bytes;
}

}  // namespace

std::vector<feather::ColumnView> feather_columns(const frame::Frame& table) {
  std::vector<feather::ColumnView> columns;
  columns.reserve(table.columns().size() + 1);
  columns.push_back({frame::Frame::k_ds, feather::ColumnType::timestamp_ns, table.ds(), {}, table.ds_valid()});
  for (const auto& c : table.columns()) columns.push_back({c.name, feather::ColumnType::float64, {}, c.values, c.valid});
  return columns;
}

feather::Table to_feather(const frame::Frame& table) {
  feather::Table out;
  for (const feather::ColumnView& view : feather_columns(table)) {
    out.columns.push_back({std::string(view.name), view.type, {view.ints.begin(), view.ints.end()},
                           {view.doubles.begin(), view.doubles.end()}, {view.valid.begin(), view.valid.end()}});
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

std::optional<std::int64_t> latest_time(const frame::Frame& table) {
  std::optional<std::int64_t> latest;
  for (std::size_t row = 0; row < table.rows(); ++row) {
    if (table.ds_is_valid(row) && (!latest || table.ds()[row] > *latest)) latest = table.ds()[row];
  }
  return latest;
}

frame::Frame read(const std::string& path) {
  const FileBytes bytes = read_bytes(path);
  try {
    return from_feather(feather::read_buffer({bytes.data.get(), bytes.size}, path, {k_spare_rows}), path);
  } catch (const feather::FeatherError& e) {
    throw CorruptFileError(e.what(), path);
  } catch (const std::runtime_error& e) {
    throw CorruptFileError(e.what(), path);
  }
}

void write(const std::string& path, const frame::Frame& table) {
  // Written straight from the table's own columns: a long series is
  // rewritten at every sample, and a copy of it per write is not free.
  const feather::EncodedFile file = feather::encode(feather_columns(table));
  AtomicFile out(path);
  out.write(file.head);
  out.write(std::span<const std::uint8_t>(file.body.get(), file.body_size));
  out.write(file.tail);
  out.commit();
}

}  // namespace virn::data_file
