/*
 * Turns the bytes of an Arrow IPC file into a Table in two passes. The first checks the footer,
 * the schema and the metadata of each record batch, and boils them down to plans of plain numbers
 * and names. The second bounds the total row count, sizes the columns once for all batches, and
 * decodes each batch's buffers straight into its range of rows. The order matters: the schema must
 * be known before a batch can be planned, and the later steps index the file without checking
 * again what the plans established. Problems in the input surface as FeatherError, so a caller
 * gets a whole table or none.
 */
#include <lz4frame.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "feather/feather.hpp"
#include "format.hpp"

namespace feather {
namespace {

using namespace detail;
namespace fb = flatbuffers;

// LZ4 cannot expand data by more than about 255 to 1; a length prefix that
// claims more than this is a lie, and trusting it would let a tiny file
// make us allocate without limit.
constexpr std::uint64_t k_max_lz4_ratio = 256;
// Added to the ratio bound so that very short frames are not refused: a 10-byte frame may declare
// up to 10 * 256 + 4096 = 6656 bytes.
constexpr std::uint64_t k_lz4_slack = 4096;
// Rows of a table whose every column is of the Null type are backed by no
// bytes at all, so their count needs a bound of its own.
constexpr std::uint64_t k_max_unbacked_rows = std::uint64_t{1} << 20;

// The table is indexed by the numeric value of the enum, so its order must follow the enum's.
// Codes past the last entry (22 and up) give null, which describe_type() turns into a number.
const char* type_name(wire::Type type) {
  static const char* const names[] = {
      "NONE",          "Null",          "Int",         "FloatingPoint", "Binary",
      "Utf8",          "Bool",          "Decimal",     "Date",          "Time",
      "Timestamp",     "Interval",      "List",        "Struct",        "Union",
      "FixedSizeBinary", "FixedSizeList", "Map",       "Duration",      "LargeBinary",
      "LargeUtf8",     "LargeList"};
  const auto index = static_cast<std::size_t>(type);
  return index < std::size(names) ? names[index] : nullptr;
}

std::string describe_type(wire::Type type) {
  const char* name = type_name(type);
  return name != nullptr ? std::string(name)
                         : "code " + std::to_string(static_cast<unsigned>(type));
}

// Flatbuffer accessors read scalars in place, so the metadata must lie at an
// address aligned for them: each piece is copied out of the file first.
class AlignedBytes {
 public:
  // Rounds up to whole 8-byte words, which is what gives the copy its alignment: 13 bytes occupy
  // two words, while size() still reports 13, so the verifier does not take the padding for
  // content.
  AlignedBytes(const std::uint8_t* data, std::size_t size)
      : words_((size + 7) / 8), size_(size) {
    if (size > 0) std::memcpy(words_.data(), data, size);
  }
  const std::uint8_t* data() const { return reinterpret_cast<const std::uint8_t*>(words_.data()); }
  std::size_t size() const { return size_; }

 private:
  std::vector<std::uint64_t> words_;
  std::size_t size_;
};

// The verifier checks a vector of structs for 4-byte alignment only, while
// Arrow's structs hold 8-byte fields: a damaged or hostile file can place them
// anywhere, so each one is copied out rather than bound to in place.
template <typename Struct>
Struct copy_struct(const flatbuffers::Vector<const Struct*>& vector, std::size_t index) {
  Struct copy;
  // The index is not checked here. Callers either loop below the vector's size or have compared
  // its size with the expected count first.
  std::memcpy(&copy, vector.Data() + index * sizeof(Struct), sizeof(Struct));
  return copy;
}

// One column of the schema. The position in fields_ is also the column's position in the Table and
// in each BatchPlan.
struct FieldPlan {
  std::string name;
  ColumnType type = ColumnType::float64;
  bool null_type = false;  // Arrow's Null type: no buffers, every row missing
};

// A buffer's place in the file. take_buffer() checks it against the batch body before creating it,
// so later steps read through it without repeating that check.
struct BufferRef {
  std::uint64_t offset = 0;  // from the start of the file
  std::uint64_t length = 0;
};

// One column's share of one batch. For a column of the Null type both buffers stay empty and only
// the null count is set.
struct ColumnSlice {
  std::int64_t null_count = 0;
  BufferRef validity;
  BufferRef values;
};

// A record batch after its metadata has been checked; it holds no pointers into the flatbuffer,
// whose copy is gone by the time the batch is decoded.
struct BatchPlan {
  std::uint64_t rows = 0;
  bool compressed = false;
  std::vector<ColumnSlice> columns;
};

// Good for one read() only, since the plans are appended to its members. It borrows both the bytes
// and the label, which must outlive it.
class Reader {
 public:
  Reader(std::span<const std::uint8_t> bytes, const std::string& label, const ReadOptions& options)
      : bytes_(bytes), label_(label), options_(options) {}
  // Also runs when read() throws, so a context made for an earlier buffer is released on errors
  // too.
  ~Reader() {
    if (lz4_ != nullptr) LZ4F_freeDecompressionContext(lz4_);
  }
  // The raw LZ4 context has a single owner; a copy would free it a second time.
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  Table read() {
    read_footer();
    Table table;
    table.columns.resize(fields_.size());
    // Blocks may repeat or overlap in a damaged footer; the rows of all
    // batches together still cannot exceed what the file's bytes can hold.
    const bool backed = std::any_of(fields_.begin(), fields_.end(),
                                    [](const FieldPlan& field) { return !field.null_type; });
    // A row of a column with data takes 8 decoded bytes, so a file of 1000 bytes can stand for at
    // most (1000 * 256 + 4096) / 8 = 32512 rows.
    const std::uint64_t row_limit =
        backed ? (bytes_.size() * k_max_lz4_ratio + k_lz4_slack) / 8 : k_max_unbacked_rows;
    std::uint64_t total_rows = 0;
    for (const BatchPlan& batch : batches_) {
      // Comparing after each addition keeps the sum from wrapping: it was within the limit before,
      // and one batch adds less than 2^63.
      total_rows += batch.rows;
      if (total_rows > row_limit) {
        fail("record batches claim more rows than the file can hold");
      }
    }
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      Column& column = table.columns[i];
      column.name = fields_[i].name;
      column.type = fields_[i].type;
      // Reserving before resizing makes a single allocation that includes the spare rows. The
      // vector's size remains the real row count, and its zero fill is what rows of a Null-type
      // column keep.
      const std::size_t room = static_cast<std::size_t>(total_rows) + options_.spare_rows;
      if (column.type == ColumnType::float64) {
        column.doubles.reserve(room);
        column.doubles.resize(total_rows);
      } else {
        column.ints.reserve(room);
        column.ints.resize(total_rows);
      }
      // read_batch() skips these columns, so their rows are marked missing here.
      if (fields_[i].null_type) column.valid.assign(total_rows, 0);
    }
    // Batches follow each other in footer order: with batches of 3 and 2 rows, the second is
    // written from row 3 on.
    std::uint64_t first_row = 0;
    for (std::size_t b = 0; b < batches_.size(); ++b) {
      read_batch(b, batches_[b], first_row, table, total_rows);
      first_row += batches_[b].rows;
    }
    return table;
  }

 private:
  // Never returns, so the code after a check may rely on the condition it tested.
  [[noreturn]] void fail(const std::string& what) const {
    throw FeatherError("feather: " + label_ + ": " + what);
  }

  template <typename T>
  T load(std::uint64_t offset) const {
    // No bounds check: the caller must already know that the whole value lies inside the file. The
    // address need not be aligned, because load_le copies the bytes.
    return load_le<T>(bytes_.data() + offset);
  }

  void read_footer() {
    const std::uint64_t size = bytes_.size();
    // Tested before the minimum size, so that a short version 1 file gets this message instead of
    // the one about its size.
    if (size >= 4 && std::memcmp(bytes_.data(), "FEA1", 4) == 0) {
      fail("is a Feather version 1 file; only version 2 (Arrow IPC) is supported");
    }
    if (size < k_min_file_size + 8) {
      fail("is too small to be a Feather file (" + std::to_string(size) + " bytes)");
    }
    if (std::memcmp(bytes_.data(), k_magic, k_magic_size) != 0) {
      fail("does not start with the Arrow file magic ARROW1");
    }
    if (std::memcmp(bytes_.data() + size - k_magic_size, k_magic, k_magic_size) != 0) {
      fail("does not end with the Arrow file magic ARROW1 (truncated or still being written)");
    }
    // The length sits just before the closing magic: at offset 1000 - 6 - 4 = 990 in a file of
    // 1000 bytes.
    const auto footer_length = load<std::int32_t>(size - k_magic_size - 4);
    // The sign is tested before the cast to unsigned. The upper bound keeps the footer clear of
    // the 8 leading bytes: in a file of 1000 bytes it may be 982 long at most, which makes it
    // start at offset 8.
    if (footer_length <= 0 ||
        static_cast<std::uint64_t>(footer_length) > size - k_min_file_size) {
      fail("footer length " + std::to_string(footer_length) + " does not fit a file of " +
           std::to_string(size) + " bytes");
    }
    // Also serves plan_batch() as the end of the region in which record batches may lie, so it
    // must be set before the first one is planned.
    footer_start_ = size - k_magic_size - 4 - static_cast<std::uint64_t>(footer_length);
    const AlignedBytes footer_bytes(bytes_.data() + footer_start_,
                                    static_cast<std::size_t>(footer_length));
    fb::Verifier verifier(footer_bytes.data(), footer_bytes.size());
    if (!verifier.VerifyBuffer<wire::Footer>(nullptr)) fail("footer is corrupt");
    // Points into footer_bytes, so whatever outlives this function has to be copied out, as
    // read_schema() does with the names.
    const auto* footer = fb::GetRoot<wire::Footer>(footer_bytes.data());
    check_version(footer->version(), "footer");
    if (footer->schema() == nullptr) fail("footer has no schema");
    // Must come before the batches: plan_batch() matches nodes and buffers to the columns
    // collected here.
    read_schema(*footer->schema());
    if (footer->dictionaries() != nullptr && footer->dictionaries()->size() > 0) {
      fail("uses dictionary-encoded columns, which are not supported");
    }
    // A footer without a batch list is accepted and gives a table that has its columns but no
    // rows.
    if (footer->record_batches() != nullptr) {
      batches_.reserve(footer->record_batches()->size());
      for (fb::uoffset_t i = 0; i < footer->record_batches()->size(); ++i) {
        batches_.push_back(plan_batch(i, copy_struct(*footer->record_batches(), i)));
      }
    }
  }

  void check_version(wire::MetadataVersion version, const std::string& where) const {
    // V4 and V5 differ only for unions, which we never read.
    if (version != wire::MetadataVersion::V4 && version != wire::MetadataVersion::V5) {
      // The enum counts from zero for V1, hence the added 1: the value 2 is reported as version 3.
      fail(where + " has metadata version " + std::to_string(static_cast<int>(version) + 1) +
           "; only versions 4 and 5 are supported");
    }
  }

  void read_schema(const wire::Schema& schema) {
    if (schema.endianness() != wire::Endianness::Little) {
      fail("is big-endian; only little-endian files are supported");
    }
    if (schema.fields() == nullptr) fail("schema has no field list");
    // The order of the fields is kept, because batches list their nodes and buffers in that order
    // without naming the columns.
    for (const wire::Field* field : *schema.fields()) {
      FieldPlan plan;
      if (field->name() == nullptr) fail("a column has no name");
      plan.name = field->name()->str();
      const std::string column = "column '" + plan.name + "'";
      // Such a field states the type of its decoded values while its buffers hold indices, so the
      // type switch alone could let it through.
      if (field->dictionary() != nullptr) fail(column + " is dictionary-encoded, which is not supported");
      switch (field->type_type()) {
        case wire::Type::Timestamp: {
          const auto* type = field->type_as_Timestamp();
          // The type code and the type details are separate entries of the metadata, and the
          // verifier accepts a code whose details are absent.
          if (type == nullptr) fail(column + " has no type details");
          if (type->unit() != wire::TimeUnit::NANOSECOND) {
            fail(column + " is a timestamp with unit code " +
                 std::to_string(static_cast<int>(type->unit())) +
                 "; only nanoseconds are supported");
          }
          // A time zone that is present but empty counts as no time zone.
          if (type->timezone() != nullptr && type->timezone()->size() > 0) {
            fail(column + " is a timestamp with time zone '" + type->timezone()->str() +
                 "'; only timestamps without zone are supported");
          }
          plan.type = ColumnType::timestamp_ns;
          break;
        }
        case wire::Type::FloatingPoint:
          if (field->type_as_FloatingPoint() == nullptr) fail(column + " has no type details");
          if (field->type_as_FloatingPoint()->precision() != wire::Precision::DOUBLE) {
            fail(column + " is a floating-point column narrower than 64 bits, which is not supported");
          }
          plan.type = ColumnType::float64;
          break;
        case wire::Type::Int: {
          const auto* type = field->type_as_Int();
          if (type == nullptr) fail(column + " has no type details");
          if (type->bit_width() != 64 || !type->is_signed()) {
            fail(column + " is an integer column of " + std::to_string(type->bit_width()) + " bits" +
                 (type->is_signed() ? "" : " unsigned") + "; only signed 64-bit integers are supported");
          }
          plan.type = ColumnType::int64;
          break;
        }
        case wire::Type::Null:
          // Arrow's Null type has no values to take a type from; float64 is what the caller sees,
          // with every row missing.
          plan.type = ColumnType::float64;
          plan.null_type = true;
          break;
        default:
          fail(column + " has type " + describe_type(field->type_type()) + ", which is not supported");
      }
      fields_.push_back(std::move(plan));
    }
  }

  // Checks one footer block and its message completely, before any of its
  // buffers is touched.
  BatchPlan plan_batch(fb::uoffset_t index, const wire::Block& block) {
    const std::string where = "record batch " + std::to_string(index);
    const std::int64_t offset = block.offset();
    const std::int32_t metadata_length = block.meta_data_length();
    const std::int64_t body_length = block.body_length();
    // Signs are ruled out here because the three numbers are cast to unsigned right after.
    if (offset < 0 || metadata_length < 0 || body_length < 0 || offset % 8 != 0 ||
        metadata_length % 8 != 0 || body_length % 8 != 0) {
      fail(where + " has a negative or unaligned block (offset " + std::to_string(offset) +
           ", metadata " + std::to_string(metadata_length) + ", body " +
           std::to_string(body_length) + ")");
    }
    const auto start = static_cast<std::uint64_t>(offset);
    const auto meta = static_cast<std::uint64_t>(metadata_length);
    const auto body = static_cast<std::uint64_t>(body_length);
    // Each test subtracts only what the previous one proved to fit, so nothing wraps. With the
    // footer at 1000, a block at 200 with 256 bytes of metadata may have a body of at most 544
    // bytes.
    if (start < k_leading_size || start > footer_start_ || meta > footer_start_ - start ||
        body > footer_start_ - start - meta) {
      fail(where + " lies outside the file's data (offset " + std::to_string(offset) +
           ", " + std::to_string(meta + body) + " bytes)");
    }
    // The first 8 bytes are the continuation marker and the length. This check is what keeps both
    // loads below inside the block.
    if (meta <= 8) fail(where + " has no metadata");
    if (load<std::uint32_t>(start) != k_continuation) {
      fail(where + " does not start with a continuation marker");
    }
    // The footer counts the 8-byte prefix and the message does not: a block with 256 bytes of
    // metadata must state 248 here.
    const auto flatbuffer_length = load<std::int32_t>(start + 4);
    if (flatbuffer_length < 0 || static_cast<std::uint64_t>(flatbuffer_length) != meta - 8) {
      fail(where + " metadata length " + std::to_string(flatbuffer_length) +
           " disagrees with the footer (" + std::to_string(meta - 8) + ")");
    }
    // The message, its nodes and its buffers are all read from this copy, so it has to live until
    // the plan is complete.
    const AlignedBytes message_bytes(bytes_.data() + start + 8, static_cast<std::size_t>(meta - 8));
    fb::Verifier verifier(message_bytes.data(), message_bytes.size());
    if (!verifier.VerifyBuffer<wire::Message>(nullptr)) fail(where + " metadata is corrupt");
    const auto* message = fb::GetRoot<wire::Message>(message_bytes.data());
    check_version(message->version(), where);
    if (message->header_type() == wire::MessageHeader::DictionaryBatch) {
      fail(where + " is a dictionary batch, which is not supported");
    }
    // Null when the message is of another kind, and also when it names a record batch but carries
    // none.
    const wire::RecordBatch* batch = message->header_as_RecordBatch();
    if (batch == nullptr) fail(where + " is not a record batch message");
    if (message->body_length() != body_length) {
      fail(where + " body length " + std::to_string(message->body_length()) +
           " disagrees with the footer (" + std::to_string(body_length) + ")");
    }
    if (batch->length() < 0) fail(where + " has a negative row count");

    BatchPlan plan;
    plan.rows = static_cast<std::uint64_t>(batch->length());
    const bool backed = std::any_of(fields_.begin(), fields_.end(),
                                    [](const FieldPlan& field) { return !field.null_type; });
    // With no values buffer to measure the row count against, this is the only limit on a single
    // batch; read() applies the same one to the sum.
    if (!backed && plan.rows > k_max_unbacked_rows) {
      fail(where + " claims " + std::to_string(plan.rows) + " rows but has no column with data");
    }
    // Without a compression entry the buffers are raw and carry no length prefix.
    if (const wire::BodyCompression* compression = batch->compression()) {
      if (compression->codec() == wire::CompressionType::ZSTD) {
        fail(where + " uses ZSTD compression; only LZ4 frame is supported");
      }
      if (compression->codec() != wire::CompressionType::LZ4_FRAME) {
        fail(where + " uses unknown compression codec " +
             std::to_string(static_cast<int>(compression->codec())));
      }
      if (compression->method() != wire::BodyCompressionMethod::BUFFER) {
        fail(where + " uses unknown compression method " +
             std::to_string(static_cast<int>(compression->method())));
      }
      plan.compressed = true;
    }

    // Each column with data has a validity and a values buffer, while a Null-type column has only
    // its node: timestamp, float64 and Null columns together make 3 nodes and 4 buffers.
    const std::size_t expected_buffers = static_cast<std::size_t>(std::count_if(
        fields_.begin(), fields_.end(), [](const FieldPlan& f) { return !f.null_type; })) * 2;
    const auto* nodes = batch->nodes();
    const auto* buffers = batch->buffers();
    const std::size_t node_count = nodes == nullptr ? 0 : nodes->size();
    const std::size_t buffer_count = buffers == nullptr ? 0 : buffers->size();
    if (node_count != fields_.size()) {
      fail(where + " has " + std::to_string(node_count) + " column nodes for " +
           std::to_string(fields_.size()) + " columns");
    }
    if (buffer_count != expected_buffers) {
      fail(where + " has " + std::to_string(buffer_count) + " buffers; " +
           std::to_string(expected_buffers) + " expected");
    }
    const std::uint64_t body_start = start + meta;
    std::size_t next_buffer = 0;
    // Hands out the buffers strictly in file order, so the calls must follow the schema's columns,
    // validity before values. The count check above keeps next_buffer within the vector.
    auto take_buffer = [&](const std::string& column, const char* role) {
      const auto buffer = copy_struct<wire::Buffer>(*buffers, next_buffer++);
      if (buffer.offset() < 0 || buffer.length() < 0 || buffer.offset() % 8 != 0 ||
          static_cast<std::uint64_t>(buffer.offset()) > body ||
          static_cast<std::uint64_t>(buffer.length()) > body - static_cast<std::uint64_t>(buffer.offset())) {
        fail(where + " " + column + " " + role + " buffer (offset " +
             std::to_string(buffer.offset()) + ", length " + std::to_string(buffer.length()) +
             ") lies outside the body of " + std::to_string(body) + " bytes or is unaligned");
      }
      return BufferRef{body_start + static_cast<std::uint64_t>(buffer.offset()),
                       static_cast<std::uint64_t>(buffer.length())};
    };
    plan.columns.resize(fields_.size());
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      const std::string column = "column '" + fields_[i].name + "'";
      const auto node = copy_struct<wire::FieldNode>(*nodes, i);
      if (node.length() != batch->length()) {
        fail(where + " " + column + " has " + std::to_string(node.length()) + " rows; " +
             std::to_string(batch->length()) + " expected");
      }
      if (node.null_count() < 0 || node.null_count() > node.length()) {
        fail(where + " " + column + " has an impossible null count " +
             std::to_string(node.null_count()));
      }
      ColumnSlice& slice = plan.columns[i];
      slice.null_count = node.null_count();
      // Must skip before take_buffer(): taking buffers for this column would shift those of all
      // later columns.
      if (fields_[i].null_type) continue;
      slice.validity = take_buffer(column, "validity");
      slice.values = take_buffer(column, "values");
      // Only the values are measured here. The size of a validity buffer is checked in decode(),
      // and only if the column has missing rows.
      check_values_size(where + " " + column, plan, slice.values);
    }
    return plan;
  }

  // Bounds the bytes a values buffer can stand for before anything is
  // allocated for it.
  void check_values_size(const std::string& where, const BatchPlan& plan, const BufferRef& ref) const {
    // Keeps the multiplication by 8 below from overflowing.
    if (plan.rows > std::numeric_limits<std::uint64_t>::max() / 8) fail(where + " has too many rows");
    const std::uint64_t needed = plan.rows * 8;
    // A batch without rows may have empty values buffers, which do not even hold a length prefix.
    if (needed == 0) return;
    std::uint64_t available = ref.length;
    if (plan.compressed) {
      if (ref.length < 8) fail(where + " values buffer is too short for its length prefix");
      // For 100 rows 800 bytes are needed: a prefix of 800 before a 20-byte frame passes, being
      // under 20 * 256 + 4096 = 9216, whereas with prefix -1 the 20 bytes themselves are all there
      // is, which is too few.
      const auto prefix = load<std::int64_t>(ref.offset);
      const std::uint64_t frame = ref.length - 8;
      if (prefix == k_raw_buffer_prefix) {
        available = frame;
      } else if (prefix < 0 || static_cast<std::uint64_t>(prefix) > frame * k_max_lz4_ratio + k_lz4_slack) {
        fail(where + " values buffer has an impossible uncompressed length " + std::to_string(prefix));
      } else {
        available = static_cast<std::uint64_t>(prefix);
      }
    }
    if (available < needed) {
      fail(where + " values buffer holds " + std::to_string(available) + " bytes; " +
           std::to_string(needed) + " expected for " + std::to_string(plan.rows) + " rows");
    }
  }

  void read_batch(std::size_t index, const BatchPlan& batch, std::uint64_t first_row, Table& table,
                  std::uint64_t total_rows) {
    const std::string where = "record batch " + std::to_string(index);
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      // Null-type columns were completed in read(), and decode() would refuse the empty compressed
      // buffers that a batch without rows may have.
      if (fields_[i].null_type || batch.rows == 0) continue;
      Column& column = table.columns[i];
      const ColumnSlice& slice = batch.columns[i];
      const std::string what = where + " column '" + column.name + "'";
      // Decoding goes straight into the column's storage, which read() has already sized for all
      // batches. Every supported type is 8 bytes wide, so both kinds share the same byte
      // arithmetic.
      auto* values = column.type == ColumnType::float64
                         ? reinterpret_cast<std::uint8_t*>(column.doubles.data() + first_row)
                         : reinterpret_cast<std::uint8_t*>(column.ints.data() + first_row);
      decode(what + " values", batch.compressed, slice.values, values, batch.rows * 8);
      // Writers may include a bitmap even without missing values; it says
      // nothing then, so it is not decoded.
      if (slice.null_count == 0) continue;
      // One bit per row, rounded up: 10 rows need 2 bytes.
      const std::uint64_t bitmap_size = (batch.rows + 7) / 8;
      std::vector<std::uint8_t> bitmap(bitmap_size);
      decode(what + " validity", batch.compressed, slice.validity, bitmap.data(), bitmap_size);
      // Made by the first batch with missing rows and filled with 1 for the whole table, so
      // batches without any, before or after, need not touch it.
      if (column.valid.empty()) column.valid.assign(total_rows, 1);
      std::int64_t missing = 0;
      for (std::uint64_t row = 0; row < batch.rows; ++row) {
        // Bits count from the lowest one of each byte: row 10 is bit 2 of byte 1.
        const bool present = ((bitmap[row / 8] >> (row % 8)) & 1u) != 0;
        column.valid[first_row + row] = present ? 1 : 0;
        if (!present) {
          ++missing;
          // The file may hold arbitrary bytes under a missing row; the table promises zero.
          std::memset(values + row * 8, 0, 8);
        }
      }
      if (missing != slice.null_count) {
        fail(what + " has null count " + std::to_string(slice.null_count) + " but its bitmap marks " +
             std::to_string(missing) + " rows missing");
      }
    }
  }

  // Fills dst[0, size) from the buffer: raw bytes, or a length prefix and an
  // LZ4 frame (or raw bytes behind prefix -1). The buffer may stand for more
  // bytes than needed; only the first `size` are kept.
  void decode(const std::string& what, bool compressed, const BufferRef& ref, std::uint8_t* dst,
              std::uint64_t size) {
    const std::uint8_t* src = bytes_.data() + ref.offset;
    // A raw buffer may be longer than needed, for instance through padding, but not shorter.
    if (!compressed) {
      if (ref.length < size) {
        fail(what + " buffer holds " + std::to_string(ref.length) + " bytes; " + std::to_string(size) +
             " expected");
      }
      std::memcpy(dst, src, size);
      return;
    }
    if (ref.length < 8) fail(what + " buffer is too short for its length prefix");
    const auto prefix = load<std::int64_t>(ref.offset);
    const std::uint64_t frame_size = ref.length - 8;
    if (prefix == k_raw_buffer_prefix) {
      if (frame_size < size) {
        fail(what + " buffer holds " + std::to_string(frame_size) + " bytes; " + std::to_string(size) +
             " expected");
      }
      std::memcpy(dst, src + 8, size);
      return;
    }
    // Besides catching a prefix that is too small, this bounds the temporary block allocated
    // below.
    if (prefix < 0 || static_cast<std::uint64_t>(prefix) < size ||
        static_cast<std::uint64_t>(prefix) > frame_size * k_max_lz4_ratio + k_lz4_slack) {
      fail(what + " buffer has uncompressed length " + std::to_string(prefix) + "; " +
           std::to_string(size) + " bytes expected");
    }
    const auto full = static_cast<std::uint64_t>(prefix);
    // The usual case needs no second copy. A larger prefix must take the detour, as dst has room
    // for `size` bytes only: 10 rows with a prefix of 128 are inflated to 128 bytes, of which the
    // first 80 are kept.
    if (full == size) {
      inflate(what, src + 8, frame_size, dst, size);
      return;
    }
    std::vector<std::uint8_t> whole(full);
    inflate(what, src + 8, frame_size, whole.data(), full);
    std::memcpy(dst, whole.data(), size);
  }

  // Expects exactly one LZ4 frame that uses up all of src and fills all of dst; anything else
  // fails.
  void inflate(const std::string& what, const std::uint8_t* src, std::uint64_t src_size, std::uint8_t* dst,
               std::uint64_t dst_size) {
    // One context serves all buffers of the file. It is created at the first compressed one and
    // reset before each further use, so no state of the previous frame carries over.
    if (lz4_ == nullptr) {
      const LZ4F_errorCode_t code = LZ4F_createDecompressionContext(&lz4_, LZ4F_VERSION);
      if (LZ4F_isError(code)) {
        // Leaves the destructor nothing to free after a failed creation.
        lz4_ = nullptr;
        fail(std::string("cannot create an LZ4 decompression context: ") + LZ4F_getErrorName(code));
      }
    } else {
      LZ4F_resetDecompressionContext(lz4_);
    }
    std::uint64_t consumed = 0;
    std::uint64_t produced = 0;
    for (;;) {
      // Both sizes go in as the room left and come back as the amounts used, so they are set anew
      // in each round.
      std::size_t in = static_cast<std::size_t>(src_size - consumed);
      std::size_t out = static_cast<std::size_t>(dst_size - produced);
      const std::size_t hint = LZ4F_decompress(lz4_, dst + produced, &out, src + consumed, &in, nullptr);
      if (LZ4F_isError(hint)) {
        fail(what + " buffer is not a valid LZ4 frame: " + LZ4F_getErrorName(hint));
      }
      consumed += in;
      produced += out;
      // Zero means that the frame is complete. It has to be tested before the check for lack of
      // progress.
      if (hint == 0) break;
      if (in == 0 && out == 0) {
        // No progress: either the frame is cut short or it holds more than
        // its prefix announced.
        fail(what + " LZ4 frame " +
             (consumed == src_size ? std::string("is truncated")
                                   : "decodes to more than its declared " + std::to_string(dst_size) +
                                         " bytes"));
      }
    }
    if (consumed != src_size) fail(what + " buffer has bytes after its LZ4 frame");
    // Without this, a frame shorter than declared would leave its remaining rows at zero, as if
    // they were real values.
    if (produced != dst_size) {
      fail(what + " LZ4 frame decodes to " + std::to_string(produced) + " bytes; its prefix declares " +
           std::to_string(dst_size));
    }
  }

  std::span<const std::uint8_t> bytes_;
  const std::string& label_;
  const ReadOptions options_;
  std::uint64_t footer_start_ = 0;
  std::vector<FieldPlan> fields_;
  std::vector<BatchPlan> batches_;
  LZ4F_dctx* lz4_ = nullptr;
};

}  // namespace

// The Table owns its values, so the caller may release the bytes as soon as this returns.
Table read_buffer(std::span<const std::uint8_t> bytes, const std::string& label, const ReadOptions& options) {
  return Reader(bytes, label, options).read();
}

// Loads the whole file into memory before parsing and reserves no spare rows. An empty file gets
// through the reading and is then refused by read_buffer() as too small.
Table read_file(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) throw FeatherError("feather: cannot open '" + path + "': " + std::strerror(errno));
  // Closes the file on each way out, including the throws below.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(file, &std::fclose);
  if (std::fseek(file, 0, SEEK_END) != 0) {
    throw FeatherError("feather: cannot read '" + path + "': " + std::strerror(errno));
  }
  const long size = std::ftell(file);
  if (size < 0 || std::fseek(file, 0, SEEK_SET) != 0) {
    throw FeatherError("feather: cannot read '" + path + "': " + std::strerror(errno));
  }
  std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[static_cast<std::size_t>(size) + 1]);
  const std::size_t got = std::fread(buffer.get(), 1, static_cast<std::size_t>(size), file);
  // A file that shrank after its size was taken ends up here; bytes appended since then are not
  // read.
  if (got != static_cast<std::size_t>(size) || std::ferror(file) != 0) {
    throw FeatherError("feather: cannot read '" + path + "': short read");
  }
  return read_buffer(std::span<const std::uint8_t>(buffer.get(), got), path);
}

}  // namespace feather
