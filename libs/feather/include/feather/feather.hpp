#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// Reader and writer of Feather version 2 files (the Arrow IPC file format)
// for the column kinds a series data file uses.
namespace feather {

// Any malformed, truncated or unsupported input; the message names the file
// (or the buffer's label) and what is wrong.
class FeatherError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class ColumnType {
  timestamp_ns,  // Timestamp, nanosecond unit, no time zone; values are int64
  float64,
  int64,
};

struct Column {
  std::string name;
  ColumnType type = ColumnType::float64;
  // Exactly one of these holds the values: `ints` for timestamp_ns and int64,
  // `doubles` for float64.
  std::vector<std::int64_t> ints;
  std::vector<double> doubles;
  // One byte per row, 1 = valid; empty means every row is valid.
  std::vector<std::uint8_t> valid;

  std::size_t size() const { return type == ColumnType::float64 ? doubles.size() : ints.size(); }
};

struct Table {
  std::vector<Column> columns;
  std::size_t num_rows() const { return columns.empty() ? 0 : columns.front().size(); }
};

// A column to write, borrowed from whoever owns its values for the length of
// the call, so that a caller holding its data in another shape (or only a
// slice of it) writes it without copying it into a Table first. The fields
// mean what Column's do.
struct ColumnView {
  std::string_view name;
  ColumnType type = ColumnType::float64;
  std::span<const std::int64_t> ints;
  std::span<const double> doubles;
  std::span<const std::uint8_t> valid;

  std::size_t size() const { return type == ColumnType::float64 ? doubles.size() : ints.size(); }
};
ColumnView view_of(const Column& column);

enum class Compression { lz4_frame, none };

struct WriteOptions {
  Compression compression = Compression::lz4_frame;
  // With LZ4: a buffer whose frame would not be smaller than its bytes is
  // stored raw behind the length prefix -1 (readable by Arrow C++ 12 and
  // later, pyarrow, polars and Arrow JS); false keeps a frame for every
  // non-empty buffer, which older Arrow C++ readers also take. A large
  // buffer whose first 64 KiB do not shrink by 1/32 is taken for noise and
  // stored raw without compressing the rest.
  bool raw_when_incompressible = true;
};

// Serialises the table as one Arrow IPC file (one record batch, even when it
// has no rows). Throws FeatherError when the columns differ in length.
std::vector<std::uint8_t> write_buffer(const Table& table, const WriteOptions& options = {});
std::vector<std::uint8_t> write_buffer(std::span<const ColumnView> columns, const WriteOptions& options = {});
// A serialised file in its three consecutive parts. The body, which holds
// the column values, is a block that was never zeroed, only written: a
// caller that writes the parts out one after the other touches a large
// table's bytes once instead of three times.
struct EncodedFile {
  std::vector<std::uint8_t> head;  // magic, schema, record batch metadata
  std::unique_ptr<std::uint8_t[]> body;
  std::size_t body_size = 0;
  std::vector<std::uint8_t> tail;  // end of stream, footer, magic
  std::size_t size() const { return head.size() + body_size + tail.size(); }
};
EncodedFile encode(std::span<const ColumnView> columns, const WriteOptions& options = {});
// Writes the file at `path` (replacing it in place; callers wanting an atomic
// replace write a temporary file and rename it).
void write_file(const std::string& path, const Table& table, const WriteOptions& options = {});

// Reads every record batch, uncompressed or LZ4-frame compressed, with
// validity bitmaps. `label` names the input in error messages. A column that
// has no missing value in any batch comes back with an empty `valid`; slots
// of missing rows hold zero. A column of Arrow's Null type (all rows
// missing) comes back as float64. Anything malformed, truncated or of
// another type throws FeatherError; the input is never read out of bounds.
struct ReadOptions {
  // Room reserved behind the rows read in every column, so that a caller
  // who appends a few rows does not move the whole column to a larger block.
  std::size_t spare_rows = 0;
};
Table read_buffer(std::span<const std::uint8_t> bytes, const std::string& label, const ReadOptions& options = {});
Table read_file(const std::string& path);

}  // namespace feather
