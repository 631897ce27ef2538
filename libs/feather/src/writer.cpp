#include <lz4.h>
#include <lz4frame.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "feather/feather.hpp"
#include "format.hpp"

namespace feather {
namespace {

using namespace detail;
namespace fb = flatbuffers;

// One buffer of the record batch body before compression.
struct SourceBuffer {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
};

// What one column contributes: its bitmap and values, with storage for the
// copies made only when the column has missing values.
struct ColumnBuffers {
  std::int64_t null_count = 0;
  std::vector<std::uint8_t> bitmap;
  std::vector<std::uint8_t> zeroed_values;
  SourceBuffer validity;
  SourceBuffer values;
};

const char* type_name(ColumnType type) {
  switch (type) {
    case ColumnType::timestamp_ns: return "timestamp[ns]";
    case ColumnType::float64: return "float64";
    case ColumnType::int64: return "int64";
  }
  return "unknown";
}

std::size_t row_count(std::span<const ColumnView> columns) {
  return columns.empty() ? 0 : columns.front().size();
}

void check_shape(std::span<const ColumnView> columns) {
  const std::size_t rows = row_count(columns);
  for (const ColumnView& column : columns) {
    if (column.type != ColumnType::timestamp_ns && column.type != ColumnType::float64 &&
        column.type != ColumnType::int64) {
      throw FeatherError("feather: column '" + std::string(column.name) + "' has an unknown column type");
    }
    if (column.size() != rows) {
      throw FeatherError("feather: column '" + std::string(column.name) + "' (" + type_name(column.type) +
                         ") has " + std::to_string(column.size()) + " values, but column '" +
                         std::string(columns.front().name) + "' has " + std::to_string(rows));
    }
    if (!column.valid.empty() && column.valid.size() != rows) {
      throw FeatherError("feather: column '" + std::string(column.name) + "' has " +
                         std::to_string(column.valid.size()) + " validity flags for " +
                         std::to_string(rows) + " rows");
    }
  }
}

ColumnBuffers column_buffers(const ColumnView& column) {
  ColumnBuffers out;
  const std::size_t rows = column.size();
  const auto* values = column.type == ColumnType::float64
                           ? reinterpret_cast<const std::uint8_t*>(column.doubles.data())
                           : reinterpret_cast<const std::uint8_t*>(column.ints.data());
  out.values = {values, rows * 8};
  for (std::uint8_t flag : column.valid) out.null_count += flag == 0 ? 1 : 0;
  if (out.null_count == 0) return out;

  // Missing rows get zero bytes, so the file never carries leftovers that
  // happen to sit in those slots.
  out.bitmap.assign((rows + 7) / 8, 0);
  out.zeroed_values.assign(values, values + rows * 8);
  for (std::size_t row = 0; row < rows; ++row) {
    if (column.valid[row] != 0) {
      out.bitmap[row / 8] = static_cast<std::uint8_t>(out.bitmap[row / 8] | (1u << (row % 8)));
    } else {
      std::memset(out.zeroed_values.data() + row * 8, 0, 8);
    }
  }
  out.validity = {out.bitmap.data(), out.bitmap.size()};
  out.values = {out.zeroed_values.data(), out.zeroed_values.size()};
  return out;
}

fb::Offset<wire::Schema> build_schema(fb::FlatBufferBuilder& fbb, std::span<const ColumnView> columns) {
  std::vector<fb::Offset<wire::Field>> fields;
  fields.reserve(columns.size());
  for (const ColumnView& column : columns) {
    const auto name = fbb.CreateString(column.name.data(), column.name.size());
    wire::Type type_type = wire::Type::NONE;
    fb::Offset<void> type;
    switch (column.type) {
      case ColumnType::timestamp_ns:
        type_type = wire::Type::Timestamp;
        type = wire::CreateTimestamp(fbb, wire::TimeUnit::NANOSECOND).Union();
        break;
      case ColumnType::float64:
        type_type = wire::Type::FloatingPoint;
        type = wire::CreateFloatingPoint(fbb, wire::Precision::DOUBLE).Union();
        break;
      case ColumnType::int64:
        type_type = wire::Type::Int;
        type = wire::CreateInt(fbb, 64, true).Union();
        break;
    }
    // Arrow C++ refuses a field whose children vector is missing, even when
    // the type has no children.
    const auto children = fbb.CreateVector(std::vector<fb::Offset<wire::Field>>{});
    fields.push_back(wire::CreateField(fbb, name, true, type_type, type, 0, children));
  }
  return wire::CreateSchema(fbb, wire::Endianness::Little, fbb.CreateVector(fields));
}

void append(std::vector<std::uint8_t>& out, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  out.insert(out.end(), bytes, bytes + size);
}

void append_zeros(std::vector<std::uint8_t>& out, std::size_t count) {
  out.insert(out.end(), count, 0);
}

// Appends a continuation marker, the padded metadata length and the
// metadata; returns the metadata length including marker and length field,
// as the footer's block records it.
std::int32_t append_message(std::vector<std::uint8_t>& out, const fb::FlatBufferBuilder& fbb) {
  const std::size_t size = fbb.GetSize();
  const auto padded = static_cast<std::int32_t>(pad8(size));
  append(out, &k_continuation, 4);
  append(out, &padded, 4);
  append(out, fbb.GetBufferPointer(), size);
  append_zeros(out, static_cast<std::size_t>(padded) - size);
  return padded + 8;
}

// Room the body needs at most: each buffer behind its length prefix as an
// LZ4 frame of the worst size, or raw, each padded to 8 bytes.
std::size_t body_capacity(const std::vector<SourceBuffer>& sources, bool compress) {
  std::size_t capacity = 0;
  for (const SourceBuffer& source : sources) {
    if (source.size == 0) continue;
    capacity += compress ? 8 + pad8(LZ4F_compressFrameBound(source.size, nullptr)) : pad8(source.size);
  }
  return capacity;
}

// Whether a buffer looks like noise, judged by compressing its start alone:
// measured values with full-precision noise do not compress, and trying the
// whole column costs a recording of a long series a good share of its time.
// Small buffers are simply compressed.
bool looks_incompressible(const SourceBuffer& source) {
  constexpr int k_probe = 64 << 10;
  if (source.size < 4 * static_cast<std::size_t>(k_probe)) return false;
  thread_local std::unique_ptr<char[]> scratch(new char[static_cast<std::size_t>(LZ4_compressBound(k_probe))]);
  const int compressed = LZ4_compress_default(reinterpret_cast<const char*>(source.data), scratch.get(), k_probe,
                                              LZ4_compressBound(k_probe));
  return compressed <= 0 || compressed >= k_probe - k_probe / 32;
}

// Lays the buffers out at `body` with 8-byte alignment, compressing each
// straight into its place; returns their places and fills `body_size`.
std::vector<wire::Buffer> lay_out_body(const std::vector<SourceBuffer>& sources, bool compress,
                                       bool raw_when_incompressible, std::uint8_t* body,
                                       std::size_t capacity, std::size_t& body_size) {
  std::vector<wire::Buffer> buffers;
  buffers.reserve(sources.size());
  std::size_t offset = 0;
  for (const SourceBuffer& source : sources) {
    if (source.size == 0) {
      // An empty buffer stays empty, without a length prefix.
      buffers.emplace_back(static_cast<std::int64_t>(offset), 0);
      continue;
    }
    std::size_t length = source.size;
    if (!compress) {
      std::memcpy(body + offset, source.data, source.size);
    } else if (raw_when_incompressible && looks_incompressible(source)) {
      std::memcpy(body + offset, &k_raw_buffer_prefix, 8);
      std::memcpy(body + offset + 8, source.data, source.size);
      length = 8 + source.size;
    } else {
      std::uint8_t* prefix = body + offset;
      std::uint8_t* frame = prefix + 8;
      const std::size_t frame_size =
          LZ4F_compressFrame(frame, capacity - offset - 8, source.data, source.size, nullptr);
      if (LZ4F_isError(frame_size)) {
        throw FeatherError(std::string("feather: LZ4 compression failed: ") + LZ4F_getErrorName(frame_size));
      }
      std::int64_t uncompressed = static_cast<std::int64_t>(source.size);
      std::size_t stored = frame_size;
      if (raw_when_incompressible && frame_size >= source.size) {
        // Noise does not compress; storing it raw saves the reader a pass.
        std::memcpy(frame, source.data, source.size);
        uncompressed = k_raw_buffer_prefix;
        stored = source.size;
      }
      std::memcpy(prefix, &uncompressed, 8);
      length = 8 + stored;
    }
    std::memset(body + offset + length, 0, pad8(length) - length);
    buffers.emplace_back(static_cast<std::int64_t>(offset), static_cast<std::int64_t>(length));
    offset += pad8(length);
  }
  body_size = offset;
  return buffers;
}

// The record batch message. Defaults are written out, so the size of the
// flatbuffer depends only on the column count, not on the numbers in it:
// the body can be laid out behind room measured before it exists.
void build_batch_message(fb::FlatBufferBuilder& fbb, std::int64_t rows,
                         const std::vector<wire::FieldNode>& nodes,
                         const std::vector<wire::Buffer>& buffers, bool compress,
                         std::int64_t body_size) {
  fbb.ForceDefaults(true);
  const auto node_vector = fbb.CreateVectorOfStructs(nodes);
  const auto buffer_vector = fbb.CreateVectorOfStructs(buffers);
  fb::Offset<wire::BodyCompression> compression;
  if (compress) {
    compression = wire::CreateBodyCompression(fbb, wire::CompressionType::LZ4_FRAME,
                                              wire::BodyCompressionMethod::BUFFER);
  }
  const auto batch = wire::CreateRecordBatch(fbb, rows, node_vector, buffer_vector, compression);
  fbb.Finish(wire::CreateMessage(fbb, wire::MetadataVersion::V5, wire::MessageHeader::RecordBatch,
                                 batch.Union(), body_size));
}

}  // namespace

ColumnView view_of(const Column& column) {
  return ColumnView{column.name, column.type, column.ints, column.doubles, column.valid};
}

std::vector<std::uint8_t> write_buffer(const Table& table, const WriteOptions& options) {
  std::vector<ColumnView> views;
  views.reserve(table.columns.size());
  for (const Column& column : table.columns) views.push_back(view_of(column));
  return write_buffer(views, options);
}

EncodedFile encode(std::span<const ColumnView> table, const WriteOptions& options) {
  check_shape(table);
  const auto rows = static_cast<std::int64_t>(row_count(table));
  const bool compress = options.compression == Compression::lz4_frame;

  std::vector<ColumnBuffers> columns;
  columns.reserve(table.size());
  std::vector<SourceBuffer> sources;
  std::vector<wire::FieldNode> nodes;
  for (const ColumnView& column : table) {
    columns.push_back(column_buffers(column));
    sources.push_back(columns.back().validity);
    sources.push_back(columns.back().values);
    nodes.emplace_back(rows, columns.back().null_count);
  }

  EncodedFile file;
  // The body first: the batch metadata in front of it describes its layout.
  const std::size_t capacity = body_capacity(sources, compress);
  file.body.reset(new std::uint8_t[std::max<std::size_t>(capacity, 1)]);
  const std::vector<wire::Buffer> buffers =
      lay_out_body(sources, compress, options.raw_when_incompressible, file.body.get(), capacity, file.body_size);

  std::vector<std::uint8_t>& head = file.head;
  append(head, k_magic, k_magic_size);
  append_zeros(head, k_leading_size - k_magic_size);
  {
    fb::FlatBufferBuilder fbb(512);
    const auto schema = build_schema(fbb, table);
    fbb.Finish(wire::CreateMessage(fbb, wire::MetadataVersion::V5, wire::MessageHeader::Schema,
                                   schema.Union(), 0));
    append_message(head, fbb);
  }
  const std::size_t batch_offset = head.size();
  std::int32_t batch_metadata_length = 0;
  {
    fb::FlatBufferBuilder fbb(512);
    build_batch_message(fbb, rows, nodes, buffers, compress, static_cast<std::int64_t>(file.body_size));
    batch_metadata_length = append_message(head, fbb);
  }

  std::vector<std::uint8_t>& tail = file.tail;
  const std::uint32_t end_of_stream[2] = {k_continuation, 0};
  append(tail, end_of_stream, sizeof end_of_stream);
  fb::FlatBufferBuilder fbb(1024);
  const auto schema = build_schema(fbb, table);
  const std::vector<wire::Block> blocks = {
      wire::Block(static_cast<std::int64_t>(batch_offset), batch_metadata_length,
                  static_cast<std::int64_t>(file.body_size))};
  const auto dictionaries = fbb.CreateVectorOfStructs(std::vector<wire::Block>{});
  const auto batches = fbb.CreateVectorOfStructs(blocks);
  fbb.Finish(wire::CreateFooter(fbb, wire::MetadataVersion::V5, schema, dictionaries, batches));
  append(tail, fbb.GetBufferPointer(), fbb.GetSize());
  const auto footer_length = static_cast<std::int32_t>(fbb.GetSize());
  append(tail, &footer_length, 4);
  append(tail, k_magic, k_magic_size);
  return file;
}

std::vector<std::uint8_t> write_buffer(std::span<const ColumnView> table, const WriteOptions& options) {
  const EncodedFile file = encode(table, options);
  std::vector<std::uint8_t> out;
  out.reserve(file.size());
  out.insert(out.end(), file.head.begin(), file.head.end());
  out.insert(out.end(), file.body.get(), file.body.get() + file.body_size);
  out.insert(out.end(), file.tail.begin(), file.tail.end());
  return out;
}

void write_file(const std::string& path, const Table& table, const WriteOptions& options) {
  const std::vector<std::uint8_t> bytes = write_buffer(table, options);
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    throw FeatherError("feather: cannot open '" + path + "' for writing: " + std::strerror(errno));
  }
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  const int write_errno = errno;
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) {
    throw FeatherError("feather: cannot write '" + path +
                       "': " + std::strerror(written ? errno : write_errno));
  }
}

}  // namespace feather
