/*
 * Swaps a descriptor for a temporary file with dup2, keeping a duplicate of the original to put
 * back later.
 */
#include "support/captured_fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace virn::testing {

CapturedFd::CapturedFd(int fd) : fd_(fd) {
  std::fflush(nullptr);
  std::FILE* file = std::tmpfile();
  if (file == nullptr) throw std::runtime_error("cannot create a capture file");
  // The duplicate keeps the nameless file open after fclose releases the stream.
  file_ = ::dup(::fileno(file));
  std::fclose(file);
  saved_ = ::dup(fd_);
  if (file_ < 0 || saved_ < 0 || ::dup2(file_, fd_) < 0) throw std::runtime_error("cannot redirect a descriptor");
}

CapturedFd::~CapturedFd() { finish(); }

std::string CapturedFd::finish() {
  // A negative saved_ marks a finished capture, so the destructor does nothing after an explicit
  // call.
  if (saved_ < 0) return {};
  std::fflush(nullptr);
  ::dup2(saved_, fd_);
  ::close(saved_);
  saved_ = -1;
  std::string text;
  char buffer[4096];
  ssize_t n = 0;
  off_t offset = 0;
  // pread takes its own offset, since the shared file position stands after the last write.
  while ((n = ::pread(file_, buffer, sizeof buffer, offset)) > 0) {
    text.append(buffer, static_cast<std::size_t>(n));
    offset += n;
  }
  ::close(file_);
  file_ = -1;
  return text;
}

int open_descriptor_count() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count - 1;  // the directory stream itself
}

}  // namespace virn::testing
