// Which server judges a module, and which rows count as live servers.
#include "server/membership.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace virn::membership {
namespace {

using Names = std::vector<std::string>;

// Written down once from a run: every host of every release must agree on
// the owners, so any change to the weights or to the choice shows here.
TEST(MembershipTest, OwnersMatchTheFixedTable) {
  struct Case {
    std::int64_t module;
    const char* of_three;  // virn-a, virn-b, virn-c
    const char* of_two;    // virn-a, virn-c: virn-b's share moves, nothing else
  };
  const Case cases[] = {
      {100, "virn-c", "virn-c"}, {101, "virn-a", "virn-a"}, {102, "virn-c", "virn-c"}, {105, "virn-a", "virn-a"},
      {108, "virn-b", "virn-a"}, {109, "virn-a", "virn-a"}, {111, "virn-c", "virn-c"}, {113, "virn-b", "virn-c"},
      {114, "virn-b", "virn-a"}, {115, "virn-b", "virn-a"}, {117, "virn-b", "virn-a"}, {118, "virn-a", "virn-a"},
  };
  const Names three = {"virn-a", "virn-b", "virn-c"};
  const Names two = {"virn-a", "virn-c"};
  for (const Case& c : cases) {
    EXPECT_EQ(owner(c.module, three), c.of_three) << "module " << c.module;
    EXPECT_EQ(owner(c.module, two), c.of_two) << "module " << c.module;
    EXPECT_EQ(owner(c.module, {"virn-a"}), "virn-a");
  }
  EXPECT_EQ(weight(57, "virn-a"), 18106028083441359622ULL);
  EXPECT_EQ(weight(0, ""), 17662770132820967445ULL);
  EXPECT_EQ(weight(-1, "localhost"), 6006515451462728808ULL);
}

TEST(MembershipTest, OnlyRowsNearTheDatabasesClockMayBeLive) {
  struct Case {
    bool up;
    std::optional<std::int64_t> age;
    bool may;
  };
  const Case cases[] = {
      {true, 0, true},
      {true, -2 * 3600, true},         // a host two zones ahead
      {true, 26 * 3600 + 180, true},   // the widest gap between zones, three periods of 60 s
      {true, 26 * 3600 + 181, false},  // dead since
      {true, -27 * 3600, false},
      {true, std::nullopt, false},  // never beat
      {false, 0, false},            // stopped
  };
  for (const Case& c : cases) {
    const RowSeen row{.name = "x", .up = c.up, .beat = "", .period = 60, .age = c.age};
    EXPECT_EQ(may_be_live(row), c.may) << "up " << c.up << " age " << c.age.value_or(-1);
  }
}

RowSeen beat(const std::string& name, const std::string& text, bool up = true) {
  return RowSeen{.name = name, .up = up, .beat = text, .period = 10, .age = 0};
}

// A row counts only while its heartbeat moves: one standing still counts
// from no time on, whatever it says (an old row ahead of the database's
// clock looks fresh forever); one that stops counts until three of its
// periods pass, and is handed over from the reading before its last beat.
TEST(MembershipTest, ARowIsAMemberOnlyWhileItsHeartbeatAdvances) {
  Watch watch("self", 5);
  const Names alone = {"self"};
  const Names both = {"b", "self"};
  watch.observe({beat("self", "2030-01-01 00:00:00", false), beat("stale", "2099-01-01 00:00:00"),
                 beat("b", "2024-03-01 10:00:00")},
                1000);
  EXPECT_EQ(watch.members(), alone) << "a row seen once is not known to run";
  watch.observe({beat("stale", "2099-01-01 00:00:00"), beat("b", "2024-03-01 10:00:10")}, 1005);
  EXPECT_EQ(watch.members(), both);
  EXPECT_TRUE(watch.advanced("b"));
  EXPECT_FALSE(watch.advanced("stale"));
  EXPECT_EQ(watch.last_alive("b"), 1000);
  EXPECT_EQ(watch.last_alive("stale"), std::nullopt);

  // b beats once more, then stops: a member for three periods after the
  // reading that saw its last beat.
  watch.observe({beat("stale", "2099-01-01 00:00:00"), beat("b", "2024-03-01 10:00:20")}, 1015);
  for (const std::int64_t now : {1020, 1030, 1040, 1045}) {
    watch.observe({beat("stale", "2099-01-01 00:00:00"), beat("b", "2024-03-01 10:00:20")}, now);
    EXPECT_EQ(watch.members(), both) << now;
  }
  watch.observe({beat("stale", "2099-01-01 00:00:00"), beat("b", "2024-03-01 10:00:20")}, 1046);
  EXPECT_EQ(watch.members(), alone);
  EXPECT_EQ(watch.last_alive("b"), 1005);

  // Back, then marked down by its stop: gone at once.
  watch.observe({beat("b", "2024-03-01 10:05:00")}, 1300);
  EXPECT_EQ(watch.members(), both);
  watch.observe({beat("b", "2024-03-01 10:05:00", false)}, 1301);
  EXPECT_EQ(watch.members(), alone);
}

// Readings far apart (the database was out of reach for this server, and
// so most likely for the others' heartbeats too) judge nobody dead at once.
TEST(MembershipTest, AGapBetweenReadingsRestartsTheThreePeriods) {
  Watch watch("self", 5);
  const Names both = {"b", "self"};
  watch.observe({beat("b", "10:00:00")}, 1000);
  watch.observe({beat("b", "10:00:10")}, 1005);
  for (std::int64_t now = 1300; now <= 1330; now += 5) {
    watch.observe({beat("b", "10:00:10")}, now);
    EXPECT_EQ(watch.members(), both) << now;
  }
  watch.observe({beat("b", "10:00:10")}, 1335);
  EXPECT_EQ(watch.members(), Names{"self"});
}

}  // namespace
}  // namespace virn::membership
