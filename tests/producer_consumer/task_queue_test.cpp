#include "producer_consumer/task_queue.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "producer_consumer/worker_signals.hpp"

namespace virn {
namespace {

// A forked child that runs `body` and leaves with its result as exit status,
// never returning into the test runner. Whatever it writes to `out` the parent
// reads back with `collect`.
struct Child {
  pid_t pid = -1;
  int out = -1;

  static Child fork_with(const std::function<int(int out_fd)>& body) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    Child child;
    child.pid = fork();
    if (child.pid == 0) {
      close(fds[0]);
      int status = 99;
      try {
        status = body(fds[1]);
      } catch (...) {
        status = 98;
      }
      _exit(status);
    }
    close(fds[1]);
    child.out = fds[0];
    return child;
  }

  std::vector<std::int64_t> collect() {
    std::string bytes;
    char buffer[65536];
    ssize_t n;
    while ((n = read(out, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) bytes.append(buffer, static_cast<std::size_t>(n));
    }
    close(out);
    std::vector<std::int64_t> values(bytes.size() / sizeof(std::int64_t));
    if (!values.empty()) std::memcpy(values.data(), bytes.data(), values.size() * sizeof(std::int64_t));
    return values;
  }

  int wait_status() {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
  }
};

void write_value(int fd, std::int64_t value) {
  if (write(fd, &value, sizeof value) != static_cast<ssize_t>(sizeof value)) _exit(97);
}

// Takes rows until one without "seq" and reports every seq it saw, in order.
int drain_until_stop(TaskQueue& queue, int out) {
  for (;;) {
    auto row = queue.take();
    if (!row) return 3;
    auto it = row->find("seq");
    if (it == row->end()) return 0;
    write_value(out, std::get<std::int64_t>(it->second));
  }
}

TEST(TaskQueueTest, RowsKeepEveryValueKindThroughTheWireForm) {
  const Row row{{"null", DbValue{}},
                {"integer", std::int64_t{-9'007'199'254'740'993}},
                {"float", 0.1},
                {"decimal", Decimal{"12.3400"}},
                {"text", std::string("caf\xc3\xa9\0x", 6)},
                {"time", Timestamp{1'734'567'890'123'456'789}},
                {"", std::string()}};
  const std::string bytes = encode_row(row);
  EXPECT_EQ(decode_row(bytes.data(), bytes.size()), row);
  EXPECT_EQ(decode_row(encode_row(Row{}).data(), 4), Row{});

  // Cut anywhere, or with a byte too many, the bytes are refused, never misread.
  for (std::size_t size = 0; size < bytes.size(); ++size) {
    EXPECT_THROW(decode_row(bytes.data(), size), std::runtime_error) << "cut at " << size;
  }
  const std::string longer = bytes + "x";
  EXPECT_THROW(decode_row(longer.data(), longer.size()), std::runtime_error);
  std::string bad_kind = encode_row(Row{{"k", std::int64_t{1}}});
  bad_kind[4 + 4 + 1] = 42;  // count, label length, label, then the kind tag
  EXPECT_THROW(decode_row(bad_kind.data(), bad_kind.size()), std::runtime_error);
}

TEST(TaskQueueTest, TwoConsumerProcessesTakeEachRowExactlyOnceInOrder) {
  TaskQueue queue;
  std::vector<Child> consumers;
  for (int i = 0; i < 2; ++i) {
    consumers.push_back(Child::fork_with([&queue](int out) { return drain_until_stop(queue, out); }));
  }
  constexpr std::int64_t k_rows = 3000;
  for (std::int64_t seq = 0; seq < k_rows; ++seq) queue.put(Row{{"seq", seq}, {"datos", 0.5 * seq}});
  for (int i = 0; i < 2; ++i) queue.put(Row{{"stop", DbValue{}}});
  queue.flush();

  std::multiset<std::int64_t> all;
  for (auto& consumer : consumers) {
    const auto seen = consumer.collect();
    // One reader's share of a FIFO comes out in the order it went in.
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_LT(seen[i - 1], seen[i]);
    all.insert(seen.begin(), seen.end());
    const int status = consumer.wait_status();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  ASSERT_EQ(all.size(), static_cast<std::size_t>(k_rows));
  std::int64_t expected = 0;
  for (const auto seq : all) EXPECT_EQ(seq, expected++);
}

TEST(TaskQueueTest, LargeRowsArriveWholeAndInOrder) {
  TaskQueue queue;
  const std::vector<std::size_t> sizes{0, TaskQueue::k_inline_limit - 64, TaskQueue::k_inline_limit,
                                       TaskQueue::k_inline_limit + 1, 8u << 20};
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    std::string text(sizes[i], 'a');
    for (std::size_t j = 0; j < text.size(); j += 4093) text[j] = static_cast<char>('a' + (j + i) % 26);
    queue.put(Row{{"seq", static_cast<std::int64_t>(i)}, {"nombre", text}});
  }
  auto consumer = Child::fork_with([&](int out) {
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      auto row = queue.take();
      if (!row) return 3;
      const auto& text = std::get<std::string>(row->at("nombre"));
      if (std::get<std::int64_t>(row->at("seq")) != static_cast<std::int64_t>(i) || text.size() != sizes[i]) return 4;
      for (std::size_t j = 0; j < text.size(); j += 4093) {
        if (text[j] != static_cast<char>('a' + (j + i) % 26)) return 5;
      }
      write_value(out, static_cast<std::int64_t>(text.size()));
    }
    return 0;
  });
  const auto seen = consumer.collect();
  EXPECT_EQ(seen, std::vector<std::int64_t>(sizes.begin(), sizes.end()));
  const int status = consumer.wait_status();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(TaskQueueTest, PutNeverWaitsForAConsumer) {
  TaskQueue queue;
  // Far more than the socket holds: with nobody reading, every put must
  // still return, the surplus waiting in the producer's own list.
  constexpr std::int64_t k_rows = 50'000;
  for (std::int64_t seq = 0; seq < k_rows; ++seq) queue.put(Row{{"seq", seq}, {"nombre", std::string(64, 'x')}});
  EXPECT_GT(queue.pending(), 0u);

  queue.put(Row{{"stop", DbValue{}}});
  auto consumer = Child::fork_with([&queue](int out) { return drain_until_stop(queue, out); });
  const auto seen = consumer.collect();
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(k_rows));
  for (std::int64_t seq = 0; seq < k_rows; ++seq) ASSERT_EQ(seen[static_cast<std::size_t>(seq)], seq);
  const int status = consumer.wait_status();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(TaskQueueTest, SigintEndsAWorkersWaitEvenWhenItCameEarly) {
  TaskQueue queue;
  // Sent while the worker is busy (SIGINT held back), it is seen at the next
  // wait instead of being lost before the wait begins.
  auto early = Child::fork_with([&queue](int) {
    worker_signals::enter_worker(getppid());
    raise(SIGINT);
    if (worker_signals::interrupted()) return 4;  // must still be held back here
    return queue.take(worker_signals::wait_mask()) ? 3 : 0;
  });
  early.collect();
  int status = early.wait_status();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // Sent during the wait, it ends it.
  auto waiting = Child::fork_with([&queue](int out) {
    worker_signals::enter_worker(getppid());
    write_value(out, 1);
    close(out);
    return queue.take(worker_signals::wait_mask()) ? 3 : 0;
  });
  std::int64_t ready = 0;
  ASSERT_EQ(read(waiting.out, &ready, sizeof ready), static_cast<ssize_t>(sizeof ready));
  usleep(20'000);
  kill(waiting.pid, SIGINT);
  waiting.collect();
  status = waiting.wait_status();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // A pause ends the same way; SIGTERM keeps its default effect.
  auto pausing = Child::fork_with([](int) {
    worker_signals::enter_worker(getppid());
    raise(SIGINT);
    return worker_signals::pause(3600) ? 3 : 0;
  });
  pausing.collect();
  status = pausing.wait_status();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  auto terminated = Child::fork_with([&queue](int) {
    worker_signals::enter_worker(getppid());
    queue.take(worker_signals::wait_mask());
    return 3;
  });
  kill(terminated.pid, SIGTERM);
  terminated.collect();
  status = terminated.wait_status();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

}  // namespace
}  // namespace virn
