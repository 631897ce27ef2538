#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "producer_consumer/task_queue.hpp"
#include "producer_consumer/worker_signals.hpp"
#include "server/virn_server.hpp"
#include "support/mariadb.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

namespace virn {
namespace {

using testing::TestDatabase;

// Opens the protected parts the tests drive directly: one poll cycle, the
// queue, and a producer body run in a process of the test's own.
class OpenServer : public VIRNServer {
 public:
  using VIRNServer::VIRNServer;
  using VIRNServer::_poll_once;
  using VIRNServer::_producer;
  using VIRNServer::_take;
};

SettingsMap server_settings(SettingsMap extra = {}) {
  SettingsMap settings = TestDatabase::settings();
  settings["virnserver_threshold"] = "1";
  for (auto& [key, value] : extra) settings[key] = value;
  return settings;
}

std::int64_t as_integer(const DbValue& value) {
  if (const auto* integer = std::get_if<std::int64_t>(&value)) return *integer;
  if (const auto* text = std::get_if<std::string>(&value)) return std::stoll(*text);
  throw std::runtime_error("not an integer");
}

std::string as_text(const DbValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  if (const auto* time = std::get_if<Timestamp>(&value)) return time->to_text();
  throw std::runtime_error("not a text");
}

std::vector<Row> server_rows() {
  return TestDatabase::query("SELECT * FROM tserver ORDER BY id_server");
}

// Waits for `done`, checking every 100 ms. The bound only keeps a broken
// build from hanging: it is no deadline the behaviour must meet.
template <typename Done>
bool wait_until(Done done) {
  const auto guard = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!done() && std::chrono::steady_clock::now() < guard) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

Timestamp whole_second(Timestamp t) { return Timestamp{t.ns - t.ns % 1'000'000'000}; }

bool reaped(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, WNOHANG) < 0 && errno == ECHILD;
}

// Turns debug lines on for one test and collects what reaches stderr,
// including the lines of forked workers.
class CapturedLog {
 public:
  CapturedLog() {
    setenv("VIRN_DEBUG", "", 1);
    log::setup();
    ::testing::internal::CaptureStderr();
  }
  ~CapturedLog() {
    if (!taken_) ::testing::internal::GetCapturedStderr();
    unsetenv("VIRN_DEBUG");
    log::setup();
  }
  std::string take() {
    taken_ = true;
    return ::testing::internal::GetCapturedStderr();
  }

 private:
  bool taken_ = false;
};

class WorkerServerTest : public testing::DatabaseTest {};

TEST_F(WorkerServerTest, RegistrationSurvivesRestartsAndANewNameGetsItsOwnRow) {
  std::int64_t first_id = 0;
  {
    VIRNServer server(server_settings({{"servername", "alpha"}}));
    ASSERT_FALSE(server.select_server_id());
    server.start();
    first_id = server.server_id;
    EXPECT_NE(first_id, 0);
  }
  {
    VIRNServer again(server_settings({{"servername", "alpha"}}));
    again.start();
    EXPECT_EQ(again.server_id, first_id);
  }
  {
    VIRNServer renamed(server_settings({{"servername", "beta"}}));
    renamed.start();
    EXPECT_NE(renamed.server_id, first_id);
  }
  const auto rows = server_rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(as_text(rows[0].at("name")), "alpha");
  EXPECT_EQ(as_text(rows[1].at("name")), "beta");
  for (const auto& row : rows) EXPECT_EQ(as_integer(row.at("server_type")), 26);
}

TEST_F(WorkerServerTest, HeartbeatReportsTheProducersLatestBatch) {
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  // States stamped ahead of the construction time fall into the first window.
  TestDatabase::seed_flagged_modules(3, now + 30);
  VIRNServer server(server_settings({{"keepalive", "45"}, {"virnserver_threads", "2"}}));
  server.start();
  Row row;
  Timestamp before;
  ASSERT_TRUE(wait_until([&] {
    before = Timestamp::now();
    server.update();
    row = server_rows().at(0);
    return as_integer(row.at("queued_modules")) == 3;
  })) << "queued_modules " << as_integer(row.at("queued_modules"));
  const Timestamp after = Timestamp::now();
  EXPECT_EQ(as_integer(row.at("status")), 1);
  EXPECT_EQ(as_integer(row.at("master")), 0);
  EXPECT_EQ(as_text(row.at("version")), "0.1.0");
  EXPECT_EQ(as_integer(row.at("threads")), 2);
  EXPECT_EQ(as_integer(row.at("server_keepalive")), 45);
  EXPECT_EQ(as_text(row.at("laststart")), server.last_start);
  // keepalive holds the local time of the heartbeat, to the second.
  const auto written = Timestamp::parse(as_text(row.at("keepalive")));
  ASSERT_TRUE(written);
  EXPECT_GE(*written, whole_second(before));
  EXPECT_LE(*written, after);
}

TEST_F(WorkerServerTest, WorkersStartInOrderAndAllAreReapedAtTheEnd) {
  std::vector<pid_t> workers;
  std::string log_text;
  {
    CapturedLog captured;
    {
      VIRNServer server(server_settings({{"virnserver_threads", "2"}}));
      server.start();
      workers = server.process_list;
      ASSERT_EQ(workers.size(), 3u);
      for (const pid_t pid : workers) EXPECT_EQ(kill(pid, 0), 0) << "worker " << pid << " is not running";
    }
    log_text = captured.take();
  }
  for (const pid_t pid : workers) EXPECT_TRUE(reaped(pid)) << "worker " << pid << " left behind";
  const auto producer = log_text.find("[ProducerConsumer] Starting producer process.");
  const auto first = log_text.find("[ProducerConsumer] Starting consumer process 0.");
  const auto second = log_text.find("[ProducerConsumer] Starting consumer process 1.");
  const auto stopping = log_text.find("[ProducerConsumer] Stopping producer/consumer processes...");
  ASSERT_NE(second, std::string::npos) << log_text;
  EXPECT_LT(producer, first);
  EXPECT_LT(first, second);
  EXPECT_LT(second, stopping);
}

// Sleeps of the main loop (which supervise the workers) until `done` holds.
// The limit is a hang guard, about two minutes at a keepalive of a second.
template <typename Done>
bool sleep_until(VIRNServer& server, Done done, int limit = 120) {
  for (int i = 0; i < limit && !done(); ++i) server.sleep();
  return done();
}

TEST_F(WorkerServerTest, KilledWorkersAreRestartedAndRowsKeepFlowing) {
  testing::TempDir models;
  CapturedLog captured;
  VIRNServer server(server_settings(
      {{"keepalive", "1"}, {"virnserver_threads", "2"}, {"virnserver_path", models.str()}}));
  server.start();
  const std::vector<pid_t> first = server.process_list;

  // A consumer killed twice in a row waits a pause before its second restart.
  kill(first[1], SIGKILL);
  ASSERT_TRUE(sleep_until(server, [&] { return server.process_list[1] > 0 && server.process_list[1] != first[1]; }));
  const pid_t second = server.process_list[1];
  kill(second, SIGKILL);
  ASSERT_TRUE(sleep_until(server, [&] { return server.process_list[1] > 0 && server.process_list[1] != second; }));
  kill(first[0], SIGKILL);
  ASSERT_TRUE(sleep_until(server, [&] { return server.process_list[0] > 0 && server.process_list[0] != first[0]; }));
  for (const pid_t pid : server.process_list) EXPECT_EQ(kill(pid, 0), 0) << "worker " << pid << " is not running";
  EXPECT_EQ(server.process_list[2], first[2]) << "the untouched consumer kept running";

  // The restarted producer and consumers carry the rows on.
  TestDatabase::seed_flagged_modules(3, static_cast<std::int64_t>(std::time(nullptr)) + 30);
  const auto all_recorded = [&] {
    for (int module = 1; module <= 3; ++module) {
      if (!std::filesystem::exists(models.path() / std::to_string(module) / "data")) return false;
    }
    return true;
  };
  EXPECT_TRUE(sleep_until(server, all_recorded));
  server.update();
  EXPECT_EQ(as_integer(server_rows().at(0).at("threads")), 2);

  const std::string log_text = captured.take();
  EXPECT_NE(log_text.find(fmt::format("[ProducerConsumer] Consumer process 0 (pid {}) was killed by signal 9 "
                                      "(Killed); restarting it (restart 1)",
                                      first[1])),
            std::string::npos)
      << log_text;
  EXPECT_NE(log_text.find(fmt::format("[ProducerConsumer] Consumer process 0 (pid {}) was killed by signal 9 "
                                      "(Killed); restarting it in 1 s (restart 2)",
                                      second)),
            std::string::npos)
      << log_text;
  EXPECT_NE(log_text.find(fmt::format("[ProducerConsumer] Producer process (pid {}) was killed", first[0])),
            std::string::npos)
      << log_text;
}

TEST_F(WorkerServerTest, SigintEndsAWorkersLoopAndTheWorkerExitsNormally) {
  VIRNServer server(server_settings());
  server.start();
  for (const pid_t pid : server.process_list) {
    kill(pid, SIGINT);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  // Reaped here, so the end of life must not signal the pids again.
  server.process_list.clear();
}

TEST_F(WorkerServerTest, RefusesToStartWithoutConsumers) {
  for (const char* threads : {"0", "-1"}) {
    VIRNServer server(server_settings({{"virnserver_threads", threads}}));
    EXPECT_THROW(server.start(), std::invalid_argument) << threads;
    EXPECT_TRUE(server.process_list.empty());
  }
  EXPECT_TRUE(server_rows().empty());
}

TEST_F(WorkerServerTest, AnUnstartedServerEndsSilently) {
  CapturedLog captured;
  { VIRNServer server(server_settings()); }
  EXPECT_EQ(captured.take(), "");
}

// A keepalive of an hour: only the wake-up ends these sleeps within the
// test's timeout.
TEST_F(WorkerServerTest, SleepEndsAtOnceWhenWokenAndStaysWoken) {
  testing::TempDir models;
  VIRNServer server(server_settings({{"keepalive", "3600"}, {"virnserver_path", models.str()}}));
  server.start();
  std::atomic<bool> waking{false};
  std::thread waker([&server, &waking] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    waking = true;
    server.wake_up();
  });
  server.sleep();
  waker.join();
  EXPECT_TRUE(waking) << "the sleep ended before the wake-up";

  // Woken for good (the stop is under way): later sleeps end at once, and a
  // worker that ends now is left to the end of life, not restarted.
  const pid_t consumer = server.process_list.at(1);
  ASSERT_EQ(kill(consumer, SIGKILL), 0);
  siginfo_t ended{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(consumer), &ended, WEXITED | WNOWAIT), 0);
  server.sleep();
  server.sleep();
  server.supervise_workers();
  EXPECT_EQ(server.process_list.at(1), consumer) << "a worker was restarted during the stop";

  VIRNServer short_sleep(server_settings({{"keepalive", "0"}}));
  short_sleep.sleep();  // a keepalive of 0 does not wait
}

TEST_F(WorkerServerTest, SettingsAreReadWithDefaultsAndConversionErrorsFail) {
  // The default model directory, read but never written: this server never starts.
  SettingsMap without_path = TestDatabase::settings();
  without_path.erase("virnserver_path");
  const auto earliest = static_cast<std::int64_t>(std::time(nullptr));
  VIRNServer defaults(without_path);
  const auto latest = static_cast<std::int64_t>(std::time(nullptr));
  EXPECT_EQ(defaults.get_type(), 26);
  EXPECT_EQ(defaults.keepalive, 60);
  EXPECT_EQ(defaults.server_interval, 10);
  EXPECT_EQ(defaults.consumer_count, 1);
  EXPECT_EQ(defaults.server_name, "localhost");
  EXPECT_EQ(defaults.model_path, "/var/spool/tavrix_data_in/models");
  EXPECT_EQ(defaults.model_backend, "iforest");
  EXPECT_EQ(defaults.model_min_train, "30d");
  EXPECT_EQ(defaults.model_max_history, "900d");
  EXPECT_EQ(defaults.model_autofit, "7d");
  EXPECT_EQ(defaults.model_sensitivity, 0.1);
  // The producer's window starts at the construction.
  EXPECT_GE(defaults.utimestamp, earliest);
  EXPECT_LE(defaults.utimestamp, latest);

  for (const char* key : {"keepalive", "server_threshold", "virnserver_threshold", "virnserver_threads",
                          "virnserver_sensitivity"}) {
    EXPECT_ANY_THROW(VIRNServer(server_settings({{key, "12 # twelve"}}))) << key;
  }
}

TEST_F(WorkerServerTest, ModuleIdsMapToFoldersInsideTheModelDirectory) {
  struct Case {
    std::string path;
    ModuleId id;
    std::string folder;
  };
  const Case cases[] = {
      {"/models", std::int64_t{57}, "/models/57"},   {"/models", std::string("57"), "/models/57"},
      {"/models/", std::int64_t{57}, "/models/57"},  {"/models", std::string("057"), "/models/057"},
      {"/models", std::int64_t{-3}, "/models/-3"},   {"rel", std::string("a b"), "rel/a b"},
  };
  VIRNServer server(server_settings());
  for (const auto& c : cases) {
    server.model_path = c.path;
    EXPECT_EQ(server.series_folder(c.id), c.folder) << c.path;
  }
  server.model_path = "/models";
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "../x", "a/b", std::string("5\0", 2)}) {
    EXPECT_THROW(server.series_folder(bad), std::invalid_argument) << bad;
  }
}

TEST_F(WorkerServerTest, ModelArgsCarryTheServersSettingsAndTheInterval) {
  VIRNServer server(server_settings({{"virnserver_backend", "prophet"},
                                     {"virnserver_min_train", "2d"},
                                     {"virnserver_max_history", "60d"},
                                     {"virnserver_autofit", "1d"},
                                     {"virnserver_sensitivity", " 0.25"}}));
  const Record expected{{"backend", "prophet"},      {"freq", "60s"},       {"min_train_period", "2d"},
                        {"max_history_period", "60d"}, {"autofit_period", "1d"}, {"sensitivity", 0.25}};
  EXPECT_EQ(server.get_model_args("/models/57", 60), expected);
  EXPECT_EQ(server.get_model_args("ignored").get("freq"), Value("300s"));
}

// The producer's statement and its window, one cycle at a time.
class PollTest : public WorkerServerTest {
 protected:
  void add_module(std::int64_t id, std::int64_t type, std::int64_t flag, std::int64_t utimestamp,
                  bool with_agent = true, bool with_module = true) {
    if (with_agent) {
      TestDatabase::execute("INSERT INTO tagente (id_agente, nombre, id_grupo) VALUES (%s, %s, %s)",
                            {id, std::string("agent"), std::int64_t{4}});
    }
    if (with_module) {
      TestDatabase::execute(
          "INSERT INTO tagente_modulo (id_agente_modulo, id_agente, id_tipo_modulo, nombre, module_interval, "
          "virn_enabled) VALUES (%s, %s, %s, %s, %s, %s)",
          {id, id, type, std::string("module &amp; more"), std::int64_t{300}, flag});
    }
    set_state(id, "1.5", utimestamp);
  }
  void set_state(std::int64_t id, const std::string& datos, std::int64_t utimestamp) {
    TestDatabase::execute(
        "REPLACE INTO tagente_estado (id_agente_modulo, id_agente, datos, timestamp, utimestamp) "
        "VALUES (%s, %s, %s, %s, %s)",
        {id, id, datos, Timestamp::from_epoch_local(utimestamp), utimestamp});
  }
  // Runs one cycle and returns the module ids it queued.
  std::multiset<std::int64_t> poll(OpenServer& server, std::vector<Row>* rows = nullptr) {
    TavrixDB db(server.config);
    const auto count = server._poll_once(db);
    std::multiset<std::int64_t> ids;
    for (std::int64_t i = 0; i < count; ++i) {
      auto row = server._take();
      if (!row) break;
      ids.insert(std::get<std::int64_t>(row->at("id_agente_modulo")));
      if (rows) rows->push_back(*row);
    }
    return ids;
  }
};

TEST_F(PollTest, QueuesFlaggedModulesOfTheSupportedTypesFromTheWindowStart) {
  OpenServer server(server_settings());
  const std::int64_t start = server.utimestamp;
  std::int64_t id = 1;
  std::set<std::int64_t> expected;
  for (const std::int64_t type : {1, 4, 5, 15, 16, 22, 30, 34}) {
    expected.insert(id);
    add_module(id++, type, 1, start);
  }
  for (const std::int64_t type : {0, 2, 3, 6, 17, 100}) add_module(id++, type, 1, start);  // other types
  for (const std::int64_t flag : {0, 2}) add_module(id++, 1, flag, start);                // not flagged
  add_module(id++, 1, 1, start - 1);                                                       // before the window
  add_module(id++, 1, 1, start, true, false);                                              // no module row
  const std::int64_t orphan = id++;
  expected.insert(orphan);
  add_module(orphan, 1, 1, start + 100, false);  // no agent row

  std::vector<Row> rows;
  const auto queued = poll(server, &rows);
  EXPECT_EQ(std::set<std::int64_t>(queued.begin(), queued.end()), expected);
  EXPECT_EQ(queued.size(), expected.size());

  for (const auto& row : rows) {
    std::set<std::string> keys;
    for (const auto& [key, value] : row) keys.insert(key);
    EXPECT_EQ(keys, (std::set<std::string>{"datos", "timestamp", "id_agente_modulo", "nombre", "module_interval",
                                           "id_agente", "id_grupo", "utimestamp"}));
    EXPECT_EQ(as_text(row.at("datos")), "1.5");
    EXPECT_EQ(as_text(row.at("nombre")), "module &amp; more");
    EXPECT_EQ(as_integer(row.at("module_interval")), 300);
    const auto module = std::get<std::int64_t>(row.at("id_agente_modulo"));
    if (module == orphan) {
      EXPECT_TRUE(is_null(row.at("id_agente")));
      EXPECT_TRUE(is_null(row.at("id_grupo")));
      EXPECT_EQ(std::get<Timestamp>(row.at("timestamp")), Timestamp::from_epoch_local(start + 100));
    } else {
      EXPECT_EQ(as_integer(row.at("id_agente")), module);
      EXPECT_EQ(as_integer(row.at("id_grupo")), 4);
    }
  }
}

TEST_F(PollTest, TheWindowMovesAndAStateIsJudgedOnceUnlessItChanges) {
  OpenServer server(server_settings());
  const std::int64_t start = server.utimestamp;
  // Stamped ahead, so that they stay inside the next window too.
  for (std::int64_t id = 1; id <= 4; ++id) add_module(id, 1, 1, start + 600);

  EXPECT_EQ(poll(server), (std::multiset<std::int64_t>{1, 2, 3, 4}));
  EXPECT_GE(server.utimestamp, start);
  EXPECT_LE(server.utimestamp, static_cast<std::int64_t>(std::time(nullptr)));

  set_state(2, "2.5", start + 600);  // new value, same second
  set_state(3, "1.5", start + 601);  // same value, new time
  EXPECT_EQ(poll(server), (std::multiset<std::int64_t>{2, 3}));
  EXPECT_EQ(poll(server), std::multiset<std::int64_t>{});
}

TEST_F(PollTest, AStateCommittedAfterTheNextTimeReferenceIsStillQueuedOnce) {
  OpenServer server(server_settings());
  const std::int64_t start = server.utimestamp;
  // The first poll's time reference lies past the construction second.
  ASSERT_TRUE(wait_until([&] { return static_cast<std::int64_t>(std::time(nullptr)) > start; }));
  EXPECT_EQ(poll(server), std::multiset<std::int64_t>{});
  ASSERT_GT(server.utimestamp, start);

  // Stamped before that reference, committed after it: a slow writer.
  add_module(1, 1, 1, start);
  add_module(2, 1, 1, start - 1);  // before the server existed: never queued
  EXPECT_EQ(poll(server), (std::multiset<std::int64_t>{1}));
  EXPECT_EQ(poll(server), std::multiset<std::int64_t>{});
}

TEST_F(PollTest, AWallClockSteppedBackMovesTheWindowBackWithIt) {
  OpenServer server(server_settings());
  EXPECT_EQ(poll(server), std::multiset<std::int64_t>{});
  // As if the wall clock had read 600 s more when the window start was
  // taken and has since been stepped back (the steady clock did not move):
  // the states stamped after the step lie long before the window start.
  const std::int64_t now = server.utimestamp;
  server.utimestamp += 600;
  add_module(1, 1, 1, now - 20);
  add_module(2, 1, 1, now);
  EXPECT_EQ(poll(server), (std::multiset<std::int64_t>{1, 2}));
  EXPECT_LE(server.utimestamp, static_cast<std::int64_t>(std::time(nullptr)));
  // Returned again by the window moved back, but queued once.
  EXPECT_EQ(poll(server), std::multiset<std::int64_t>{});
}

TEST_F(PollTest, QueueLengthCountsRowsPutAndNotYetTakenInAnyProcess) {
  OpenServer server(server_settings());
  for (std::int64_t id = 1; id <= 3; ++id) add_module(id, 1, 1, server.utimestamp);
  EXPECT_EQ(server.waiting_rows(), 0);
  TavrixDB db(server.config);
  ASSERT_EQ(server._poll_once(db), 3);
  EXPECT_EQ(server.waiting_rows(), 3);

  // A consumer is another process: its take must count here too.
  const pid_t child = fork();
  if (child == 0) _exit(server._take() ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(server.waiting_rows(), 2);
  ASSERT_TRUE(server._take());
  EXPECT_EQ(server.waiting_rows(), 1);
}

TEST_F(PollTest, AnOutageIsLoggedOnceEachWayAndTheFirstGoodCycleAsksFromTheSameStart) {
  OpenServer server(server_settings());
  const std::int64_t start = server.utimestamp;
  testing::TempDir dir;
  const auto log_path = dir / "producer.log";

  testing::ServerOutage outage;

  const pid_t producer = fork();
  if (producer == 0) {
    const int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDERR_FILENO);
    worker_signals::enter_worker(getppid());
    server._producer();
    _exit(0);
  }
  const auto went_away_logged = [&] {
    std::ifstream in(log_path);
    std::string line;
    while (std::getline(in, line)) {
      if (line.find("[VIRNServer] Producer: the database went away: ") != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(wait_until(went_away_logged)) << "the outage was never logged";
  // More cycles fail meanwhile (one a second at first); they must stay silent.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  outage.end();
  // A state written at the window start while the database was away.
  add_module(7, 1, 1, start);

  auto row = server._take();
  ASSERT_TRUE(row);
  EXPECT_EQ(std::get<std::int64_t>(row->at("id_agente_modulo")), 7);

  kill(producer, SIGINT);
  int status = 0;
  ASSERT_EQ(waitpid(producer, &status, 0), producer);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // Every failed cycle after the first is silent (the members' first read
  // is told once, when it happens).
  std::ifstream in(log_path);
  std::string line;
  std::vector<std::string> lines;
  while (std::getline(in, line)) {
    if (line.find(" [VIRNServer] ") != std::string::npos && line.find("[VIRNServer] Members: ") == std::string::npos) {
      lines.push_back(line.substr(24));
    }
  }
  ASSERT_EQ(lines.size(), 2u) << fmt::format("{}", fmt::join(lines, "\n"));
  EXPECT_NE(lines[0].find("[VIRNServer] Producer: the database went away: "), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("[VIRNServer] Producer: the database is back after "), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace virn
