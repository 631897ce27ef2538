#pragma once

#include <array>

#include "util/fd.hpp"

namespace virn {

// Sends descriptors 1 and 2 of the whole process to the null device while
// entered, so that output which compiled libraries write straight to the
// descriptors (not only through std::cout) is silenced too. Every thread of
// the process is affected, the log included, and child processes started
// meanwhile inherit the redirection.
//
// Construction opens the null device twice and saves copies of 1 and 2; it
// throws std::system_error when any of that fails, leaving nothing open.
// enter() redirects; leave() (also run by the destructor, so a failure of
// the guarded work still restores the output) puts 1 and 2 back and closes
// the guard's four descriptors. Each guard serves one piece of work.
class suppress_stdout_stderr {
 public:
  suppress_stdout_stderr();
  ~suppress_stdout_stderr();
  suppress_stdout_stderr(const suppress_stdout_stderr&) = delete;
  suppress_stdout_stderr& operator=(const suppress_stdout_stderr&) = delete;

  void enter();
  // Restores and closes; safe to call more than once, never throws.
  void leave() noexcept;

 private:
  // Read-write descriptors on the null device, for 1 and for 2; -1 once closed.
  std::array<Fd, 2> null_fds;
  // Copies of descriptors 1 and 2 taken at construction; -1 once closed.
  std::array<Fd, 2> save_fds;
  bool entered_ = false;
};

}  // namespace virn
