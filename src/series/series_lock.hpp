#pragma once

#include <chrono>
#include <stdexcept>
#include <string>

namespace virn {

// Waiting for a series lock took longer than its timeout.
class SeriesLockTimeout : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Keeps other processes off one series folder for one unit of work (a
// consumer's row, a module in training, a cleaning, a forecast): an
// exclusive flock on "{folder}/.lock", released when the object ends, also
// during unwinding. The folder (with its parents) is created when missing,
// so the lock can be taken before the series is first opened.
//
// The lock is per process and re-entrant within it: a second SeriesLock on
// the same folder text in a process that already holds it succeeds at once
// and the lock is released with the outermost one. A child forked while a
// lock is held does not hold it. Waiting polls with a growing pause of up to
// 50 ms.
class SeriesLock {
 public:
  // Long enough for the slowest fit a unit of work can start (a Prophet fit
  // with cross-validation on 900 days of samples), short enough that a
  // stuck holder shows up as an error rather than a hang.
  static constexpr std::chrono::milliseconds k_default_timeout{std::chrono::minutes(30)};

  // Throws SeriesLockTimeout naming the folder when the lock is not free
  // within `timeout`, StorageError naming the path when the folder or lock
  // file cannot be created or opened (no right to write there, a read-only
  // file system), std::runtime_error when flock itself fails.
  explicit SeriesLock(std::string folder, std::chrono::milliseconds timeout = k_default_timeout);
  ~SeriesLock();
  SeriesLock(const SeriesLock&) = delete;
  SeriesLock& operator=(const SeriesLock&) = delete;

  const std::string& folder() const { return folder_; }

 private:
  std::string folder_;
};

}  // namespace virn
