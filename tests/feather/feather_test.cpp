/*
 * Exercises the Feather reader and writer by sending tables through memory and disk, comparing
 * files produced elsewhere with a JSON listing, and feeding in damaged bytes. Table builders feed
 * the writer, its bytes go to the reader, and expect_same compares both ends. For input the writer
 * cannot produce, schema and batch helpers build FlatBuffers metadata and assemble wraps it into a
 * complete file. The damage tests go through read_error, which turns a FeatherError into text and
 * lets other exceptions through. The reference and damage tests also need data folders given by
 * compile-time macros.
 */
#include "feather/feather.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "arrow_ipc_generated.h"
#include "support/temp_dir.hpp"

namespace {

using feather::Column;
using feather::ColumnType;
using feather::FeatherError;
using feather::Table;

// Timestamps are int64 nanoseconds. The March date comes to about 1.71e18, well inside the int64
// limit of about 9.22e18, so adding days or years of samples cannot overflow.
constexpr std::int64_t k_second = 1'000'000'000;
// 2024-03-10 00:00:00 as a zone-less wall-clock time.
constexpr std::int64_t k_march_10 = 1'710'028'800 * k_second;

// Serves both int64 and timestamp_ns columns, since both keep their values in ints; the type
// argument alone tells them apart. Leaving valid empty means no row is missing.
Column int_column(std::string name, ColumnType type, std::vector<std::int64_t> values,
                  std::vector<std::uint8_t> valid = {}) {
  Column column;
  column.name = std::move(name);
  column.type = type;
  column.ints = std::move(values);
  column.valid = std::move(valid);
  return column;
}

Column double_column(std::string name, std::vector<double> values, std::vector<std::uint8_t> valid = {}) {
  Column column;
  column.name = std::move(name);
  column.type = ColumnType::float64;
  column.doubles = std::move(values);
  column.valid = std::move(valid);
  return column;
}

// A series as the store keeps it: a sample every 300 s.
Table series(std::size_t rows) {
  Column ds = int_column("ds", ColumnType::timestamp_ns, {});
  Column y = double_column("y", {});
  for (std::size_t i = 0; i < rows; ++i) {
    // The row number is widened to a signed 64-bit value before scaling, so row 1 lies
    // 300,000,000,000 ns after the start.
    ds.ints.push_back(k_march_10 + static_cast<std::int64_t>(i) * 300 * k_second);
    y.doubles.push_back(std::sin(static_cast<double>(i) / 40.0) * 100.0 + static_cast<double>(i % 17) * 0.01);
  }
  return Table{{ds, y}};
}

// An empty flag vector and one full of ones mean the same here. That lets a column written with
// complete flags equal one read back without flags.
bool present(const Column& column, std::size_t row) { return column.valid.empty() || column.valid[row] != 0; }

// Equal names, types, validity and values of present rows; doubles compared
// by their bits so that NaN and -0.0 count.
void expect_same(const Table& want, const Table& got, const std::string& what) {
  // The ASSERT checks protect the indexing below, because a mismatch leaves this helper before a
  // shorter vector is read. They end only this helper, not the calling test, which goes on to its
  // next case.
  ASSERT_EQ(got.columns.size(), want.columns.size()) << what;
  for (std::size_t c = 0; c < want.columns.size(); ++c) {
    const Column& w = want.columns[c];
    const Column& g = got.columns[c];
    SCOPED_TRACE(what + ", column " + w.name);
    EXPECT_EQ(g.name, w.name);
    ASSERT_EQ(g.type, w.type);
    ASSERT_EQ(g.size(), w.size());
    for (std::size_t row = 0; row < w.size(); ++row) {
      ASSERT_EQ(present(g, row), present(w, row)) << "row " << row;
      // Values in missing rows are not compared: the reader returns zero there, whatever the
      // original table held in that slot.
      if (!present(w, row)) continue;
      if (w.type == ColumnType::float64) {
        ASSERT_EQ(std::memcmp(&g.doubles[row], &w.doubles[row], 8), 0)
            << "row " << row << ": " << w.doubles[row] << " read back as " << g.doubles[row];
      } else {
        ASSERT_EQ(g.ints[row], w.ints[row]) << "row " << row;
      }
    }
  }
}

// Holds a factory and not a finished table, so the big cases are built one at a time when the test
// reaches them.
struct RoundTripCase {
  std::string name;
  std::function<Table()> make;
};

std::vector<RoundTripCase> round_trip_cases() {
  // The special-doubles case captures these by value because its factory runs after this function
  // has returned; references would dangle by then.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  return {
      {"empty table", [] { return series(0); }},
      {"one row", [] { return series(1); }},
      {"900 days at 300 s", [] { return series(259'200); }},
      {"260,000 rows", [] { return series(260'000); }},
      {"no columns", [] { return Table{}; }},
      {"timestamps before 1970 and with fractions",
       [] {
         // Covers values just below zero, values that are not whole seconds, and both int64
         // limits. Passing through double or a coarser unit on the way would change some of them.
         return Table{{int_column("ds", ColumnType::timestamp_ns,
                                  {-1, -500'000'000, -2'208'988'800 * k_second, k_march_10 + 1,
                                   std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}),
                       double_column("y", {1, 2, 3, 4, 5, 6})}};
       }},
      {"special doubles",
       [=] {
         // These are the values that plain equality handles badly: NaN never equals itself and
         // -0.0 equals 0.0. 5e-324, the smallest positive double, would become zero if subnormals
         // were flushed.
         return Table{{int_column("ds", ColumnType::timestamp_ns, {0, 1, 2, 3, 4}),
                       double_column("y", {nan, inf, -inf, -0.0, 5e-324})}};
       }},
      {"missing values in every kind, across a byte of the bitmap",
       [] {
         std::vector<std::uint8_t> every_third;
         // Marks rows 0, 3, 6 and 9 as missing. Eleven rows need two bitmap bytes at one bit each,
         // so row 9 tests bit numbering past the first byte.
         for (int i = 0; i < 11; ++i) every_third.push_back(i % 3 == 0 ? 0 : 1);
         Table table = series(11);
         table.columns[0].valid = every_third;
         // Every value of y is missing, the extreme case beside the partly filled ds and floor
         // columns.
         table.columns[1].valid = std::vector<std::uint8_t>(11, 0);
         table.columns.push_back(int_column("floor", ColumnType::int64, std::vector<std::int64_t>(11, 5), every_third));
         return table;
       }},
      {"floor and cap, integer and float",
       [] {
         Table table = series(20);
         table.columns.push_back(int_column("floor", ColumnType::int64, std::vector<std::int64_t>(20, -3)));
         table.columns.push_back(double_column("cap", std::vector<double>(20, 100.5)));
         return table;
       }},
      {"validity given but complete",
       [] {
         // Flags that are all ones carry no information. The comparison goes through present, so
         // the reader may return them or drop them.
         Table table = series(3);
         table.columns[1].valid = {1, 1, 1};
         return table;
       }},
  };
}

TEST(FeatherRoundTripTest, TablesComeBackUnchanged) {
  struct Mode {
    const char* name;
    feather::WriteOptions options;
  };
  const Mode modes[] = {{"lz4", {}},
                        {"lz4 frames only", {feather::Compression::lz4_frame, false}},
                        {"uncompressed", {feather::Compression::none, true}}};
  for (const RoundTripCase& c : round_trip_cases()) {
    const Table table = c.make();
    for (const Mode& mode : modes) {
      // The label serves both as the input name given to the reader and as the failure text, so a
      // failure shows which table and which mode broke.
      const std::string what = c.name + " (" + mode.name + ")";
      const std::vector<std::uint8_t> bytes = feather::write_buffer(table, mode.options);
      expect_same(table, feather::read_buffer(bytes, what), what);
    }
  }
}

TEST(FeatherRoundTripTest, LargeNoiseIsStoredRawAndRegularValuesCompressed) {
  constexpr std::size_t rows = 100'000;
  // A fixed seed gives the same noise on each run with a given standard library, which keeps the
  // size limits below from failing at random.
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> noise(0.0, 1.0);
  std::vector<double> noisy(rows), regular(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    noisy[i] = noise(random);
    regular[i] = static_cast<double>(i % 7);
  }
  // Writes the column both as a view and as a table and demands identical bytes, then checks the
  // round trip before returning the size. The size limits therefore apply to output that is known
  // to read back correctly.
  const auto size_of = [&](const std::vector<double>& y) {
    const Table table{{double_column("y", y)}};
    const std::vector<feather::ColumnView> views = {feather::view_of(table.columns[0])};
    const std::vector<std::uint8_t> bytes = feather::write_buffer(views);
    EXPECT_EQ(bytes, feather::write_buffer(table));
    expect_same(table, feather::read_buffer(bytes, "t"), "t");
    return bytes.size();
  };
  // 100,000 doubles take 800,000 bytes. Noise must cost more than that, because metadata is added,
  // but less than 801,024, so compression may not inflate it. The repeating 0 to 6 pattern must
  // fit in under 80,000.
  const std::size_t raw = rows * 8;
  EXPECT_GT(size_of(noisy), raw);
  EXPECT_LT(size_of(noisy), raw + 1024);
  EXPECT_LT(size_of(regular), raw / 10);
}

TEST(FeatherRoundTripTest, SpareRowsAreReservedBehindEveryColumn) {
  // The 64 asks for spare room: 10 rows plus 64 gives a capacity of at least 74, so a caller can
  // append that many without reallocating. The row count must stay 10, as the spare slots are not
  // data.
  const Table back = feather::read_buffer(feather::write_buffer(series(10)), "t", {64});
  EXPECT_EQ(back.num_rows(), 10U);
  EXPECT_GE(back.columns[0].ints.capacity(), 74U);
  EXPECT_GE(back.columns[1].doubles.capacity(), 74U);
}

TEST(FeatherRoundTripTest, MissingSlotsReadAsZeroAndCompleteColumnsHaveNoFlags) {
  Table table = series(4);
  // Row 1 of y holds about 2.51 before writing, so reading 0.0 there shows that the value under a
  // missing flag does not survive the trip.
  table.columns[1].valid = {1, 0, 1, 1};
  const Table back = feather::read_buffer(feather::write_buffer(table), "t");
  EXPECT_TRUE(back.columns[0].valid.empty());
  EXPECT_EQ(back.columns[1].valid, (std::vector<std::uint8_t>{1, 0, 1, 1}));
  EXPECT_EQ(back.columns[1].doubles[1], 0.0);
}

TEST(FeatherRoundTripTest, FilesOnDisk) {
  virn::testing::TempDir dir;
  const std::string path = (dir / "data").string();
  const Table table = series(1000);
  feather::write_file(path, table);
  expect_same(table, feather::read_file(path), path);
  // Rewriting replaces the whole file.
  feather::write_file(path, series(2));
  EXPECT_EQ(feather::read_file(path).num_rows(), 2u);
}

TEST(FeatherWriterTest, RejectsMisshapenTables) {
  // Each table breaks one rule: y has 2 values against 3 in ds, y has 2 flags for 3 rows, or ds
  // claims float64 while its values sit in ints and doubles is empty.
  Table unequal = series(3);
  unequal.columns[1].doubles.pop_back();
  Table bad_flags = series(3);
  bad_flags.columns[1].valid = {1, 0};
  Table wrong_vector = series(3);
  wrong_vector.columns[0].type = ColumnType::float64;
  for (const auto& [table, fragment] : {std::pair{unequal, "column 'y'"}, std::pair{bad_flags, "validity flags"},
                                        std::pair{wrong_vector, "column 'ds'"}}) {
    try {
      feather::write_buffer(table);
      // Reached only if the writer accepts the table. ADD_FAILURE records the failure without
      // throwing, so the handler below cannot swallow it.
      ADD_FAILURE() << "accepted a table that should fail with " << fragment;
    } catch (const FeatherError& e) {
      EXPECT_NE(std::string(e.what()).find(fragment), std::string::npos) << e.what();
    }
  }
}

TEST(FeatherFileTest, ErrorsNameThePath) {
  virn::testing::TempDir dir;
  // The parent folder "absent" is never created, so reading and writing both fail on this one
  // path.
  const std::string missing = (dir / "absent" / "data").string();
  for (const auto& action : {std::function<void()>([&] { feather::read_file(missing); }),
                             std::function<void()>([&] { feather::write_file(missing, series(1)); })}) {
    try {
      action();
      ADD_FAILURE() << "no error for " << missing;
    } catch (const FeatherError& e) {
      EXPECT_NE(std::string(e.what()).find(missing), std::string::npos) << e.what();
    }
  }
}

// ---------------------------------------------------------------------------
// Files written by other Arrow implementations.

std::filesystem::path reference_dir() {
  const std::filesystem::path dir = std::filesystem::path(VIRN_SHARED_DIR) / "datasets" / "feather";
  // Throwing makes the calling test fail when the folder is not configured; a quiet skip would
  // look like a pass.
  if (!std::filesystem::is_regular_file(dir / "contents.json")) {
    throw std::runtime_error("reference Feather files not found in " + dir.string() +
                             " (configure with -DVIRN_SHARED_DIR=<the shared folder>)");
  }
  return dir;
}

TEST(FeatherReferenceTest, ReadsEveryReferenceFileAsListed) {
  const std::filesystem::path dir = reference_dir();
  std::ifstream in(dir / "contents.json");
  const nlohmann::json contents = nlohmann::json::parse(in);
  // Without this check an empty listing would run the loop zero times and pass with nothing
  // compared.
  ASSERT_FALSE(contents.at("files").empty());
  for (const auto& [name, entry] : contents.at("files").items()) {
    SCOPED_TRACE(name);
    const nlohmann::json& report = entry.at("report");
    const Table table = feather::read_file((dir / name).string());
    const nlohmann::json& schema = report.at("schema");
    ASSERT_EQ(table.columns.size(), schema.size());
    ASSERT_EQ(table.num_rows(), report.at("num_rows").get<std::size_t>());
    for (std::size_t c = 0; c < schema.size(); ++c) {
      const Column& column = table.columns[c];
      const std::string type = schema[c].at("type").get<std::string>();
      EXPECT_EQ(column.name, schema[c].at("name").get<std::string>());
      // Any type name other than timestamp or int64 is taken to mean float64, so a new kind of
      // column in the listing needs a branch here.
      const ColumnType want = type == "timestamp" ? ColumnType::timestamp_ns
                              : type == "int64"   ? ColumnType::int64
                                                  : ColumnType::float64;
      ASSERT_EQ(column.type, want) << column.name;
      for (std::size_t row = 0; row < table.num_rows(); ++row) {
        // The listing stores timestamps under the column name plus "_ns", as in "ds_ns" for ds;
        // other columns use their plain name. A JSON null stands for a missing value.
        const nlohmann::json& cell =
            report.at("rows")[row].at(want == ColumnType::timestamp_ns ? column.name + "_ns" : column.name);
        ASSERT_EQ(present(column, row), !cell.is_null()) << column.name << " row " << row;
        if (cell.is_null()) continue;
        if (want == ColumnType::float64) {
          EXPECT_EQ(column.doubles[row], cell.get<double>()) << column.name << " row " << row;
        } else {
          EXPECT_EQ(column.ints[row], cell.get<std::int64_t>()) << column.name << " row " << row;
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Damaged and unsupported input: always a FeatherError naming the input.

std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reads and reports the error text, or "" when the input was accepted.
std::vector<std::uint8_t> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A std::string argument selects this overload and a filesystem path the other one. Throwing
  // here keeps an absent file from passing as a file of zero bytes.
  if (!in) throw std::runtime_error("cannot open " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An empty result means the input was accepted. Only FeatherError is caught, so a different
// exception reaches the caller, which the byte-flipping test relies on. Each error text must also
// contain the label.
std::string read_error(const std::vector<std::uint8_t>& bytes, const std::string& label = "input.feather") {
  try {
    feather::read_buffer(bytes, label);
  } catch (const FeatherError& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find(label), std::string::npos) << message;
    return message;
  }
  return "";
}

std::vector<std::vector<std::uint8_t>> small_files() {
  // Nine rows with gaps at rows 2 and 8 push the validity bitmap into a second byte. The tables
  // stay small because the damage tests read each file again for every byte position.
  Table with_nulls = series(9);
  with_nulls.columns[1].valid = {1, 1, 0, 1, 1, 1, 1, 1, 0};
  with_nulls.columns.push_back(int_column("floor", ColumnType::int64, std::vector<std::int64_t>(9, 1)));
  std::vector<std::vector<std::uint8_t>> files = {
      feather::write_buffer(with_nulls),
      feather::write_buffer(with_nulls, {feather::Compression::lz4_frame, false}),
      feather::write_buffer(with_nulls, {feather::Compression::none, true}),
  };
  files.push_back(file_bytes(reference_dir() / "series_floor_cap.feather"));
  files.push_back(file_bytes(reference_dir() / "series_empty_nobatch.feather"));
  return files;
}

TEST(FeatherDamageTest, EveryTruncationIsRejected) {
  for (const std::vector<std::uint8_t>& file : small_files()) {
    // Runs from zero bytes to one byte short of the full file, so the intact file itself is never
    // among the inputs.
    for (std::size_t length = 0; length < file.size(); ++length) {
      const std::vector<std::uint8_t> cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(length));
      EXPECT_NE(read_error(cut), "") << "a file cut to " << length << " of " << file.size() << " bytes was accepted";
    }
  }
}

// A flipped byte may land in padding or a value and go unnoticed; what
// matters is that nothing but a FeatherError ever comes out.
TEST(FeatherDamageTest, FlippedBytesNeverEscapeAsAnythingElse) {
  for (const std::vector<std::uint8_t>& file : small_files()) {
    for (std::size_t at = 0; at < file.size(); ++at) {
      // The masks invert the whole byte, its lowest bit or its highest bit. In a length or offset
      // these give small shifts as well as huge or negative numbers.
      for (std::uint8_t mask : {0xFF, 0x01, 0x80}) {
        std::vector<std::uint8_t> damaged = file;
        // Starts from a fresh copy each time, so exactly one byte differs from the good file.
        damaged[at] ^= mask;
        EXPECT_NO_THROW(read_error(damaged)) << "byte " << at;
      }
    }
  }
}

// Builds whole files from hand-made metadata, for what our writer never
// produces.
namespace fb = flatbuffers;
namespace wire = feather::wire;

struct Piece {
  std::vector<std::uint8_t> metadata;  // a finished Message flatbuffer
  std::vector<std::uint8_t> body;
  std::optional<std::int64_t> claimed_body;  // in the footer, when it differs from the body's size
};

// The callback builds its objects in the builder and returns the root offset. The bytes are copied
// out because the builder's memory goes away when this function returns.
template <typename Build>
std::vector<std::uint8_t> finish(Build build) {
  fb::FlatBufferBuilder fbb;
  fbb.Finish(build(fbb));
  return {fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize()};
}

// Describes a single nullable column "v". FlatBuffers does not allow nested tables, so the type,
// name and child list are complete before the field is created. A zero type offset leaves the type
// details out, which one rejection case uses.
fb::Offset<wire::Schema> schema_of(fb::FlatBufferBuilder& fbb, wire::Type type_type, fb::Offset<void> type,
                                   wire::Endianness endianness = wire::Endianness::Little) {
  const auto children = fbb.CreateVector(std::vector<fb::Offset<wire::Field>>{});
  const auto field = wire::CreateField(fbb, fbb.CreateString("v"), true, type_type, type, 0, children);
  return wire::CreateSchema(fbb, endianness, fbb.CreateVector(std::vector{field}));
}

fb::Offset<wire::Schema> int64_schema(fb::FlatBufferBuilder& fbb) {
  return schema_of(fbb, wire::Type::Int, wire::CreateInt(fbb, 64, true).Union());
}

// Copies the bytes as they lie in memory, so the result is little-endian only on a little-endian
// host.
void append_le(std::vector<std::uint8_t>& out, const void* p, std::size_t n) {
  const auto* bytes = static_cast<const std::uint8_t*>(p);
  out.insert(out.end(), bytes, bytes + n);
}

// magic, the given messages as record batches, EOS, a footer with `schema`.
std::vector<std::uint8_t> assemble(const std::function<fb::Offset<wire::Schema>(fb::FlatBufferBuilder&)>& schema,
                                   const std::vector<Piece>& pieces,
                                   wire::MetadataVersion version = wire::MetadataVersion::V5,
                                   bool dictionary = false) {
  std::vector<std::uint8_t> out = {'A', 'R', 'R', 'O', 'W', '1', 0, 0};
  std::vector<wire::Block> blocks;
  for (const Piece& piece : pieces) {
    const auto offset = static_cast<std::int64_t>(out.size());
    // Rounds the metadata up to a multiple of 8, so 100 bytes become 104. The body then starts on
    // an 8-byte boundary, since the marker and length before the metadata take 8 bytes themselves.
    const auto padded = static_cast<std::int32_t>((piece.metadata.size() + 7) / 8 * 8);
    const std::uint32_t marker = 0xFFFFFFFF;
    append_le(out, &marker, 4);
    append_le(out, &padded, 4);
    out.insert(out.end(), piece.metadata.begin(), piece.metadata.end());
    out.resize(out.size() + static_cast<std::size_t>(padded) - piece.metadata.size(), 0);
    out.insert(out.end(), piece.body.begin(), piece.body.end());
    // The block's metadata length includes the 8 bytes of marker and length: 104 padded bytes are
    // recorded as 112. The body length can be a false claim while the bytes actually written stay
    // the same.
    blocks.emplace_back(offset, padded + 8, piece.claimed_body.value_or(static_cast<std::int64_t>(piece.body.size())));
  }
  // End of stream is the same marker followed by a metadata length of zero.
  out.insert(out.end(), {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0});
  const std::vector<std::uint8_t> footer = finish([&](fb::FlatBufferBuilder& fbb) {
    const std::vector<wire::Block> dictionaries =
        dictionary ? std::vector<wire::Block>{wire::Block(8, 8, 0)} : std::vector<wire::Block>{};
    return wire::CreateFooter(fbb, version, schema(fbb), fbb.CreateVectorOfStructs(dictionaries),
                              fbb.CreateVectorOfStructs(blocks));
  });
  out.insert(out.end(), footer.begin(), footer.end());
  // The file ends with the footer, its 4-byte length and 6 magic bytes. A reader works backwards
  // from there, so the length always sits 10 bytes before the end.
  const auto length = static_cast<std::int32_t>(footer.size());
  append_le(out, &length, 4);
  out.insert(out.end(), {'A', 'R', 'R', 'O', 'W', '1'});
  return out;
}

// The defaults describe a valid batch: one column of two 8-byte integers without nulls, hence an
// empty validity buffer and 16 bytes of values. A test changes only the fields it wants wrong.
struct BatchShape {
  std::int64_t rows = 2;
  std::int64_t null_count = 0;
  std::vector<wire::Buffer> buffers = {wire::Buffer(0, 0), wire::Buffer(0, 16)};
  std::optional<wire::CompressionType> codec;
  wire::MessageHeader header = wire::MessageHeader::RecordBatch;
  std::vector<std::uint8_t> body = std::vector<std::uint8_t>(16, 1);
  std::int64_t node_rows = 2;
  std::optional<std::int64_t> claimed_body;  // in the message and the footer
  std::size_t metadata_padding = 0;          // zeros after the message, inside the metadata
};

Piece batch(const BatchShape& shape) {
  Piece piece;
  piece.body = shape.body;
  piece.claimed_body = shape.claimed_body;
  // The same claim goes into the message here and into the footer through the piece, so the two
  // agree and a reader cannot reject the file merely for a mismatch between them.
  const std::int64_t body_length = shape.claimed_body.value_or(static_cast<std::int64_t>(shape.body.size()));
  piece.metadata = finish([&](fb::FlatBufferBuilder& fbb) {
    const auto nodes = fbb.CreateVectorOfStructs(std::vector{wire::FieldNode(shape.node_rows, shape.null_count)});
    const auto buffers = fbb.CreateVectorOfStructs(shape.buffers);
    fb::Offset<wire::BodyCompression> compression;
    // Without a codec the offset stays null and the field is left out of the message, which marks
    // the buffers as uncompressed.
    if (shape.codec) compression = wire::CreateBodyCompression(fbb, *shape.codec);
    const auto record_batch = wire::CreateRecordBatch(fbb, shape.rows, nodes, buffers, compression);
    if (shape.header == wire::MessageHeader::DictionaryBatch) {
      return wire::CreateMessage(fbb, wire::MetadataVersion::V5, shape.header,
                                 wire::CreateDictionaryBatch(fbb).Union(), body_length);
    }
    return wire::CreateMessage(fbb, wire::MetadataVersion::V5, shape.header, record_batch.Union(), body_length);
  });
  // Added after the flatbuffer is finished, so the message still parses while its recorded
  // metadata length grows.
  piece.metadata.resize(piece.metadata.size() + shape.metadata_padding, 0);
  return piece;
}

// An Arrow compressed buffer begins with its uncompressed length as 8 bytes, and -1 means the rest
// is stored raw. The prefix is written as given, whatever the frame really holds.
std::vector<std::uint8_t> lz4_buffer_claiming(std::int64_t prefix, const std::vector<std::uint8_t>& frame) {
  std::vector<std::uint8_t> out(8);
  std::memcpy(out.data(), &prefix, 8);
  out.insert(out.end(), frame.begin(), frame.end());
  out.resize((out.size() + 7) / 8 * 8, 0);
  return out;
}

TEST(FeatherDamageTest, UnsupportedAndInconsistentFilesAreRejectedWithAReason) {
  const std::vector<std::uint8_t> good = feather::write_buffer(series(5));
  // Passes no batches, so a rejection has to come from the schema.
  const auto with_schema = [](auto make) {
    return assemble([&](fb::FlatBufferBuilder& fbb) { return make(fbb); }, {});
  };
  BatchShape zstd;
  zstd.codec = wire::CompressionType::ZSTD;
  BatchShape dictionary_batch;
  dictionary_batch.header = wire::MessageHeader::DictionaryBatch;
  BatchShape short_values;
  // Two rows need 16 bytes of values but the buffer offers 8. The next shape has the right length
  // but starts at 8, so it would end at 24 in a 16-byte body.
  short_values.buffers = {wire::Buffer(0, 0), wire::Buffer(0, 8)};
  BatchShape outside;
  outside.buffers = {wire::Buffer(0, 0), wire::Buffer(8, 16)};
  BatchShape bad_null_count;
  bad_null_count.null_count = 3;
  BatchShape nulls_without_bitmap;
  nulls_without_bitmap.null_count = 1;
  BatchShape bitmap_disagrees;
  bitmap_disagrees.null_count = 1;
  bitmap_disagrees.body = std::vector<std::uint8_t>(24, 0);
  // Both low bits are set, so the bitmap shows no gaps while the batch claims one. The body grows
  // to 24 bytes because the values start at 8, after the padded bitmap.
  bitmap_disagrees.body[0] = 0x03;  // both rows present
  bitmap_disagrees.buffers = {wire::Buffer(0, 1), wire::Buffer(8, 16)};
  BatchShape node_mismatch;
  node_mismatch.node_rows = 1;
  BatchShape lying_prefix;
  lying_prefix.codec = wire::CompressionType::LZ4_FRAME;
  lying_prefix.body = lz4_buffer_claiming(1'000'000'000, {0x04, 0x22, 0x4D, 0x18, 0x40, 0x70, 0xDF, 0, 0, 0, 0});
  // The prefix and the 11 frame bytes make 19, the length given here; the body itself is padded to
  // 24. The prefix claims 1,000,000,000 bytes where two rows need 16.
  lying_prefix.buffers = {wire::Buffer(0, 0), wire::Buffer(0, 19)};
  BatchShape not_a_frame;
  not_a_frame.codec = wire::CompressionType::LZ4_FRAME;
  not_a_frame.body = lz4_buffer_claiming(16, std::vector<std::uint8_t>(16, 0x55));
  not_a_frame.buffers = {wire::Buffer(0, 0), wire::Buffer(0, 24)};
  BatchShape raw_too_short;
  raw_too_short.codec = wire::CompressionType::LZ4_FRAME;
  // The -1 prefix selects raw storage, but only 8 bytes follow it and two rows need 16.
  raw_too_short.body = lz4_buffer_claiming(-1, std::vector<std::uint8_t>(8, 0));
  raw_too_short.buffers = {wire::Buffer(0, 0), wire::Buffer(0, 16)};
  // A body that ends before the footer when measured from the block's start,
  // but past the end of the file once the metadata before it is counted: its
  // values would be read from beyond the file. The same bytes lie in the
  // regressions folder, for the fuzzer's sanitizers.
  BatchShape body_past_end;
  body_past_end.metadata_padding = 1024;
  body_past_end.claimed_body = 536;
  // 67 rows of 8 bytes are exactly 536, so row count, buffer and claimed body agree with each
  // other. Only the position in the file is wrong, as the real body is still 16 bytes.
  body_past_end.rows = body_past_end.node_rows = 67;
  body_past_end.buffers = {wire::Buffer(0, 0), wire::Buffer(0, 536)};
  const std::vector<std::uint8_t> past_end = assemble(int64_schema, {batch(body_past_end)});
  const std::size_t past_end_meta = 8 + (batch(body_past_end).metadata.size() + 7) / 8 * 8;
  // These two checks keep the case meaningful. If a change in metadata or footer size moved the
  // end of the file, the input might no longer fall between the two measurements.
  ASSERT_LE(8 + 536, past_end.size());
  ASSERT_GT(8 + past_end_meta + 536, past_end.size());

  std::vector<std::uint8_t> fea1 = good;
  // Only the first four bytes change. The expected text names version 1, so the reader has to
  // recognise this lead before its general complaint about a wrong start.
  std::memcpy(fea1.data(), "FEA1", 4);
  std::vector<std::uint8_t> bad_lead = good;
  bad_lead[0] = 'X';
  std::vector<std::uint8_t> huge_footer = good;
  const std::int32_t huge = 1 << 30;
  // Overwrites the footer length, found 10 bytes from the end, with 1,073,741,824, far more than
  // the file holds.
  std::memcpy(huge_footer.data() + huge_footer.size() - 10, &huge, 4);

  const std::vector<std::pair<std::vector<std::uint8_t>, std::string>> cases = {
      {{}, "too small"},
      // Column nodes and buffers placed off their 8-byte alignment by a
      // damaged message, found by the fuzzer.
      {file_bytes(std::string(VIRN_FEATHER_REGRESSIONS_DIR) + "/feather-misaligned-fieldnode.crash"),
       "0 expected"},
      {fea1, "version 1"},
      {bad_lead, "does not start"},
      {std::vector<std::uint8_t>(good.begin(), good.end() - 1), "does not end"},
      {huge_footer, "footer length"},
      {with_schema([](auto& fbb) { return schema_of(fbb, wire::Type::Utf8, wire::CreateUtf8(fbb).Union()); }),
       "type Utf8"},
      {with_schema([](auto& fbb) {
         return schema_of(fbb, wire::Type::Timestamp,
                          wire::CreateTimestamp(fbb, wire::TimeUnit::NANOSECOND, fbb.CreateString("UTC")).Union());
       }),
       "time zone 'UTC'"},
      {with_schema([](auto& fbb) {
         return schema_of(fbb, wire::Type::Timestamp, wire::CreateTimestamp(fbb, wire::TimeUnit::MILLISECOND).Union());
       }),
       "only nanoseconds"},
      {with_schema([](auto& fbb) { return schema_of(fbb, wire::Type::Int, wire::CreateInt(fbb, 32, true).Union()); }),
       "32 bits"},
      {with_schema([](auto& fbb) {
         return schema_of(fbb, wire::Type::FloatingPoint, wire::CreateFloatingPoint(fbb, wire::Precision::SINGLE).Union());
       }),
       "narrower than 64"},
      {with_schema([](auto& fbb) { return schema_of(fbb, wire::Type::Int, 0); }), "no type details"},
      {with_schema([](auto& fbb) {
         return schema_of(fbb, wire::Type::Int, wire::CreateInt(fbb, 64, true).Union(), wire::Endianness::Big);
       }),
       "big-endian"},
      {assemble(int64_schema, {}, wire::MetadataVersion::V3), "metadata version 3"},
      {assemble(int64_schema, {}, wire::MetadataVersion::V5, true), "dictionary-encoded"},
      {assemble(int64_schema, {batch(zstd)}), "ZSTD"},
      {assemble(int64_schema, {batch(dictionary_batch)}), "dictionary batch"},
      {assemble(int64_schema, {batch(short_values)}), "16 expected"},
      {assemble(int64_schema, {batch(outside)}), "outside the body"},
      {assemble(int64_schema, {batch(bad_null_count)}), "impossible null count"},
      {assemble(int64_schema, {batch(nulls_without_bitmap)}), "validity"},
      {assemble(int64_schema, {batch(bitmap_disagrees)}), "bitmap marks 0"},
      {assemble(int64_schema, {batch(node_mismatch)}), "1 rows; 2 expected"},
      {assemble(int64_schema, {batch(lying_prefix)}), "impossible uncompressed length"},
      {assemble(int64_schema, {batch(not_a_frame)}), "not a valid LZ4 frame"},
      {assemble(int64_schema, {batch(raw_too_short)}), "holds 8 bytes"},
      {past_end, "record batch 0 lies outside the file's data"},
  };
  for (const auto& [bytes, fragment] : cases) {
    const std::string message = read_error(bytes);
    // An accepted input gives an empty message, in which no fragment is found, so acceptance fails
    // here just as a wrong reason does.
    EXPECT_NE(message.find(fragment), std::string::npos)
        << "expected an error with '" << fragment << "', got '" << message << "'";
  }
  // The hand-made frame is itself sound: with the right shape it reads.
  BatchShape fine;
  EXPECT_EQ(read_error(assemble(int64_schema, {batch(fine)})), "");
}

}  // namespace
