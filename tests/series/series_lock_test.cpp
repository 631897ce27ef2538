/*
 * Checks the lock on a series folder between real processes made with fork(). A child reports what
 * happened through its exit status, since nothing else it does in memory reaches the parent.
 * Timeouts, nested locks and the death of a holder are tried one by one; the last test lets two
 * processes update one counter file under the lock.
 */
#include "series/series_lock.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "series/atomic_file.hpp"
#include "series/file_names.hpp"
#include "support/temp_dir.hpp"

namespace virn {
namespace {

using namespace std::chrono_literals;

// Runs `body` in a child process; returns its exit status (or -1).
template <class Body>
int in_child(Body body) {
  // An exception in the body becomes status 2, so it cannot be mistaken for the 0, 3 and 4 that
  // the tests return themselves.
  const pid_t child = fork();
  if (child == 0) {
    int code = 1;
    try {
      code = body();
    } catch (...) {
      code = 2;
    }
    // _exit() ends the child here, without exit handlers and without returning into the copied
    // test runner, which would go on to run the remaining tests a second time.
    _exit(code);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(SeriesLockTest, CreatesTheFolderAndALockFileThatIsNoModelFile) {
  testing::TempDir dir;
  const std::string folder = (dir / "a" / "b").string();
  { SeriesLock lock(folder); }
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_TRUE(std::filesystem::exists(file_names::lock_path(folder)));
  EXPECT_FALSE(file_names::is_model_file_name(file_names::k_lock));
}

TEST(SeriesLockTest, AnotherProcessTimesOutWithTheFolderNamedAndGetsItAfterRelease) {
  testing::TempDir dir;
  const std::string folder = (dir / "7").string();
  // Status 0 means the lock was obtained, 3 a timeout whose message names the folder, and 4 a
  // timeout whose message does not.
  auto try_lock = [&] {
    return in_child([&] {
      try {
        SeriesLock lock(folder, 100ms);
        return 0;
      } catch (const SeriesLockTimeout& e) {
        return std::string(e.what()).find(folder) != std::string::npos ? 3 : 4;
      }
    });
  };
  {
    SeriesLock held(folder);
    // The child is forked while held exists and so inherits a copy of it in memory; the timeout
    // shows that this copy does not let the child in.
    EXPECT_EQ(try_lock(), 3);
  }
  EXPECT_EQ(try_lock(), 0);
}

TEST(SeriesLockTest, IsReentrantWithinAProcess) {
  testing::TempDir dir;
  const std::string folder = dir.str();
  {
    // The inner lock may wait only 10 ms, so it would time out if it had to wait for the outer
    // one.
    SeriesLock outer(folder);
    { SeriesLock inner(folder, 10ms); }
    // Still held by the outer lock after the inner one ends.
    EXPECT_EQ(in_child([&] {
                try {
                  SeriesLock lock(folder, 50ms);
                  return 0;
                } catch (const SeriesLockTimeout&) {
                  return 3;
                }
              }),
              3);
  }
}

TEST(SeriesLockTest, ReleasedWhenTheHolderDies) {
  testing::TempDir dir;
  const std::string folder = dir.str();
  EXPECT_EQ(in_child([&] {
              // in_child() leaves through _exit() and nothing deletes the object, so only the end
              // of the process can free the lock.
              new SeriesLock(folder);  // never released by the object
              return 0;
            }),
            0);
  EXPECT_NO_THROW(SeriesLock(folder, 1s));
}

TEST(SeriesLockTest, ReadModifyWriteInTwoProcessesLosesNothing) {
  testing::TempDir dir;
  const std::string folder = dir.str();
  const std::string counter = (dir / "counter").string();
  write_file_atomically(counter, "0");
  constexpr int k_rounds = 200;

  auto bump = [&] {
    for (int i = 0; i < k_rounds; ++i) {
      // The lock must cover both the read and the write. Without it both processes could read 7
      // and both write 8, and one step would be lost.
      SeriesLock lock(folder, 10s);
      long value = 0;
      std::ifstream(counter) >> value;
      // Give the other process every chance to interleave.
      usleep(50);
      write_file_atomically(counter, std::to_string(value + 1));
    }
    return 0;
  };
  const pid_t other = fork();
  ASSERT_GE(other, 0);
  if (other == 0) _exit(bump());
  bump();
  int status = 0;
  ASSERT_EQ(waitpid(other, &status, 0), other);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  long value = 0;
  std::ifstream(counter) >> value;
  // Two processes with 200 rounds each must reach 400; a smaller number means that a round worked
  // from an outdated value.
  EXPECT_EQ(value, 2 * k_rounds);
}

}  // namespace
}  // namespace virn
