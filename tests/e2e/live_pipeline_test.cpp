// The live pipeline through the built daemon: module states written into
// tagente_estado over time reach a series folder, the series gets its first
// model from those states alone, and only a clearly anomalous state becomes
// an event row.
//
// The states carry explicit sample times half an hour apart while their update
// times follow the real clock, so a day of history passes in seconds. The
// producer polls without pause; each state is written only after the
// previous one has reached the series, since the state table keeps just the
// latest value of a module.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <filesystem>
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
#include "support/model_files.hpp"
#include "support/temp_dir.hpp"
#include "util/timestamp.hpp"

namespace virn {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using e2e::count_of;
using e2e::exit_code;
using e2e::VirnProcess;
using testing::TestDatabase;

constexpr std::int64_t k_module = 57;
constexpr std::int64_t k_not_flagged = 58;
constexpr std::int64_t k_unsupported_type = 59;

constexpr int k_steps_per_day = 48;  // one sample every 30 minutes

// The daily cycle the module follows, at a step of the feed.
double cycle(int step) { return 20.0 + 5.0 * std::sin(2 * M_PI * (step % k_steps_per_day) / k_steps_per_day); }

// The cycle with a fixed pseudo-random wobble of up to 1.5 either way: the
// history the model learns from. Every run feeds the same values, so the
// fitted model is the same.
double noisy(int step) {
  std::uint32_t x = 2463534242u + static_cast<std::uint32_t>(step) * 2654435761u;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return cycle(step) + (static_cast<double>(x % 3001) / 1000.0 - 1.5);
}

class LivePipelineTest : public e2e::PipelineTest {
 protected:
  void SetUp() override {
    PipelineTest::SetUp();
    add_agent_and_watch(k_module);
    TestDatabase::execute(
        "INSERT INTO tagente_modulo (id_agente_modulo, id_agente, id_tipo_modulo, nombre, module_interval, "
        "virn_enabled) VALUES (%s, 5, 1, 'Disk &amp; swap', 1800, 1), (%s, 5, 1, 'Not flagged', 1800, 0), "
        "(%s, 5, 3, 'Text module', 1800, 1)",
        {k_module, k_not_flagged, k_unsupported_type});
    for (const std::int64_t id : {k_module, k_not_flagged, k_unsupported_type}) add_initial_state(id);
  }

  bool has_best_model() {
    SeriesLock lock(folder_);
    return TavrixSeries(folder_).is_set("best_model_id");
  }

  std::vector<Row> events() {
    return TestDatabase::query(
        "SELECT id_agente, id_grupo, evento, timestamp, utimestamp, event_type, id_agentmodule, criticity "
        "FROM tevento");
  }

};

TEST_F(LivePipelineTest, StatesGrowTheSeriesFitItAndOnlyTheAnomalyBecomesOneEvent) {
  const auto config = dir_ / "tavrix_server.conf";
  TestDatabase::write_config(config, {{"virnserver", "1"},
                                      {"virnserver_threads", "2"},
                                      {"virnserver_threshold", "1"},
                                      {"keepalive", "1"},
                                      {"servername", "virn-e2e-pipeline"},
                                      {"virnserver_path", models_.string()},
                                      {"virnserver_min_train", "1d"},
                                      {"virnserver_autofit", "7d"}});
  VirnProcess virn(dir_.path(), {"-c", config.string()}, true);
  ASSERT_TRUE(virn.wait_for_log("[ProducerConsumer] Starting consumer process 1.")) << virn.err();

  // Samples every 30 minutes from midnight three days ago: the span first
  // exceeds the minimum training period of one day with the 50th sample.
  const Timestamp start = Timestamp::now().midnight() - std::chrono::hours(72);
  auto at = [&](int step) { return start + std::chrono::minutes(30) * step; };
  constexpr int k_first_fit = k_steps_per_day + 1;
  for (int step = 0; step <= k_first_fit; ++step) {
    ASSERT_NO_FATAL_FAILURE(feed(std::to_string(noisy(step)), at(step)));
    EXPECT_EQ(has_best_model(), step == k_first_fit) << "after the sample of step " << step;
  }
  EXPECT_EQ(recorded_rows(), static_cast<std::size_t>(k_first_fit + 1));
  EXPECT_FALSE(testing::model_files(folder_).empty());
  const std::string young = virn.err();
  EXPECT_EQ(count_of(young, "[record_and_detect] Series " + folder_ + ": Minimum period is not achieved."),
            static_cast<std::size_t>(k_first_fit))
      << young;
  EXPECT_EQ(count_of(young, "[record_and_detect] Series " + folder_ + ": Model is not fitted yet."), 1u);

  // Judged from now on: half a day of values on the learnt cycle raises
  // nothing.
  int step = k_first_fit + 1;
  for (; step < k_first_fit + k_steps_per_day / 2; ++step) {
    ASSERT_NO_FATAL_FAILURE(feed(std::to_string(cycle(step)), at(step)));
  }
  EXPECT_TRUE(events().empty());

  // At 18:00, the cycle's low point, a value eighty times the usual one.
  step = 2 * k_steps_per_day + 3 * k_steps_per_day / 4;
  const Timestamp anomaly_ds = at(step);
  ASSERT_EQ(anomaly_ds, anomaly_ds.midnight() + std::chrono::hours(18));
  ASSERT_NO_FATAL_FAILURE(feed("1200", anomaly_ds));
  ASSERT_NO_FATAL_FAILURE(feed(std::to_string(cycle(step + 1)), at(step + 1)));
  ASSERT_NO_FATAL_FAILURE(feed(std::to_string(cycle(step + 2)), at(step + 2)));

  const auto rows = events();
  ASSERT_EQ(rows.size(), 1u) << virn.err();
  const Row& event = rows.front();
  EXPECT_EQ(std::get<std::string>(event.at("evento")), "Anomaly detected for module Disk &amp; swap: 1200.0");
  EXPECT_EQ(std::get<Timestamp>(event.at("timestamp")), anomaly_ds);
  EXPECT_EQ(std::get<std::int64_t>(event.at("utimestamp")), anomaly_ds.to_epoch_local());
  EXPECT_EQ(std::get<std::string>(event.at("event_type")), "system");
  EXPECT_EQ(std::get<std::int64_t>(event.at("id_agentmodule")), k_module);
  EXPECT_EQ(std::get<std::int64_t>(event.at("criticity")), 1);
  EXPECT_EQ(std::get<std::int64_t>(event.at("id_agente")), 5);
  EXPECT_EQ(std::get<std::int64_t>(event.at("id_grupo")), 2);
  EXPECT_EQ(count_of(virn.err(), "[record_and_detect] Anomaly detected for module ID 57: 1200.0"), 1u);

  // Modules that are not flagged, or not numeric, never got a series.
  EXPECT_FALSE(std::filesystem::exists(models_ / std::to_string(k_not_flagged)));
  EXPECT_FALSE(std::filesystem::exists(models_ / std::to_string(k_unsupported_type)));

  kill(-virn.pid(), SIGTERM);
  EXPECT_EQ(exit_code(virn.wait()), 0) << virn.err();
  EXPECT_TRUE(virn.group_gone()) << "a worker outlived the server";
  const std::string log = virn.err();
  EXPECT_THAT(log, Not(HasSubstr("Resetting module")));
  // The server's own info lines aside, no row or poll failed.
  EXPECT_EQ(count_of(log, "[VIRNServer] "), count_of(log, "[VIRNServer] Members: ") + count_of(log, "[VIRNServer] Catch"))
      << log;
  EXPECT_THAT(log, Not(HasSubstr(TestDatabase::settings().at("dbpass"))));
}

}  // namespace
}  // namespace virn
