/*
 * Runs the server's train, clean and forecast commands against a real database and a temporary
 * model directory, and judges them by the files they leave, the log on stderr and the exceptions
 * they throw. The fixture builds a server on that directory, and add_module fills the host's
 * tables with a made-up history. A test then calls a command and reopens the series folder, which
 * is named after the module's id, to see what was stored. Two tests fork: one to hold a series
 * lock from another process, the other because a command started by root gives up root for the
 * rest of its process.
 */
#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "anomaly_detection/functions.hpp"
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "series/series_lock.hpp"
#include "series/tavrix_exception.hpp"
#include "series/tavrix_series.hpp"
#include "server/command_failure.hpp"
#include "server/virn_server.hpp"
#include "support/mariadb.hpp"
#include "support/model_files.hpp"
#include "support/temp_dir.hpp"
#include "server_settings.hpp"
#include "util/log.hpp"

namespace virn {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::TestDatabase;
using testing::model_files;


class CommandsTest : public testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    const SettingsMap settings = testing::debug_server_settings(models_);
    server_ = std::make_unique<VIRNServer>(settings);
  }

  // A module of agent 1 with `days` of history every 300 s up to now.
  static void add_module(std::int64_t id, int type, int flagged, const std::string& name, int days) {
    TestDatabase::execute(
        "INSERT INTO tagente_modulo (id_agente_modulo, id_agente, id_tipo_modulo, nombre, module_interval, "
        "virn_enabled) VALUES (%s, 1, %s, %s, 300, %s)",
        {id, std::int64_t{type}, name, std::int64_t{flagged}});
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    std::string values;
    // A day holds 288 samples of 300 s. Counting down writes the oldest first and ends 300 s
    // before now, so 3 days give 864 rows and 0 days give none.
    for (int i = days * 288; i > 0; --i) {
      const std::int64_t t = now - 300LL * i;
      // The values follow one sine wave a day between 9 and 11.
      values += fmt::format("{}({}, {}, {})", values.empty() ? "" : ",", id,
                            10.0 + std::sin(static_cast<double>(t % 86400) / 86400.0 * 6.283), t);
    }
    // Without history the list is empty, and an INSERT with no values would be a syntax error.
    if (!values.empty()) {
      TestDatabase::execute("INSERT INTO tagente_datos (id_agente_modulo, datos, utimestamp) VALUES " + values);
    }
  }

  // Returns what the work wrote to stderr. If it throws, the capture is ended before the exception
  // goes on, because gtest allows one stderr capture at a time and the next one would abort the
  // program. The text is lost in that case, so a test that expects an exception checks the
  // exception and not the log.
  std::string capture(const std::function<void()>& work) {
    ::testing::internal::CaptureStderr();
    try {
      work();
    } catch (...) {
      ::testing::internal::GetCapturedStderr();
      throw;
    }
    return ::testing::internal::GetCapturedStderr();
  }

  // Reads the bytes unchanged, so that two readings can be compared for an exact match.
  static std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  std::string folder(const std::string& id) const { return models_.str() + "/" + id; }

  // Declared before the server so that it is destroyed after it: the directory outlives the object
  // working in it.
  virn::testing::TempDir models_;
  std::unique_ptr<VIRNServer> server_;
};

TEST_F(CommandsTest, TrainFitsEverySupportedModuleWithHistory) {
  TestDatabase::execute("INSERT INTO tagente (id_agente, nombre, id_grupo) VALUES (1, 'db &amp; cache', 3)");
  add_module(11, 1, 1, "Load &gt; 1", 3);
  add_module(12, 4, 0, "Not flagged", 3);  // training ignores the live flag
  add_module(13, 1, 1, "Empty", 0);
  add_module(14, 2, 1, "Unsupported type", 3);

  // Passing std::nullopt asks for all modules; a text asks for the one with that id.
  const std::string log = capture([&] { server_->train(std::nullopt); });

  // The names are stored with HTML entities, as in 'db &amp; cache', and have to appear decoded in
  // the log.
  EXPECT_THAT(log, HasSubstr("[train] Training model for agent 'db & cache' module 'Load > 1'..."));
  EXPECT_THAT(log, HasSubstr("[train] There is no data for agent 'db & cache' module 'Empty'."));
  EXPECT_THAT(log, Not(HasSubstr("Unsupported type")));
  for (const char* id : {"11", "12"}) {
    // Opened without arguments, the series shows the settings that training stored.
    TavrixSeries series(folder(id));
    ASSERT_TRUE(series.is_set("best_model_id")) << id;
    EXPECT_EQ(series.get("freq"), Value("300s"));
    EXPECT_EQ(series.data().rows(), 3u * 288u);
    EXPECT_EQ(model_files(folder(id)).size(), 2u) << "one model: info and pipeline file";
  }
  // Neither a module without history nor one of an unsupported type gets so much as an empty
  // folder.
  EXPECT_FALSE(std::filesystem::exists(folder("13")));
  EXPECT_FALSE(std::filesystem::exists(folder("14")));
}

TEST_F(CommandsTest, SeriesHeldByAnotherProcessIsSkippedWithoutAReset) {
  TestDatabase::execute("INSERT INTO tagente (id_agente, nombre, id_grupo) VALUES (1, 'a', 3)");
  add_module(57, 1, 1, "cpu", 3);
  add_module(58, 1, 1, "mem", 3);
  // Module 57 is trained beforehand so that it has a model which a wrongful reset would lose.
  server_->train(std::string("57"));
  const auto models_before = model_files(folder("57"));

  // A live consumer (another process) works on module 57 throughout.
  int ready[2];
  // The pipe tells the parent when the child has the lock. Without it, training could reach module
  // 57 first and find it free.
  ASSERT_EQ(pipe(ready), 0);
  const pid_t holder = fork();
  if (holder == 0) {
    // The lock is taken before the byte is written, and pause then keeps the child alive with it
    // until the parent kills it.
    SeriesLock lock(folder("57"));
    const char byte = 1;
    (void)!write(ready[1], &byte, 1);
    pause();
    _exit(0);
  }
  char byte = 0;
  // Blocks until the child's byte arrives, so from here on the series is held.
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  // A short timeout makes training give up on the held series quickly.
  server_->series_lock_timeout = std::chrono::milliseconds(200);
  const std::string log = capture([&] { server_->train(std::nullopt); });
  // The child waits in pause and would not end by itself; waitpid then collects it so that no
  // zombie is left.
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  close(ready[0]);
  close(ready[1]);

  EXPECT_THAT(log, HasSubstr("[train] Skipping module 57: "));
  EXPECT_THAT(log, Not(HasSubstr("Resetting")));
  EXPECT_EQ(model_files(folder("57")), models_before);
  EXPECT_TRUE(TavrixSeries(folder("57")).is_set("best_model_id"));
  EXPECT_TRUE(TavrixSeries(folder("58")).is_set("best_model_id")) << "the other module is trained";
}

TEST_F(CommandsTest, TrainMergesHistoryByTimeSoASecondRunChangesNothing) {
  TestDatabase::execute("INSERT INTO tagente (id_agente, nombre, id_grupo) VALUES (1, 'a', 3)");
  add_module(57, 1, 1, "cpu", 3);
  const std::string series_folder = folder("57");
  // A live sample newer than the stored history was recorded first.
  const Timestamp live = Timestamp::from_epoch_local(static_cast<std::int64_t>(std::time(nullptr)) + 60);
  { TavrixSeries opened(series_folder, server_->get_model_args(series_folder, 300)); }
  // The exception concerns the fit alone: the sample stays recorded and is the one extra row
  // counted below, 864 + 1 = 865.
  EXPECT_THROW(functions::record(series_folder, 11.0, live), TavrixException) << "too young to fit";

  server_->train(std::string("57"));
  const TavrixSeries once(series_folder);
  ASSERT_EQ(once.data().rows(), 3u * 288u + 1u);
  EXPECT_TRUE(once.data().is_sorted_by_ds()) << "the history lands before the live sample";
  // The live sample is stamped 60 s after now and the history ends 300 s before now, so in time
  // order the live sample is last although it was recorded first.
  EXPECT_EQ(once.data().ds_at(once.data().rows() - 1), live.ns);
  const auto models_once = model_files(series_folder);

  server_->train(std::string("57"));
  const TavrixSeries twice(series_folder);
  EXPECT_TRUE(twice.data() == once.data()) << "a second -t added rows";
  // Equal settings include the same best_model_id, so the second run did not choose another model
  // either.
  EXPECT_EQ(twice.settings(), once.settings());
  EXPECT_EQ(model_files(series_folder), models_once) << "a second -t fitted again";
}

TEST_F(CommandsTest, TrainOneModuleByItsIdText) {
  TestDatabase::execute("INSERT INTO tagente (id_agente, nombre, id_grupo) VALUES (1, 'a', 3)");
  add_module(57, 1, 1, "cpu", 3);
  add_module(58, 1, 1, "mem", 3);

  // "0" is taken as a module id like any other and not as a request for all modules. As no such
  // module exists the command fails, and it must do so before creating a folder.
  EXPECT_THROW(capture([&] { server_->train(std::string("0")); }), CommandFailure) << "no module 0";
  EXPECT_TRUE(std::filesystem::is_empty(models_.path()));

  server_->train(std::string("57"));
  EXPECT_TRUE(TavrixSeries(folder("57")).is_set("best_model_id"));
  EXPECT_FALSE(std::filesystem::exists(folder("58")));
}

TEST_F(CommandsTest, InterruptEndsTrainingAfterTheModuleUnderWay) {
  TestDatabase::execute("INSERT INTO tagente (id_agente, nombre, id_grupo) VALUES (1, 'a', 3)");
  for (const std::int64_t id : {31, 32, 33}) add_module(id, 1, 1, "m" + std::to_string(id), 3);
  // A stray interrupt after the command must not end the test program.
  struct sigaction ignore {};
  struct sigaction before {};
  ignore.sa_handler = SIG_IGN;
  // While the signal is ignored here, the interrupt sent below can end training only through
  // handling that train sets up for itself. The former action is kept in `before` and put back at
  // the end.
  sigaction(SIGINT, &ignore, &before);

  // Ctrl-C as soon as the first module's folder exists, while it trains.
  std::atomic<bool> stop_watching{false};
  std::thread watcher([&] {
    // Polls every millisecond. The flag is checked as well, because if training ended without
    // creating the folder this loop would otherwise run on and the join below would hang.
    while (!stop_watching && !std::filesystem::exists(folder("31"))) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Once training is over no signal is sent, as there is nothing left to interrupt.
    if (!stop_watching) kill(getpid(), SIGINT);
  });
  const std::string log = capture([&] { server_->train(std::nullopt); });
  stop_watching = true;
  // The watcher must have finished before the former signal action returns; an interrupt sent
  // after that could end the test program.
  watcher.join();
  sigaction(SIGINT, &before, nullptr);

  EXPECT_TRUE(TavrixSeries(folder("31")).is_set("best_model_id")) << "the module under way finishes";
  EXPECT_FALSE(std::filesystem::exists(folder("32")));
  EXPECT_FALSE(std::filesystem::exists(folder("33")));
  EXPECT_THAT(log, Not(HasSubstr("module 'm32'")));
}

TEST_F(CommandsTest, ModuleWithoutItsAgentEndsTheCommand) {
  add_module(21, 1, 1, "orphan", 1);
  // Agent 1 was not inserted, so the module's agent cannot be found. This comes out as
  // std::invalid_argument and ends the whole command instead of skipping one module.
  EXPECT_THROW(server_->train(std::nullopt), std::invalid_argument);
}

TEST_F(CommandsTest, CleanKeepsExactlyTheBestModelsFiles) {
  TestDatabase::execute("INSERT INTO tagente (id_agente, nombre, id_grupo) VALUES (1, 'a', 3)");
  add_module(31, 1, 1, "cpu", 3);
  server_->train(std::nullopt);
  // Two superseded models beside the best one.
  functions::fit(folder("31"));
  functions::fit(folder("31"));
  // Fitting does not remove earlier models, so three fits at two files each make 6.
  ASSERT_EQ(model_files(folder("31")).size(), 6u);
  // A series without a best model keeps whatever it has.
  std::filesystem::create_directories(folder("32"));
  { std::ofstream(folder("32") + "/model-stray") << "x"; }

  // Read after the extra fits, because each of them may install a new best model.
  const std::string best = TavrixSeries(folder("31")).get("best_model_id").as_text();
  const std::string log = capture([&] { server_->clean_all_models(); });
  EXPECT_THAT(log, HasSubstr("[clean_model] Deleting old model files for model " + folder("31")));
  EXPECT_EQ(model_files(folder("31")), (std::vector<std::string>{"model-" + best, "model-" + best + ".caret"}));
  // Folder 32 has no settings naming a best model, so cleaning cannot tell which file is
  // superseded and deletes nothing.
  EXPECT_EQ(model_files(folder("32")), std::vector<std::string>{"model-stray"});
  EXPECT_FALSE(TavrixSeries(folder("32")).is_set("freq")) << "cleaning writes no setting";
}

// A command started by root on a model directory of the service's user
// works as that user: every folder and file it makes stays writable for the
// service. Each command runs in a child, since the switch is for good.
TEST_F(CommandsTest, RootRunsTheCommandsAsTheModelDirectorysOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching users needs root";
  constexpr uid_t k_owner = 65534;
  constexpr gid_t k_group = 65534;
  TestDatabase::execute("INSERT INTO tagente (id_agente, nombre, id_grupo) VALUES (1, 'a', 3)");
  add_module(57, 1, 1, "cpu", 3);
  ASSERT_EQ(::chmod(models_.str().c_str(), 0755), 0);
  ASSERT_EQ(::chown(models_.str().c_str(), k_owner, k_group), 0);
  const SettingsMap settings = testing::debug_server_settings(models_);

  // Runs one command in a child and returns how it ended: 0 for done as the owner, 1 for an
  // unexpected exception, 2 for a CommandFailure, 3 if the user or group was not switched, and -1
  // if the child did not exit normally. The parent stays root, which the chown calls further down
  // need.
  const auto in_child = [&](const std::function<void(VIRNServer&)>& command) {
    const pid_t child = fork();
    if (child == 0) {
      int status = 0;
      try {
        VIRNServer server(settings);
        command(server);
        if (::geteuid() != k_owner || ::getegid() != k_group) status = 3;
      } catch (const CommandFailure&) {
        status = 2;  // the forest's forecast: the command ran as far as it could
      } catch (...) {
        status = 1;
      }
      // Leaves without running the fixture's destructors, which would otherwise act in the child
      // on the directory the parent still uses.
      _exit(status);
    }
    int status = -1;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  // Collects every path whose user or group differs from the owner's, whoever it belongs to. lstat
  // looks at a symbolic link itself and not at its target.
  const auto owned_by_root = [&] {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(models_.path())) {
      struct stat info {};
      if (::lstat(entry.path().c_str(), &info) == 0 && (info.st_uid != k_owner || info.st_gid != k_group)) {
        found.push_back(entry.path().string());
      }
    }
    return found;
  };

  EXPECT_EQ(in_child([](VIRNServer& server) { server.train(std::string("57")); }), 0);
  ASSERT_TRUE(TavrixSeries(folder("57")).is_set("best_model_id"));
  EXPECT_EQ(owned_by_root(), std::vector<std::string>{}) << "after -t";
  functions::fit(folder("57"));  // as root: a superseded model for -d to delete
  // The fit above ran as root, so its files are given back to the owner. Otherwise the last
  // ownership check would find them and not just what the commands leave.
  ASSERT_EQ(::chown((folder("57") + "/config").c_str(), k_owner, k_group), 0);
  for (const std::string& name : model_files(folder("57"))) {
    ASSERT_EQ(::chown((folder("57") + "/" + name).c_str(), k_owner, k_group), 0);
  }
  EXPECT_EQ(in_child([](VIRNServer& server) { server.clean_all_models(); }), 0);
  EXPECT_EQ(model_files(folder("57")).size(), 2u) << "-d, as the owner, deleted the superseded model";
  // The forest cannot forecast, so 2 is the expected end. That path bypasses the child's own check
  // of its user, and the ownership check below covers it.
  EXPECT_EQ(in_child([](VIRNServer& server) { server.forecast("57", 3); }), 2);
  EXPECT_EQ(owned_by_root(), std::vector<std::string>{}) << "after -d and -f";
  EXPECT_EQ(::geteuid(), 0u);
}

// Cleaning and forecasting only read a series' settings: a module whose
// interval is not 300 s keeps its freq, and every other setting its value.
TEST_F(CommandsTest, CleanAndForecastLeaveTheSettingsFileAsItIs) {
  TestDatabase::execute("INSERT INTO tagente (id_agente, nombre, id_grupo) VALUES (1, 'a', 3)");
  add_module(57, 1, 1, "cpu", 3);
  server_->train(std::string("57"));
  {
    TavrixSeries series(folder("57"));
    // Both values are chosen to differ from what the trained series had: the module's interval
    // would give a freq of 300s. A command that applied the server's arguments again on opening
    // would change the file.
    series.set(Record{{"freq", "60s"}, {"sensitivity", 0.05}});
  }
  const std::string settings = folder("57") + "/config";
  const std::string before = file_text(settings);

  capture([&] { server_->clean_all_models(); });
  // Compares bytes, so even rewriting the same settings in another order would fail.
  EXPECT_EQ(file_text(settings), before) << "after -d";
  EXPECT_THROW(capture([&] { server_->forecast("57", 3); }), CommandFailure);  // the forest does not forecast
  EXPECT_EQ(file_text(settings), before) << "after -f";
}

TEST_F(CommandsTest, CleanWithoutModelDirectoryDoesNothing) {
  const std::string log = capture([&] { server_->clean_all_models(); });
  EXPECT_THAT(log, HasSubstr("[clean_all_models] 0 series cleaned, 0 model files deleted, 0 skipped"));
  EXPECT_TRUE(std::filesystem::is_empty(models_.path()));
}

TEST_F(CommandsTest, ForecastOnAnIsolationForestSeriesOrWithoutSeriesSaysWhy) {
  { TavrixSeries series(folder("0"), server_->get_model_args(folder("0"))); }  // module 0, not "all modules"
  // The exception is caught by hand because its text matters too; ADD_FAILURE reports a command
  // that returns normally.
  try {
    capture([&] { server_->forecast("0", 3); });
    ADD_FAILURE() << "no failure";
  } catch (const CommandFailure& e) {
    EXPECT_THAT(e.what(), HasSubstr("module 0 cannot be forecast: its series uses the iforest backend"));
  }
  try {
    server_->forecast("5", 3);
    ADD_FAILURE() << "no failure";
  } catch (const CommandFailure& e) {
    EXPECT_THAT(e.what(), HasSubstr("module 5 has no series"));
  }
  // Asking for a forecast must not create the folder of a series that does not exist.
  EXPECT_FALSE(std::filesystem::exists(folder("5")));
}

TEST_F(CommandsTest, ForecastOnAProphetSeries) {
  SettingsMap settings = TestDatabase::settings();
  settings["virnserver_path"] = models_.str();
  // Two days are enough for a first fit here, and the module gets three days of history, so
  // training produces a model.
  settings["virnserver_min_train"] = "2d";
  settings["virnserver_backend"] = "prophet";
  server_ = std::make_unique<VIRNServer>(settings);
  TestDatabase::execute("INSERT INTO tagente (id_agente, nombre, id_grupo) VALUES (1, 'a', 3)");
  add_module(57, 1, 1, "cpu", 3);
  server_->train(std::string("57"));
  ASSERT_TRUE(TavrixSeries(folder("57")).is_set("best_model_id"));

  const std::optional<std::string> json = server_->forecast("57", 5);
  ASSERT_TRUE(json);
  EXPECT_EQ(json->find_first_of(" \n"), std::string::npos);
  // The ordered type keeps the members as they stand in the text, so the comparisons below check
  // their order as well. The outer level is the column and the inner one the position, as in
  // {"ds": {"0": ...}}.
  const nlohmann::ordered_json forecast = nlohmann::ordered_json::parse(*json);
  std::vector<std::string> members;
  for (const auto& [name, rows] : forecast.items()) {
    members.push_back(name);
    std::vector<std::string> positions;
    for (const auto& [position, value] : rows.items()) positions.push_back(position);
    EXPECT_EQ(positions, (std::vector<std::string>{"0", "1", "2", "3", "4"})) << name;
  }
  EXPECT_EQ(members, (std::vector<std::string>{"ds", "yhat", "yhat_lower", "yhat_upper"}));
  for (int i = 1; i < 5; ++i) {
    // Consecutive times lie one day apart, 86,400 s in milliseconds, although the samples are 300
    // s apart: asking for 5 gives five days.
    EXPECT_EQ(forecast["ds"][std::to_string(i)].get<std::int64_t>() -
                  forecast["ds"][std::to_string(i - 1)].get<std::int64_t>(),
              86'400'000)
        << i;
  }
  for (const char* bound : {"yhat_lower", "yhat_upper"}) {
    // A bound without a usable value would stand as null, since JSON has no NaN, and fail here.
    EXPECT_TRUE(forecast[bound]["0"].is_number()) << bound;
  }
}

}  // namespace
}  // namespace virn
