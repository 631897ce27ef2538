// A Prophet series in the live pipeline: the first fit runs inside a
// consumer worker, which silences its own descriptors 1 and 2 for the fit and
// forks the cross-validation workers. The consumer must come out of it with
// its log working, a model that judges, and no process left behind.
#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/pipeline_fixture.hpp"
#include "e2e/virn_process.hpp"
#include "series/series_lock.hpp"
#include "series/settings_codec.hpp"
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

constexpr std::int64_t k_module = 61;

class ProphetPipelineTest : public e2e::PipelineTest {
 protected:
  void SetUp() override {
    PipelineTest::SetUp();
    add_agent_and_watch(k_module);
    TestDatabase::execute(
        "INSERT INTO tagente_modulo (id_agente_modulo, id_agente, id_tipo_modulo, nombre, module_interval, "
        "virn_enabled) VALUES (%s, 5, 1, 'Load', 1800, 1)",
        {k_module});
    add_initial_state(k_module);
  }
};

TEST_F(ProphetPipelineTest, ConsumerFitsJudgesAndKeepsItsOutput) {
  const auto config = dir_ / "tavrix_server.conf";
  TestDatabase::write_config(config, {{"virnserver", "1"},
                                      {"virnserver_threads", "1"},
                                      {"virnserver_threshold", "1"},
                                      {"keepalive", "1"},
                                      {"servername", "virn-e2e-prophet"},
                                      {"virnserver_path", models_.string()},
                                      {"virnserver_backend", "prophet"},
                                      {"virnserver_min_train", "1d"},
                                      {"virnserver_autofit", "7d"}});
  VirnProcess virn(dir_.path(), {"-c", config.string()}, true);
  ASSERT_TRUE(virn.wait_for_log("[ProducerConsumer] Starting consumer process 0.")) << virn.err();

  // A slow rise every 30 minutes: the span first exceeds one day with the
  // 50th sample, whose recording fits the series inside the consumer.
  const Timestamp start = Timestamp::now().midnight() - 72h;
  const auto at = [&](int step) { return start + 30min * step; };
  const auto level = [](int step) { return 20.0 + 0.1 * step + 0.5 * std::sin(step * 1.3); };
  for (int step = 0; step <= 49; ++step) {
    ASSERT_NO_FATAL_FAILURE(feed(std::to_string(level(step)), at(step)));
  }
  const std::vector<std::string> files = testing::model_files(folder_);
  ASSERT_EQ(files.size(), 2u) << "one model, its info and history files: " << virn.err();
  EXPECT_EQ(files.back(), files.front() + ".history");
  const Record info = settings_codec::read_file(folder_ + "/" + files.front());
  EXPECT_TRUE(info.get("model").is_text());
  EXPECT_TRUE(info.get("rmse").is_double());
  {
    SeriesLock lock(folder_);
    EXPECT_EQ(TavrixSeries(folder_).get("best_model_id").as_text(), files.front().substr(6));
  }
  // Logged by the consumer after the fit: its standard error is back.
  EXPECT_EQ(count_of(virn.err(), "[record_and_detect] Series " + folder_ + ": Model is not fitted yet."), 1u)
      << virn.err();

  ASSERT_NO_FATAL_FAILURE(feed(std::to_string(level(50)), at(50)));
  ASSERT_NO_FATAL_FAILURE(feed("1200", at(51)));
  EXPECT_EQ(TestDatabase::query("SELECT id_agentmodule FROM tevento").size(), 1u) << virn.err();
  EXPECT_EQ(count_of(virn.err(), "[record_and_detect] Anomaly detected for module ID 61: 1200.0"), 1u);

  kill(-virn.pid(), SIGTERM);
  EXPECT_EQ(exit_code(virn.wait()), 0) << virn.err();
  EXPECT_TRUE(virn.group_gone()) << "a worker outlived the server";
  EXPECT_THAT(virn.err(), Not(HasSubstr("Resetting module")));
}

}  // namespace
}  // namespace virn
