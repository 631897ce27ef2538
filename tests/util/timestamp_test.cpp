/*
 * Checks the conversions of a nanosecond timestamp to and from text, to midnight and to local
 * epoch seconds, mostly at dates where sign or range matter.
 */
#include "util/timestamp.hpp"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

namespace virn {
namespace {

TEST(TimestampTest, TextRoundTripsThroughParse) {
  // A leap day, negative times with and without a fraction, a single nanosecond, and a day close
  // to the end of what signed 64-bit nanoseconds can hold.
  const char* texts[] = {"2024-02-29 23:59:59", "1969-12-31 23:59:59.5", "1900-01-01 00:00:00",
                         "2026-12-16 01:02:03.000000001", "2262-04-11 00:00:00"};
  for (const char* text : texts) {
    auto parsed = Timestamp::parse(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(parsed->to_text(), text);
  }
}

TEST(TimestampTest, ParseAcceptsTSeparatorAndRejectsMalformedText) {
  EXPECT_EQ(Timestamp::parse("2024-01-02T03:04:05")->to_text(), "2024-01-02 03:04:05");
  EXPECT_EQ(Timestamp::parse("1970-01-01 00:00:01")->ns, 1'000'000'000);
  for (const char* bad : {"", "2024-01-02", "2024-13-01 00:00:00", "2024-02-30 00:00:00",
                          "2024-01-02 24:00:00", "2024-01-02 00:00:00.", "2024-01-02 00:00:00Z",
                          "2024-01-02 00:00:00.1234567890", "x024-01-02 00:00:00"}) {
    EXPECT_FALSE(Timestamp::parse(bad)) << bad;
  }
}

TEST(TimestampTest, MidnightOfDaysBeforeAndAfterTheEpoch) {
  EXPECT_EQ(Timestamp::parse("2024-05-06 13:14:15.5")->midnight().to_text(), "2024-05-06 00:00:00");
  // Before the epoch the count is negative: rounding toward zero would give 1970-01-01 instead.
  EXPECT_EQ(Timestamp::parse("1969-12-31 13:00:00")->midnight().to_text(), "1969-12-31 00:00:00");
}

TEST(TimestampTest, LocalEpochConversionHonoursDaylightSaving) {
  const char* old_tz = std::getenv("TZ");
  // Copied because the setenv below may invalidate the pointer from getenv.
  std::string saved = old_tz ? old_tz : "";
  setenv("TZ", "Europe/Madrid", 1);
  tzset();
  // Summer time (UTC+2) and winter time (UTC+1).
  EXPECT_EQ(Timestamp::parse("2024-07-01 12:00:00")->to_epoch_local(), 1719828000);
  // 1704106800 is 11:00 UTC, one hour behind the local noon.
  EXPECT_EQ(Timestamp::parse("2024-01-01 12:00:00")->to_epoch_local(), 1704106800);
  EXPECT_EQ(Timestamp::from_epoch_local(1719828000).to_text(), "2024-07-01 12:00:00");
  if (old_tz) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace virn
