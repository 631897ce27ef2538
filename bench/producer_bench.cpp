// One poll cycle of the producer over the seeded modules: rows per second
// from the moment the polling statement starts to the last row on the task
// queue, with the peak resident memory of the main process and of the
// producer process.
//
// Needs a database with the modules seeded (see doc/architecture-workers.md):
//   bash scripts/mariadb-throwaway.sh start /tmp/virn-bench-db
//   bash scripts/seed-modules.sh /tmp/virn-bench-db 10000
//   . /tmp/virn-bench-db/env
//   ./build/bench/producer_bench
// The configuration file is $VIRN_BENCH_CONFIG, or tavrix_server.conf in
// $VIRN_TEST_MARIADB_DIR.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "db/statements.hpp"
#include "server/virn_server.hpp"

namespace {

class BenchServer : public virn::VIRNServer {
 public:
  using VIRNServer::_poll_once;
  using VIRNServer::VIRNServer;
};

std::string config_path() {
  if (const char* path = std::getenv("VIRN_BENCH_CONFIG")) return path;
  if (const char* dir = std::getenv("VIRN_TEST_MARIADB_DIR")) return std::string(dir) + "/tavrix_server.conf";
  return {};
}

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

struct CycleResult {
  double seconds = 0;
  double statement_seconds = 0;  // the statement alone, rows fetched, nothing queued
  std::int64_t rows = 0;
  long producer_peak_kib = 0;
};

// Runs one cycle in a forked producer, as the server does, and reports back
// through a pipe.
CycleResult run_cycle(BenchServer& server) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    CycleResult result;
    try {
      server.db->abandon();
      virn::TavrixDB db(server.config);
      server.utimestamp = 0;  // every seeded state, whatever its time
      const auto start = std::chrono::steady_clock::now();
      result.rows = server._poll_once(db);
      result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      const auto statement_start = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(db.sql(virn::statements::k_poll, {std::int64_t{0}}));
      result.statement_seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - statement_start).count();
    } catch (...) {
      result.rows = -1;
    }
    result.producer_peak_kib = peak_rss_kib();
    [[maybe_unused]] auto n = write(fds[1], &result, sizeof result);
    _exit(0);
  }
  close(fds[1]);
  CycleResult result;
  if (read(fds[0], &result, sizeof result) != static_cast<ssize_t>(sizeof result)) result.rows = -1;
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return result;
}

void BM_ProducerPollCycle(benchmark::State& state) {
  const std::string path = config_path();
  if (path.empty()) {
    state.SkipWithError("set VIRN_TEST_MARIADB_DIR (source the server's env file) or VIRN_BENCH_CONFIG");
    return;
  }
  BenchServer server(virn::parse_config(path));
  std::int64_t rows = 0;
  double seconds = 0;
  double statement_seconds = 0;
  long producer_peak = 0;
  for (auto _ : state) {
    const CycleResult result = run_cycle(server);
    if (result.rows <= 0) {
      state.SkipWithError("the poll failed or found no flagged module: seed some with scripts/seed-modules.sh");
      return;
    }
    state.SetIterationTime(result.seconds);
    rows += result.rows;
    seconds += result.seconds;
    statement_seconds += result.statement_seconds;
    producer_peak = std::max(producer_peak, result.producer_peak_kib);
  }
  state.counters["rows_per_cycle"] = static_cast<double>(rows) / static_cast<double>(state.iterations());
  state.counters["rows_per_s"] = static_cast<double>(rows) / seconds;
  state.counters["statement_share"] = statement_seconds / seconds;
  state.counters["producer_peak_rss_kib"] = static_cast<double>(producer_peak);
  state.counters["main_peak_rss_kib"] = static_cast<double>(peak_rss_kib());
}
BENCHMARK(BM_ProducerPollCycle)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
