#include "series/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "series/file_names.hpp"
#include "series/storage_error.hpp"

namespace virn {

namespace {

using storage_faults::Call;

[[noreturn]] void fail(const std::string& what, const std::string& path, int error) {
  throw StorageError(what, path, error);
}

// Writes every byte at the descriptor's position; 0, or the errno of the
// write that failed (a fault injected for `target` included).
int write_whole(int fd, std::string_view bytes, const std::string& target) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const int fault = storage_faults::injected(Call::write, target);
    const ssize_t n = fault != 0 ? (errno = fault, -1) : ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace

AtomicFile::AtomicFile(std::string target_path)
    : target_(std::move(target_path)), temp_(file_names::temp_path_for(target_)) {
  if (const int fault = storage_faults::injected(Call::create, target_)) {
    temp_.clear();
    fail("cannot create a temporary file to write", target_, fault);
  }
  fd_.reset(::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd_) {
    const int error = errno;
    temp_.clear();  // nothing of ours to remove
    fail("cannot create a temporary file to write", target_, error);
  }
}

AtomicFile::~AtomicFile() { discard(); }

void AtomicFile::discard() noexcept {
  fd_.reset();
  if (!temp_.empty()) {
    ::unlink(temp_.c_str());
    temp_.clear();
  }
}

void AtomicFile::write(std::string_view bytes) {
  if (!fd_) throw std::logic_error("write to a committed or discarded file " + target_);
  if (const int error = write_whole(fd_.get(), bytes, target_)) {
    discard();
    fail("cannot write", target_, error);
  }
}

void AtomicFile::write(std::span<const std::uint8_t> bytes) {
  write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void AtomicFile::commit() {
  if (!fd_) throw std::logic_error("commit of a committed or discarded file " + target_);
  // No fsync: the rename alone keeps a killed process from leaving a torn
  // file, which is what a series needs; a flush per sample recorded would
  // cost more than the recording itself.
  // Closed here rather than by the owner: a failed close can mean that
  // written bytes were lost, which must not count as a replaced file.
  const int fd = fd_.release();
  const int close_fault = storage_faults::injected(Call::close, target_);
  if (::close(fd) != 0 || close_fault != 0) {
    const int error = close_fault != 0 ? close_fault : errno;
    discard();
    fail("cannot close", target_, error);
  }
  const int rename_fault = storage_faults::injected(Call::rename, target_);
  if (rename_fault != 0 || ::rename(temp_.c_str(), target_.c_str()) != 0) {
    const int error = rename_fault != 0 ? rename_fault : errno;
    discard();
    fail("cannot replace", target_, error);
  }
  temp_.clear();
}

void write_file_atomically(const std::string& path, std::string_view bytes) {
  AtomicFile file(path);
  file.write(bytes);
  file.commit();
}

void write_file_atomically(const std::string& path, std::span<const std::uint8_t> bytes) {
  AtomicFile file(path);
  file.write(bytes);
  file.commit();
}

void overwrite_file(const std::string& path, std::string_view bytes) {
  if (const int fault = storage_faults::injected(Call::create, path)) fail("cannot open to write", path, fault);
  // Opened without O_TRUNC, at offset 0: the bytes go over the old ones.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) fail("cannot open to write", path, errno);
  if (const int error = write_whole(fd.get(), bytes, path)) fail("cannot write", path, error);
  const auto written = static_cast<off_t>(bytes.size());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fail("cannot inspect", path, errno);
  if (st.st_size > written && ::ftruncate(fd.get(), written) != 0) fail("cannot shorten", path, errno);
  const int close_fault = storage_faults::injected(Call::close, path);
  if (::close(fd.release()) != 0 || close_fault != 0) fail("cannot close", path, close_fault != 0 ? close_fault : errno);
}

}  // namespace virn
