/*
 * Drives DatabaseOutage with invented time points instead of waiting, and checks the pauses it
 * returns and the lines it logs. failed() opens or prolongs an outage and returns the pause before
 * the next try; succeeded() ends it and reports its length. The wording of lengths is then checked
 * on its own.
 */
#include "util/outage.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/captured_fd.hpp"

namespace virn {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    // The prefix "YYYY-MM-DD hh:mm:ss,mmm " is 10 + 1 + 8 + 4 + 1 = 24 characters.
    out.push_back(text.substr(start + 24, end - start - 24));  // without the time
    start = end + 1;
  }
  return out;
}

TEST(DatabaseOutageTest, AnOutageLogsOneLineWhenItBeginsAndOneWithItsLengthWhenItEnds) {
  const auto t0 = DatabaseOutage::Clock::time_point{} + 1000h;
  DatabaseOutage outage("[VIRN] Heartbeat");
  testing::CapturedFd err(2);
  outage.succeeded(t0);  // nothing to end
  std::vector<std::int64_t> pauses;
  // Failures come ten seconds apart: the pause doubles from 1 to 32 s, then stays at 60. The later
  // texts must not show in the log, since only the first failure is reported.
  for (int i = 0; i < 9; ++i) {
    pauses.push_back(outage.failed(i == 0 ? "Can't connect to server" : "other text " + std::to_string(i),
                                   t0 + std::chrono::seconds(i * 10))
                         .count());
  }
  EXPECT_TRUE(outage.down());
  // The length runs from the first failure at t0, so 185 s gives "3 min 5 s"; the success a second
  // later finds no outage and logs nothing.
  outage.succeeded(t0 + 185s);
  outage.succeeded(t0 + 186s);
  EXPECT_FALSE(outage.down());
  // The next outage starts again from the shortest pause.
  pauses.push_back(outage.failed("gone again", t0 + 200s).count());
  outage.succeeded(t0 + 200s);

  EXPECT_EQ(pauses, (std::vector<std::int64_t>{1, 2, 4, 8, 16, 32, 60, 60, 60, 1}));
  EXPECT_THAT(lines(err.finish()),
              ElementsAre("[VIRN] Heartbeat: the database went away: Can't connect to server; retrying quietly "
                          "until it is back",
                          "[VIRN] Heartbeat: the database is back after 3 min 5 s",
                          HasSubstr("went away: gone again"), "[VIRN] Heartbeat: the database is back after 0 s"));
}

TEST(DatabaseOutageTest, LengthTextKeepsTheTwoLargestUnits) {
  struct Case {
    std::int64_t seconds;
    const char* text;
  };
  // Smaller units are cut off, not rounded: 86399 s is "23 h 59 min". A negative span counts as
  // zero.
  const Case cases[] = {{-3, "0 s"},           {0, "0 s"},          {59, "59 s"},
                        {60, "1 min 0 s"},     {3599, "59 min 59 s"}, {3600, "1 h 0 min"},
                        {86399, "23 h 59 min"}, {86400, "1 d 0 h"},  {3 * 86400 + 4 * 3600 + 59, "3 d 4 h"}};
  for (const Case& c : cases) {
    EXPECT_EQ(outage_length_text(std::chrono::seconds(c.seconds)), c.text) << c.seconds;
  }
}

}  // namespace
}  // namespace virn
