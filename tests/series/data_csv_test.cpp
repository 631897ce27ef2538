/*
 * Checks the conversions between a frame::Frame and its two outside forms, CSV text and a
 * feather::Table. Both round trips start from the same sample table and must give back an equal
 * frame. The rejection tests feed in broken text or tables and expect std::runtime_error, for CSV
 * with a message that names the source and the problem.
 */
#include "series/data_csv.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "series/data_file.hpp"
#include "util/timestamp.hpp"

namespace virn {
namespace {

// The result of parse() is dereferenced unchecked, so the text must be a date-time that parses.
std::int64_t at(const char* text) { return Timestamp::parse(text)->ns; }

// The rows differ in what they lack: the second and fourth have no floor cell, the third has no
// time. A NaN is a value and not a missing cell, so the CSV form writes "nan" for the one and an
// empty field for the other.
frame::Frame sample_table() {
  frame::Frame table({"y", "floor"});
  table.append_row(at("2024-01-01 00:00:00"), {{"y", 1.0}, {"floor", 5.0}});
  table.append_row(at("2024-01-01 00:05:00.25"), {{"y", 0.1}});
  table.append_row(std::nullopt, {{"y", std::numeric_limits<double>::quiet_NaN()}, {"floor", -1e-300}});
  table.append_row(at("1969-12-31 23:59:59.000000001"), {{"y", -std::numeric_limits<double>::infinity()}});
  return table;
}

TEST(DataCsvTest, ExportsTheDocumentedFormAndReadsItBack) {
  const frame::Frame table = sample_table();
  const std::string csv = data_csv::to_csv(table);
  EXPECT_EQ(csv,
            "ds,y,floor\n"
            "2024-01-01 00:00:00,1.0,5.0\n"
            "2024-01-01 00:05:00.25,0.1,\n"
            ",nan,-1e-300\n"
            "1969-12-31 23:59:59.000000001,-inf,\n");
  // The sample holds a NaN, so this check relies on Frame's equality taking two NaNs as equal.
  EXPECT_EQ(data_csv::from_csv(csv, "t.csv"), table);
}

TEST(DataCsvTest, AcceptsQuotesCrLfAndAMissingFinalBreak) {
  // The comma in the quoted name must not split the header, which would otherwise have three
  // fields. The blank line between the rows counts as no row, the second time uses T instead of a
  // space, and the last row ends without a line break.
  const frame::Frame table =
      data_csv::from_csv("\"ds\",\"y,odd\"\r\n\"2024-01-01 00:00:00\",\"2.5\"\r\n\r\n2024-01-02T00:00:00,3", "t");
  EXPECT_EQ(table.column_names(), (std::vector<std::string>{"ds", "y,odd"}));
  EXPECT_EQ(table.rows(), 2U);
  EXPECT_EQ(table.column("y,odd").values, (std::vector<double>{2.5, 3.0}));
  // The first 11 characters are the header with its line feed: the name is quoted again because of
  // its comma, ds is not, and the CR is gone.
  EXPECT_EQ(data_csv::to_csv(table).substr(0, 11), "ds,\"y,odd\"\n");
}

TEST(DataCsvTest, RejectsBadInputNamingTheLine) {
  struct Case {
    const char* csv;
    const char* message_part;
  };
  const Case cases[] = {
      {"", "no header"},
      {"y,ds\n", "first column must be \"ds\""},
      {"ds,y,y\n", "appears twice"},
      {"ds,\n", "has no name"},
      {"ds,y\n2024-01-01 00:00:00\n", "line 2: 1 fields"},
      {"ds,y\n2024-01-01 00:00:00,1,2\n", "line 2: 3 fields"},
      {"ds,y\n2024-01-01 00:00:00,1\n2024-13-01 00:00:00,1\n", "line 3: \"2024-13-01 00:00:00\" is not a date-time"},
      {"ds,y\n2024-01-01 00:00:00,1x\n", "\"1x\" is not a number"},
      {"ds,y\n2024-01-01 00:00:00, 1\n", "\" 1\" is not a number"},
      {"ds,y\n2024-01-01 00:00:00,1e999\n", "out of the range"},
      {"ds,y\n2024-01-01 00:00:00,\"1\n", "unterminated"},
      {"ds,y\n2024-01-01 00:00:00,\"1\"x\n", "after a closing quote"},
      {"ds,y\n2024-01-01 00:00:00,1\"\n", "quote inside"},
  };
  for (const auto& c : cases) {
    try {
      data_csv::from_csv(c.csv, "in.csv");
      ADD_FAILURE() << "accepted: " << c.csv;
    } catch (const std::runtime_error& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find("in.csv"), std::string::npos) << message;
      EXPECT_NE(message.find(c.message_part), std::string::npos) << message;
    }
  }
}

TEST(DataFileTest, FeatherFormKeepsColumnsValidityAndAcceptsIntegerValues) {
  const frame::Frame table = sample_table();
  const feather::Table file_form = data_file::to_feather(table);
  ASSERT_EQ(file_form.columns.size(), 3U);
  EXPECT_EQ(file_form.columns[0].type, feather::ColumnType::timestamp_ns);
  EXPECT_EQ(file_form.columns[2].name, "floor");
  EXPECT_EQ(file_form.columns[2].type, feather::ColumnType::float64);
  EXPECT_EQ(data_file::from_feather(file_form, "f"), table);

  // The copy keeps the validity of the floor column, in which rows 1 and 3 are missing; the zeros
  // put there are fillers that must not turn into values.
  feather::Table ints = file_form;
  ints.columns[2].type = feather::ColumnType::int64;
  ints.columns[2].ints = {5, 0, -1, 0};
  // With the doubles gone, the 5.0 read below can only come from the integers.
  ints.columns[2].doubles.clear();
  const frame::Frame read = data_file::from_feather(ints, "f");
  EXPECT_EQ(read.column("floor").values[0], 5.0);
  EXPECT_FALSE(read.column("floor").is_valid(1));
}

TEST(DataFileTest, FeatherFormRejectsWhatIsNoDataTable) {
  // Each table in this test breaks one rule: no ds column, a ds that is not a time, a value column
  // that is a time, and columns of unequal length (2 against 1).
  feather::Table no_ds;
  no_ds.columns.push_back(feather::Column{"y", feather::ColumnType::float64, {}, {1.0}, {}});
  EXPECT_THROW(data_file::from_feather(no_ds, "f"), std::runtime_error);

  feather::Table float_ds;
  float_ds.columns.push_back(feather::Column{"ds", feather::ColumnType::float64, {}, {1.0}, {}});
  EXPECT_THROW(data_file::from_feather(float_ds, "f"), std::runtime_error);

  feather::Table two_times;
  two_times.columns.push_back(feather::Column{"ds", feather::ColumnType::timestamp_ns, {1}, {}, {}});
  two_times.columns.push_back(feather::Column{"y", feather::ColumnType::timestamp_ns, {1}, {}, {}});
  EXPECT_THROW(data_file::from_feather(two_times, "f"), std::runtime_error);

  feather::Table short_column;
  short_column.columns.push_back(feather::Column{"ds", feather::ColumnType::timestamp_ns, {1, 2}, {}, {}});
  short_column.columns.push_back(feather::Column{"y", feather::ColumnType::float64, {}, {1.0}, {}});
  EXPECT_THROW(data_file::from_feather(short_column, "f"), std::runtime_error);
}

}  // namespace
}  // namespace virn
