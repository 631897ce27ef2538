/*
 * Pins how a map of key and value texts becomes typed server settings, and how two such maps
 * compare when settings change under a running server. Reading fills absent keys with defaults and
 * throws on a number that does not convert; the on/off key and the consumer count are checked by
 * functions of their own. For a change, one function lists the differing keys and another builds
 * the map that can be used without a restart. The tests pass literal maps and share no state, so
 * their order does not matter.
 */
#include "util/server_settings.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace virn {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;

TEST(ServerSettingsTest, AbsentKeysTakeTheirDefaultsAndPresentOnesAreConverted) {
  const ServerSettings defaults = read_server_settings({});
  EXPECT_EQ(defaults.keepalive, 60);
  EXPECT_EQ(defaults.server_threshold, 60);
  EXPECT_EQ(defaults.server_name, "localhost");
  EXPECT_EQ(defaults.poll_interval, 10);
  EXPECT_EQ(defaults.threads, 1);
  EXPECT_EQ(defaults.backend, "iforest");
  // Compared without tolerance: the default has to be the very double that the literal 0.1 gives.
  EXPECT_EQ(defaults.sensitivity, 0.1);
  EXPECT_EQ(defaults.min_train, "30d");
  EXPECT_EQ(defaults.autofit, "7d");
  EXPECT_EQ(defaults.catchup, "1d");
  EXPECT_EQ(defaults.event_episode, "0s");
  EXPECT_EQ(defaults.event_quiet, "0s");
  EXPECT_EQ(defaults.max_events_per_day, 0);
  EXPECT_EQ(defaults.max_history, "900d");
  EXPECT_EQ(defaults.model_path, "/var/spool/tavrix_data_in/models");

  // Numbers may carry blanks on either side, a leading plus or an exponent: " 30" gives 30, "+4"
  // gives 4 and "2.5e-1 " gives 0.25, which a double holds exactly.
  const ServerSettings given = read_server_settings({{"keepalive", " 30"},
                                                     {"virnserver_threads", "+4"},
                                                     {"virnserver_sensitivity", "2.5e-1 "},
                                                     {"virnserver_min_train", " 2d"},
                                                     {"servername", "node a"}});
  EXPECT_EQ(given.keepalive, 30);
  EXPECT_EQ(given.threads, 4);
  EXPECT_EQ(given.sensitivity, 0.25);
  EXPECT_EQ(given.min_train, " 2d");  // a text is kept exactly as written
  EXPECT_EQ(given.server_name, "node a");
}

TEST(ServerSettingsTest, ANumberThatDoesNotConvertNamesTheFirstSuchKey) {
  // The text starts with a valid 12, so a conversion that stops at the first odd character would
  // let it pass; the whole text has to be a number.
  for (const char* key : {"keepalive", "server_threshold", "virnserver_threshold", "virnserver_threads",
                          "virnserver_sensitivity", "virnserver_max_events_per_day"}) {
    try {
      read_server_settings({{key, "12 # twelve"}});
      // Without this line a call that throws nothing would pass unnoticed. It is not fatal, so the
      // remaining keys are still tried.
      ADD_FAILURE() << key << " converted";
    } catch (const std::runtime_error& e) {
      // The quotes belong to the search: without them "server_threshold" would also be found in a
      // message about "virnserver_threshold".
      EXPECT_THAT(e.what(), AllOf(HasSubstr(std::string("'") + key + "'"), HasSubstr("'12 # twelve'"))) << key;
    }
  }
  // Several bad keys: the one read first is reported, as it always was.
  try {
    // keepalive is written last here yet must be the one named, so the order of this list does not
    // decide.
    read_server_settings({{"virnserver_max_events_per_day", "x"}, {"virnserver_threads", "y"}, {"keepalive", "z"}});
    ADD_FAILURE() << "converted";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("'keepalive'"));
  }
}

TEST(ServerSettingsTest, TheSwitchIsReadOnlyOnDemand) {
  // A command never reads the switch, so a bad one must not stop it.
  EXPECT_NO_THROW(read_server_settings({{"virnserver", "on"}}));
  EXPECT_EQ(server_mode({}), 0);
  EXPECT_EQ(server_mode({{"virnserver", " -0"}}), 0);
  // The number comes back as it is, not folded to 0 or 1.
  EXPECT_EQ(server_mode({{"virnserver", "5"}}), 5);
  EXPECT_THROW(server_mode({{"virnserver", "on"}}), std::runtime_error);
}

TEST(ServerSettingsTest, EveryKeyTheProgramReadsIsKnown) {
  for (const char* key : {"virnserver", "virnserver_threads", "virnserver_threshold", "virnserver_path",
                          "virnserver_backend", "virnserver_min_train", "virnserver_max_history",
                          "virnserver_autofit", "virnserver_sensitivity", "virnserver_catchup",
                          "virnserver_event_episode", "virnserver_event_quiet", "virnserver_max_events_per_day", "keepalive",
                          "server_threshold", "servername", "dbhost", "dbname", "dbuser", "dbpass", "dbport"}) {
    EXPECT_TRUE(is_known_setting(key)) << key;
  }
  // Near misses: a misspelt key, the bare prefix, another case and the empty name. Only an exact
  // match is known.
  for (const char* key : {"virnserver_treads", "virnserver_", "Keepalive", ""}) {
    EXPECT_FALSE(is_known_setting(key)) << key;
  }
}

TEST(ServerSettingsTest, AServerWithoutConsumersIsRefused) {
  EXPECT_NO_THROW(check_consumer_count(1));
  // 1 is the smallest count accepted; zero and a negative count share one message, which is
  // compared whole.
  for (const std::int64_t threads : {0, -1}) {
    try {
      check_consumer_count(threads);
      ADD_FAILURE() << threads << " accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "setting 'virnserver_threads' is " + std::to_string(threads) +
                                           ": the server needs at least one consumer process");
    }
  }
}

TEST(ServerSettingsTest, ChangedSettingsAreTheKeysWhoseValueDiffers) {
  struct Case {
    const char* name;
    SettingsMap running;
    SettingsMap next;
    // name=value (or name alone without one), ! for a restart, * for a secret
    std::vector<std::string> changes;
  };
  // Folds a change into one string so that a failure prints readably. A missing value stays apart
  // from an empty one: dbhost without a value gives "dbhost!", with an empty value it would give
  // "dbhost=!".
  auto text = [](const SettingChange& c) {
    return c.name + (c.value ? "=" + *c.value : "") + (c.needs_restart ? "!" : "") + (c.secret ? "*" : "");
  };
  // Numbers compare after conversion, so "0.1" equals "0.10" and "2" equals "+2", while durations
  // compare as text, so "1d" differs from "24h" although both last a day. An absent key counts as
  // its default, which is why writing out "iforest" changes nothing.
  const Case cases[] = {
      {"nothing", {{"virnserver_sensitivity", "0.2"}}, {{"virnserver_sensitivity", "0.2"}}, {}},
      {"the same number written otherwise", {{"virnserver_sensitivity", "0.1"}, {"virnserver_threads", "2"}},
       {{"virnserver_sensitivity", "0.10"}, {"virnserver_threads", "+2"}}, {}},
      {"the default written out", {}, {{"virnserver_backend", "iforest"}, {"keepalive", "60"}}, {}},
      {"unknown keys are no setting", {{"virnserver_treads", "2"}}, {{"virnserver_treads", "3"}}, {}},
      {"in table order", {{"virnserver_threads", "1"}, {"virnserver_sensitivity", "0.1"}},
       {{"virnserver_sensitivity", "0.3"}, {"virnserver_threads", "3"}},
       {"virnserver_threads=3", "virnserver_sensitivity=0.3"}},
      {"a dropped key is its default again", {{"virnserver_min_train", "1d"}}, {},
       {"virnserver_min_train=30d"}},
      {"a duration compares as written", {{"virnserver_min_train", "1d"}}, {{"virnserver_min_train", "24h"}},
       {"virnserver_min_train=24h"}},
      {"keys that need a restart", {{"dbname", "tavrix"}, {"servername", "a"}, {"dbport", "3306"}},
       {{"dbname", "other"}, {"servername", "b"}, {"dbport", "3307"}, {"virnserver", "1"},
        {"virnserver_path", "/srv/models"}},
       {"servername=b!", "virnserver_path=/srv/models!", "virnserver=1!", "dbname=other!", "dbport=3307!"}},
      {"a secret", {{"dbpass", "old"}}, {{"dbpass", "new"}}, {"dbpass=new!*"}},
      {"a dropped key without a default", {{"dbhost", "db1"}}, {}, {"dbhost!"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> changes;
    for (const SettingChange& change : changed_settings(c.running, c.next)) changes.push_back(text(change));
    // The whole list is compared, so a surplus change or another order fails as well.
    EXPECT_EQ(changes, c.changes) << c.name;
  }
}

TEST(ServerSettingsTest, AReloadKeepsTheRunningValuesOfKeysThatNeedARestart) {
  const SettingsMap running = {{"dbname", "tavrix"}, {"dbpass", "secret"}, {"servername", "a"},
                               {"virnserver", "1"}, {"virnserver_sensitivity", "0.1"}};
  const SettingsMap next = {{"dbname", "other"}, {"dbport", "3307"}, {"servername", "b"},
                            {"virnserver_path", "/srv/models"}, {"virnserver_sensitivity", "0.3"},
                            {"virnserver_threads", "3"}};
  // dbname and servername differ but keep their running values, and dbpass stays although the new
  // map drops it. dbport and virnserver_path are new but need a restart, so they are left out.
  // Sensitivity and threads come from the new map.
  const SettingsMap expected = {{"dbname", "tavrix"}, {"dbpass", "secret"}, {"servername", "a"},
                                {"virnserver", "1"}, {"virnserver_sensitivity", "0.3"},
                                {"virnserver_threads", "3"}};
  EXPECT_EQ(reloadable_settings(running, next), expected);
}

}  // namespace
}  // namespace virn
