/*
 * Runs the serve template with FakeServer in place of the real server and checks the calls it
 * makes, its status, its standard output and its log on standard error. A test fills g_script,
 * serve_with writes the configuration file and runs serve, and FakeServer follows the script while
 * recording each step in calls. Signals are really raised in the test process from inside update
 * or sleep, so the handlers that serve installed run at a known point in the loop. The script is
 * global state and has to be reset before each run, or calls and signals of one run would leak
 * into the next.
 */
#include "server/serve.hpp"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/captured_fd.hpp"
#include "support/temp_dir.hpp"

namespace virn {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// What the stand-in server does, and the record of what was asked of it.
struct Script {
  std::vector<std::string> calls;
  // Emptied by a test to play a forecast that yields no result.
  std::optional<std::string> forecast_json = R"([{"ds":1,"yhat":2.0}])";
  std::vector<int> signals_in_update;
  // Used up by the sleep that raises them. A plain sleep that finds this list empty and was not
  // woken counts as a test failure.
  std::vector<int> signals_in_sleep;
  // Raised in the sleep after the one that raised signals_in_sleep.
  std::vector<int> signals_in_next_sleep;
  // Written over the configuration file in the first sleep; none: removed.
  std::string config_path;
  // The outer optional tells whether the file is touched at all, the inner one holds the new text
  // or, when empty, asks for removal.
  std::optional<std::optional<std::string>> config_in_sleep;
  std::optional<std::string> reload_refusal;
  bool update_throws = false;
  int update_database_failures = 0;  // the next updates that meet a database outage
  // Set by wake_up and cleared only by a new Script, so after a stop every later plain sleep
  // returns at once.
  bool woken = false;
};
// Global because serve constructs the server itself, which leaves a test no instance to configure
// or inspect.
Script g_script;

// Stands in for the anomaly server: records each call and raises the scripted
// signals from inside update or sleep, as a stop arriving at that moment would.
struct FakeServer {
  explicit FakeServer(const SettingsMap& settings)
      : consumer_count(get_integer(settings, "virnserver_threads", 1)) {
    g_script.calls.push_back("construct");
  }
  // Recording the end makes the server's lifetime visible: a run that constructed it must also
  // destroy it, even when an exception leaves serve.
  ~FakeServer() { g_script.calls.push_back("end"); }
  void train(const std::optional<std::string>& module) { g_script.calls.push_back("train " + module.value_or("all")); }
  void clean_all_models() { g_script.calls.push_back("clean_all_models"); }
  std::optional<std::string> forecast(const std::string& module, int periods) {
    g_script.calls.push_back(fmt::format("forecast {} {}", module, periods));
    return g_script.forecast_json;
  }
  void start() { g_script.calls.push_back("start"); }
  // Leaves no record, so the expected call lists say nothing about when it runs.
  void check_settings() const {}
  // The call is recorded before anything can fail, so a failed heartbeat still shows up in the
  // list. Scripted signals are raised only by an update that succeeds.
  void update() {
    g_script.calls.push_back("update");
    if (g_script.update_throws) throw std::runtime_error("heartbeat statement broken");
    // Counts down before throwing: with 7 set, seven updates fail and the eighth goes through.
    if (g_script.update_database_failures > 0) {
      --g_script.update_database_failures;
      throw DatabaseError(2002, "Can't connect to local server through socket");
    }
    raise_all(g_script.signals_in_update);
  }
  void sleep() {
    g_script.calls.push_back(g_script.woken ? "sleep (woken)" : "sleep");
    // Returns before the script is consulted, so a woken sleep neither raises signals nor changes
    // the file.
    if (g_script.woken) return;
    // Without a signal the loop would never end, so the fault is recorded and SIGTERM is raised to
    // get the run to finish.
    if (g_script.signals_in_sleep.empty()) {
      ADD_FAILURE() << "a sleep that nothing wakes";
      raise(SIGTERM);
    }
    // The file is changed before the signals are raised, so a reload asked for by SIGHUP finds the
    // new content. The reset keeps later sleeps from changing it again.
    if (g_script.config_in_sleep) {
      if (*g_script.config_in_sleep) {
        std::ofstream(g_script.config_path, std::ios::binary | std::ios::trunc) << **g_script.config_in_sleep;
      } else {
        std::remove(g_script.config_path.c_str());
      }
      g_script.config_in_sleep.reset();
    }
    raise_all(g_script.signals_in_sleep);
    // raise_all has just emptied the current list, so the swap moves the next one into place. With
    // {SIGHUP} and then {SIGTERM}, the first sleep asks for a reload and the second one stops the
    // server.
    g_script.signals_in_sleep.swap(g_script.signals_in_next_sleep);
  }
  // The shorter sleep before a heartbeat is tried again.
  void sleep(std::chrono::seconds limit) {
    // Only the length is recorded and no time passes, so the retry test covers 123 seconds of
    // waiting at once.
    g_script.calls.push_back(fmt::format("sleep {}s", limit.count()));
  }
  void wake_up() { g_script.woken = true; }
  // Nothing to do: sleep returns by itself after raising SIGHUP. Setting woken here would make the
  // next sleep skip its scripted signals.
  void wake_for_reload() {}
  // Records the sensitivity found in the newly read file, or "-" when it has none, and whether a
  // check was asked for. This happens before a scripted refusal is thrown, so refused reloads are
  // listed too.
  void reload(const SettingsMap& file, bool check) {
    g_script.calls.push_back(fmt::format("reload {}{}", get_text(file, "virnserver_sensitivity", "-"),
                                         check ? " checked" : ""));
    if (g_script.reload_refusal) throw std::invalid_argument(*g_script.reload_refusal);
  }

  static void raise_all(std::vector<int>& signals) {
    // raise returns only after the handler has run, so every signal in the list has been handled
    // before the loop in serve goes on.
    for (int signal : signals) raise(signal);
    signals.clear();
  }

  // The fake makes no use of it. A configuration with virnserver_threads 0 fails before start is
  // called.
  std::int64_t consumer_count;
};

struct Outcome {
  // Stays -1 when serve throws, which tells an exception apart from a returned status.
  int status = -1;
  std::string failure;  // what() of an error that left serve
  std::string out;
  std::string err;
};

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override { g_script = Script{}; }

  // Writes config_text only when the options name no file. A caller that sets the path itself gets
  // exactly that path, which is how a missing file is tested.
  Outcome serve_with(const std::string& config_text, CommandLine options) {
    if (options.tavrix_server_conf.empty()) {
      options.tavrix_server_conf = (dir_ / "tavrix_server.conf").string();
      std::ofstream(options.tavrix_server_conf, std::ios::binary) << config_text;
    }
    g_script.config_path = options.tavrix_server_conf;
    Outcome outcome;
    // Both captures start before serve and finish after the catch, so output written ahead of an
    // exception is kept as well.
    testing::CapturedFd out(1);
    testing::CapturedFd err(2);
    try {
      outcome.status = serve<FakeServer>(options);
    } catch (const std::exception& e) {
      outcome.failure = e.what();
    }
    outcome.err = err.finish();
    outcome.out = out.finish();
    return outcome;
  }

  // Splits the log into lines and cuts the fixed 24-character time stamp from each. Every line has
  // to carry the full stamp and end with a newline.
  static std::vector<std::string> messages(const std::string& log) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < log.size()) {
      const auto end = log.find('\n', start);
      // Drop "YYYY-MM-DD HH:MM:SS,mmm ".
      lines.push_back(log.substr(start + 24, end - start - 24));
      start = end + 1;
    }
    return lines;
  }

  testing::TempDir dir_;
};

// Takes train first, although CommandLine holds it last. The empty path makes serve_with create
// the configuration file.
CommandLine options(bool train, bool delete_models, int forecast, std::optional<std::string> module) {
  return CommandLine{"", delete_models, forecast, std::move(module), train};
}

TEST_F(ServeTest, CommandsRunInPrecedenceOrderAndEndTheProgram) {
  struct Case {
    const char* name;
    CommandLine options;
    std::vector<std::string> calls;
    int status;
    std::string out;
    std::string failure = "";
  };
  // The commands rank -t, then -d, then -f, and only the highest one runs. In the last row the
  // module is missed only after the server was constructed, so the calls are construct and end,
  // and the status stays -1 because serve threw.
  const Case cases[] = {
      {"-t wins over -d and -f", options(true, true, 5, "3"), {"construct", "train 3", "end"}, 0, ""},
      {"-t without -m trains every module, also with -f", options(true, false, 5, {}),
       {"construct", "train all", "end"}, 0, ""},
      {"-d wins over -f", options(false, true, 5, "3"), {"construct", "clean_all_models", "end"}, 0, ""},
      {"-f with -m 0 forecasts module 0", options(false, false, 4, "0"), {"construct", "forecast 0 4", "end"}, 0,
       "[{\"ds\":1,\"yhat\":2.0}]\n"},
      {"-f without -m", options(false, false, 4, {}), {"construct", "end"}, -1, "",
       "-f needs the module to forecast: add -m MODULE"},
  };
  for (const Case& c : cases) {
    // SetUp runs once per test, not once per row, so each row needs its own reset.
    g_script = Script{};
    // virnserver is read only when no command ran, so its bad text is harmless.
    const Outcome outcome = serve_with("dbuser u\nvirnserver yes\n", c.options);
    EXPECT_EQ(outcome.failure, c.failure) << c.name;
    EXPECT_EQ(outcome.status, c.status) << c.name;
    EXPECT_EQ(g_script.calls, c.calls) << c.name;
    EXPECT_EQ(outcome.out, c.out) << c.name;
    // The missing module is both logged and thrown, and the log line must not appear in rows that
    // succeed.
    const bool missing_module_logged = outcome.err.find("[VIRN] No module was specified with -m") != std::string::npos;
    EXPECT_EQ(missing_module_logged, !c.failure.empty()) << c.name;
  }
}

TEST_F(ServeTest, ForecastWithoutResultPrintsNothingAndFails) {
  g_script.forecast_json.reset();
  const Outcome outcome = serve_with("", options(false, false, 2, "57"));
  // A forecast without a result ends in a returned status 1, not in an exception.
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "");
}

TEST_F(ServeTest, DisabledModeSleepsUntilStopped) {
  // -f 0 and a lone -m change nothing.
  for (const char* config : {"", "virnserver 0\n", "virnserver  -0\n"}) {
    g_script = Script{};
    g_script.signals_in_sleep = {SIGTERM};
    const Outcome outcome = serve_with(config, options(false, false, 0, "7"));
    EXPECT_EQ(outcome.status, 0) << config << outcome.failure;
    // A missing virnserver counts as 0, and so does "-0". The server is constructed but never
    // started, and the loop only sleeps until the signal arrives.
    EXPECT_THAT(g_script.calls, ElementsAre("construct", "sleep", "end")) << config;
    EXPECT_THAT(messages(outcome.err), ElementsAre(HasSubstr("[VIRN] Loading configuration file: "),
                                                   "[VIRN] VIRN is disabled.", "[VIRN] Stopping VIRN..."))
        << config;
  }
}

TEST_F(ServeTest, EnabledModeBeatsAndSleepsUntilStopped) {
  g_script.signals_in_sleep = {SIGINT};
  // A forecast count of -1 runs no forecast command, just as 0 does in the other tests.
  const Outcome outcome = serve_with("virnserver 1\nvirnserver_threads 2\n", options(false, false, -1, {}));
  EXPECT_EQ(outcome.status, 0) << outcome.failure;
  EXPECT_THAT(g_script.calls, ElementsAre("construct", "start", "update", "sleep", "end"));
  EXPECT_THAT(messages(outcome.err), ElementsAre(HasSubstr("Loading configuration file"), "[VIRN] Starting VIRN.",
                                                 "[VIRN] Stopping VIRN..."));
}

TEST_F(ServeTest, SighupReadsTheFileAgainAndTheLoopGoesOnWhateverComesOfIt) {
  const std::string refusal = "setting 'virnserver_sensitivity' is '7': expected a number between 0 and 1";
  struct Case {
    const char* name;
    std::string config;
    std::optional<std::optional<std::string>> config_in_sleep;
    std::optional<std::string> reload_refusal;
    std::vector<std::string> calls;
    std::string logged;  // the line after "Reloading configuration file"
  };
  // With the server enabled the new settings are checked on reload and a heartbeat follows;
  // disabled, they are passed on unchecked and the loop goes straight back to sleep. When the file
  // is gone, reading it fails before reload is called, so no reload entry appears. A refusal is
  // logged and the loop continues.
  const Case cases[] = {
      {"enabled: the new file, checked", "virnserver 1\nvirnserver_sensitivity 0.2\n",
       std::optional<std::string>("virnserver 1\nvirnserver_sensitivity 0.3\n"), std::nullopt,
       {"construct", "start", "update", "sleep", "reload 0.3 checked", "update", "sleep", "end"}, ""},
      {"disabled: read, not checked", "virnserver 0\n",
       std::optional<std::string>("virnserver 0\nvirnserver_sensitivity 0.3\n"), std::nullopt,
       {"construct", "sleep", "reload 0.3", "sleep", "end"}, ""},
      {"refused by the server", "virnserver 1\n", std::nullopt, refusal,
       {"construct", "start", "update", "sleep", "reload - checked", "update", "sleep", "end"},
       "[VIRN] The configuration is not reloaded, the running settings stay: " + refusal},
      {"file gone", "virnserver 1\n", std::optional<std::optional<std::string>>(std::in_place), std::nullopt,
       {"construct", "start", "update", "sleep", "update", "sleep", "end"},
       "[VIRN] The configuration is not reloaded, the running settings stay: "},
  };
  for (const Case& c : cases) {
    g_script = Script{};
    // One reload in the first sleep and a stop in the second, so each row also proves that the
    // loop made another pass afterwards.
    g_script.signals_in_sleep = {SIGHUP};
    g_script.signals_in_next_sleep = {SIGTERM};
    g_script.config_in_sleep = c.config_in_sleep;
    g_script.reload_refusal = c.reload_refusal;
    const Outcome outcome = serve_with(c.config, options(false, false, 0, {}));
    EXPECT_EQ(outcome.status, 0) << c.name << ": " << outcome.failure;
    EXPECT_EQ(g_script.calls, c.calls) << c.name;
    const auto lines = messages(outcome.err);
    const auto reloading = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
      return line.starts_with("[VIRN] Reloading configuration file: ");
    });
    ASSERT_NE(reloading, lines.end()) << c.name << "\n" << outcome.err;
    if (!c.logged.empty()) {
      // Guards the access to the following line. The outcome of a reload must be logged directly
      // after its announcement.
      ASSERT_NE(reloading + 1, lines.end()) << c.name;
      EXPECT_THAT(reloading[1], ::testing::StartsWith(c.logged)) << c.name;
    }
    EXPECT_EQ(lines.back(), "[VIRN] Stopping VIRN...") << c.name;
  }
  struct sigaction action {};
  // With a null new action the call only reads the current disposition.
  sigaction(SIGHUP, nullptr, &action);
  EXPECT_EQ(action.sa_handler, SIG_DFL) << "the reload handler outlived the main loop";
}

TEST_F(ServeTest, AStopThatComesWithASighupWins) {
  // Both signals arrive within one sleep. The stop is honoured before the reload request, so
  // neither a reload call nor its log line appears.
  g_script.signals_in_sleep = {SIGHUP, SIGTERM};
  const Outcome outcome = serve_with("virnserver 1\n", options(false, false, 0, {}));
  EXPECT_EQ(outcome.status, 0) << outcome.failure;
  EXPECT_THAT(g_script.calls, ElementsAre("construct", "start", "update", "sleep", "end"));
  EXPECT_THAT(outcome.err, Not(HasSubstr("Reloading")));
}

TEST_F(ServeTest, StopDuringHeartbeatLetsItFinishAndTheNextSleepReturnsAtOnce) {
  g_script.signals_in_update = {SIGQUIT};
  const Outcome outcome = serve_with("virnserver 5\n", options(false, false, 0, {}));
  EXPECT_EQ(outcome.status, 0) << outcome.failure;
  // The signal arrives while update runs, before the loop sleeps. The wake-up has to be remembered
  // until then, or the server would sleep on after being told to stop.
  EXPECT_THAT(g_script.calls, ElementsAre("construct", "start", "update", "sleep (woken)", "end"));
  EXPECT_THAT(messages(outcome.err), ElementsAre(HasSubstr("Loading"), "[VIRN] Starting VIRN.",
                                                 "[VIRN] Stopping VIRN..."));
}

TEST_F(ServeTest, EveryStopSignalIsLoggedOnceAndHandlersAreRemovedAfterwards) {
  g_script.signals_in_sleep = {SIGTERM, SIGINT, SIGTERM};
  const Outcome outcome = serve_with("virnserver 1\n", options(false, false, 0, {}));
  EXPECT_EQ(outcome.status, 0) << outcome.failure;
  const auto lines = messages(outcome.err);
  // All three arrive in the same sleep, yet each one gets its own line, the repeated SIGTERM
  // included.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[VIRN] Stopping VIRN..."), 3) << outcome.err;
  for (int signal : {SIGINT, SIGQUIT, SIGTERM}) {
    struct sigaction action {};
    sigaction(signal, nullptr, &action);
    EXPECT_EQ(action.sa_handler, SIG_DFL) << signal;
  }
}

TEST_F(ServeTest, StartFailuresPassToTheCaller) {
  struct Case {
    const char* name;
    std::string config;
    std::string failure;
    std::vector<std::string> calls;
  };
  // Both settings are rejected after the server is constructed but before start, so neither a
  // starting nor a disabled message is logged.
  const Case cases[] = {
      {"virnserver not an integer", "virnserver on\n", "'on'", {"construct", "end"}},
      {"no consumer process", "virnserver 1\nvirnserver_threads 0\n", "virnserver_threads", {"construct", "end"}},
  };
  for (const Case& c : cases) {
    g_script = Script{};
    const Outcome outcome = serve_with(c.config, options(false, false, 0, {}));
    EXPECT_THAT(outcome.failure, HasSubstr(c.failure)) << c.name;
    EXPECT_EQ(g_script.calls, c.calls) << c.name;
    EXPECT_THAT(messages(outcome.err), ElementsAre(HasSubstr("[VIRN] Loading configuration file: "))) << c.name;
  }
}

TEST_F(ServeTest, MissingConfigurationFileFailsAfterItsLogLine) {
  CommandLine missing = options(true, false, 0, {});
  missing.tavrix_server_conf = (dir_ / "nowhere.conf").string();
  const Outcome outcome = serve_with("", missing);
  EXPECT_THAT(outcome.failure, HasSubstr(missing.tavrix_server_conf));
  // The file is read before the server is constructed, so a missing file leaves no call at all.
  EXPECT_TRUE(g_script.calls.empty());
  EXPECT_THAT(messages(outcome.err),
              ElementsAre("[VIRN] Loading configuration file: " + missing.tavrix_server_conf));
}

TEST_F(ServeTest, ADatabaseOutageInTheHeartbeatIsRetriedSoonerAndLoggedOnceEachWay) {
  // Seven heartbeats in a row meet the outage; the eighth is written.
  g_script.update_database_failures = 7;
  g_script.signals_in_sleep = {SIGTERM};
  const Outcome outcome = serve_with("virnserver 1\n", options(false, false, 0, {}));
  EXPECT_EQ(outcome.status, 0) << outcome.failure;
  // The wait doubles from 1 to 32 seconds and is then capped at 60 instead of reaching 64. After
  // the heartbeat that succeeds, the loop returns to the plain sleep.
  EXPECT_THAT(g_script.calls,
              ElementsAre("construct", "start", "update", "sleep 1s", "update", "sleep 2s", "update", "sleep 4s",
                          "update", "sleep 8s", "update", "sleep 16s", "update", "sleep 32s", "update", "sleep 60s",
                          "update", "sleep", "end"));
  EXPECT_THAT(messages(outcome.err),
              ElementsAre(HasSubstr("Loading"), "[VIRN] Starting VIRN.",
                          "[VIRN] Heartbeat: the database went away: Can't connect to local server through socket; "
                          "retrying quietly until it is back",
                          HasSubstr("[VIRN] Heartbeat: the database is back after "), "[VIRN] Stopping VIRN..."));
}

TEST_F(ServeTest, AHeartbeatFailureOutsideTheDatabaseEndsTheServerAndPassesOn) {
  g_script.update_throws = true;
  const Outcome outcome = serve_with("virnserver 1\n", options(false, false, 0, {}));
  EXPECT_THAT(outcome.failure, HasSubstr("heartbeat statement broken"));
  // An error other than DatabaseError is not retried. The server is still destroyed on the way
  // out, and no stop message is logged because no stop signal came.
  EXPECT_THAT(g_script.calls, ElementsAre("construct", "start", "update", "end"));
  EXPECT_THAT(outcome.err, Not(HasSubstr("Stopping")));
}

}  // namespace
}  // namespace virn
