/*
 * Checks how configuration text becomes a map of settings and how the settings are then read.
 * parse_config_text splits text into keys and raw values; parse_config does this for a file and
 * fails with the path when it cannot read it. Values stay text until get_integer or get_float
 * converts them, so a bad number goes unnoticed until its key is read.
 */
#include "util/parse_config.hpp"

#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace virn {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;

TEST(ParseConfigTest, LinesToSettings) {
  struct Case {
    const char* name;
    std::string text;
    SettingsMap expected;
  };
  // A line is trimmed, then cut at its first blank; a tab does not count. " \t dbhost  db.local \t
  // " becomes "dbhost  db.local", so the key is "dbhost" and the value " db.local" keeps the
  // second blank. A line with no blank left after trimming has no value and is skipped, which is
  // why a tab-only line leaves an earlier value alone.
  const Case cases[] = {
      {"blank lines and comments only", "\n   \n# dbuser root\n\t# x y\n", {}},
      {"plain key and value", "dbuser root\n", {{"dbuser", "root"}}},
      {"line trimmed at both ends", " \t dbhost  db.local \t \n", {{"dbhost", " db.local"}}},
      {"second blank starts the value", "servername  main", {{"servername", " main"}}},
      {"hash after the key belongs to the value", "keepalive 60 # seconds", {{"keepalive", "60 # seconds"}}},
      {"blanks, tabs and quotes kept inside the value", "dbpass \"a b\"\t'c'", {{"dbpass", "\"a b\"\t'c'"}}},
      {"tab is no separator", "keepalive\t30\n", {}},
      {"key with a tab up to the first blank", "a\tb c", {{"a\tb", "c"}}},
      {"bare key skipped, with or without trailing blanks", "virnserver\nvirnserver_threads   \n", {}},
      {"last duplicate wins", "keepalive 10\nkeepalive 20\n", {{"keepalive", "20"}}},
      {"tab-only line does not replace an earlier value", "keepalive 10\nkeepalive\t20\n", {{"keepalive", "10"}}},
      {"keys are case sensitive", "DBUSER a\ndbuser b", {{"DBUSER", "a"}, {"dbuser", "b"}}},
      {"CR LF line ends", "a 1\r\nb 2\r\n", {{"a", "1"}, {"b", "2"}}},
      {"CR line ends", "a 1\rb 2\r", {{"a", "1"}, {"b", "2"}}},
      {"mixed line ends, no final one", "a 1\r\n\rb 2\nc 3", {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
      {"CR LF never leaves a CR in the value", "dbpass secret\r\n", {{"dbpass", "secret"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_config_text(c.text), c.expected) << c.name;
}

TEST(ParseConfigTest, ReadsFileWithWindowsLineEnds) {
  testing::TempDir dir;
  {
    std::ofstream out(dir / "tavrix_server.conf", std::ios::binary);
    out << "# Tavrix server\r\ndbuser tavrix\r\ndbname tavrix_db\r\nremote_config /var/spool\r\n";
  }
  const SettingsMap settings = parse_config((dir / "tavrix_server.conf").string());
  EXPECT_EQ(settings, (SettingsMap{{"dbuser", "tavrix"}, {"dbname", "tavrix_db"}, {"remote_config", "/var/spool"}}));
}

TEST(ParseConfigTest, UnreadableFilesFailNamingThePath) {
  testing::TempDir dir;
  const std::string missing = (dir / "missing.conf").string();
  const std::string directory = dir.str();
  // On Linux a directory can be opened for reading and fails only at the read, so it tests a later
  // failure than the missing file.
  for (const std::string& path : {missing, directory}) {
    try {
      parse_config(path);
      ADD_FAILURE() << "no error for " << path;
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), HasSubstr("'" + path + "'"));
    }
  }
}

TEST(ParseConfigTest, TextThatIsNotUtf8FailsNamingTheLine) {
  testing::TempDir dir;
  {
    std::ofstream out(dir / "latin1.conf", std::ios::binary);
    out << "dbuser root\nservername caf\xE9\n";
  }
  const char* old = std::getenv("LC_ALL");
  // Copied before setenv, which may invalidate the pointer; nullopt records that the variable was
  // unset, so that it is removed again at the end.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  setenv("LC_ALL", "C.UTF-8", 1);
  try {
    parse_config((dir / "latin1.conf").string());
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), AllOf(HasSubstr("latin1.conf"), HasSubstr("line 2")));
  }
  if (saved) {
    setenv("LC_ALL", saved->c_str(), 1);
  } else {
    unsetenv("LC_ALL");
  }
}

TEST(ParseConfigTest, IntegerConversion) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> expected;
  };
  // Blanks around the number are ignored, inside it they are not. The lowest 64-bit value passes,
  // while the same digits without the minus are one above the maximum and give nullopt. "007" is
  // decimal 7.
  const Case cases[] = {
      {"60", 60},
      {" 60", 60},
      {"60 \t", 60},
      {"+7", 7},
      {"-3", -3},
      {"0", 0},
      {"007", 7},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"60 # seconds", std::nullopt},
      {"1.5", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"6 0", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_integer_text(c.text), c.expected) << "'" << c.text << "'";
}

TEST(ParseConfigTest, FloatConversion) {
  struct Case {
    const char* text;
    std::optional<double> expected;
  };
  // "inf", "nan" and "0x1p3" are refused although strtod would take them, and so is "1e999", which
  // overflows a double. A dot needs a digit on at least one side.
  const Case cases[] = {
      {"0.1", 0.1},    {" 0.1 ", 0.1},  {"+2.5", 2.5},    {"-2.5E+2", -250.0}, {"1e-3", 0.001},
      {".5", 0.5},     {"5.", 5.0},     {"3", 3.0},       {"inf", std::nullopt}, {"nan", std::nullopt},
      {"0x1p3", std::nullopt},          {"1,5", std::nullopt}, {"1e", std::nullopt}, {".", std::nullopt},
      {"e5", std::nullopt},             {"", std::nullopt},    {"0.1 # low", std::nullopt},
      {"1e999", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_float_text(c.text), c.expected) << "'" << c.text << "'";
}

TEST(ParseConfigTest, ReadersUseFallbackWhenAbsentAndNameKeyWhenValueDoesNotConvert) {
  // Some values start with a blank, as the parser would leave them: the integer reader ignores it,
  // the text reader returns it.
  const SettingsMap settings = {{"keepalive", " 30"},
                                {"servername", " main"},
                                {"virnserver_threads", "4 # cores"},
                                {"virnserver_sensitivity", "high"}};
  EXPECT_EQ(get_integer(settings, "keepalive", 60), 30);
  EXPECT_EQ(get_integer(settings, "virnserver", 0), 0);
  EXPECT_EQ(get_text(settings, "servername", "localhost"), " main");
  EXPECT_EQ(get_text(settings, "virnserver_backend", "iforest"), "iforest");
  EXPECT_EQ(get_float(settings, "missing", 0.1), 0.1);

  // A key that is present but does not convert throws; the fallback stands in only for an absent
  // key.
  try {
    get_integer(settings, "virnserver_threads", 1);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), AllOf(HasSubstr("virnserver_threads"), HasSubstr("'4 # cores'")));
  }
  try {
    get_float(settings, "virnserver_sensitivity", 0.1);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), AllOf(HasSubstr("virnserver_sensitivity"), HasSubstr("'high'")));
  }
}

}  // namespace
}  // namespace virn
