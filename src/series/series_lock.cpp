#include "series/series_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "series/file_names.hpp"
#include "series/storage_error.hpp"
#include "util/fd.hpp"

namespace virn {

namespace {

struct Held {
  Fd fd;  // closing the only descriptor of the open file releases the flock
  int depth = 0;
  pid_t owner = 0;
};

// Locks this process holds, by folder text. flock conflicts between two
// descriptors of one process, so a nested lock must reuse the outer one
// instead of waiting for itself.
std::mutex g_held_mutex;
std::map<std::string, Held>& held_locks() {
  static std::map<std::string, Held> locks;
  return locks;
}

int open_lock_file(const std::string& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) throw StorageError("cannot create the series folder", folder, ec.value());
  const std::string path = file_names::lock_path(folder);
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  // Most often a folder made by another user (a command run as root):
  // the disk's refusal, which no reset of the series can mend.
  if (fd < 0) throw StorageError("cannot open the lock file", path, errno);
  return fd;
}

}  // namespace

SeriesLock::SeriesLock(std::string folder, std::chrono::milliseconds timeout) : folder_(std::move(folder)) {
  std::lock_guard guard(g_held_mutex);
  auto& locks = held_locks();
  if (auto it = locks.find(folder_); it != locks.end()) {
    if (it->second.owner == ::getpid()) {
      ++it->second.depth;
      return;
    }
    // Inherited through fork: the lock belongs to the parent. Closing our
    // copy of the descriptor leaves the parent's lock in place.
    locks.erase(it);
  }

  Fd fd(open_lock_file(folder_));
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::milliseconds(1);
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error == EINTR) continue;
    if (error != EWOULDBLOCK) {
      throw std::runtime_error("cannot lock the series folder " + folder_ + ": " + std::strerror(error));
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      throw SeriesLockTimeout("timed out after " + std::to_string(timeout.count()) +
                              " ms waiting for the lock of the series folder " + folder_);
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  locks.emplace(folder_, Held{std::move(fd), 1, ::getpid()});
}

SeriesLock::~SeriesLock() {
  std::lock_guard guard(g_held_mutex);
  auto& locks = held_locks();
  auto it = locks.find(folder_);
  if (it == locks.end() || it->second.owner != ::getpid()) return;
  if (--it->second.depth > 0) return;
  locks.erase(it);
}

}  // namespace virn
