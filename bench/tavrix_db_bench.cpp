// Cost of reading a poll-sized result through TavrixDB (prepared statement,
// typed values, rows as maps) against the client library's plain text query
// of the same statement, which leaves every value as raw text.
//
// Needs a seeded throwaway server (doc/testing.md):
//   bash scripts/mariadb-throwaway.sh start /tmp/virn-bench-db
//   bash scripts/seed-modules.sh /tmp/virn-bench-db 10000
//   . /tmp/virn-bench-db/env && ./build/bench/tavrix_db_bench

#include <mysql.h>

#include <cstdlib>
#include <fstream>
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
