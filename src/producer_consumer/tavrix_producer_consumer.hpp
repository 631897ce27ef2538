#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/row.hpp"
#include "db/tavrix_db.hpp"
#include "util/fd.hpp"
#include "util/fork_shared.hpp"
#include "util/parse_config.hpp"
#include "util/server_settings.hpp"
#include "util/worker_counters.hpp"

namespace virn {

class TaskQueue;

// Generic base of a Tavrix server that works in forked worker processes: one
// producer that finds work and queues rows, and `consumer_count` consumers
// that take them one at a time. Owns registration in `tserver`, the heartbeat,
// the main loop's interruptible sleep and the workers' lifecycle.
class TavrixProducerConsumer {
 public:
  // Opens the database connection first, then converts every key of the
  // settings table into `settings` (a number that does not convert throws)
  // and takes keepalive, server_threshold and servername from it.
  explicit TavrixProducerConsumer(const SettingsMap& file);
  // Terminates every started worker (SIGTERM, then wait) in start order,
  // then marks the server row down (status 0) while it still holds this
  // process's last heartbeat. Never throws.
  virtual ~TavrixProducerConsumer();
  TavrixProducerConsumer(const TavrixProducerConsumer&) = delete;
  TavrixProducerConsumer& operator=(const TavrixProducerConsumer&) = delete;

  // The id of this server's row (name and type), or none when there is no row.
  std::optional<std::int64_t> select_server_id();
  // Creates the row and returns its id.
  std::int64_t insert_server_id();
  // Finds or creates the server row, then forks the producer, the
  // consumers and, when it is wanted (_wants_console), the console, and
  // returns at once. A registration failure throws before any
  // worker exists.
  virtual void start();
  // Heartbeat: refreshes the server row with the producer's latest batch
  // count; keepalive is this host's local time. Database failures pass to
  // the caller.
  void update();
  // Waits up to `keepalive` seconds; returns at once after any wake_up, and
  // once after each wake_for_reload. Meanwhile it supervises the workers
  // about once a second.
  void sleep();
  // The same, for at most `limit` (a heartbeat retried sooner).
  void sleep(std::chrono::seconds limit);
  // Restarts every worker that has ended (a failure that escaped its loop, a
  // crash, SIGKILL, the out-of-memory killer) with one error line naming it,
  // how it ended and how often it has been restarted. A worker that keeps
  // dying within k_quick_death of its start waits a growing pause (1 s doubling up to
  // k_max_restart_pause) before the next start, so a broken worker never
  // turns into a busy loop. A worker that ends on an order of
  // restart_workers is no failure: it is started again at once, or its slot
  // is dropped when it lies beyond the consumer count. Does nothing once a
  // wake_up (the stop) came.
  void supervise_workers();
  static constexpr std::int64_t k_max_restart_pause = 60;
  // A worker that dies sooner than this after its start counts as crashing.
  static constexpr std::chrono::seconds k_quick_death{10};
  // Async-signal-safe: wakes a sleep under way and every later one.
  void wake_up();
  // Async-signal-safe: ends a sleep under way, or the next one, once.
  void wake_for_reload();
  // Brings the workers in line with settings changed while the server runs:
  // starts the consumers that `consumer_count` now asks for at once, orders
  // those beyond it to stop, and marks the producer (`producer`) and every
  // consumer (`consumers`) for a fresh start, which forks them again with
  // this process's current settings. The order to stop is SIGINT: a worker
  // finishes the row or poll cycle under way and leaves, and the queue keeps
  // every row no consumer has taken. Marked workers are restarted one at a
  // time by supervise_workers, so the others go on working meanwhile.
  // Does nothing before start.
  // The console (`console`) is started afresh the same way, started when it
  // is now wanted and was not, or stopped for good when it is no longer.
  void restart_workers(bool producer, bool consumers, bool console = false);
  // Rows put on the queue and not yet taken by a consumer, counted across
  // all processes of this server (a row that a consumer has taken but not
  // finished no longer counts).
  std::int64_t waiting_rows() const;
  // Seconds since the oldest module state still waiting in the queue was
  // stamped by its host, by the batches the producer put (_put_all); 0 when
  // no state waits.
  double oldest_waiting_state_age() const;
  // What every process of this server has counted so far.
  counters::Totals counter_totals() const;

  // The configuration file as parsed (each connection reads its database
  // keys from it) and the same converted once, for every process.
  SettingsMap config;
  ServerSettings settings;
  // Fields, named as the Tavrix servers name them.
  std::unique_ptr<TavrixDB> db;
  std::int64_t keepalive = 60;
  std::string last_start;
  std::int64_t master = 0;
  // Worker pids in start order: the producer, then consumers 0, 1, ... A
  // worker that has ended and waits for its restart has pid 0.
  std::vector<pid_t> process_list;
  std::int64_t queue_size = 0;
  // Loop flag of a worker body; each worker clears only its own copy.
  bool run = true;
  std::int64_t server_id = 0;
  std::int64_t server_interval = 60;
  std::string server_name;
  std::int64_t consumer_count = 1;

 protected:
  // Worker bodies; they run in forked processes and end the process when they
  // return; each server supplies its own.
  virtual void _producer() = 0;
  virtual void _consumer() = 0;
  // The console's body, and whether the settings ask for it.
  virtual void _console() = 0;
  virtual bool _wants_console() const = 0;

 public:
  virtual std::int64_t get_type() = 0;

 protected:
  // Puts a row on the task queue (producer) and takes the next one, waiting
  // as long as it takes (consumer); a take interrupted by SIGINT returns none.
  // A batch that is not empty, or put while rows still wait, logs a debug
  // line with its size and the queue's length.
  // `oldest_state`: the earliest host time (epoch seconds) of the states
  // among `rows`, when they carry one.
  void _put_all(const std::vector<const Row*>& rows, std::optional<std::int64_t> oldest_state = std::nullopt);
  std::optional<Row> _take();
  // Publishes the producer's batch count to the main process for update().
  void _publish_queue_size(std::int64_t count);
  // A worker's pause between cycles; false when SIGINT ordered it to stop.
  bool _pause(std::int64_t seconds);
  bool _pause_for(std::chrono::milliseconds span);
  // The producer's position (its window start), kept across its restarts:
  // 0 until the first producer has saved one.
  void _save_producer_cursor(std::int64_t cursor);
  std::int64_t _producer_cursor() const;

  std::shared_ptr<TaskQueue> queue;

 private:
  using WorkerBody = void (TavrixProducerConsumer::*)();
  // Forks a worker running `body` that counts in counter slot `slot`;
  // returns its pid.
  pid_t _fork_worker(WorkerBody body, const std::string& title, std::size_t slot);
  void _run_worker(WorkerBody body);
  bool _woken() const;

  // What the main process knows of each worker, index for index with
  // process_list.
  struct WorkerRecord {
    WorkerBody body = nullptr;
    std::string name;
    std::string title;  // the process name `ps` shows
    std::int64_t restarts = 0;
    // Deaths in a row that came soon after a start; sets the pause.
    std::int64_t quick_deaths = 0;
    std::chrono::steady_clock::time_point started;
    std::chrono::steady_clock::time_point restart_at;
    // Runs with settings older than this process's: to be restarted.
    bool stale = false;
    // Ordered to stop (SIGINT): its end is no failure.
    bool stopping = false;
    std::size_t counter_slot = 0;
  };
  std::vector<WorkerRecord> workers_;
  // The console lives beside the numbered workers: its slot is not one of
  // theirs, and it comes and goes with its setting.
  WorkerRecord console_;
  pid_t console_pid_ = 0;

  // Reaps the worker `pid` when it has ended, logs how and sets when it is
  // started again; true when it has ended. `wanted`: its slot is still in
  // use; `unwanted_because` says why it is not. `ordered` tells an end on an
  // order to stop.
  bool _reap(WorkerRecord& worker, pid_t& pid, bool wanted, bool& ordered, const std::string& unwanted_because);
  // Starts the worker again once its pause is over.
  void _restart_when_due(WorkerRecord& worker, pid_t& pid, bool ordered);
  void _supervise_console();

  // The process that built the server: only it stops the workers.
  pid_t owner_pid_ = 0;
  // eventfd that stays readable once woken: sleep polls it and never reads.
  Fd sleep_fd_;
  // eventfd for a reload: sleep polls it and empties it when it returns.
  Fd reload_fd_;
  // Counters in a shared anonymous mapping, created before any fork: the
  // producer's batch count for the heartbeat, and the rows put and taken so
  // far, whose difference is the queue's length.
  struct SharedCounters {
    std::atomic<std::int64_t> batch{0};
    std::atomic<std::int64_t> put{0};
    std::atomic<std::int64_t> taken{0};
    std::atomic<std::int64_t> producer_cursor{0};
    // The last batches put: the count of rows put once each was in, and
    // its oldest state's host time. Written by the producer alone.
    struct PutBatch {
      std::atomic<std::int64_t> end{0};
      std::atomic<std::int64_t> oldest_state{0};
    };
    std::array<PutBatch, 64> batches{};
    std::atomic<std::int64_t> batches_put{0};
  };
  ForkShared<SharedCounters> shared_{"shared batch counter"};
  // Made before any fork, like shared_: slot 0 is this process's, 1 the
  // console's, 2 the producer's, 3 + n consumer n's.
  std::unique_ptr<counters::SharedTable> counters_;
  // The keepalive text of this process's latest heartbeat; empty before it.
  std::string last_beat_;
};

}  // namespace virn
