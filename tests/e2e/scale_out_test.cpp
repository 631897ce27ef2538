// Several servers on one Tavrix database share the modules: each state is
// judged by exactly one of them, and when one goes away its modules are
// judged by the others, trained there from their stored history.
#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/virn_process.hpp"
#include "e2e/wobbly_cycle.hpp"
#include "series/series_lock.hpp"
#include "series/tavrix_series.hpp"
#include "support/mariadb.hpp"
#include "support/temp_dir.hpp"
#include "util/timestamp.hpp"

namespace virn {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;
using e2e::count_of;
using e2e::exit_code;
using e2e::VirnProcess;
using testing::TestDatabase;

constexpr std::int64_t k_first = 100;
constexpr std::int64_t k_modules = 200;
constexpr std::int64_t k_step = 300;
constexpr const char* k_faketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

double level(std::int64_t t) { return e2e::wobbly_cycle(t); }

class ScaleOutTest : public testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    TestDatabase::execute("INSERT INTO tagente (id_agente, nombre, id_grupo) VALUES (5, 'db-01', 2)");
    // Three days of stored values up to the last step boundary; the fed
    // values follow at the real time, as a host writes them.
    next_ = static_cast<std::int64_t>(std::time(nullptr)) / k_step * k_step;
    std::string values;
    for (std::int64_t id = k_first; id < k_first + k_modules; ++id) {
      TestDatabase::execute(
          "INSERT INTO tagente_modulo (id_agente_modulo, id_agente, id_tipo_modulo, nombre, module_interval, "
          "virn_enabled) VALUES (%s, 5, 1, %s, 300, 1)",
          {id, fmt::format("module {}", id)});
      TestDatabase::execute(
          "INSERT INTO tagente_estado (id_agente_modulo, id_agente, datos, timestamp, utimestamp) "
          "VALUES (%s, 5, '1', '2020-01-01 00:00:00', 1577836800)",
          {id});
      std::string rows;
      for (std::int64_t t = next_ - 3 * 86400; t < next_; t += k_step) {
        rows += fmt::format("{}({}, {}, {})", rows.empty() ? "" : ",", id, level(t), t);
      }
      TestDatabase::execute("INSERT INTO tagente_datos (id_agente_modulo, datos, utimestamp) VALUES " + rows);
    }
  }

  std::string name(char host) const { return fmt::format("virn-{}", host); }
  std::filesystem::path models(char host) const { return dir_ / fmt::format("models-{}", host); }

  // `skew`: the server's clock is set off by that many seconds (libfaketime),
  // as a host whose clock disagrees with the database's.
  std::filesystem::path config(char host) const {
    const auto conf = dir_ / fmt::format("{}.conf", host);
    TestDatabase::write_config(conf, {{"virnserver", "1"},
                                      {"servername", name(host)},
                                      {"virnserver_path", models(host).string()},
                                      {"virnserver_min_train", "2d"},
                                      {"virnserver_threshold", "1"},
                                      {"keepalive", "2"}});
    return conf;
  }

  std::unique_ptr<VirnProcess> start(char host, int skew = 0) {
    const auto conf = config(host);
    const auto run_dir = dir_ / fmt::format("run-{}", host);
    std::filesystem::create_directories(run_dir);
    if (skew == 0) return std::make_unique<VirnProcess>(run_dir, std::vector<std::string>{"-c", conf.string()}, true);
    // The child inherits the environment at its fork.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string asan_before = asan != nullptr ? asan : "";
    setenv("LD_PRELOAD", k_faketime, 1);
    setenv("FAKETIME", fmt::format("{:+d}s", skew).c_str(), 1);
    setenv("ASAN_OPTIONS", (asan_before + ":verify_asan_link_order=0").c_str(), 1);
    auto process = std::make_unique<VirnProcess>(run_dir, std::vector<std::string>{"-c", conf.string()}, true);
    unsetenv("LD_PRELOAD");
    unsetenv("FAKETIME");
    if (asan != nullptr) {
      setenv("ASAN_OPTIONS", asan_before.c_str(), 1);
    } else {
      unsetenv("ASAN_OPTIONS");
    }
    return process;
  }

  // One value of every module, stored and as the module's state, as the
  // host writes them; `anomalous` gets a value far outside its range.
  std::int64_t feed(std::int64_t anomalous = 0) {
    std::int64_t t = static_cast<std::int64_t>(std::time(nullptr));
    while (t < next_) {
      std::this_thread::sleep_for(200ms);
      t = static_cast<std::int64_t>(std::time(nullptr));
    }
    next_ = t + 1;
    std::string rows;
    for (std::int64_t id = k_first; id < k_first + k_modules; ++id) {
      const double y = id == anomalous ? 900.0 : level(t);
      rows += fmt::format("{}({}, {}, {})", rows.empty() ? "" : ",", id, y, t);
      TestDatabase::execute(
          "UPDATE tagente_estado SET datos = %s, timestamp = %s, utimestamp = %s WHERE id_agente_modulo = %s",
          {std::to_string(y), Timestamp::from_epoch_local(t), t, id});
    }
    TestDatabase::execute("INSERT INTO tagente_datos (id_agente_modulo, datos, utimestamp) VALUES " + rows);
    ++feeds_;
    return t;
  }

  // Every value fed so far has been dealt with by every running server: a
  // server's one consumer takes its rows in the order they were queued, so
  // once each module holds a value fed now, whatever any server queued
  // before it has landed. Returns the time of the value it fed.
  std::int64_t settle(const std::string& hosts) {
    const std::int64_t t = feed();
    EXPECT_TRUE(every_module_holds(t, hosts)) << "values fed at " << t << " not judged";
    return t;
  }

  // The hosts whose series hold the value at `t` of `module`.
  std::string holders(std::int64_t module, std::int64_t t, const std::string& hosts) {
    std::string found;
    for (const char host : hosts) {
      if (held(module, t, std::string(1, host)) > 0) found += host;
    }
    return found;
  }

  // How many times the hosts' series hold the value at `t` of `module`.
  int held(std::int64_t module, std::int64_t t, const std::string& hosts) {
    int count = 0;
    for (const char host : hosts) {
      const auto folder = (models(host) / std::to_string(module)).string();
      if (!std::filesystem::exists(folder + "/data")) continue;
      SeriesLock lock(folder);
      const TavrixSeries series(folder);
      for (std::size_t row = 0; row < series.data().rows(); ++row) {
        count += series.data().ds()[row] == Timestamp::from_epoch_local(t).ns;
      }
    }
    return count;
  }

  // `limit` only guards against a hang.
  bool every_module_holds(std::int64_t t, const std::string& hosts, std::chrono::seconds limit = 300s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      bool all = true;
      for (std::int64_t id = k_first; id < k_first + k_modules && all; ++id) all = held(id, t, hosts) > 0;
      if (all) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  testing::TempDir dir_;
  std::int64_t next_ = 0;
  std::int64_t feeds_ = 0;
};

// Owners written down once for these names (the membership unit test has
// more): the servers must agree with them, not with a function of our own.
struct Owned {
  std::int64_t module;
  char of_three;  // virn-a, virn-b, virn-c
  char of_two;    // virn-a, virn-c
};
constexpr Owned k_owned[] = {{100, 'c', 'c'}, {101, 'a', 'a'}, {108, 'b', 'a'}, {113, 'b', 'c'}, {117, 'b', 'a'}};

TEST_F(ScaleOutTest, ThreeServersJudgeEachStateOnceAndTakeOverTheModulesOfOneThatDies) {
  ASSERT_TRUE(std::filesystem::exists(k_faketime)) << "scripts/install-deps.sh installs faketime";
  auto a = start('a');
  ASSERT_TRUE(a->wait_for_log("Members: virn-a;")) << a->err();
  auto b = start('b');
  // Ten minutes behind: its heartbeat's text is off, and it still counts.
  auto c = start('c', -600);
  for (const auto* server : {a.get(), b.get(), c.get()}) {
    ASSERT_TRUE(server->wait_for_log("Members: virn-a, virn-b, virn-c;", 120s)) << server->err();
  }

  // Every state is judged by exactly one server, always the same one for a
  // module, the one the fixed table names.
  std::vector<std::int64_t> fed;
  for (int round = 0; round < 3; ++round) {
    fed.push_back(feed());
    ASSERT_TRUE(every_module_holds(fed.back(), "abc")) << "round " << round << "\n" << a->err() << b->err() << c->err();
  }
  const std::int64_t last_before_the_kill = settle("abc");
  std::map<char, int> owned;
  for (std::int64_t id = k_first; id < k_first + k_modules; ++id) {
    const std::string owner = holders(id, fed.front(), "abc");
    ASSERT_EQ(owner.size(), 1u) << "module " << id << " held by '" << owner << "'";
    ++owned[owner[0]];
    for (const std::int64_t t : fed) EXPECT_EQ(holders(id, t, "abc"), owner) << "module " << id << " at " << t;
  }
  for (const auto& [host, count] : owned) EXPECT_GT(count, 5) << host << " owns too few modules";
  for (const Owned& o : k_owned) EXPECT_EQ(holders(o.module, fed.front(), "abc"), std::string(1, o.of_three));

  // Server b dies: within a few heartbeats a and c judge its modules,
  // trained from their history, and an anomaly is one event.
  const auto killed = std::chrono::steady_clock::now();
  kill(-b->pid(), SIGKILL);
  b->wait();
  for (const auto* server : {a.get(), c.get()}) {
    ASSERT_TRUE(server->wait_for_log("Members: virn-a, virn-c;", 120s)) << server->err();
  }
  // For the record (keepalive 2 s, poll 1 s): three heartbeats and a poll.
  std::cout << "failover after SIGKILL: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed).count()
            << " ms\n";
  const std::int64_t moved = 108;  // b's, then a's
  const std::int64_t after = feed(moved);
  ASSERT_TRUE(every_module_holds(after, "ac"));
  settle("ac");
  for (const Owned& o : k_owned) EXPECT_EQ(holders(o.module, after, "ac"), std::string(1, o.of_two)) << o.module;
  EXPECT_EQ(TestDatabase::query("SELECT id_evento FROM tevento WHERE id_agentmodule = %s AND utimestamp = %s",
                                {moved, after})
                .size(),
            1u)
      << "module " << moved << " at " << after;
  // No value became two events (the forest may flag a value of the wobble),
  // but for the documented window: the states stored after the dead
  // server's last seen beat (the last two fed before the kill, a few
  // seconds apart) are judged again by its heir.
  const auto doubled = TestDatabase::query(
      "SELECT id_agentmodule, utimestamp FROM tevento WHERE utimestamp NOT IN (%s, %s) "
      "GROUP BY id_agentmodule, utimestamp HAVING COUNT(*) > 1",
      {fed.back(), last_before_the_kill});
  for (const auto& row : doubled) {
    ADD_FAILURE() << "module " << std::get<std::int64_t>(row.at("id_agentmodule")) << " at "
                  << std::get<std::int64_t>(row.at("utimestamp")) << " became two events";
  }
  // The heir's series holds the module's whole history, each value once.
  const auto folder = (models('a') / std::to_string(moved)).string();
  EXPECT_EQ(TavrixSeries(folder).data().rows(), static_cast<std::size_t>(3 * 288 + feeds_));

  // A stopped server leaves at once: its row is marked down.
  kill(c->pid(), SIGTERM);
  EXPECT_EQ(exit_code(c->wait()), 0);
  const auto row = TestDatabase::query("SELECT status FROM tserver WHERE name = %s", {name('c')});
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(std::get<std::int64_t>(row[0].at("status")), 0);
  // The limits below only guard against a hang.
  const auto end = std::chrono::steady_clock::now() + 120s;
  while (count_of(a->err(), "Members: virn-a;") < 2 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(count_of(a->err(), "Members: virn-a;"), 2u) << a->err();

  // A value fed while c is away is judged by a; started again, c takes its
  // share back, holds that value too, but does not judge it a second time.
  const std::int64_t away = feed(moved);
  ASSERT_TRUE(every_module_holds(away, "a"));
  c = start('c', -600);
  ASSERT_TRUE(c->wait_for_log("Members: virn-a, virn-c;", 120s)) << c->err();
  // Until a sees c again both judge c's share: the documented window.
  const auto rejoined = std::chrono::steady_clock::now() + 120s;
  while (count_of(a->err(), "Members: virn-a, virn-c;") < 2 && std::chrono::steady_clock::now() < rejoined) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(count_of(a->err(), "Members: virn-a, virn-c;"), 2u) << a->err();
  const std::int64_t back = feed();
  ASSERT_TRUE(every_module_holds(back, "ac"));
  settle("ac");
  for (std::int64_t id = k_first; id < k_first + k_modules; ++id) {
    EXPECT_EQ(held(id, back, "ac"), 1) << "module " << id;
  }
  EXPECT_TRUE(TestDatabase::query("SELECT id_agentmodule FROM tevento WHERE utimestamp = %s "
                                  "GROUP BY id_agentmodule HAVING COUNT(*) > 1",
                                  {away})
                  .empty())
      << "a value judged while c was away was judged again when it came back";
}

// A row an older release left marked up, its keepalive two hours ahead of
// the database's clock (written in a zone ahead of the database's), stands
// still: it takes no module, and the one server judges every value.
TEST_F(ScaleOutTest, AStaleRowWithAHeartbeatAheadTakesNoModules) {
  TestDatabase::execute(
      "INSERT INTO tserver (name, server_type, status, keepalive, server_keepalive) "
      "VALUES ('localhost', 26, 1, NOW() + INTERVAL 2 HOUR, 2)");
  // Alone, a server judges only the modules it has models for.
  const auto train_dir = dir_ / "train";
  std::filesystem::create_directories(train_dir);
  VirnProcess train(train_dir, {"-c", config('a').string(), "-t"});
  ASSERT_EQ(exit_code(train.wait(600s)), 0) << train.err();
  auto a = start('a');
  ASSERT_TRUE(a->wait_for_log("Members: virn-a; 200 of 200 flagged modules are judged here", 120s)) << a->err();
  EXPECT_THAT(a->err(), HasSubstr("for the heartbeats of localhost"));
  // 100 would be the stale row's with it counted.
  const std::int64_t t = feed(100);
  ASSERT_TRUE(every_module_holds(t, "a")) << a->err();
  settle("a");
  EXPECT_EQ(TestDatabase::query("SELECT id_evento FROM tevento WHERE id_agentmodule = 100 AND utimestamp = %s", {t})
                .size(),
            1u)
      << a->err();
  EXPECT_EQ(count_of(a->err(), "Members:"), 1u) << a->err();
}

}  // namespace
}  // namespace virn
