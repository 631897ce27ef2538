/*
 * Checks that the guard silences descriptors 1 and 2 only between enter() and leave(), and gives
 * them back when an exception ends the work. Test bodies run in a forked child whose output goes
 * to two files. The child compares its count of open descriptors before and after and reports a
 * difference through its exit status, while the parent waits, reads the files and compares the
 * text.
 */
#include "anomaly_detection/backend/suppress_stdout_stderr.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "support/captured_fd.hpp"
#include "support/temp_dir.hpp"

namespace virn {
namespace {

using testing::open_descriptor_count;

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Writes straight to the descriptors, past the stdio and iostream buffers, so the text lands at
// once and shows where each descriptor points at that moment.
void say(const char* text) {
  (void)!::write(1, text, std::char_traits<char>::length(text));
  (void)!::write(2, text, std::char_traits<char>::length(text));
}

// Runs `body` in a child whose descriptors 1 and 2 go to files, so the
// redirection never touches the test runner's own output. Returns what
// reached each file; the child's exit status must be 0.
std::pair<std::string, std::string> run_captured(const std::function<int()>& body) {
  testing::TempDir dir;
  const std::string out = (dir / "out").string(), err = (dir / "err").string();
  // Text still buffered at the fork would be copied into the child and written a second time, into
  // the captured files.
  std::cout.flush();
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::close(o);
    ::close(e);
    // Any status but 0 fails the test in the parent: 1 is a body's own verdict, 98 an exception
    // that escaped it.
    int status = 99;
    try {
      status = body();
    } catch (...) {
      status = 98;
    }
    // _exit() does not flush stdio, so text the body left in the buffer would be lost without
    // this.
    std::fflush(nullptr);
    // Skips destructors, so the child's copy of dir does not remove the folder the parent is about
    // to read.
    _exit(status);
  }
  int status = 0;
  // The files are complete only once the child has ended.
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  return {slurp(out), slurp(err)};
}

TEST(SuppressStdoutStderrTest, SilencesOnlyWhileEntered) {
  const auto [out, err] = run_captured([] {
    const int before = open_descriptor_count();
    suppress_stdout_stderr guard;
    say("constructed ");
    guard.enter();
    say("hidden ");
    // Neither a newline nor a flush follows, so this text must be flushed out while output is
    // still silenced; otherwise it would appear in the file later.
    std::printf("buffered-hidden ");
    std::cout << "stream-hidden " << std::flush;
    guard.leave();
    say("left");
    return open_descriptor_count() == before ? 0 : 1;
  });
  EXPECT_EQ(out, "constructed left");
  EXPECT_EQ(err, "constructed left");
}

TEST(SuppressStdoutStderrTest, RestoresWhenGuardedWorkFails) {
  const auto [out, err] = run_captured([] {
    const int before = open_descriptor_count();
    std::printf("pending ");  // buffered before entering: must not be lost to the null device
    try {
      suppress_stdout_stderr guard;
      guard.enter();
      say("hidden ");
      // leave() is never called here: unwinding destroys the guard, which must restore both
      // descriptors before the handler writes.
      throw std::runtime_error("fit failed");
    } catch (const std::runtime_error&) {
      say("after");
    }
    return open_descriptor_count() == before ? 0 : 1;
  });
  EXPECT_EQ(out, "pending after");
  EXPECT_EQ(err, "after");
}

// Destroying a guard that was never entered must not try to restore descriptors it never saved.
TEST(SuppressStdoutStderrTest, NeverEnteredLeavesOutputAndNoDescriptors) {
  const auto [out, err] = run_captured([] {
    const int before = open_descriptor_count();
    { suppress_stdout_stderr guard; }
    say("x");
    return open_descriptor_count() == before ? 0 : 1;
  });
  EXPECT_EQ(out, "x");
  EXPECT_EQ(err, "x");
}

}  // namespace
}  // namespace virn
