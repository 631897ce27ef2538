#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/types.h>

#include "db/row.hpp"
#include "util/fd.hpp"

namespace virn {

// First-in-first-out queue of rows from one producer process to any number of
// consumer processes, all forked from the process that built the queue.
//
// The channel is a SOCK_SEQPACKET socket pair: one serialised row per message,
// and the kernel hands each message whole to exactly one reader, so consumers
// need no lock between them. The socket buffer is bounded, the queue is not:
// `put` appends to an in-process list that a writer thread of the putting
// process drains into the socket, so a producer never waits for slow
// consumers. A row too big for one message travels in a memfd whose
// descriptor rides along with a small message.
//
// Rows still in the writer's list or in the socket when the processes end are
// lost. The queue must be built before the fork; the writer thread is started
// by the first `put`, which only the producer calls.
class TaskQueue {
 public:
  TaskQueue();
  // Stops the writer thread, discarding rows it has not sent yet.
  ~TaskQueue();
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  // Copies the row into the queue; never blocks on the consumers.
  void put(const Row& row);
  // The same for a whole batch, in order, waking the writer once.
  void put_all(const std::vector<const Row*>& rows);

  // The next row, waiting as long as it takes. Returns none when a signal
  // handler interrupted the wait. `wait_mask`, when given, is the signal mask
  // in force while waiting (a worker blocks SIGINT outside its waits, so the
  // flag it sets cannot slip in between a check and the wait).
  std::optional<Row> take(const sigset_t* wait_mask = nullptr);

  // Waits until every row put so far has entered the socket (for callers that
  // end the putting process on purpose, such as tests and benchmarks).
  void flush();

  // Rows put but not yet handed to the socket.
  std::size_t pending() const;

  // Messages up to this many bytes travel inline; bigger rows go by memfd.
  static constexpr std::size_t k_inline_limit = 32 * 1024;

 private:
  void start_writer();
  void writer_loop();
  bool send_batch(const std::vector<std::string>& batch);
  bool send_message(const std::string& bytes);
  bool wait_writable();

  // Messages handed to the kernel per system call at most.
  static constexpr std::size_t k_batch = 64;

  Fd read_fd_;
  Fd write_fd_;

  // Writer side, alive only in the process that puts.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> outbox_;
  std::size_t sending_ = 0;  // taken off the outbox, not yet in the socket
  bool stopping_ = false;
  Fd stop_fd_;
  pid_t writer_pid_ = 0;
  std::thread writer_;
};

// The queue's wire form of a row, by value: label, kind tag, payload. Exposed
// for tests and benchmarks.
std::string encode_row(const Row& row);
// Throws std::runtime_error on bytes that are not a whole encoded row.
Row decode_row(const char* data, std::size_t size);

}  // namespace virn
