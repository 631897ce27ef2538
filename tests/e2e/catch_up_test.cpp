// A restart leaves no gap: the values the host stored in tagente_datos while
// VIRN was stopped are recorded, judged and turned into events at the next
// start, each once and in time order, within the catch-up bound.
#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/virn_process.hpp"
#include "e2e/wobbly_cycle.hpp"
#include "series/series_lock.hpp"
#include "series/tavrix_series.hpp"
#include "support/mariadb.hpp"
#include "support/series_rows.hpp"
#include "support/temp_dir.hpp"
#include "util/timestamp.hpp"

namespace virn {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;
using e2e::count_of;
using e2e::exit_code;
using e2e::VirnProcess;
using testing::TestDatabase;

constexpr std::int64_t k_step = 300;

double cycle(std::int64_t t) { return e2e::wobbly_cycle(t); }

class CatchUpTest : public testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    TestDatabase::execute("INSERT INTO tagente (id_agente, nombre, id_grupo) VALUES (5, 'db-01', 2)");
    now_ = static_cast<std::int64_t>(std::time(nullptr));
    // Aligned on the step, so that every series shares its sample times.
    stopped_at_ = (now_ - 3 * 3600) / k_step * k_step;
  }

  // Flagged modules with three days of stored values up to `stopped_at_`,
  // trained by -t as an operator would, and a state from that time.
  void add_trained_modules(std::int64_t first, std::int64_t count) {
    for (std::int64_t id = first; id < first + count; ++id) {
      TestDatabase::execute(
          "INSERT INTO tagente_modulo (id_agente_modulo, id_agente, id_tipo_modulo, nombre, module_interval, "
          "virn_enabled) VALUES (%s, 5, 1, %s, 300, 1)",
          {id, fmt::format("module {}", id)});
      store(id, stopped_at_ - 3 * 86400 + k_step, stopped_at_);
      TestDatabase::execute(
          "INSERT INTO tagente_estado (id_agente_modulo, id_agente, datos, timestamp, utimestamp) "
          "VALUES (%s, 5, %s, %s, %s)",
          {id, std::to_string(cycle(stopped_at_)), Timestamp::from_epoch_local(stopped_at_), stopped_at_});
    }
    VirnProcess train(dir_.path(), {"-c", config({}).string(), "-t"});
    ASSERT_EQ(exit_code(train.wait(120s)), 0) << train.err();
  }

  // What the host stores while VIRN is down: one value every step in
  // (from, to], and the last one as the module's state.
  void store(std::int64_t module, std::int64_t from, std::int64_t to, std::int64_t anomaly_at = 0) {
    std::string values;
    for (std::int64_t t = from; t <= to; t += k_step) {
      const double y = t == anomaly_at ? 500.0 : cycle(t);
      values += fmt::format("{}({}, {}, {})", values.empty() ? "" : ",", module, y, t);
    }
    TestDatabase::execute("INSERT INTO tagente_datos (id_agente_modulo, datos, utimestamp) VALUES " + values);
    TestDatabase::execute("UPDATE tagente_estado SET datos = %s, timestamp = %s, utimestamp = %s "
                          "WHERE id_agente_modulo = %s",
                          {std::to_string(to == anomaly_at ? 500.0 : cycle(to)), Timestamp::from_epoch_local(to),
                           to, module});
  }

  std::filesystem::path config(SettingsMap extra) {
    const auto path = dir_ / "tavrix_server.conf";
    SettingsMap settings{{"virnserver_path", (dir_ / "models").string()},
                         {"virnserver_min_train", "2d"},
                         {"virnserver_threshold", "1"},
                         {"keepalive", "1"},
                         {"servername", "virn-catch-up"}};
    for (auto& [key, value] : extra) settings[key] = value;
    TestDatabase::write_config(path, settings);
    return path;
  }

  std::vector<std::int64_t> sample_times(std::int64_t module) {
    return testing::sample_epochs((dir_ / "models" / std::to_string(module)).string());
  }

  // Every step from the history's start to `to`, each once, in order.
  void expect_whole(std::int64_t module, std::int64_t to) {
    std::vector<std::int64_t> expected;
    for (std::int64_t t = stopped_at_ - 3 * 86400 + k_step; t <= to; t += k_step) expected.push_back(t);
    EXPECT_EQ(sample_times(module), expected) << "module " << module;
  }

  // Starts the server, waits until catch-up is done, stops it; the log.
  std::string run_until_caught_up(const SettingsMap& extra) {
    TestDatabase::truncate({"tserver"});
    VirnProcess virn(dir_.path(), {"-c", config(extra).string()}, true);
    EXPECT_TRUE(virn.wait_for_log("[VIRNServer] Catch-up done: ", 120s)) << virn.err();
    // The stop handler is in place once the first heartbeat is written.
    for (int i = 0; i < 1000 && TestDatabase::query("SELECT id_server FROM tserver WHERE status = 1").empty(); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    kill(-virn.pid(), SIGTERM);
    EXPECT_EQ(exit_code(virn.wait()), 0) << virn.err();
    return virn.err();
  }

  testing::TempDir dir_;
  std::int64_t now_ = 0;
  std::int64_t stopped_at_ = 0;
};

TEST_F(CatchUpTest, ValuesStoredWhileStoppedAreRecordedOnceInOrderAndTheAnomalyIsOneEvent) {
  ASSERT_NO_FATAL_FAILURE(add_trained_modules(57, 2));
  // Down for three hours; catch-up reaches back two, so the first hour of
  // the outage stays out of the series.
  const std::int64_t last = (now_ - 60) / k_step * k_step;
  const std::int64_t anomaly_at = last - 6 * k_step;
  store(57, stopped_at_ + k_step, last, anomaly_at);
  store(58, stopped_at_ + k_step, last);

  const std::string log = run_until_caught_up({{"virnserver", "1"}, {"virnserver_catchup", "2h"}});
  const std::int64_t bound = now_ - 2 * 3600;
  // The plan names what the catch-up then records.
  std::int64_t owed = 0;
  for (std::int64_t t = stopped_at_ + k_step; t <= last; t += k_step) owed += t >= bound ? 2 : 0;
  EXPECT_THAT(log, HasSubstr(fmt::format(
                       "[VIRNServer] Catching up 2 modules from the stored history of the last 2h: {} values to record",
                       owed)));
  EXPECT_THAT(log, HasSubstr(fmt::format("Catch-up done: {} values recorded", owed)));
  for (const std::int64_t module : {57, 58}) {
    std::vector<std::int64_t> times = sample_times(module);
    ASSERT_FALSE(times.empty());
    // The trained history, nothing of the outage older than the bound, then
    // every later value once.
    std::vector<std::int64_t> expected;
    for (std::int64_t t = stopped_at_ - 3 * 86400 + k_step; t <= stopped_at_; t += k_step) expected.push_back(t);
    for (std::int64_t t = stopped_at_ + k_step; t <= last; t += k_step) {
      if (t >= bound) expected.push_back(t);
    }
    EXPECT_EQ(times, expected) << "module " << module;
  }
  // The anomaly is one event with its own time. (The forest may judge an
  // odd value of the wobble anomalous as well, module 58's at the same time
  // among them; none of them is doubled.)
  const auto events = TestDatabase::query(
      "SELECT id_agentmodule, utimestamp, evento, timestamp FROM tevento WHERE id_agentmodule = 57 AND "
      "utimestamp = %s",
      {anomaly_at});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<Timestamp>(events[0].at("timestamp")), Timestamp::from_epoch_local(anomaly_at));
  EXPECT_EQ(std::get<std::string>(events[0].at("evento")), "Anomaly detected for module module 57: 500.0");
  const std::size_t all_events = TestDatabase::query("SELECT id_evento FROM tevento").size();
  EXPECT_TRUE(TestDatabase::query("SELECT id_evento FROM tevento GROUP BY id_agentmodule, utimestamp "
                                  "HAVING COUNT(*) > 1")
                  .empty());

  // A second start finds nothing left to record.
  const std::string again = run_until_caught_up({{"virnserver", "1"}, {"virnserver_catchup", "2h"}});
  EXPECT_THAT(again, HasSubstr("0 values to record (their series hold every stored value already)"));
  EXPECT_THAT(again, HasSubstr("Catch-up done: 0 values recorded, 0 events raised"));
  EXPECT_EQ(TestDatabase::query("SELECT id_evento FROM tevento").size(), all_events);
}

TEST_F(CatchUpTest, KillInTheMiddleOfCatchUpStillRecordsEachValueOnce) {
  ASSERT_NO_FATAL_FAILURE(add_trained_modules(60, 8));
  const std::int64_t last = (now_ - 60) / k_step * k_step;
  for (std::int64_t id = 60; id < 68; ++id) store(id, stopped_at_ + k_step, last);
  {
    VirnProcess virn(dir_.path(), {"-c", config({{"virnserver", "1"}}).string()}, true);
    ASSERT_TRUE(virn.wait_for_log("[VIRNServer] Catching up 8 modules", 60s)) << virn.err();
    std::this_thread::sleep_for(100ms);
    kill(-virn.pid(), SIGKILL);
    virn.wait();
  }
  run_until_caught_up({{"virnserver", "1"}});
  for (std::int64_t id = 60; id < 68; ++id) expect_whole(id, last);
}

TEST_F(CatchUpTest, CatchUpOfZeroRecordsNothingFromTheStoredHistory) {
  ASSERT_NO_FATAL_FAILURE(add_trained_modules(57, 1));
  store(57, stopped_at_ + k_step, stopped_at_ + 6 * k_step);
  VirnProcess virn(dir_.path(), {"-c", config({{"virnserver", "1"}, {"virnserver_catchup", "0s"}}).string()}, true);
  ASSERT_TRUE(virn.wait_for_log("[ProducerConsumer] Starting consumer process 0.", 30s)) << virn.err();
  std::this_thread::sleep_for(3s);
  kill(-virn.pid(), SIGTERM);
  EXPECT_EQ(exit_code(virn.wait()), 0);
  EXPECT_THAT(virn.err(), ::testing::Not(HasSubstr("Catching up")));
  expect_whole(57, stopped_at_);
}

}  // namespace
}  // namespace virn
