// One servername, one running server: a second instance under the same
// name is refused before it touches anything, and a restart after a crash
// is not.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/tavrix_db.hpp"
#include "e2e/virn_process.hpp"
#include "server/live_instance.hpp"
#include "support/mariadb.hpp"
#include "support/temp_dir.hpp"

namespace virn {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;
using e2e::exit_code;
using e2e::VirnProcess;
using testing::TestDatabase;

class InstanceTest : public testing::DatabaseTest {
 protected:
  // `run` names the folder of the process's output; `models` its model
  // directory.
  std::unique_ptr<VirnProcess> start(const std::string& run, const std::string& models) {
    const auto conf = dir_ / (run + ".conf");
    TestDatabase::write_config(conf, {{"virnserver", "1"},
                                      {"servername", "twin"},
                                      {"virnserver_path", (dir_ / models).string()},
                                      {"virnserver_threshold", "1"},
                                      {"keepalive", "1"}});
    const auto run_dir = dir_ / run;
    std::filesystem::create_directories(run_dir);
    return std::make_unique<VirnProcess>(run_dir, std::vector<std::string>{"-c", conf.string()});
  }

  std::string beat() {
    const auto rows = TestDatabase::query("SELECT CAST(keepalive AS CHAR) AS beat, status FROM tserver");
    if (rows.size() != 1 || std::get<std::int64_t>(rows[0].at("status")) != 1) return "";
    return std::get<std::string>(rows[0].at("beat"));
  }

  // The row marked up and its heartbeat moving; the limit guards against a
  // hang only.
  bool beating(std::chrono::seconds limit = 120s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    const std::string first = beat();
    while (std::chrono::steady_clock::now() < end) {
      const std::string now = beat();
      if (!now.empty() && !first.empty() && now != first) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  testing::TempDir dir_;
};

TEST_F(InstanceTest, ASecondInstanceIsRefusedAndARestartAfterACrashIsNot) {
  auto first = start("first", "models");
  ASSERT_TRUE(first->wait_for_log("Members: twin;", 120s)) << first->err();
  ASSERT_TRUE(beating()) << first->err();

  // On this host, in the same model directory: the lock names the holder.
  auto same_dir = start("same-dir", "models");
  ASSERT_EQ(exit_code(same_dir->wait(120s)), 1) << same_dir->err();
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  for (const std::string& part :
       std::vector<std::string>{fmt::format("servername 'twin' on host {}, pid {}", host, first->pid()),
                                "another VIRN instance", "give this one its own servername"}) {
    EXPECT_THAT(same_dir->err(), HasSubstr(part));
  }

  // Elsewhere (another model directory, as on another host): the row's
  // heartbeat gives the other instance away.
  auto elsewhere = start("elsewhere", "other-models");
  ASSERT_EQ(exit_code(elsewhere->wait(120s)), 1) << elsewhere->err();
  EXPECT_THAT(elsewhere->err(), HasSubstr("another VIRN instance is running as servername 'twin'"));
  EXPECT_THAT(elsewhere->err(), HasSubstr("give this one another servername"));

  // The check alone, as a command would make it: it takes nothing.
  TavrixDB db(TestDatabase::settings());
  EXPECT_THAT(find_live_instance(db, "twin", (dir_ / "models").string()).value_or(""),
              HasSubstr(fmt::format("pid {}", first->pid())));
  EXPECT_THAT(find_live_instance(db, "twin", (dir_ / "other-models").string()).value_or(""),
              HasSubstr("running as servername 'twin'"));

  // Neither refusal touched the running instance's row.
  EXPECT_TRUE(beating()) << first->err();
  EXPECT_EQ(TestDatabase::query("SELECT id_server FROM tserver").size(), 1u);

  // A crash leaves the row marked up and its heartbeat still: the restart
  // watches it for a period, then starts.
  kill(-first->pid(), SIGKILL);
  first->wait();
  auto again = start("again", "models");
  ASSERT_TRUE(again->wait_for_log("Members: twin;", 120s)) << again->err();
  EXPECT_THAT(again->err(), HasSubstr("watching its heartbeat"));
  EXPECT_TRUE(beating()) << again->err();
  kill(again->pid(), SIGTERM);
  EXPECT_EQ(exit_code(again->wait(120s)), 0) << again->err();
  EXPECT_EQ(TestDatabase::query("SELECT id_server FROM tserver WHERE status = 0").size(), 1u);
  EXPECT_EQ(find_live_instance(db, "twin", (dir_ / "models").string()), std::nullopt);
}

}  // namespace
}  // namespace virn
