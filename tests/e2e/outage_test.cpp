// The database going away for longer than a few heartbeats does not end the
// daemon: the heartbeat, the producer and the consumer wait for it quietly,
// say once that it went and once that it is back, and the values the host
// stored meanwhile are recorded afterwards from tagente_datos, each once,
// with one event for the anomaly among them.
//
// As in the catch-up test, the values carry sample times on a 300 s grid in
// the past (so the trained model judges them as it was trained to), while the
// states' update times follow the real clock, so the producer sees them.
#include <signal.h>

#include <chrono>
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

using namespace std::chrono_literals;
using e2e::count_of;
using e2e::exit_code;
using e2e::VirnProcess;
using testing::TestDatabase;

constexpr std::int64_t k_module = 57;
constexpr std::int64_t k_step = 300;
constexpr double k_anomaly = 500.0;

class OutageTest : public testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    history_end_ = (now - 3 * 3600) / k_step * k_step;
    TestDatabase::execute("INSERT INTO tagente (id_agente, nombre, id_grupo) VALUES (5, 'db-01', 2)");
    TestDatabase::execute(
        "INSERT INTO tagente_modulo (id_agente_modulo, id_agente, id_tipo_modulo, nombre, module_interval, "
        "virn_enabled) VALUES (%s, 5, 1, 'load', %s, 1)",
        {k_module, k_step});
    std::string values;
    for (std::int64_t t = history_start(); t <= history_end_; t += k_step) {
      values += fmt::format("{}({}, {}, {})", values.empty() ? "" : ",", k_module, e2e::wobbly_cycle(t), t);
    }
    TestDatabase::execute("INSERT INTO tagente_datos (id_agente_modulo, datos, utimestamp) VALUES " + values);
    TestDatabase::execute(
        "INSERT INTO tagente_estado (id_agente_modulo, id_agente, datos, timestamp, utimestamp) "
        "VALUES (%s, 5, '1.0', %s, %s)",
        {k_module, Timestamp::from_epoch_local(history_end_), history_end_});
    TestDatabase::write_config(config_, {{"virnserver", "1"},
                                         {"virnserver_path", (dir_ / "models").string()},
                                         {"virnserver_min_train", "2d"},
                                         {"virnserver_threshold", "1"},
                                         {"keepalive", "1"},
                                         {"servername", "virn-outage"}});
  }

  std::int64_t history_start() const { return history_end_ - 3 * 86400 + k_step; }
  std::int64_t at(int step) const { return history_end_ + step * k_step; }
  double value(int step) const { return step == anomaly_step_ ? k_anomaly : e2e::wobbly_cycle(at(step)); }

  // What the host stores: the values of the steps in tagente_datos, then the
  // latest as the module's state, with an update time from the real clock.
  void store(int first, int last) {
    std::string values;
    for (int step = first; step <= last; ++step) {
      values += fmt::format("{}({}, {}, {})", values.empty() ? "" : ",", k_module, value(step), at(step));
    }
    TestDatabase::execute("INSERT INTO tagente_datos (id_agente_modulo, datos, utimestamp) VALUES " + values);
    changed_ = std::max<std::int64_t>(changed_ + 1, std::time(nullptr));
    TestDatabase::execute(
        "UPDATE tagente_estado SET datos = %s, timestamp = %s, utimestamp = %s WHERE id_agente_modulo = %s",
        {std::to_string(value(last)), Timestamp::from_epoch_local(at(last)), changed_, k_module});
  }

  std::vector<std::int64_t> sample_times() {
    return testing::sample_epochs((dir_ / "models" / std::to_string(k_module)).string());
  }

  // Waits until the series' newest sample is the one of `step`.
  void wait_recorded(int step) {
    const auto end = std::chrono::steady_clock::now() + 120s;
    for (;;) {
      const std::vector<std::int64_t> times = sample_times();
      if (!times.empty() && times.back() >= at(step)) return;
      ASSERT_LT(std::chrono::steady_clock::now(), end) << "step " << step << " never recorded";
      std::this_thread::sleep_for(50ms);
    }
  }

  testing::TempDir dir_;
  std::filesystem::path config_ = dir_ / "tavrix_server.conf";
  std::int64_t history_end_ = 0;
  std::int64_t changed_ = 0;
  int anomaly_step_ = 8;
};

TEST_F(OutageTest, TheServerOutlivesTheDatabaseAndRecordsWhatWasStoredMeanwhileOnce) {
  {
    VirnProcess train(dir_.path(), {"-c", config_.string(), "-t"});
    ASSERT_EQ(exit_code(train.wait(180s)), 0) << train.err();
  }
  VirnProcess virn(dir_.path(), {"-c", config_.string()}, true);
  // States flowing before the outage, each recorded as it comes.
  for (int step = 1; step <= 3; ++step) {
    store(step, step);
    ASSERT_NO_FATAL_FAILURE(wait_recorded(step)) << virn.err();
  }

  testing::ServerOutage outage;
  ASSERT_TRUE(virn.wait_for_log("[VIRN] Heartbeat: the database went away", 60s)) << virn.err();
  ASSERT_TRUE(virn.wait_for_log("[VIRNServer] Producer: the database went away", 60s)) << virn.err();
  // Longer than three keepalives, counted from when the outage was seen.
  std::this_thread::sleep_for(3500ms);
  outage.end();

  // What the host stored while VIRN could not reach it, the anomaly among it.
  store(4, 12);
  ASSERT_NO_FATAL_FAILURE(wait_recorded(12)) << virn.err();
  ASSERT_TRUE(virn.wait_for_log("[VIRN] Heartbeat: the database is back after", 60s)) << virn.err();
  ASSERT_TRUE(virn.wait_for_log("[VIRNServer] Producer: the database is back after", 60s)) << virn.err();

  EXPECT_EQ(virn.wait(0s), -1) << "the server ended during the outage:\n" << virn.err();
  kill(-virn.pid(), SIGTERM);
  EXPECT_EQ(exit_code(virn.wait(60s)), 0) << virn.err();
  const std::string log = virn.err();

  EXPECT_EQ(count_of(log, "[VIRN] Heartbeat: the database went away"), 1u) << log;
  EXPECT_EQ(count_of(log, "[VIRN] Heartbeat: the database is back after"), 1u) << log;
  EXPECT_EQ(count_of(log, "[VIRNServer] Producer: the database went away"), 1u) << log;
  EXPECT_EQ(count_of(log, "[VIRNServer] Producer: the database is back after"), 1u) << log;
  // One line per process at most: the heartbeat, the producer, the consumer.
  EXPECT_LE(count_of(log, "the database went away"), 3u) << log;
  EXPECT_EQ(count_of(log, "Cannot read the members"), 0u) << log;
  EXPECT_EQ(count_of(log, "restarting it"), 0u) << log;

  std::vector<std::int64_t> expected;
  for (std::int64_t t = history_start(); t <= at(12); t += k_step) expected.push_back(t);
  EXPECT_EQ(sample_times(), expected);

  const auto events =
      TestDatabase::query("SELECT evento FROM tevento WHERE id_agentmodule = %s AND utimestamp = %s",
                          {k_module, at(anomaly_step_)});
  ASSERT_EQ(events.size(), 1u) << log;
  EXPECT_EQ(std::get<std::string>(events[0].at("evento")), "Anomaly detected for module load: 500.0");
  EXPECT_TRUE(TestDatabase::query("SELECT id_evento FROM tevento GROUP BY id_agentmodule, utimestamp "
                                  "HAVING COUNT(*) > 1")
                  .empty());
}

}  // namespace
}  // namespace virn
