// SIGHUP to the built daemon: the configuration file is read again, checked
// as at start, and its changes reach the workers without losing a queued row
// and without ending the daemon or any worker.
//
// Every round writes one new state for each of several modules; the daemon
// gets its SIGHUP right after a round is written, so that rows wait in the
// queue while consumers are restarted. Every round must end up in every
// series exactly once.
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/pipeline_fixture.hpp"
#include "e2e/virn_process.hpp"
#include "series/series_lock.hpp"
#include "series/tavrix_series.hpp"
#include "support/mariadb.hpp"
#include "util/timestamp.hpp"

namespace virn {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using e2e::count_of;
using e2e::eventually;
using e2e::exit_code;
using e2e::VirnProcess;
using testing::TestDatabase;

constexpr std::int64_t k_first_module = 101;
constexpr int k_modules = 8;
const std::string k_name = "virn-e2e-reload";

// Live worker processes of `parent` whose name starts with `prefix`.
int workers_of(pid_t parent, const std::string& prefix) {
  int count = 0;
  for (const e2e::ChildProcess& child : e2e::children_of(parent)) {
    if (child.name.compare(0, prefix.size(), prefix) == 0) ++count;
  }
  return count;
}

class ReloadTest : public e2e::PipelineTest {
 protected:
  void SetUp() override {
    PipelineTest::SetUp();
    add_agent_and_watch(k_first_module);
    for (int i = 0; i < k_modules; ++i) {
      const std::int64_t id = k_first_module + i;
      TestDatabase::execute(
          "INSERT INTO tagente_modulo (id_agente_modulo, id_agente, id_tipo_modulo, nombre, module_interval, "
          "virn_enabled) VALUES (%s, 5, 1, 'load', 1800, 1)",
          {id});
      add_initial_state(id);
    }
  }

  // The configuration file; `extra` is written after (and so wins over)
  // the usual keys.
  void write_config(SettingsMap extra) {
    SettingsMap keys = {{"virnserver", "1"},         {"virnserver_threshold", "1"}, {"keepalive", "1"},
                        {"servername", k_name},      {"virnserver_path", models_.string()},
                        {"virnserver_min_train", "30d"}};
    for (auto& [key, value] : extra) keys.insert_or_assign(key, value);
    TestDatabase::write_config(config_, keys);
  }

  std::string folder(std::int64_t module) const { return (models_ / std::to_string(module)).string(); }

  std::size_t rows_of(std::int64_t module) const {
    const std::string path = folder(module);
    if (!std::filesystem::exists(path + "/data")) return 0;
    SeriesLock lock(path);
    return TavrixSeries(path).data().rows();
  }

  double sensitivity_of(std::int64_t module) const {
    SeriesLock lock(folder(module));
    return TavrixSeries(folder(module)).get("sensitivity").as_double();
  }

  // One new state for every module, half an hour after the previous round.
  void write_round() {
    write_state(std::to_string(20 + round_), start_ + std::chrono::minutes(30) * round_);
    ++round_;
  }

  // Whether every module holds every round written so far, none twice.
  ::testing::AssertionResult all_rounds_recorded() const {
    const bool done = eventually([&] {
      for (int i = 0; i < k_modules; ++i) {
        if (rows_of(k_first_module + i) < static_cast<std::size_t>(round_)) return false;
      }
      return true;
    });
    for (int i = 0; i < k_modules; ++i) {
      const std::size_t rows = rows_of(k_first_module + i);
      if (rows != static_cast<std::size_t>(round_)) {
        return ::testing::AssertionFailure()
               << "module " << k_first_module + i << " holds " << rows << " rows of " << round_ << " rounds";
      }
    }
    if (!done) return ::testing::AssertionFailure() << "never recorded";
    return ::testing::AssertionSuccess();
  }

  // Waits a second for an end that must not come.
  static bool still_running(VirnProcess& virn) { return virn.wait(1s) == -1; }

  std::filesystem::path config_ = dir_ / "tavrix_server.conf";
  const Timestamp start_ = Timestamp::now().midnight() - std::chrono::hours(72);
  int round_ = 0;
};

TEST_F(ReloadTest, SighupAppliesNewModelSettingsAndConsumerCountWithoutLosingARow) {
  write_config({{"virnserver_threads", "1"}, {"virnserver_sensitivity", "0.1"}});
  VirnProcess virn(dir_.path(), {"-c", config_.string()}, true);
  ASSERT_TRUE(virn.wait_for_log("[ProducerConsumer] Starting consumer process 0.")) << virn.err();
  ASSERT_TRUE(eventually([&] { return workers_of(virn.pid(), "virn-consumer") == 1; })) << virn.err();
  write_round();
  ASSERT_TRUE(all_rounds_recorded()) << virn.err();
  EXPECT_EQ(sensitivity_of(k_first_module), 0.1);

  // More consumers and a new sensitivity, with rows of a round still queued.
  write_config({{"virnserver_threads", "3"}, {"virnserver_sensitivity", "0.3"}});
  write_round();
  ASSERT_EQ(kill(virn.pid(), SIGHUP), 0);
  ASSERT_TRUE(virn.wait_for_log("[VIRN] Setting 'virnserver_threads' is now '3'.")) << virn.err();
  EXPECT_THAT(virn.err(), HasSubstr("[VIRN] Setting 'virnserver_sensitivity' is now '0.3'."));
  ASSERT_TRUE(eventually([&] { return workers_of(virn.pid(), "virn-consumer") == 3; })) << virn.err();
  // The consumer that ran with the old settings is started afresh.
  ASSERT_TRUE(virn.wait_for_log("stopped for the new settings; starting it again")) << virn.err();
  ASSERT_TRUE(all_rounds_recorded()) << virn.err();
  // The next row of each series carries the new sensitivity.
  write_round();
  ASSERT_TRUE(all_rounds_recorded()) << virn.err();
  for (int i = 0; i < k_modules; ++i) EXPECT_EQ(sensitivity_of(k_first_module + i), 0.3) << k_first_module + i;

  // Back to one consumer and a new poll pause, which restarts the producer;
  // the SIGHUP goes to the whole process group as a terminal's hangup sends
  // it: no worker may die of it.
  write_config({{"virnserver_threads", "1"}, {"virnserver_sensitivity", "0.3"}, {"virnserver_threshold", "2"}});
  write_round();
  ASSERT_EQ(kill(-virn.pid(), SIGHUP), 0);
  ASSERT_TRUE(virn.wait_for_log("[VIRN] Setting 'virnserver_threads' is now '1'.")) << virn.err();
  ASSERT_TRUE(eventually([&] { return workers_of(virn.pid(), "virn-consumer") == 1; })) << virn.err();
  ASSERT_TRUE(virn.wait_for_log("[ProducerConsumer] Producer process (pid ")) << virn.err();
  ASSERT_TRUE(all_rounds_recorded()) << virn.err();
  write_round();
  ASSERT_TRUE(all_rounds_recorded()) << virn.err();
  EXPECT_EQ(workers_of(virn.pid(), "virn-producer"), 1);

  EXPECT_TRUE(still_running(virn)) << virn.err();
  const std::string log = virn.err();
  // Only what changed is logged: the sensitivity once, never the settings
  // in full.
  EXPECT_EQ(count_of(log, "Setting 'virnserver_sensitivity' is now"), 1u) << log;
  EXPECT_THAT(log, Not(HasSubstr(TestDatabase::settings().at("dbpass"))));
  // Restarted on purpose, never as a failure.
  EXPECT_THAT(log, Not(HasSubstr("restarting it")));
  EXPECT_THAT(log, Not(HasSubstr("killed by signal")));
  EXPECT_THAT(log, Not(HasSubstr("Worker process failed")));
  // The heartbeat tells the consumer count now in force.
  EXPECT_TRUE(eventually([&] {
    const auto rows = TestDatabase::query("SELECT threads FROM tserver WHERE name = %s", {k_name});
    return rows.size() == 1 && std::get<std::int64_t>(rows.front().at("threads")) == 1;
  }));

  kill(virn.pid(), SIGTERM);
  EXPECT_EQ(exit_code(virn.wait()), 0) << virn.err();
  EXPECT_TRUE(virn.group_gone()) << "a worker outlived the server";
}

TEST_F(ReloadTest, ABadFileIsRefusedAsAtStartAndKeysThatNeedARestartKeepTheirValues) {
  // What the start says about the file that the reload will meet.
  write_config({{"virnserver_sensitivity", "7"}});
  std::string start_message;
  {
    VirnProcess refused(dir_.path(), {"-c", config_.string()});
    ASSERT_EQ(exit_code(refused.wait()), 1) << refused.err();
    const std::string err = refused.err();
    const auto at = err.find("virn: error: ");
    ASSERT_NE(at, std::string::npos) << err;
    start_message = err.substr(at + 13, err.find('\n', at) - at - 13);
    ASSERT_THAT(start_message, HasSubstr("virnserver_sensitivity")) << err;
  }

  write_config({{"virnserver_sensitivity", "0.2"}});
  VirnProcess virn(dir_.path(), {"-c", config_.string()}, true);
  ASSERT_TRUE(virn.wait_for_log("[ProducerConsumer] Starting consumer process 0.")) << virn.err();

  write_config({{"virnserver_sensitivity", "7"}, {"virnserver_threads", "2"}});
  ASSERT_EQ(kill(virn.pid(), SIGHUP), 0);
  ASSERT_TRUE(virn.wait_for_log("[VIRN] The configuration is not reloaded, the running settings stay: " +
                                start_message))
      << virn.err();
  write_round();
  ASSERT_TRUE(all_rounds_recorded()) << virn.err();
  EXPECT_EQ(sensitivity_of(k_first_module), 0.2);
  EXPECT_EQ(workers_of(virn.pid(), "virn-consumer"), 1);

  // A database and a name that this server cannot switch to while running,
  // next to a sensitivity it can: the consumers started afresh still reach
  // the old database, and the heartbeat keeps the old name.
  write_config({{"virnserver_sensitivity", "0.25"}, {"dbname", "virn_elsewhere"}, {"servername", "virn-renamed"}});
  ASSERT_EQ(kill(virn.pid(), SIGHUP), 0);
  ASSERT_TRUE(virn.wait_for_log("[VIRN] Changed settings that need a restart of VIRN: 'servername', 'dbname'"))
      << virn.err();
  ASSERT_TRUE(virn.wait_for_log("stopped for the new settings; starting it again")) << virn.err();
  write_round();
  ASSERT_TRUE(all_rounds_recorded()) << virn.err();
  EXPECT_EQ(sensitivity_of(k_first_module), 0.25);
  EXPECT_THAT(virn.err(), Not(HasSubstr("'servername' is now")));
  EXPECT_TRUE(TestDatabase::query("SELECT id_server FROM tserver WHERE name = 'virn-renamed'").empty());

  EXPECT_TRUE(still_running(virn)) << virn.err();
  kill(virn.pid(), SIGTERM);
  EXPECT_EQ(exit_code(virn.wait()), 0) << virn.err();
}

TEST_F(ReloadTest, DisabledModeReadsTheFileAgainAndGoesOn) {
  write_config({{"virnserver", "0"}, {"virnserver_sensitivity", "0.2"}});
  VirnProcess virn(dir_.path(), {"-c", config_.string()}, true);
  ASSERT_TRUE(virn.wait_for_log("[VIRN] VIRN is disabled.")) << virn.err();
  write_config({{"virnserver", "1"}, {"virnserver_sensitivity", "0.3"}});
  ASSERT_EQ(kill(virn.pid(), SIGHUP), 0);
  ASSERT_TRUE(virn.wait_for_log("[VIRN] Changed settings that need a restart of VIRN: 'virnserver'")) << virn.err();
  EXPECT_THAT(virn.err(), HasSubstr("[VIRN] Setting 'virnserver_sensitivity' is now '0.3'."));
  EXPECT_TRUE(still_running(virn)) << virn.err();
  EXPECT_THAT(virn.err(), Not(HasSubstr("[ProducerConsumer]")));
  kill(virn.pid(), SIGTERM);
  EXPECT_EQ(exit_code(virn.wait()), 0) << virn.err();
}

}  // namespace
}  // namespace virn
