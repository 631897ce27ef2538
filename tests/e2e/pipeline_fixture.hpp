#pragma once

// A database with one agent whose flagged modules feed the daemon, and the
// series folder of the module under test: states go in through
// `tagente_estado`, and a test waits until the series holds each one.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "series/series_lock.hpp"
#include "series/tavrix_series.hpp"
#include "support/mariadb.hpp"
#include "support/temp_dir.hpp"
#include "util/timestamp.hpp"

namespace virn::e2e {

class PipelineTest : public testing::DatabaseTest {
 protected:
  // The agent every module belongs to; the series of `module` is watched.
  void add_agent_and_watch(std::int64_t module) {
    testing::TestDatabase::execute("INSERT INTO tagente (id_agente, nombre, id_grupo) VALUES (5, 'db-01', 2)");
    folder_ = (models_ / std::to_string(module)).string();
  }

  // A state for every module that changed before the server starts, which
  // is therefore never queued.
  void add_initial_state(std::int64_t module) {
    testing::TestDatabase::execute(
        "INSERT INTO tagente_estado (id_agente_modulo, id_agente, datos, timestamp, utimestamp) "
        "VALUES (%s, 5, '1.0', '2020-01-01 00:00:00', 1577836800)",
        {module});
  }

  // One new state for every module; a strictly growing update time keeps
  // two equal values apart, so the producer sees every one.
  void write_state(const std::string& datos, Timestamp ds) {
    const std::int64_t changed = std::max<std::int64_t>(last_change_ + 1, std::time(nullptr));
    last_change_ = changed;
    testing::TestDatabase::execute("UPDATE tagente_estado SET datos = %s, timestamp = %s, utimestamp = %s",
                                   {datos, ds, changed});
  }

  std::size_t recorded_rows() {
    if (!std::filesystem::exists(folder_ + "/data")) return 0;
    SeriesLock lock(folder_);
    return TavrixSeries(folder_).data().rows();
  }

  // Writes one state and waits until the series holds it, once.
  void feed(const std::string& datos, Timestamp ds) {
    using namespace std::chrono_literals;
    const std::size_t before = recorded_rows();
    write_state(datos, ds);
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (recorded_rows() == before) {
      ASSERT_LT(std::chrono::steady_clock::now(), end) << "state at " << ds.to_text() << " never recorded";
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(recorded_rows(), before + 1) << "state at " << ds.to_text() << " recorded twice";
  }

  testing::TempDir dir_;
  std::filesystem::path models_ = dir_ / "models";
  std::string folder_;
  std::int64_t last_change_ = 0;
};

}  // namespace virn::e2e
