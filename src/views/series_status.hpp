#pragma once

// The state of one series folder as an operator looks over many: rows,
// newest sample, model and the flags that call for attention. Read only:
// nothing here creates or changes a file of the folder.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/timestamp.hpp"

namespace virn::views {

// A series counts as stale once its newest sample is this many steps old:
// one or two late samples are normal jitter of a collector.
inline constexpr int k_stale_steps = 3;

struct SeriesStatus {
  std::string module;
  std::string folder;
  std::optional<std::size_t> rows;
  std::optional<Timestamp> first, last;
  // The value of the row at `last` (the last appended of several there);
  // NaN when that cell is missing.
  std::optional<double> last_value;
  std::optional<std::string> backend;
  std::optional<std::string> model_id;
  std::optional<Timestamp> model_time;
  std::optional<Timestamp> last_fit;
  std::optional<Duration> step;  // the series' freq, when it reads as a step
  bool has_model = false;
  bool locked = false;
  bool stale = false;
  bool set_aside = false;
  std::vector<std::string> problems;  // why the series is unreadable
  // Why VIRN cannot write the series (the first reason found), none when it can.
  std::optional<std::string> unwritable;

  bool unreadable() const { return !problems.empty(); }
  // Whether the newest sample is k_stale_steps steps older than `now`.
  bool stale_at(Timestamp now) const;
  // In a fixed order: no-model, stale, set-aside, unreadable, unwritable, locked.
  std::vector<std::string> flags() const;
};

// Reads one folder. `owner` is the model directory's owner, as whom the
// service runs (no writability check without it). A folder whose lock is
// not free within `lock_wait` is reported as locked and read anyway: every
// file is replaced atomically, so a read never meets a torn file.
SeriesStatus inspect(const std::filesystem::path& folder, Timestamp now, std::optional<uid_t> owner,
                     std::chrono::milliseconds lock_wait);

// The series folders of a model directory (every directory not beginning
// with a dot), in module order. Throws std::runtime_error when the directory
// cannot be listed.
std::vector<std::filesystem::path> series_folders(const std::filesystem::path& model_dir);

// The owner of the model directory, none when it cannot be read.
std::optional<uid_t> directory_owner(const std::filesystem::path& model_dir);

}  // namespace virn::views
