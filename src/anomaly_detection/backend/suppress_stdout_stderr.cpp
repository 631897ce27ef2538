/*
 * Points descriptors 1 and 2 at the null device for a stretch of work, then puts the originals
 * back. The constructor acquires all four descriptors up front, enter() copies the null ones over
 * 1 and 2, and leave() copies the saved ones back and closes everything. A guard therefore works
 * once: after leave(), enter() throws.
 */
#include "anomaly_detection/backend/suppress_stdout_stderr.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <system_error>

namespace virn {
namespace {

void close_all(std::array<Fd, 2>& fds) noexcept {
  for (Fd& fd : fds) fd.reset();
}

// Buffered text must leave for the destination that was current when it
// was written, not the one in force when the buffer happens to drain.
void flush_streams() noexcept {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(stdout);
  std::fflush(stderr);
}

// A signal can interrupt dup2, so EINTR is retried; any other failure returns a negative result
// with errno set.
int duplicate_onto(int from, int to) noexcept {
  int result;
  do {
    result = ::dup2(from, to);
  } while (result < 0 && errno == EINTR);
  return result;
}

}  // namespace

suppress_stdout_stderr::suppress_stdout_stderr() {
  for (Fd& fd : null_fds) {
    fd.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!fd) {
      // errno is copied first because closing descriptors may overwrite it.
      const int error = errno;
      close_all(null_fds);
      throw std::system_error(error, std::generic_category(), "cannot open /dev/null to silence output");
    }
  }
  for (int i = 0; i < 2; ++i) {
    // Slot 0 holds the copy of descriptor 1 and slot 1 that of 2. A process started with either
    // one closed fails here with EBADF.
    save_fds[static_cast<std::size_t>(i)].reset(::fcntl(i + 1, F_DUPFD_CLOEXEC, 0));
    if (!save_fds[static_cast<std::size_t>(i)]) {
      const int error = errno;
      close_all(null_fds);
      close_all(save_fds);
      throw std::system_error(error, std::generic_category(),
                              i == 0 ? "cannot duplicate standard output" : "cannot duplicate standard error");
    }
  }
}

suppress_stdout_stderr::~suppress_stdout_stderr() { leave(); }

void suppress_stdout_stderr::enter() {
  if (!null_fds[0]) throw std::logic_error("suppress_stdout_stderr entered after it was left");
  flush_streams();
  // Set before redirecting, so that if descriptor 1 is switched and 2 fails, the leave() below
  // still restores 1.
  entered_ = true;
  if (duplicate_onto(null_fds[0].get(), 1) < 0 || duplicate_onto(null_fds[1].get(), 2) < 0) {
    const int error = errno;
    leave();
    throw std::system_error(error, std::generic_category(), "cannot redirect output to /dev/null");
  }
}

void suppress_stdout_stderr::leave() noexcept {
  if (entered_) {
    flush_streams();
    duplicate_onto(save_fds[0].get(), 1);
    duplicate_onto(save_fds[1].get(), 2);
    entered_ = false;
  }
  close_all(null_fds);
  close_all(save_fds);
}

}  // namespace virn
