// Rows per second through the task queue, from the putting process to two
// consumer processes, against a plain pipe that carries the same bytes from
// one writer to one reader. Both run in each iteration of one benchmark, so
// the ratio compares like with like on the same machine state.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "producer_consumer/task_queue.hpp"

namespace {

constexpr std::int64_t k_rows = 20'000;

// A row as the poll queues it.
virn::Row poll_row(std::int64_t i) {
  return virn::Row{{"datos", virn::Decimal{"1234.5600000000"}},
                   {"timestamp", virn::Timestamp{1'765'000'000'000'000'000 + i}},
                   {"id_agente_modulo", i},
                   {"nombre", std::string("cpu_user")},
                   {"module_interval", std::int64_t{300}},
                   {"id_agente", std::int64_t{7}},
                   {"id_grupo", std::int64_t{2}}};
}

void wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

double queue_seconds() {
  virn::TaskQueue queue;
  std::vector<pid_t> consumers;
  for (int i = 0; i < 2; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      for (;;) {
        auto row = queue.take();
        if (!row || row->count("stop") != 0) _exit(0);
        benchmark::DoNotOptimize(row);
      }
    }
    consumers.push_back(pid);
  }
  std::vector<virn::Row> rows;
  for (std::int64_t i = 0; i < k_rows; ++i) rows.push_back(poll_row(i));
  const auto start = std::chrono::steady_clock::now();
  for (const auto& row : rows) queue.put(row);
  for (int i = 0; i < 2; ++i) queue.put(virn::Row{{"stop", virn::DbValue{}}});
  for (const pid_t pid : consumers) wait_for(pid);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double pipe_seconds() {
  std::vector<std::string> messages;
  for (std::int64_t i = 0; i < k_rows; ++i) messages.push_back("I" + virn::encode_row(poll_row(i)));
  int fds[2];
  if (pipe(fds) != 0) return 0;
  const pid_t reader = fork();
  if (reader == 0) {
    close(fds[1]);
    char buffer[65536];
    while (read(fds[0], buffer, sizeof buffer) > 0) {
    }
    _exit(0);
  }
  close(fds[0]);
  const auto start = std::chrono::steady_clock::now();
  for (const auto& message : messages) {
    if (write(fds[1], message.data(), message.size()) < 0) break;
  }
  close(fds[1]);
  wait_for(reader);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_QueueToTwoConsumersVersusPipe(benchmark::State& state) {
  double queue_total = 0;
  double pipe_total = 0;
  for (auto _ : state) {
    queue_total += queue_seconds();
    pipe_total += pipe_seconds();
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["queue_rows_per_s"] = k_rows * iterations / queue_total;
  state.counters["pipe_rows_per_s"] = k_rows * iterations / pipe_total;
  state.counters["queue_over_pipe"] = pipe_total / queue_total;
}
BENCHMARK(BM_QueueToTwoConsumersVersusPipe)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
