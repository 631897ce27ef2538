// Runs the built daemon as a separate process: exit statuses, the streams it
// writes, and how it stops on signals with its workers.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/virn_process.hpp"
#include "support/mariadb.hpp"
#include "support/temp_dir.hpp"

namespace virn {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using e2e::count_of;
using e2e::exit_code;
using e2e::VirnProcess;

// Each argument list runs in a fresh daemon but writes to the same folder. The VirnProcess
// constructor empties both stream files before it forks, so the checks on a round's output can't
// see text from the round before. Status 2 is kept for faults in the command line itself; the
// tests below expect 1 once the arguments have been accepted.
TEST(VirnCommandLineTest, FaultsEndWithStatus2UsageAndOneFaultLineOnly) {
  testing::TempDir dir;
  const std::vector<std::vector<std::string>> faults = {
      {}, {"-t"}, {"-c", "x.conf", "-q"}, {"-c", "x.conf", "-f", "abc"}, {"-c", "x.conf", "-f"},
      {"-c", "x.conf", "extra"}, {"-c", "x.conf", "-m", "../x", "-t"}, {"--versio", "-c", "x.conf"}};
  for (const auto& args : faults) {
    VirnProcess virn(dir.path(), args);
    EXPECT_EQ(exit_code(virn.wait()), 2) << ::testing::PrintToString(args);
    EXPECT_EQ(virn.out(), "");
    const std::string err = virn.err();
    // Searching backwards from position 0 can match only at the very start, so this fails if
    // anything is printed ahead of the usage text.
    EXPECT_EQ(err.rfind("usage: virn [-h] -c <path>", 0), 0u) << err;
    // One newline ends the usage line and one ends the fault line. A usage text wrapped over two
    // lines would make three.
    EXPECT_EQ(count_of(err, "\n"), 2u) << err;
    EXPECT_THAT(err, HasSubstr("\nvirn: error: "));
  }
}

TEST(VirnCommandLineTest, HelpGoesToStandardOutput) {
  testing::TempDir dir;
  VirnProcess virn(dir.path(), {"--help"});
  // A binary that could not be executed would show up here as 127, the status the forked child
  // exits with when execv returns.
  EXPECT_EQ(exit_code(virn.wait()), 0);
  EXPECT_EQ(virn.err(), "");
  EXPECT_THAT(virn.out(), HasSubstr("VIRN Server 0.1.0"));
  EXPECT_THAT(virn.out(), HasSubstr("path to the Tavrix Server configuration file"));
}

TEST(VirnCommandLineTest, MissingConfigurationFileFailsAfterItsLogLine) {
  testing::TempDir dir;
  const std::string path = (dir / "missing.conf").string();
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"-c", path}, {"-c", path, "-t"}}) {
    VirnProcess virn(dir.path(), args);
    EXPECT_EQ(exit_code(virn.wait()), 1);
    const std::string err = virn.err();
    // MatchesRegex has to match the whole text, so nothing may precede the timestamped log line.
    // The path goes into the pattern as it is, which means its dots match any character,
    // themselves included.
    EXPECT_THAT(err, ::testing::MatchesRegex("[0-9-]+ [0-9:]+,[0-9]{3} \\[VIRN\\] Loading configuration file: " +
                                             path + "\nvirn: error: .*missing.conf.*\n"));
    EXPECT_EQ(virn.out(), "");
  }
}

class VirnProcessTest : public testing::DatabaseTest {
 protected:
  // The map is taken by value so that the default can be added to it; try_emplace leaves a
  // virnserver_path the caller chose. Each call writes the same file name, so a second
  // configuration in one test replaces the first.
  std::filesystem::path config(SettingsMap extra) {
    const auto path = dir_ / "tavrix_server.conf";
    extra.try_emplace("virnserver_path", (dir_ / "models").string());
    testing::TestDatabase::write_config(path, extra);
    return path;
  }
  std::string password() const { return testing::TestDatabase::settings().at("dbpass"); }

  // Waits until the heartbeat has marked the server row: by then the workers
  // run and the stop handler is in place.
  bool wait_for_heartbeat(const std::string& name, std::chrono::seconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      // A row still at status 1 from an earlier server of the same name would satisfy this at
      // once, so a test that starts several in turn has to empty tserver in between.
      if (!testing::TestDatabase::query("SELECT id_server FROM tserver WHERE name = %s AND status = 1", {name})
               .empty()) {
        return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Holds the configuration, the default model folder and the captured streams. The daemons are
  // locals of the test bodies, so they are killed and reaped before this member is destroyed.
  testing::TempDir dir_;
};

TEST_F(VirnProcessTest, StartFailuresEndWithStatus1NamingTheCause) {
  struct Case {
    const char* name;
    std::string config_text;
    std::vector<std::string> args;
    // Text that must appear somewhere in standard error: the setting, its rejected value or the
    // reason, since status 1 alone would not tell one failure from another.
    std::string cause;
  };
  const auto db = testing::TestDatabase::settings();
  // The configurations are written as raw text, not through config(), so that keys can be absent,
  // malformed or given twice. They build on each other: database keys, then a model folder, then
  // the server switched on.
  const std::string db_keys = "dbuser " + db.at("dbuser") + "\ndbpass " + db.at("dbpass") + "\ndbhost " +
                              db.at("dbhost") + "\ndbname " + db.at("dbname") + "\n";
  const std::string usable = db_keys + "virnserver_path " + (dir_ / "models").string() + "\n";
  const std::string enabled = usable + "virnserver 1\n";
  const Case cases[] = {
      {"no database keys", "# only a comment\n", {}, "dbuser"},
      {"keepalive with a comment", db_keys + "keepalive 60 # seconds\n", {"-t"}, "'60 # seconds'"},
      {"virnserver not an integer", db_keys + "virnserver yes\n", {}, "'yes'"},
      {"no consumer process", db_keys + "virnserver 1\nvirnserver_threads 0\n", {}, "virnserver_threads"},
      {"refused credentials", db_keys + "dbpass " + db.at("dbpass") + "-wrong\n", {}, "Access denied"},
      // Settings that could only fail later, on every row.
      {"duration with a blank", usable + "virnserver_min_train 3 days\n", {"-t"},
       "setting 'virnserver_min_train' is '3 days': expected"},
      {"negative duration", usable + "virnserver_autofit -7d\n", {"-t"}, "'virnserver_autofit' is '-7d'"},
      {"no history kept", usable + "virnserver_max_history 0d\n", {"-d"}, "'virnserver_max_history' is '0d'"},
      {"backend in capitals", enabled + "virnserver_backend Prophet\n", {}, "expected iforest, prophet or context"},
      {"sensitivity 0", usable + "virnserver_sensitivity 0\n", {"-t"}, "between 0 and 1"},
      {"sensitivity 1", enabled + "virnserver_sensitivity 1\n", {}, "between 0 and 1"},
      {"keepalive 0", enabled + "keepalive 0\n", {}, "setting 'keepalive' is '0'"},
      {"poll interval 0", enabled + "virnserver_threshold 0\n", {}, "setting 'virnserver_threshold' is '0'"},
      {"model directory not writable", db_keys + "virnserver_path /proc/virn-models\n", {"-t"},
       "cannot create it as user"},
  };
  for (const Case& c : cases) {
    const auto path = dir_ / "case.conf";
    std::ofstream(path, std::ios::binary) << c.config_text;
    std::vector<std::string> args = {"-c", path.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // VIRN_DEBUG is set in the child, so the password check below covers what is logged in that
    // mode too.
    VirnProcess virn(dir_.path(), args, true);
    EXPECT_EQ(exit_code(virn.wait()), 1) << c.name;
    const std::string err = virn.err();
    EXPECT_THAT(err, HasSubstr("[VIRN] Loading configuration file: ")) << c.name;
    EXPECT_THAT(err, HasSubstr(c.cause)) << c.name << "\n" << err;
    // The refused password is the real one with "-wrong" appended, so this one search catches
    // either of them in the log.
    EXPECT_THAT(err, Not(HasSubstr(db.at("dbpass")))) << c.name;
    EXPECT_EQ(virn.out(), "") << c.name;
    EXPECT_THAT(err, Not(HasSubstr("Resetting"))) << c.name;
  }
}

TEST_F(VirnProcessTest, CommandsThatCannotDoTheirWorkSayWhyAndCreateNothing) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string why;
  };
  const Case cases[] = {
      {"forecast of a module without series", {"-f", "3", "-m", "99"}, "module 99 has no series in "},
      {"forecast of a module that is no number", {"-f", "3", "-m", "cpu_user"}, "module cpu_user has no series"},
      {"training a module that does not exist", {"-t", "-m", "99"}, "no module 99 of a type VIRN judges"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-c", config({}).string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    VirnProcess virn(dir_.path(), args);
    EXPECT_EQ(exit_code(virn.wait()), 1) << c.name;
    const std::string err = virn.err();
    // Starting at size - 2 steps over the final newline. For "a\nbc\n", of size 5, the search from
    // index 3 finds the newline at 1 and the last line is "bc\n". With no earlier newline, npos +
    // 1 is 0 and the whole text is taken.
    const auto last_line = err.substr(err.rfind('\n', err.size() - 2) + 1);
    EXPECT_THAT(last_line, HasSubstr("virn: error: " + c.why)) << c.name << "\n" << err;
    // is_empty throws if the path does not exist, so the model folder itself must be there by now;
    // only its contents are ruled out.
    EXPECT_TRUE(std::filesystem::is_empty(dir_ / "models")) << c.name << ": a series folder was left behind";
  }
}

TEST_F(VirnProcessTest, UnknownVirnKeyIsWarnedAboutOnce) {
  // A misspelt key is only warned about and the run still ends with 0, unlike a bad value under a
  // known key, which ends with 1.
  VirnProcess virn(dir_.path(), {"-c", config({{"virnserver_treads", "4"}}).string(), "-d"});
  EXPECT_EQ(exit_code(virn.wait()), 0) << virn.err();
  EXPECT_EQ(count_of(virn.err(), "Unknown setting 'virnserver_treads' is ignored"), 1u) << virn.err();
}

TEST_F(VirnProcessTest, ForecastWithoutModuleIsReportedAfterTheServerIsBuilt) {
  // The command line is accepted without -m, so the status is 1 and not the 2 of a usage fault.
  VirnProcess virn(dir_.path(), {"-c", config({}).string(), "-f", "3"});
  EXPECT_EQ(exit_code(virn.wait()), 1);
  EXPECT_THAT(virn.err(), HasSubstr("[VIRN] No module was specified with -m"));
  EXPECT_EQ(virn.out(), "");
}

TEST_F(VirnProcessTest, DisabledModeRegistersNothingAndStopsOnSignal) {
  // A forecast of 0 does not select the forecast command: even with a module named, the run
  // reaches the disabled server's loop and stays there until it is signalled.
  VirnProcess virn(dir_.path(), {"-c", config({{"keepalive", "1"}}).string(), "-f", "0", "-m", "7"}, true);
  ASSERT_TRUE(virn.wait_for_log("[VIRN] VIRN is disabled.")) << virn.err();
  // Let a few sleeps pass before the stop.
  std::this_thread::sleep_for(1500ms);
  kill(virn.pid(), SIGTERM);
  EXPECT_EQ(exit_code(virn.wait()), 0);
  const std::string err = virn.err();
  EXPECT_EQ(count_of(err, "[VIRN] Stopping VIRN..."), 1u) << err;
  EXPECT_THAT(err, Not(HasSubstr("[ProducerConsumer]")));
  EXPECT_TRUE(testing::TestDatabase::query("SELECT id_server FROM tserver").empty());
  // Works only after wait() has reaped the daemon, because that is what records the group id
  // probed here.
  EXPECT_TRUE(virn.group_gone());
}

TEST_F(VirnProcessTest, EnabledModeStopsWithEveryWorkerOnEachStopSignal) {
  struct Case {
    const char* name;
    int signal;
    // True sends the signal to the negative pid, so the workers receive it directly as well, as
    // they would on Ctrl-C in a terminal.
    bool whole_group;
  };
  const Case cases[] = {
      {"SIGTERM to the main process", SIGTERM, false},
      {"SIGINT to the main process", SIGINT, false},
      {"SIGQUIT to the main process", SIGQUIT, false},
      {"SIGTERM to the process group", SIGTERM, true},
      {"SIGINT to the process group", SIGINT, true},
  };
  for (const Case& c : cases) {
    // Without this, a row left up by the previous round could end the heartbeat wait before the
    // new daemon is ready for the signal.
    testing::TestDatabase::truncate({"tserver"});
    const std::string name = "virn-e2e";
    VirnProcess virn(dir_.path(),
                     {"-c", config({{"virnserver", "1"}, {"virnserver_threads", "2"}, {"servername", name},
                                    {"virnserver_threshold", "1"}, {"keepalive", "1"}})
                                .string()},
                     true);
    ASSERT_TRUE(wait_for_heartbeat(name)) << c.name << "\n" << virn.err();
    ASSERT_TRUE(virn.wait_for_log("[ProducerConsumer] Starting consumer process 1.")) << c.name;
    kill(c.whole_group ? -virn.pid() : virn.pid(), c.signal);
    const int status = virn.wait();
    // A daemon killed by the signal instead of handling it gives 1000 plus the signal number, 1015
    // for SIGTERM. One still running after 30 seconds gives a wait status of -1, which is not a
    // normal exit either.
    EXPECT_EQ(exit_code(status), 0) << c.name << "\n" << virn.err();
    const std::string err = virn.err();
    // The workers share the daemon's standard error, so this also shows that a signal to the whole
    // group is announced by one process and not by each that receives it.
    EXPECT_EQ(count_of(err, "[VIRN] Stopping VIRN..."), 1u) << c.name << "\n" << err;
    EXPECT_THAT(err, HasSubstr("[VIRN] Starting VIRN.")) << c.name;
    EXPECT_THAT(err, Not(HasSubstr(password()))) << c.name;
    EXPECT_TRUE(virn.group_gone()) << c.name << ": a worker outlived the server";
  }
}

}  // namespace
}  // namespace virn
