// The console of the built daemon: /metrics counts what the test fed, and
// requests that the console refuses (or connections that merely sit there)
// never keep the daemon from judging the next value.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "console/http_client.hpp"
#include "console/promtool.hpp"
#include "e2e/virn_process.hpp"
#include "e2e/wobbly_cycle.hpp"
#include "support/mariadb.hpp"
#include "support/series_rows.hpp"
#include "support/temp_dir.hpp"
#include "util/timestamp.hpp"
#include "virn_version.hpp"

namespace virn {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using e2e::eventually;
using e2e::exit_code;
using e2e::VirnProcess;
using testing::http_exchange;
using testing::request_text;
using testing::TestDatabase;

constexpr std::int64_t k_module = 57;
constexpr std::int64_t k_step = 300;
constexpr const char* k_password = "c0nsole-pass";

// Children of `parent` whose process name is `name`.
int children_named(pid_t parent, const std::string& name) {
  int count = 0;
  for (const e2e::ChildProcess& child : e2e::children_of(parent)) count += child.name == name ? 1 : 0;
  return count;
}

// The pid of the child of `parent` named `name`; 0 when there is none.
pid_t child_named(pid_t parent, const std::string& name) {
  for (const e2e::ChildProcess& child : e2e::children_of(parent)) {
    if (child.name == name) return child.pid;
  }
  return 0;
}

// The value of an unlabelled sample, or -1 when the text has none.
double sample(const std::string& metrics, const std::string& name) {
  const std::string head = "\n" + name + " ";
  const auto at = metrics.find(head);
  if (at == std::string::npos) return -1;
  return std::stod(metrics.substr(at + head.size()));
}

class ConsoleServerTest : public testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    TestDatabase::execute("INSERT INTO tagente (id_agente, nombre, id_grupo) VALUES (5, 'db-01', 2)");
    TestDatabase::execute(
        "INSERT INTO tagente_modulo (id_agente_modulo, id_agente, id_tipo_modulo, nombre, module_interval, "
        "virn_enabled) VALUES (%s, 5, 1, 'load', 300, 1)",
        {k_module});
    // Three days of stored values up to an hour ago, trained by -t as an
    // operator would; the state of that time is older than the daemon.
    last_ = (static_cast<std::int64_t>(std::time(nullptr)) - 3600) / k_step * k_step;
    std::string values;
    for (std::int64_t t = last_ - 3 * 86400 + k_step; t <= last_; t += k_step) {
      values += fmt::format("{}({}, {}, {})", values.empty() ? "" : ",", k_module, e2e::wobbly_cycle(t), t);
    }
    TestDatabase::execute("INSERT INTO tagente_datos (id_agente_modulo, datos, utimestamp) VALUES " + values);
    TestDatabase::execute(
        "INSERT INTO tagente_estado (id_agente_modulo, id_agente, datos, timestamp, utimestamp) "
        "VALUES (%s, 5, %s, %s, %s)",
        {k_module, std::to_string(e2e::wobbly_cycle(last_)), Timestamp::from_epoch_local(last_), last_});
    write_config({});
    VirnProcess train(dir_.path(), {"-c", config_.string(), "-t"});
    ASSERT_EQ(exit_code(train.wait(120s)), 0) << train.err();
  }

  void write_config(const SettingsMap& extra) {
    // The context backend: the forest's default contamination flags one
    // ordinary value in twenty, and the counts below must be exact.
    SettingsMap settings{{"virnserver", "1"},
                         {"virnserver_backend", "context"},
                         {"virnserver_path", (dir_ / "models").string()},
                         {"virnserver_min_train", "2d"},
                         {"virnserver_catchup", "0s"},
                         {"virnserver_threshold", "1"},
                         {"keepalive", "1"},
                         {"servername", "virn-console"},
                         {"virnserver_http", fmt::format("127.0.0.1:{}", port_)}};
    for (const auto& [key, value] : extra) settings[key] = value;
    TestDatabase::write_config(config_, settings);
  }

  // The module's next state, `steps` steps after the trained history; the
  // daemon has judged it once the series holds it.
  void feed(int steps, double value) {
    const std::int64_t at = last_ + steps * k_step;
    changed_ = std::max<std::int64_t>(changed_ + 1, std::time(nullptr));
    TestDatabase::execute("UPDATE tagente_estado SET datos = %s, timestamp = %s, utimestamp = %s",
                          {std::to_string(value), Timestamp::from_epoch_local(at), changed_});
    const std::string folder = (dir_ / "models" / std::to_string(k_module)).string();
    ASSERT_TRUE(eventually([&] {
      const auto epochs = testing::sample_epochs(folder);
      return !epochs.empty() && epochs.back() == at;
    })) << "the state " << steps << " steps on was never recorded";
  }

  std::string scrape(const std::string& headers = {}) {
    testing::HttpReply reply;
    eventually([&] {
      reply = http_exchange(port_, request_text("GET", "/metrics", headers), 2s);
      return reply.status == 200;
    }, 20s);
    EXPECT_EQ(reply.status, 200) << reply.head;
    return reply.body;
  }

  testing::TempDir dir_;
  std::filesystem::path config_ = dir_ / "tavrix_server.conf";
  std::uint16_t port_ = testing::free_port();
  std::int64_t last_ = 0;
  std::int64_t changed_ = 0;
};

TEST_F(ConsoleServerTest, MetricsCountWhatWasFedAndRefusedRequestsNeverStopTheJudging) {
  VirnProcess virn(dir_.path(), {"-c", config_.string()}, true);
  ASSERT_TRUE(virn.wait_for_log("[Console] Serving the console and /metrics on http://127.0.0.1:")) << virn.err();
  EXPECT_EQ(children_named(virn.pid(), "virn-console"), 1);

  const std::string huge_header = "X-Filler: " + std::string(1 << 20, 'a') + "\r\n";
  struct Bad {
    std::string what;
    std::string request;
    int status;  // 0: any refusal but 200
  };
  const Bad bad_requests[] = {
      {"unknown path", request_text("GET", "/no/such/page"), 404},
      {"non-numeric series id", request_text("GET", "/series/12abc"), 404},
      {"post", request_text("POST", "/metrics", "Content-Length: 4\r\n") + "x=1&", 405},
      {"a 1 MiB header", request_text("GET", "/metrics", huge_header), 0},
  };
  for (const Bad& bad : bad_requests) {
    const testing::HttpReply reply = http_exchange(port_, bad.request);
    if (bad.status != 0) {
      EXPECT_EQ(reply.status, bad.status) << bad.what << "\n" << reply.head;
    } else {
      EXPECT_NE(reply.status, 200) << bad.what;
    }
  }
  // Connections that send nothing, held while the values below are fed.
  std::vector<int> idle;
  for (int i = 0; i < 500; ++i) {
    if (const int fd = testing::connect_to(port_); fd >= 0) idle.push_back(fd);
  }

  ASSERT_NO_FATAL_FAILURE(feed(1, e2e::wobbly_cycle(last_ + k_step)));
  ASSERT_NO_FATAL_FAILURE(feed(2, 500.0));
  ASSERT_TRUE(eventually([] { return !TestDatabase::query("SELECT id_evento FROM tevento").empty(); }))
      << "the anomaly raised no event\n"
      << virn.err();
  for (const int fd : idle) ::close(fd);

  const std::string metrics = scrape();
  const testing::PromtoolVerdict verdict = testing::promtool_check(metrics);
  EXPECT_EQ(verdict.status, 0) << "promtool missing or refusing (install Debian's prometheus):\n" << verdict.output;
  EXPECT_EQ(verdict.output, "") << metrics;
  EXPECT_EQ(sample(metrics, "virn_values_judged_total"), 2) << metrics;
  EXPECT_EQ(sample(metrics, "virn_anomalies_total"), 1) << metrics;
  EXPECT_EQ(sample(metrics, "virn_events_raised_total"), 1) << metrics;
  EXPECT_EQ(sample(metrics, "virn_worker_restarts_total"), 0) << metrics;
  EXPECT_EQ(sample(metrics, "virn_queued_rows"), 0) << metrics;
  EXPECT_EQ(sample(metrics, "virn_members"), 1) << metrics;
  EXPECT_EQ(sample(metrics, "virn_modules_owned"), 1) << metrics;
  EXPECT_THAT(metrics, HasSubstr(fmt::format("virn_build_info{{version=\"{}\"}} 1", k_version)));

  // A login added by a reload: the console starts afresh and asks for it.
  const auto login = dir_ / "console-login";
  std::ofstream(login) << "operator:" << k_password << "\n";
  std::filesystem::permissions(login, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  write_config({{"virnserver_http_auth_file", login.string()}});
  ASSERT_EQ(kill(virn.pid(), SIGHUP), 0);
  EXPECT_TRUE(eventually([&] { return http_exchange(port_, request_text("GET", "/metrics"), 2s).status == 401; }))
      << virn.err();
  const std::string authorized = "Authorization: Basic b3BlcmF0b3I6YzBuc29sZS1wYXNz\r\n";  // operator:c0nsole-pass
  EXPECT_EQ(sample(scrape(authorized), "virn_values_judged_total"), 2) << "a restarted console lost the counts";
  EXPECT_EQ(children_named(virn.pid(), "virn-console"), 1);

  // A consumer killed and started again counts on from its predecessor's
  // totals, and the restart is counted.
  const pid_t consumer = child_named(virn.pid(), "virn-consumer0");
  ASSERT_GT(consumer, 0);
  ASSERT_EQ(kill(consumer, SIGKILL), 0);
  ASSERT_TRUE(virn.wait_for_log("was killed by signal 9 (Killed); restarting it (restart 1)")) << virn.err();
  ASSERT_NO_FATAL_FAILURE(feed(3, e2e::wobbly_cycle(last_ + 3 * k_step)));
  const std::string after_restart = scrape(authorized);
  EXPECT_EQ(sample(after_restart, "virn_values_judged_total"), 3) << after_restart;
  EXPECT_EQ(sample(after_restart, "virn_worker_restarts_total"), 1) << after_restart;

  kill(virn.pid(), SIGTERM);
  EXPECT_EQ(exit_code(virn.wait()), 0) << virn.err();
  EXPECT_TRUE(virn.group_gone()) << "a worker outlived the server";
  EXPECT_THAT(virn.err(), Not(HasSubstr(k_password)));
  EXPECT_THAT(virn.err(), Not(HasSubstr("Worker process failed")));
  EXPECT_EQ(e2e::count_of(virn.err(), "restarting it"), 1u) << "only the killed consumer was restarted";
}

}  // namespace
}  // namespace virn
