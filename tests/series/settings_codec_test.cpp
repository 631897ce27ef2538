/*
 * Checks the JSON form of a settings Record, in memory and through files, and the rules of the
 * Value type it is built from. JSON has no timestamps, NaN or infinities, so the codec has maps
 * with a single "$" key at its disposal, and several cases test that such tags and ordinary maps
 * are not confused. Decoding failures must be a RecordFormatError that names the source passed in
 * by the caller.
 */
#include "series/settings_codec.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <string>

#include "support/temp_dir.hpp"

namespace virn::settings_codec {
namespace {

// The result of parse() is dereferenced unchecked, so only texts that parse may be passed.
Timestamp ts(const char* text) { return *Timestamp::parse(text); }

TEST(SettingsCodecTest, RoundTripsEveryKindAndKeyOrder) {
  const Record grid{{"n_estimators", Value::List{100, 200}}, {"max_samples", Value::List{0.5, 1.0}}};
  // The values sit at the edges of their kinds: 5e-324 and 1.7976931348623157e308 are the smallest
  // and largest positive doubles, and 2.0 must not come back as the integer 2. dollar_map looks
  // just like a tagged NaN but has to return as a map holding text. The keys are not in
  // alphabetical order, so a codec that sorts them would fail.
  const Record record{
      {"zeta", "last key first"},
      {"backend", "iforest"},
      {"freq", "300s"},
      {"sensitivity", 0.1},
      {"whole_double", 2.0},
      {"negative_zero", -0.0},
      {"tiny", 5e-324},
      {"huge", 1.7976931348623157e308},
      {"nan", std::numeric_limits<double>::quiet_NaN()},
      {"inf", std::numeric_limits<double>::infinity()},
      {"minus_inf", -std::numeric_limits<double>::infinity()},
      {"int", std::int64_t{42}},
      {"int_min", std::numeric_limits<std::int64_t>::min()},
      {"int_max", std::numeric_limits<std::int64_t>::max()},
      {"zero_int", 0},
      {"yes", true},
      {"no", false},
      {"none", Value()},
      {"empty_text", ""},
      {"unicode", "módulo \"quoted\" \\ tab\t"},
      {"last_fit_time", ts("2024-02-29 23:59:59.000000001")},
      {"old_time", ts("1969-12-31 23:59:59.5")},
      {"grid_hps", grid},
      {"empty_map", Record{}},
      {"empty_list", Value::List{}},
      {"dollar_map", Record{{"$double", "nan"}}},
      {"dollar_key_among_others", Record{{"$x", 1}, {"y", 2}}},
      {"nested", Value::List{Value::List{1, "a"}, Record{{"k", Value()}}}},
  };
  const Record back = decode(encode(record), "test");
  EXPECT_EQ(back, record);
  // Fatal on a mismatch, because the loop below indexes back with positions taken from record.
  ASSERT_EQ(back.size(), record.size());
  for (std::size_t i = 0; i < record.size(); ++i) {
    const auto& [key, value] = record.entries()[i];
    EXPECT_EQ(back.entries()[i].first, key);
    EXPECT_EQ(back.entries()[i].second.kind(), value.kind()) << key;
  }
  // -0.0 equals 0.0, so the comparisons above cannot notice a lost sign.
  EXPECT_TRUE(std::signbit(back.get("negative_zero").as_double()));
}

TEST(SettingsCodecTest, IsReadableJson) {
  const std::string text = encode(Record{{"backend", "iforest"}, {"sensitivity", 0.1}, {"n", 3}, {"w", 2.0},
                                         {"t", ts("2024-01-01 00:00:00")}});
  // The whole double keeps its ".0" while the integer 3 has none; that is what tells the two kinds
  // apart in the file.
  EXPECT_EQ(text,
            "{\n"
            "  \"backend\": \"iforest\",\n"
            "  \"sensitivity\": 0.1,\n"
            "  \"n\": 3,\n"
            "  \"w\": 2.0,\n"
            "  \"t\": {\n"
            "    \"$timestamp\": \"2024-01-01 00:00:00\"\n"
            "  }\n"
            "}\n");
}

TEST(SettingsCodecTest, MalformedInputNamesTheSource) {
  // 100000 nested lists could exhaust the stack of a parser that recurses without a limit; the
  // decoder has to refuse them with its normal error.
  const std::string deep = "{\"a\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
  // The root must be a map, so a bare list or text is refused. A "$" tag must be known and carry
  // content of the right form, and 18446744073709551615, which is 2^64 - 1, does not fit a signed
  // 64-bit integer.
  const std::string bad[] = {
      "",
      "{",
      "[1, 2]",
      "\"text\"",
      "{\"a\": 1,}",
      "{\"a\": {\"$double\": \"big\"}}",
      "{\"a\": {\"$double\": 1.5}}",
      "{\"a\": {\"$timestamp\": \"yesterday\"}}",
      "{\"a\": {\"$timestamp\": 5}}",
      "{\"a\": {\"$unknown\": 1}}",
      "{\"a\": {\"$map\": [1]}}",
      "{\"a\": 18446744073709551615}",
      deep,
  };
  for (const auto& text : bad) {
    try {
      decode(text, "/series/7/config");
      // The text is cut to 40 characters since the nested case is over 200000 long.
      ADD_FAILURE() << "accepted: " << text.substr(0, 40);
    } catch (const RecordFormatError& e) {
      EXPECT_NE(std::string(e.what()).find("/series/7/config"), std::string::npos) << e.what();
    }
  }
}

TEST(SettingsCodecTest, FilesRoundTripAndMissingFilesFailWithThePath) {
  testing::TempDir dir;
  const std::string path = (dir / "config").string();
  const Record record{{"best_model_id", "0f8fad5b-d9cb-469f-a165-70867728950e"}, {"rmse", Value()}};
  write_file(path, record);
  EXPECT_EQ(read_file(path), record);

  try {
    read_file((dir / "absent").string());
    ADD_FAILURE() << "read a missing file";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("absent"), std::string::npos) << e.what();
  }
}

TEST(ValueTest, IsSetFollowsTheSettingRules) {
  struct Case {
    Value value;
    bool set;
  };
  // Zero, false, none and empty text or containers count as unset. Only the outermost value is
  // looked at, so the text "0", a list holding 0 and a map holding none are set. NaN is set too,
  // and so is a time that falls on the Unix epoch.
  const Case cases[] = {
      {Value(), false},
      {false, false},
      {true, true},
      {0, false},
      {7, true},
      {0.0, false},
      {-0.0, false},
      {0.1, true},
      {std::numeric_limits<double>::quiet_NaN(), true},
      {"", false},
      {"0", true},
      {Value::List{}, false},
      {Value::List{0}, true},
      {Record{}, false},
      {Record{{"a", Value()}}, true},
      {ts("1970-01-01 00:00:00"), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_set(c.value), c.set) << encode_value(c.value);
  }
}

TEST(ValueTest, KindsStayApartAndWrongReadsNameBothKinds) {
  // An integer and a double with the same number are different values; as_number() is the read
  // that accepts an integer and gives a double.
  EXPECT_NE(Value(1), Value(1.0));
  EXPECT_EQ(Value(1).as_number(), 1.0);
  try {
    Value("300s").as_double();
    ADD_FAILURE();
  } catch (const ValueKindError& e) {
    EXPECT_STREQ(e.what(), "expected a value of kind double, got text");
  }
  Record r{{"a", 1}, {"b", 2}};
  // Setting an existing key changes the value in its old place, while a new key goes to the end.
  // Order is part of equality, as the check against b, a, c shows.
  r.set("a", 3);
  r.set("c", 4);
  EXPECT_EQ(r, (Record{{"a", 3}, {"b", 2}, {"c", 4}}));
  EXPECT_NE(r, (Record{{"b", 2}, {"a", 3}, {"c", 4}}));
  EXPECT_TRUE(r.erase("b"));
  EXPECT_FALSE(r.erase("b"));
  // Reading an absent key gives a none value instead of throwing.
  EXPECT_TRUE(r.get("b").is_none());
}

}  // namespace
}  // namespace virn::settings_codec
