#pragma once

#include <string>

namespace virn::testing {

// Redirects a descriptor (1 or 2) of this process to an anonymous file while
// the object lives; `finish` puts the descriptor back and returns what was
// written meanwhile.
class CapturedFd {
 public:
  explicit CapturedFd(int fd);
  ~CapturedFd();
  CapturedFd(const CapturedFd&) = delete;
  CapturedFd& operator=(const CapturedFd&) = delete;

  std::string finish();

 private:
  int fd_;
  int saved_ = -1;
  int file_ = -1;
};

// How many descriptors this process has open: a guard that redirects
// descriptors must leave the count as it found it.
int open_descriptor_count();

}  // namespace virn::testing
