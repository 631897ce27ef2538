#pragma once

#include <unistd.h>

#include <cstddef>
#include <utility>

namespace virn {

// Owns one file descriptor and closes it when it goes, so that no early
// return or throw between open and close leaks it. -1 owns nothing. Closing
// here reports nothing: a caller that must know whether its writes reached
// the file takes the descriptor back with `release` and closes it itself.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Writes all `size` bytes, going on after a signal or a short write.
// Returns 0, or the errno of the write that failed.
int write_all(int fd, const void* data, std::size_t size) noexcept;

}  // namespace virn
