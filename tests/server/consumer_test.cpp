#include <dirent.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "anomaly_detection/engine_observer.hpp"
#include "anomaly_detection/functions.hpp"
#include "anomaly_detection/unreadable_model_error.hpp"
#include "series/file_names.hpp"
#include "series/storage_error.hpp"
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


std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every file of a series folder but its lock, by name, with its bytes.
std::map<std::string, std::string> snapshot(const std::string& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name != file_names::k_lock) files[name] = file_text(entry.path());
  }
  return files;
}

// Fails one kind of file-system call on one kind of series file ("config",
// "data" or "model") with `error` for as long as it lives.
class StorageFault {
 public:
  StorageFault(storage_faults::Call call, std::string kind, int error) {
    storage_faults::set_injector([=](storage_faults::Call made, const std::string& path) {
      const std::string name = path.substr(path.rfind('/') + 1);
      const bool hit = kind == "model" ? name.starts_with(file_names::k_model_prefix) : name == kind;
      return made == call && hit ? error : 0;
    });
  }
  ~StorageFault() { storage_faults::clear_injector(); }
  StorageFault(const StorageFault&) = delete;
  StorageFault& operator=(const StorageFault&) = delete;
};

// A real full disk for this process: files may not grow past `bytes`, and
// the kernel reports EFBIG instead of sending SIGXFSZ.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    previous_signal_ = std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit limit = previous_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previous_signal_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit previous_{};
  void (*previous_signal_)(int) = SIG_DFL;
};

class ConsumerTest : public testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    settings_ = testing::debug_server_settings(models_);
    server_ = std::make_unique<ConsumerUnderTest>(settings_);
    db_ = std::make_unique<TavrixDB>(settings_);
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
    // Whole seconds, as the host's stored history has them.
    const Timestamp end = whole_seconds(Timestamp::now()) - std::chrono::hours(1);
    for (int i = 3 * 288; i >= 0; --i) {
      const Timestamp t = end - std::chrono::seconds(300LL * i);
      values.push_back(pattern(t) + noise(noise_source));
      times.push_back(t);
    }
    TavrixSeries series(folder_, server_->get_model_args(folder_, 300));
    functions::record(series, values, times);
    ASSERT_TRUE(TavrixSeries(folder_).is_set("best_model_id"));
  }

  static Timestamp whole_seconds(Timestamp t) { return Timestamp{t.ns / 1'000'000'000 * 1'000'000'000}; }

  // A polled state carries its own epoch second beside its local time.
  Row state_at(DbValue datos, std::int64_t epoch) const {
    Row row = state(std::move(datos), Timestamp::from_epoch_local(epoch));
    row["utimestamp"] = epoch;
    return row;
  }

  // A consumer opens a connection per row; one kept open would read the
  // host's tables as its first statement found them
  // (and keep them from being emptied until it ends).
  void reconnect() {
    db_.reset();
    db_ = std::make_unique<TavrixDB>(settings_);
  }

  // A catch-up task for module 57 planned at `planned` (epoch seconds); with
  // `handover` it takes over the history before that moment first.
  static Row catch_up_task(std::int64_t planned, bool handover = false) {
    Row task{{"id_agente_modulo", std::int64_t{57}}, {"nombre", std::string("Disk &amp; swap")},
             {"module_interval", std::int64_t{300}}, {"id_agente", std::int64_t{5}},
             {"id_grupo", std::int64_t{2}},          {CatchUp::k_catchup_column, planned}};
    if (handover) task[CatchUp::k_train_column] = std::int64_t{1};
    return task;
  }

  // Stores the values in tagente_datos as the host does, by epoch second.
  static void store(const std::vector<std::pair<std::int64_t, double>>& samples) {
    std::string values;
    for (const auto& [epoch, y] : samples) {
      values += fmt::format("{}(57, {}, {})", values.empty() ? "" : ", ", y, epoch);
    }
    TestDatabase::execute("INSERT INTO tagente_datos (id_agente_modulo, datos, utimestamp) VALUES " + values);
  }

  // How many rows of the series hold this time (epoch seconds, local).
  std::size_t rows_at(std::int64_t epoch) const {
    const TavrixSeries series(folder_);
    const std::int64_t ds = Timestamp::from_epoch_local(epoch).ns;
    return static_cast<std::size_t>(std::count(series.data().ds().begin(), series.data().ds().end(), ds));
  }

  static std::size_t events_at(std::int64_t epoch) {
    return TestDatabase::query("SELECT id_evento FROM tevento WHERE utimestamp = %s", {epoch}).size();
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
  SettingsMap settings_;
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
  EXPECT_EQ(series.data().rows(), 1u);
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

// A lost or damaged model costs one refit: the value that meets it is
// recorded and, once the series is refitted, judged; so is the next.
TEST_F(ConsumerTest, LostOrDamagedModelCostsOneRefitAndNoValue) {
  const struct {
    const char* name;
    std::function<void(const std::string& folder, const std::string& model)> damage;
    const char* log_line;
  } cases[] = {
      {"every model file unreadable",
       [](const std::string& folder, const std::string&) {
         for (const std::string& file : model_files(folder)) std::ofstream(folder + "/" + file) << "garbage";
       },
       "[record_and_detect] Resetting module due to errors: "},
      {"pipeline file deleted",
       [](const std::string& folder, const std::string& model) {
         std::filesystem::remove(file_names::model_path(folder, model) + std::string(file_names::k_pipeline_suffix));
       },
       "[record_and_detect] Resetting module due to errors: "},
      {"info file deleted",
       [](const std::string& folder, const std::string& model) {
         std::filesystem::remove(file_names::model_path(folder, model));
       },
       "is gone; refitting it"},
  };
  const Timestamp now = Timestamp::parse(Timestamp::now().to_text().substr(0, 19)).value();
  for (const auto& c : cases) {
    TestDatabase::truncate({"tevento"});
    std::filesystem::remove_all(folder_);
    train_series();
    const std::string lost = TavrixSeries(folder_).get("best_model_id").as_text();
    const std::size_t rows_before = TavrixSeries(folder_).data().rows();
    c.damage(folder_, lost);

    const std::string log = consume(state(std::int64_t{9999}, now));
    EXPECT_EQ(count_of(log, c.log_line), 1u) << c.name << "\n" << log;
    const TavrixSeries refitted(folder_);
    EXPECT_EQ(refitted.data().rows(), rows_before + 1) << c.name << ": the value is recorded";
    ASSERT_TRUE(refitted.is_set("best_model_id")) << c.name;
    EXPECT_NE(refitted.get("best_model_id"), Value(lost)) << c.name;
    EXPECT_EQ(TestDatabase::query("SELECT id_evento FROM tevento").size(), 1u)
        << c.name << ": the value is judged by the new model";

    const std::string next = consume(state(std::int64_t{9999}, now + std::chrono::seconds(300)));
    EXPECT_THAT(next, Not(HasSubstr("Resetting"))) << c.name;
    EXPECT_EQ(TavrixSeries(folder_).data().rows(), rows_before + 2) << c.name;
    EXPECT_EQ(TestDatabase::query("SELECT id_evento FROM tevento").size(), 2u) << c.name << ": the next is judged";
  }
}

// What a failure while a value is judged does to the series: a model that
// cannot be read resets it (a refit, then the value is judged); any other
// failure keeps the models. The value is stored either way.
TEST_F(ConsumerTest, OnlyAnUnreadableModelResetsTheSeries) {
  // Throws the case's failure from the first judgement it is told of.
  struct FailingObserver : EngineObserver {
    std::function<void()> fail;
    void detected(std::chrono::nanoseconds /*spent*/) override { std::exchange(fail, nullptr)(); }
    void fitted(const FitResult& /*result*/, Timestamp /*fit_time*/, std::chrono::nanoseconds /*spent*/) override {}
  };
  const struct {
    const char* name;
    std::function<void()> fail;
    bool resets;
  } cases[] = {
      {"a model that cannot be read", [] { throw UnreadableModelError("cannot read the model"); }, true},
      {"a runtime failure", [] { throw std::runtime_error("the judgement failed"); }, false},
      {"a bad argument", [] { throw std::invalid_argument("no such column"); }, false},
      {"an index out of range", [] { throw std::out_of_range("vector::at"); }, false},
  };
  const Timestamp now = Timestamp::parse(Timestamp::now().to_text().substr(0, 19)).value();
  for (const auto& c : cases) {
    std::filesystem::remove_all(folder_);
    train_series();
    const std::string model = TavrixSeries(folder_).get("best_model_id").as_text();
    const std::size_t rows_before = TavrixSeries(folder_).data().rows();

    FailingObserver observer;
    observer.fail = c.fail;
    set_engine_observer(&observer);
    const std::string log = consume(state(std::int64_t{50}, now));
    set_engine_observer(nullptr);

    EXPECT_EQ(log.find("Resetting module") != std::string::npos, c.resets) << c.name << "\n" << log;
    const TavrixSeries after(folder_);
    EXPECT_EQ(after.get("best_model_id") != Value(model), c.resets) << c.name;
    EXPECT_EQ(after.data().rows(), rows_before + 1) << c.name << ": the value is stored";
    EXPECT_EQ(log.find("its models are kept") != std::string::npos, !c.resets) << c.name;
  }
}

// A series folder left by a command run as root: the service's consumer
// (here a child running as the model directory's owner) says once, per
// series, what to change, and every other series goes on.
TEST_F(ConsumerTest, FolderOfAnotherUserIsReportedOncePerSeriesWithTheFix) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing users needs root";
  constexpr uid_t k_service = 65534;
  train_series();  // as root, as `virn -t` run by root left it
  ASSERT_EQ(::chmod(models_.str().c_str(), 0755), 0);
  ASSERT_EQ(::chown(models_.str().c_str(), k_service, k_service), 0);
  const std::string other = models_.str() + "/58";
  const virn::testing::TempDir logs;  // root's: the child opens its log before it changes user
  const std::string log_path = (logs / "consumer.log").string();
  const Timestamp now = Timestamp::now();

  const pid_t child = fork();
  if (child == 0) {
    const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (log_fd < 0 || ::dup2(log_fd, STDERR_FILENO) < 0) _exit(1);
    if (::setgid(k_service) != 0 || ::setuid(k_service) != 0) _exit(1);
    try {
      for (int i = 0; i < 3; ++i) {
        server_->_consume_row(*db_, state(std::int64_t{21}, now + std::chrono::seconds(300 * i)));
        Row elsewhere = state(std::int64_t{21}, now + std::chrono::seconds(300 * i));
        elsewhere["id_agente_modulo"] = std::int64_t{58};
        server_->_consume_row(*db_, elsewhere);
      }
    } catch (...) {
      _exit(2);
    }
    _exit(0);
  }
  int status = -1;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string log = file_text(log_path);

  EXPECT_EQ(count_of(log, "[record_and_detect] Series " + folder_ + ": cannot open the lock file"), 1u) << log;
  EXPECT_THAT(log, HasSubstr("Permission denied (VIRN runs as user 'nobody'"));
  EXPECT_THAT(log, HasSubstr("chown -R nobody: " + folder_));
  EXPECT_THAT(log, Not(HasSubstr("Resetting")));
  EXPECT_THAT(log, Not(HasSubstr("written again")));
  EXPECT_EQ(TavrixSeries(other).data().rows(), 3u) << "the other series is recorded";
}

TEST_F(ConsumerTest, StorageFailuresKeepEveryFileAndModelAndRecoverByThemselves) {
  using storage_faults::Call;
  const Timestamp now = Timestamp::parse(Timestamp::now().to_text().substr(0, 19)).value();
  for (const Call call : {Call::create, Call::write, Call::close, Call::rename}) {
    for (const std::string kind : {"config", "data", "model"}) {
      const std::string name = std::string(storage_faults::call_name(call)) + " of " + kind;
      std::filesystem::remove_all(folder_);
      train_series();
      // A refit is due at the next row, so the row writes a model as well.
      { TavrixSeries(folder_).set("last_fit_time", now - std::chrono::hours(24 * 8)); }
      const auto before = snapshot(folder_);
      const TavrixSeries settings_before(folder_);

      std::string log;
      {
        StorageFault fault(call, kind, ENOSPC);
        log = consume(state(std::int64_t{21}, now));
      }
      EXPECT_EQ(count_of(log, "No space left on device"), 1u) << name << "\n" << log;
      EXPECT_THAT(log, Not(HasSubstr("Resetting"))) << name;
      const auto after = snapshot(folder_);
      if (kind != "data") {
        // Opening writes no settings file whose bytes would not change, so
        // the failing write is the refit's: the row is recorded before the
        // refit, and the refit leaves no trace.
        EXPECT_EQ(after.at("config"), before.at("config")) << name;
        std::vector<std::string> models_before;
        for (const auto& [file, bytes] : before) {
          if (file.starts_with(file_names::k_model_prefix)) models_before.push_back(file);
        }
        EXPECT_EQ(model_files(folder_), models_before) << name;
        EXPECT_EQ(TavrixSeries(folder_).data().rows(), settings_before.data().rows() + 1) << name;
      } else {
        EXPECT_EQ(after, before) << name;
      }

      // Space is back: the next row is recorded and judged, and a due refit
      // installs a new model.
      const std::string next = consume(state(std::int64_t{22}, now + std::chrono::seconds(300)));
      EXPECT_THAT(next, Not(HasSubstr("[record_and_detect] Series " + folder_ + ": cannot"))) << name;
      const TavrixSeries recovered(folder_);
      EXPECT_EQ(recovered.data().rows(), settings_before.data().rows() + (kind != "data" ? 2 : 1)) << name;
      EXPECT_NE(recovered.get("best_model_id"), settings_before.get("best_model_id")) << name;
    }
  }
}

TEST_F(ConsumerTest, FullDiskKeepsTheSeriesAndRecordsOnceThereIsRoomAgain) {
  train_series();
  const auto before = snapshot(folder_);
  const auto data_size = std::filesystem::file_size(folder_ + "/data");
  const Timestamp now = Timestamp::now();
  std::string log;
  {
    FileSizeLimit full(data_size / 2);
    log = consume(state(std::int64_t{21}, now));
  }
  EXPECT_EQ(count_of(log, "File too large"), 1u) << log;
  EXPECT_THAT(log, HasSubstr(folder_ + "/data"));
  EXPECT_THAT(log, Not(HasSubstr("Resetting")));
  EXPECT_EQ(snapshot(folder_), before);

  consume(state(std::int64_t{22}, now + std::chrono::seconds(1)));
  EXPECT_EQ(TavrixSeries(folder_).data().rows(), static_cast<std::size_t>(3 * 288 + 2));
}

TEST_F(ConsumerTest, CorruptSettingsOrDataAreSetAsideOnceAndTheSeriesGoesOn) {
  for (const std::string kind : {"config", "data"}) {
    std::filesystem::remove_all(folder_);
    train_series();
    const std::string path = folder_ + "/" + kind;
    std::ofstream(path, std::ios::trunc | std::ios::binary) << "rotten bytes";
    const Timestamp now = Timestamp::now();

    const std::string log = consume(state(std::int64_t{21}, now));
    EXPECT_EQ(count_of(log, "Unreadable file " + path + " set aside as " + path + ".corrupt-"), 1u)
        << kind << "\n" << log;
    EXPECT_THAT(log, Not(HasSubstr("Resetting"))) << kind;
    std::vector<std::string> set_aside;
    for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(kind + ".corrupt-")) set_aside.push_back(entry.path().string());
    }
    ASSERT_EQ(set_aside.size(), 1u) << kind;
    EXPECT_EQ(file_text(set_aside.front()), "rotten bytes") << kind;

    // The series goes on from a fresh file, and nothing is set aside again.
    const std::string next = consume(state(std::int64_t{22}, now + std::chrono::seconds(300)));
    EXPECT_THAT(next, Not(HasSubstr("set aside"))) << kind;
    const TavrixSeries series(folder_);
    EXPECT_EQ(series.get("freq"), Value("300s")) << kind;
    if (kind == "data") {
      EXPECT_EQ(series.data().rows(), 2u);
    }
  }
}

TEST_F(ConsumerTest, FitThatCannotSucceedIsTriedOncePerRefitPeriod) {
  server_->model_autofit = "1d";
  // Four days of "nan" every 300 s: a fit is due after two days and again
  // after each further day.
  const Timestamp start = Timestamp::now() - std::chrono::hours(24 * 4);
  std::string log;
  for (int i = 0; i <= 4 * 288; ++i) log += consume(state(std::string("nan"), start + std::chrono::seconds(300LL * i)));
  EXPECT_GE(count_of(log, "trying again after the refit period"), 2u) << log.substr(0, 4000);
  EXPECT_LE(count_of(log, "trying again after the refit period"), 3u);
  EXPECT_THAT(log, Not(HasSubstr("Resetting")));
  EXPECT_EQ(TavrixSeries(folder_).data().rows(), static_cast<std::size_t>(4 * 288 + 1));
}

TEST_F(ConsumerTest, LiveValueAfterAGapFillsItFromTheStoredHistoryFirst) {
  train_series();
  const std::int64_t last = Timestamp{TavrixSeries(folder_).data().ds().back()}.to_epoch_local();
  // Eleven values the series missed, one of them an anomaly, and an older
  // one it holds already.
  std::string values = fmt::format("(57, 1.0, {})", last - 300);
  for (int k = 1; k <= 11; ++k) {
    const std::int64_t t = last + 300LL * k;
    values += fmt::format(", (57, {}, {})", k == 4 ? 1200.0 : pattern(Timestamp::from_epoch_local(t)), t);
  }
  TestDatabase::execute("INSERT INTO tagente_datos (id_agente_modulo, datos, utimestamp) VALUES " + values);
  const Timestamp live = Timestamp::from_epoch_local(last + 300 * 12);

  consume(state(std::to_string(pattern(live)), live));
  const TavrixSeries series(folder_);
  std::vector<std::int64_t> tail;
  for (std::size_t row = series.data().rows() - 13; row < series.data().rows(); ++row) {
    tail.push_back(Timestamp{series.data().ds()[row]}.to_epoch_local());
  }
  std::vector<std::int64_t> expected;
  for (int k = 0; k <= 12; ++k) expected.push_back(last + 300LL * k);
  EXPECT_EQ(tail, expected);
  const auto events = TestDatabase::query("SELECT utimestamp FROM tevento");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<std::int64_t>(events[0].at("utimestamp")), last + 300 * 4);

  // The same state queued again, or an older one the history brought, is
  // not recorded twice.
  const std::string again = consume(state(std::to_string(pattern(live)), live));
  EXPECT_THAT(again, HasSubstr("is recorded already"));
  const std::int64_t older = last + 300 * 10;
  EXPECT_THAT(consume(state(pattern(Timestamp::from_epoch_local(older)), Timestamp::from_epoch_local(older))),
              HasSubstr("is recorded already"));
  EXPECT_EQ(TavrixSeries(folder_).data().rows(), series.data().rows());
}

TEST_F(ConsumerTest, ValueStampedBeforeTheLatestIsRecordedAndJudgedOnce) {
  // A host clock set back: a normal state, then one stamped half an hour
  // earlier.
  train_series();
  const Timestamp now = whole_seconds(Timestamp::now());
  consume(state(std::to_string(pattern(now)), now));
  const std::size_t rows = TavrixSeries(folder_).data().rows();
  const Timestamp earlier = now - std::chrono::minutes(30);

  const std::string log = consume(state(std::string("3000000"), earlier));
  EXPECT_THAT(log, Not(HasSubstr("recorded already")));
  EXPECT_EQ(TavrixSeries(folder_).data().rows(), rows + 1);
  const auto events = TestDatabase::query("SELECT timestamp, utimestamp FROM tevento");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<Timestamp>(events[0].at("timestamp")), earlier);
  EXPECT_EQ(std::get<std::int64_t>(events[0].at("utimestamp")), earlier.to_epoch_local());

  // Queued again, it is a repeat.
  EXPECT_THAT(consume(state(std::string("3000000"), earlier)), HasSubstr("is recorded already"));
  EXPECT_EQ(TavrixSeries(folder_).data().rows(), rows + 1);
  EXPECT_EQ(TestDatabase::query("SELECT id_evento FROM tevento").size(), 1u);
}

TEST_F(ConsumerTest, CatchUpRecordsAndJudgesAStoredTimeOnlyOnce) {
  train_series();
  const std::int64_t latest = Timestamp{TavrixSeries(folder_).latest_sample_time().value()}.to_epoch_local();
  const double held = TavrixSeries(folder_).data().column("y").values.back();
  const std::size_t rows = TavrixSeries(folder_).data().rows();

  // Handed over: the stored history holds the series' latest time, which
  // must not come again, and three values before the handover.
  store({{latest - 300, 1.0}, {latest, held}, {latest + 300, 20.0}, {latest + 600, 21.0}, {latest + 900, 22.0}});
  consume(catch_up_task(latest + 1000, true));
  EXPECT_EQ(rows_at(latest), 1u);
  EXPECT_EQ(TavrixSeries(folder_).data().rows(), rows + 3);

  // A value the host stored twice is recorded once and raises one event.
  const std::int64_t anomaly_at = latest + 1200;
  store({{anomaly_at, 5000.0}, {anomaly_at, 5000.0}, {latest + 1500, 20.5}});
  reconnect();
  consume(catch_up_task(latest + 1600));
  EXPECT_EQ(rows_at(anomaly_at), 1u);
  EXPECT_EQ(events_at(anomaly_at), 1u);
  EXPECT_EQ(TavrixSeries(folder_).data().rows(), rows + 5);

  // Done again, the catch-up finds everything recorded.
  consume(catch_up_task(latest + 1600, true));
  EXPECT_EQ(TavrixSeries(folder_).data().rows(), rows + 5);
  EXPECT_EQ(events_at(anomaly_at), 1u);
}

TEST_F(ConsumerTest, SeriesOutOfTimeOrderFromAnOlderReleaseGetsNoRowOrEventTwice) {
  // An older -t appended its history after the live rows: the last row in
  // storage order lies six steps before the latest time.
  train_series();
  const std::int64_t latest = Timestamp{TavrixSeries(folder_).latest_sample_time().value()}.to_epoch_local();
  // Among the held values, an anomaly that release judged.
  const std::int64_t anomaly_at = latest - 2 * 300;
  std::vector<std::pair<std::int64_t, double>> held;
  {
    TavrixSeries series(folder_);
    frame::Frame data = series.data();
    data.column("y").values[data.rows() - 3] = 1200.0;
    for (std::size_t row = data.rows() - 8; row < data.rows(); ++row) {
      held.emplace_back(Timestamp{data.ds()[row]}.to_epoch_local(), data.column("y").values[row]);
    }
    std::vector<bool> again(data.rows(), true);
    for (std::size_t row = data.rows() - 6; row < data.rows(); ++row) again[row] = false;
    data.append(data.filter(again));
    series.replace_data(std::move(data));
    series.save_data();
  }
  const std::size_t rows = TavrixSeries(folder_).data().rows();
  ASSERT_EQ(TavrixSeries(folder_).data().ds().back(), Timestamp::from_epoch_local(latest - 6 * 300).ns);
  ASSERT_EQ(held[5], std::make_pair(anomaly_at, 1200.0));
  TestDatabase::execute(
      "INSERT INTO tevento (id_agente, id_grupo, evento, timestamp, utimestamp, event_type, id_agentmodule, "
      "criticity) VALUES (5, 2, 'Anomaly detected for module Disk &amp; swap: 1200.0', %s, %s, 'system', 57, 1)",
      {Timestamp::from_epoch_local(anomaly_at), anomaly_at});

  store(held);
  store({{latest + 300, 20.0}, {latest + 600, 5000.0}, {latest + 900, 21.0}});
  consume(catch_up_task(latest + 1000));
  for (const auto& [epoch, y] : held) EXPECT_EQ(rows_at(epoch), epoch <= latest - 6 * 300 ? 2u : 1u) << epoch;
  EXPECT_EQ(TavrixSeries(folder_).data().rows(), rows + 3);
  EXPECT_EQ(events_at(anomaly_at), 1u);
  EXPECT_EQ(events_at(latest + 600), 1u);
}

// A day with the autumn clock change, in the zone the process runs in:
// Madrid goes from 03:00 summer time back to 02:00 on the last Sunday of
// October (2026-10-25), so each local time from 02:00 to 02:55 comes twice.
class AutumnHourTest : public ConsumerTest {
 protected:
  void SetUp() override {
    if (const char* zone = std::getenv("TZ")) previous_zone_ = zone;
    setenv("TZ", "Europe/Madrid", 1);
    tzset();
    ConsumerTest::SetUp();
    change_ = latest_autumn_change();
    ASSERT_GT(change_, 0) << "no autumn clock change in Europe/Madrid in the last two years";
  }
  void TearDown() override {
    if (previous_zone_) {
      setenv("TZ", previous_zone_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
    ConsumerTest::TearDown();
  }

  // The epoch second at which local time last went back an hour (01:00 UTC).
  static std::int64_t latest_autumn_change() {
    const auto dst = [](std::int64_t epoch) {
      const std::time_t t = static_cast<std::time_t>(epoch);
      std::tm local{};
      localtime_r(&t, &local);
      return local.tm_isdst > 0;
    };
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr)) / 3600 * 3600;
    for (std::int64_t t = now; t > now - 2 * 366 * 86400; t -= 3600) {
      if (!dst(t) && dst(t - 1)) return t;
    }
    return 0;
  }

  // Three days before the day of the change, by the epoch, fitted.
  void train_before_the_day() {
    std::vector<double> values;
    std::vector<Timestamp> times;
    std::mt19937 noise_source(7);
    std::uniform_real_distribution<double> noise(-1.5, 1.5);
    for (std::int64_t t = day_start() - 3 * 86400; t < day_start(); t += 300) {
      times.push_back(Timestamp::from_epoch_local(t));
      values.push_back(pattern(times.back()) + noise(noise_source));
    }
    TavrixSeries series(folder_, server_->get_model_args(folder_, 300));
    functions::record(series, values, times);
    ASSERT_TRUE(TavrixSeries(folder_).is_set("best_model_id"));
  }

  // Local midnight of the day of the change, which lasts 25 hours.
  std::int64_t day_start() const { return change_ - 3 * 3600; }
  std::int64_t day_end() const { return change_ + 22 * 3600; }
  // 02:10 of the first run and 02:30 of the second are anomalies; the
  // other run's value at each of those local times is normal. The second
  // run's values differ a little from the first's at the same local time,
  // as a real module's do.
  std::int64_t first_anomaly() const { return change_ - 50 * 60; }
  std::int64_t second_anomaly() const { return change_ + 30 * 60; }
  double value_at(std::int64_t epoch) const {
    if (epoch == first_anomaly() || epoch == second_anomaly()) return 3'000'000.0;
    const bool second_run = epoch >= change_ && epoch < change_ + 3600;
    return pattern(Timestamp::from_epoch_local(epoch)) + (second_run ? 0.5 : 0.0);
  }

  // Every value of the day is in the series once, and each anomaly judged
  // here is one event stamped with its own moment.
  void expect_the_day_once(const std::string& how, bool second_judged = true) {
    const TavrixSeries series(folder_);
    std::multiset<std::pair<std::int64_t, double>> day;
    for (std::size_t row = 0; row < series.data().rows(); ++row) {
      if (series.data().ds()[row] >= Timestamp::from_epoch_local(day_start()).ns) {
        day.emplace(series.data().ds()[row], series.data().column("y").values[row]);
      }
    }
    std::multiset<std::pair<std::int64_t, double>> expected;
    for (std::int64_t t = day_start(); t < day_end(); t += 300) {
      expected.emplace(Timestamp::from_epoch_local(t).ns, value_at(t));
    }
    EXPECT_EQ(expected.size(), 300u);
    EXPECT_TRUE(day == expected) << how << ": " << day.size() << " rows of the day";
    for (const std::int64_t anomaly : {first_anomaly(), second_anomaly()}) {
      const auto events = TestDatabase::query("SELECT timestamp FROM tevento WHERE utimestamp = %s", {anomaly});
      if (anomaly == second_anomaly() && !second_judged) {
        EXPECT_TRUE(events.empty()) << how << ": judged by the server it was handed over from";
        continue;
      }
      ASSERT_EQ(events.size(), 1u) << how << ": the anomaly at " << anomaly;
      EXPECT_EQ(std::get<Timestamp>(events[0].at("timestamp")), Timestamp::from_epoch_local(anomaly)) << how;
    }
    EXPECT_TRUE(TestDatabase::query("SELECT utimestamp FROM tevento GROUP BY utimestamp HAVING COUNT(*) > 1")
                    .empty())
        << how;
  }

  std::optional<std::string> previous_zone_;
  std::int64_t change_ = 0;
};

TEST_F(AutumnHourTest, TheRepeatedHourIsRecordedAndJudgedOnceLiveByCatchUpAndOnAHandover) {
  for (const std::string how : {"live", "live, states lost", "catch-up", "handover"}) {
    reconnect();
    TestDatabase::truncate({"tevento", "tagente_datos"});
    std::filesystem::remove_all(folder_);
    ASSERT_NO_FATAL_FAILURE(train_before_the_day());
    server_->catchup_seconds = static_cast<std::int64_t>(std::time(nullptr)) - day_start() + 3600;
    std::vector<std::pair<std::int64_t, double>> stored;
    for (std::int64_t t = day_start(); t < day_end(); t += 300) stored.emplace_back(t, value_at(t));
    store(stored);
    // Up to the middle of the second run, where the series' latest time
    // (02:55 of the first run) lies after the values still to come by local
    // time; then the rest of the day.
    const std::int64_t middle = change_ + 1800;
    if (how == "live") {
      for (std::int64_t t = day_start(); t < day_end(); t += 300) consume(state_at(value_at(t), t));
    } else if (how == "live, states lost") {
      // The states around the change and two in the second run never reach
      // the consumer (the database was away): the next state finds each
      // gap, though in local time it lies before the latest time held.
      const std::set<std::int64_t> lost = {change_ - 300, change_, change_ + 900, change_ + 1200};
      for (std::int64_t t = day_start(); t < day_end(); t += 300) {
        if (!lost.contains(t)) consume(state_at(value_at(t), t));
      }
    } else if (how == "catch-up") {
      consume(catch_up_task(middle));
      consume(catch_up_task(day_end()));
    } else {
      // Judged here up to the middle, then by another server until the day
      // ends, when the module comes back: the rest is taken over unjudged.
      for (std::int64_t t = day_start(); t < middle; t += 300) consume(state_at(value_at(t), t));
      consume(catch_up_task(day_end(), true));
    }
    expect_the_day_once(how, how != "handover");

    // Again, as a restart, a handover or a restarted producer brings it:
    // every value of the repeated hour, both runs, is a repeat.
    std::string log;
    consume(catch_up_task(day_end(), true));
    consume(catch_up_task(day_end()));
    for (std::int64_t t = change_ - 3600; t < change_ + 3600; t += 300) log += consume(state_at(value_at(t), t));
    EXPECT_EQ(count_of(log, "is recorded already"), 24u) << how << "\n" << log;
    expect_the_day_once(how + ", again", how != "handover");
  }
}

TEST_F(ConsumerTest, BurstOfAnomaliesIsOneEventWithEpisodesAndOneEachByDefault) {
  const Timestamp now = Timestamp::parse(Timestamp::now().to_text().substr(0, 19)).value();
  // Five anomalies ten minutes apart.
  const struct {
    std::int64_t episode, quiet;
    std::size_t events;
  } cases[] = {{0, 0, 5}, {3600, 0, 1}, {900, 0, 3}, {0, 900, 1}};
  for (const auto& c : cases) {
    TestDatabase::truncate({"tevento"});
    std::filesystem::remove_all(folder_);
    train_series();
    server_->event_policy.episode_seconds = c.episode;
    server_->event_policy.quiet_seconds = c.quiet;
    for (int i = 0; i < 5; ++i) consume(state(std::string("5000"), now + std::chrono::seconds(600 * i)));
    EXPECT_EQ(TestDatabase::query("SELECT id_evento FROM tevento").size(), c.events)
        << "episode " << c.episode << ", quiet " << c.quiet;
  }
}

TEST_F(ConsumerTest, ChangeOfBackendRefitsTheSeriesOnceKeepingItsData) {
  train_series();
  const std::size_t rows = TavrixSeries(folder_).data().rows();
  server_->model_backend = "prophet";
  const Timestamp now = Timestamp::now();
  const std::string log = consume(state(std::to_string(pattern(now)), now));
  EXPECT_EQ(count_of(log, "was fitted with backend iforest and now uses prophet; refitting it"), 1u) << log;
  EXPECT_THAT(log, Not(HasSubstr("Resetting")));
  const TavrixSeries series(folder_);
  EXPECT_EQ(series.get("best_model_backend"), Value("prophet"));
  EXPECT_EQ(series.data().rows(), rows + 1);

  const std::string next = consume(state(std::to_string(pattern(now)), now + std::chrono::seconds(300)));
  EXPECT_THAT(next, Not(HasSubstr("refitting")));
}

}  // namespace
}  // namespace virn
