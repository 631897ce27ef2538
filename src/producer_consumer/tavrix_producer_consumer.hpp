#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/row.hpp"
#include "db/tavrix_db.hpp"
#include "util/parse_config.hpp"

namespace virn {

class TaskQueue;

// Generic base of a Tavrix server that works in forked worker processes: one
// producer that finds work and queues rows, and `server_threads` consumers
// that take them one at a time. Owns registration in `tserver`, the heartbeat,
// the main loop's interruptible sleep and the workers' lifecycle.
class TavrixProducerConsumer {
 public:
  // Opens the database connection first, then reads keepalive,
  // server_threshold and servername.
  explicit TavrixProducerConsumer(const SettingsMap& settings);
  // Terminates every started worker (SIGTERM, then wait) in start order.
  virtual ~TavrixProducerConsumer();
  TavrixProducerConsumer(const TavrixProducerConsumer&) = delete;
  TavrixProducerConsumer& operator=(const TavrixProducerConsumer&) = delete;

  std::optional<std::int64_t> select_server_id();
  std::int64_t insert_server_id();
  void start();
  void update();
  void sleep();
  // Async-signal-safe: wakes a sleep under way and every later one.
  void wake_up();

  // Fields, named as the Tavrix servers name them.
  SettingsMap config;
  std::unique_ptr<TavrixDB> db;
  std::int64_t keepalive = 60;
  std::string last_start;
  std::int64_t master = 0;
  std::vector<pid_t> process_list;
  std::int64_t queue_size = 0;
  bool run = true;
  std::int64_t server_id = 0;
  std::int64_t server_interval = 60;
  std::string server_name;
  std::int64_t server_threads = 1;

 protected:
  virtual void _producer();
  virtual void _consumer();

 public:
  virtual std::int64_t get_type();

 protected:
  // Puts a row on the task queue (producer) and takes the next one, waiting
  // as long as it takes (consumer); a take interrupted by SIGINT returns none.
  void _put(const Row& row);
  std::optional<Row> _take();
  // Publishes the producer's batch count to the main process for update().
  void _publish_queue_size(std::int64_t count);

  std::shared_ptr<TaskQueue> queue;

 private:
  void _run_worker(void (TavrixProducerConsumer::*body)());
  int sleep_fd_ = -1;
};

}  // namespace virn
