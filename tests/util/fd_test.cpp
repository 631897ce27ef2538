/*
 * Checks on real pipes that Fd closes the descriptor it owns and gives it up on move or release,
 * and that write_all delivers everything or returns an error number.
 */
#include "util/fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace virn {
namespace {

// F_GETFD changes nothing and fails on a number that is not open.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(FdTest, ClosesWhenItGoesUnlessReleased) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  {
    Fd owner(pipe_fds[0]);
    Fd moved = std::move(owner);
    EXPECT_FALSE(owner);
    EXPECT_EQ(moved.get(), pipe_fds[0]);
  }
  EXPECT_FALSE(is_open(pipe_fds[0]));
  int kept = -1;
  {
    Fd owner(pipe_fds[1]);
    kept = owner.release();
  }
  EXPECT_TRUE(is_open(kept));
  ::close(kept);
}

TEST(FdTest, WriteAllGoesOnAfterShortWritesAndReportsFailures) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  Fd reader(pipe_fds[0]), writer(pipe_fds[1]);
  // More than a pipe holds, so the writer is cut short until the reader drains it.
  const std::string sent(1 << 20, 'x');
  std::string received;
  std::thread drain([&] {
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(reader.get(), buffer, sizeof buffer)) > 0) received.append(buffer, static_cast<std::size_t>(n));
  });
  EXPECT_EQ(write_all(writer.get(), sent.data(), sent.size()), 0);
  // read() returns 0 only once the write end is closed; without this reset the join below would
  // wait for ever.
  writer.reset();
  drain.join();
  EXPECT_EQ(received, sent);
  EXPECT_EQ(write_all(-1, "x", 1), EBADF);
}

}  // namespace
}  // namespace virn
