#include <dirent.h>

#include <cmath>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "anomaly_detection/functions.hpp"
#include "series/tavrix_series.hpp"
#include "server/virn_server.hpp"
#include "support/mariadb.hpp"
#include "support/model_files.hpp"
#include "support/temp_dir.hpp"
#include "server_settings.hpp"
#include "util/log.hpp"
#include "util/timestamp.hpp"

namespace virn {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::TestDatabase;
using testing::model_files;

class ConsumerUnderTest : public VIRNServer {
 public:
  using VIRNServer::_consume_row;
  using VIRNServer::VIRNServer;
};


class ConsumerTest : public testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    const SettingsMap settings = testing::debug_server_settings(models_);
    server_ = std::make_unique<ConsumerUnderTest>(settings);
    db_ = std::make_unique<TavrixDB>(settings);
    folder_ = models_.str() + "/57";
  }

  static double pattern(Timestamp t) {
    const double day_fraction = static_cast<double>((t.ns / 1'000'000'000) % 86400) / 86400.0;
    return 20.0 + 5.0 * std::sin(2 * M_PI * day_fraction);
  }

  // Three days of a daily pattern with noise every 300 s, ending an hour
  // ago, recorded and fitted as training would. Without noise a sine's
  // extremes are its densest values, and a forest cannot tell a far value
  // from them.
  void train_series() {
    std::vector<double> values;
    std::vector<Timestamp> times;
    std::mt19937 noise_source(7);
    std::uniform_real_distribution<double> noise(-1.5, 1.5);
    const Timestamp end = Timestamp::now() - std::chrono::hours(1);
    for (int i = 3 * 288; i >= 0; --i) {
      const Timestamp t = end - std::chrono::seconds(300LL * i);
      values.push_back(pattern(t) + noise(noise_source));
      times.push_back(t);
    }
    TavrixSeries series(folder_, server_->get_model_args(folder_, 300));
    functions::record(series, values, times);
    ASSERT_TRUE(TavrixSeries(folder_).is_set("best_model_id"));
  }

  Row state(DbValue datos, Timestamp ds) const {
    return Row{{"datos", std::move(datos)},   {"timestamp", ds},
               {"id_agente_modulo", std::int64_t{57}}, {"nombre", std::string("Disk &amp; swap")},
               {"module_interval", std::int64_t{300}}, {"id_agente", std::int64_t{5}},
               {"id_grupo", std::int64_t{2}}};
  }

  std::string consume(const Row& row) {
    ::testing::internal::CaptureStderr();
    try {
      server_->_consume_row(*db_, row);
    } catch (...) {
      ::testing::internal::GetCapturedStderr();
      throw;
    }
    return ::testing::internal::GetCapturedStderr();
  }

  virn::testing::TempDir models_;
  std::unique_ptr<ConsumerUnderTest> server_;
  std::unique_ptr<TavrixDB> db_;
  std::string folder_;
};

TEST_F(ConsumerTest, AnomalousValueBecomesOneEventRowAndNormalValuesNone) {
  train_series();
  const Timestamp now = Timestamp::parse(Timestamp::now().to_text().substr(0, 19)).value();
  consume(state(std::to_string(pattern(now)), now));
  EXPECT_TRUE(TestDatabase::query("SELECT * FROM tevento").empty());

  consume(state(std::string("1200"), now + std::chrono::seconds(300)));
  const auto events = TestDatabase::query(
      "SELECT id_agente, id_grupo, evento, timestamp, utimestamp, event_type, id_agentmodule, criticity "
      "FROM tevento");
  ASSERT_EQ(events.size(), 1u);
  const Row& event = events.front();
  const Timestamp ds = now + std::chrono::seconds(300);
  EXPECT_EQ(std::get<std::string>(event.at("evento")), "Anomaly detected for module Disk &amp; swap: 1200.0");
  EXPECT_EQ(std::get<Timestamp>(event.at("timestamp")), ds);
  EXPECT_EQ(std::get<std::int64_t>(event.at("utimestamp")), ds.to_epoch_local());
  EXPECT_EQ(std::get<std::string>(event.at("event_type")), "system");
  EXPECT_EQ(std::get<std::int64_t>(event.at("id_agentmodule")), 57);
  EXPECT_EQ(std::get<std::int64_t>(event.at("criticity")), 1);
  EXPECT_EQ(std::get<std::int64_t>(event.at("id_agente")), 5);
  EXPECT_EQ(std::get<std::int64_t>(event.at("id_grupo")), 2);
}

TEST_F(ConsumerTest, RowThatIsNotANumberChangesNothing) {
  EXPECT_THROW(consume(state(std::string("n/a"), Timestamp::now())), std::invalid_argument);
  EXPECT_FALSE(std::filesystem::exists(folder_));
}

TEST_F(ConsumerTest, FirstRowsOfANewModuleAreRecordedWithoutVerdict) {
  const std::string log = consume(state(std::int64_t{12}, Timestamp::now()));
  EXPECT_THAT(log, HasSubstr("[record_and_detect] Series " + folder_ + ": Minimum period is not achieved."));
  TavrixSeries series(folder_);
  EXPECT_EQ(series._data.rows(), 1u);
  EXPECT_EQ(series.get("freq"), Value("300s"));
}

TEST_F(ConsumerTest, DatabaseFailureOnTheEventKeepsTheModels) {
  train_series();
  const auto models_before = model_files(folder_);
  TestDatabase::execute("RENAME TABLE tevento TO tevento_away");
  std::string log;
  try {
    log = consume(state(std::string("5000"), Timestamp::now()));
  } catch (...) {
    TestDatabase::execute("RENAME TABLE tevento_away TO tevento");
    throw;
  }
  TestDatabase::execute("RENAME TABLE tevento_away TO tevento");
  EXPECT_THAT(log, HasSubstr("[record_and_detect] MySQL: "));
  EXPECT_EQ(model_files(folder_), models_before);
}

TEST_F(ConsumerTest, UnreadableModelResetsTheSeriesWhichThenRecordsAgain) {
  train_series();
  for (const std::string& name : model_files(folder_)) {
    std::ofstream(folder_ + "/" + name, std::ios::trunc) << "garbage";
  }
  const std::size_t rows_before = TavrixSeries(folder_)._data.rows();
  const std::string log = consume(state(std::int64_t{21}, Timestamp::now()));
  EXPECT_THAT(log, HasSubstr("[record_and_detect] Resetting module due to errors: "));
  EXPECT_TRUE(model_files(folder_).empty());
  TavrixSeries reset(folder_);
  EXPECT_FALSE(reset.is_set("best_model_id"));
  EXPECT_FALSE(reset.is_set("last_fit_time"));
  EXPECT_EQ(reset._data.rows(), rows_before);

  // The next row is recorded, and with enough data the series refits.
  const std::string next = consume(state(std::int64_t{21}, Timestamp::now()));
  EXPECT_THAT(next, Not(HasSubstr("Resetting")));
  EXPECT_EQ(TavrixSeries(folder_)._data.rows(), rows_before + 1);
  EXPECT_TRUE(TavrixSeries(folder_).is_set("best_model_id"));
}

}  // namespace
}  // namespace virn
