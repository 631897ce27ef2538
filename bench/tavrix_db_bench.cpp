// Cost of reading a poll-sized result through TavrixDB (prepared statement,
// typed values, rows as maps) against the client library's plain text query
// of the same statement, which leaves every value as raw text; and what the
// connection a consumer opens for each row costs both sides.
//
// Needs a seeded throwaway server (doc/testing.md):
//   bash scripts/mariadb-throwaway.sh start /tmp/virn-bench-db
//   bash scripts/seed-modules.sh /tmp/virn-bench-db 10000
//   . /tmp/virn-bench-db/env && ./build/bench/tavrix_db_bench

#include <mysql.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>

#include "db/tavrix_db.hpp"

namespace {

const char* const k_poll =
    "SELECT s.datos, s.timestamp, m.id_agente_modulo, m.nombre, m.module_interval, a.id_agente, a.id_grupo "
    "FROM tagente_estado s "
    "LEFT JOIN tagente_modulo m ON m.id_agente_modulo = s.id_agente_modulo "
    "LEFT JOIN tagente a ON a.id_agente = m.id_agente "
    "WHERE m.virn_enabled = 1 AND m.id_tipo_modulo IN (1, 4, 5, 15, 16, 22, 30, 34) AND s.utimestamp >= %s";

// The four database keys of the server's ready-made configuration file.
bool load_settings(virn::SettingsMap& settings, std::string& problem) {
  const char* dir = std::getenv("VIRN_TEST_MARIADB_DIR");
  if (dir == nullptr) {
    problem = "VIRN_TEST_MARIADB_DIR is not set: source <dir>/env of a throwaway server";
    return false;
  }
  std::ifstream in(std::string(dir) + "/tavrix_server.conf");
  std::string line;
  while (std::getline(in, line)) {
    const auto blank = line.find(' ');
    if (!line.empty() && line[0] != '#' && blank != std::string::npos) {
      settings[line.substr(0, blank)] = line.substr(blank + 1);
    }
  }
  if (settings.count("dbuser") == 0) {
    problem = std::string("no tavrix_server.conf in ") + dir;
    return false;
  }
  return true;
}

void BM_PollThroughTavrixDB(benchmark::State& state) {
  virn::SettingsMap settings;
  std::string problem;
  if (!load_settings(settings, problem)) {
    state.SkipWithError(problem.c_str());
    return;
  }
  virn::TavrixDB db(settings);
  std::size_t rows = 0;
  for (auto _ : state) {
    const auto result = db.sql(k_poll, {std::int64_t{0}});
    rows = result.size();
    benchmark::DoNotOptimize(result.data());
  }
  if (rows == 0) state.SkipWithError("no flagged modules: run scripts/seed-modules.sh first");
  state.counters["rows"] = static_cast<double>(rows);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows));
}
BENCHMARK(BM_PollThroughTavrixDB)->Unit(benchmark::kMillisecond);

// A fresh connection per poll, as the producer opens one per cycle.
void BM_PollWithFreshConnection(benchmark::State& state) {
  virn::SettingsMap settings;
  std::string problem;
  if (!load_settings(settings, problem)) {
    state.SkipWithError(problem.c_str());
    return;
  }
  std::size_t rows = 0;
  for (auto _ : state) {
    virn::TavrixDB db(settings);
    rows = db.sql(k_poll, {std::int64_t{0}}).size();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows));
}
BENCHMARK(BM_PollWithFreshConnection)->Unit(benchmark::kMillisecond);

// CPU seconds the throwaway server has used so far, from its pid file.
double server_cpu_seconds() {
  const char* dir = std::getenv("VIRN_TEST_MARIADB_DIR");
  std::ifstream pid_file(std::string(dir == nullptr ? "" : dir) + "/mariadbd.pid");
  std::string pid;
  if (!(pid_file >> pid)) return -1;
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  double ticks = 0;
  // Fields 14 and 15 of the line: user and system time in clock ticks.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// What a consumer's connection per row costs: opening and closing one
// connection, on the consumer's side (the benchmark's own CPU) and on the
// server's (server_cpu_ms, from the server process's CPU time). A row that
// raises no event uses the connection for nothing else.
void BM_ConnectionPerRow(benchmark::State& state) {
  virn::SettingsMap settings;
  std::string problem;
  if (!load_settings(settings, problem)) {
    state.SkipWithError(problem.c_str());
    return;
  }
  const double server_before = server_cpu_seconds();
  for (auto _ : state) {
    virn::TavrixDB db(settings);
    benchmark::DoNotOptimize(&db);
  }
  const double server_after = server_cpu_seconds();
  if (server_before >= 0 && server_after >= 0) {
    state.counters["server_cpu_ms"] =
        1000.0 * (server_after - server_before) / static_cast<double>(state.iterations());
  }
}
BENCHMARK(BM_ConnectionPerRow)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMicrosecond);

// Baseline: the same rows as untyped text through mysql_query.
void BM_PollAsPlainTextQuery(benchmark::State& state) {
  virn::SettingsMap settings;
  std::string problem;
  if (!load_settings(settings, problem)) {
    state.SkipWithError(problem.c_str());
    return;
  }
  MYSQL* cnx = mysql_init(nullptr);
  if (mysql_real_connect(cnx, settings["dbhost"].c_str(), settings["dbuser"].c_str(),
                         settings["dbpass"].c_str(), settings["dbname"].c_str(), 0, nullptr, 0) == nullptr) {
    state.SkipWithError(mysql_error(cnx));
    mysql_close(cnx);
    return;
  }
  std::string text = k_poll;
  text.replace(text.find("%s"), 2, "0");
  std::size_t rows = 0;
  for (auto _ : state) {
    if (mysql_query(cnx, text.c_str()) != 0) {
      state.SkipWithError(mysql_error(cnx));
      break;
    }
    MYSQL_RES* result = mysql_store_result(cnx);
    rows = 0;
    while (MYSQL_ROW row = mysql_fetch_row(result)) {
      benchmark::DoNotOptimize(row);
      ++rows;
    }
    mysql_free_result(result);
  }
  mysql_close(cnx);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows));
}
BENCHMARK(BM_PollAsPlainTextQuery)->Unit(benchmark::kMillisecond);

}  // namespace
