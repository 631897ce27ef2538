#include "views/series_status.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "series/data_file.hpp"
#include "series/file_names.hpp"
#include "series/series_lock.hpp"
#include "series/settings_codec.hpp"
#include "series/storage_error.hpp"
#include "util/duration.hpp"
#include "views/view_text.hpp"

namespace virn::views {
namespace {

namespace fs = std::filesystem;

bool is_regular_file(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::optional<Timestamp> modification_time(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return Timestamp::from_epoch_local(st.st_mtime);
}

void read_model(SeriesStatus& s, const Record& config) {
  const Value id = config.get("best_model_id");
  if (!is_set(id) || !id.is_text()) return;
  s.model_id = id.as_text();
  if (!file_names::is_model_id(*s.model_id)) return;  // never a path out of the folder
  const std::string info = file_names::model_path(s.folder, *s.model_id);
  if (!is_regular_file(info)) return;
  s.has_model = true;
  try {
    const Value time = settings_codec::read_file(info).get("time");
    if (time.is_timestamp()) s.model_time = time.as_timestamp();
  } catch (const std::exception&) {
    // Judging with a damaged model fails loudly elsewhere; here its age is
    // all that is wanted, and the file's own time tells it as well.
  }
  if (!s.model_time) s.model_time = modification_time(info);
}

std::string user_text(uid_t uid) {
  if (const passwd* entry = ::getpwuid(uid)) return fmt::format("'{}'", entry->pw_name);
  return fmt::format("uid {}", uid);
}

// The service runs as the model directory's owner: a folder or file of
// another owner (left by a command run as root, a restored backup) or one
// that the user reading cannot write stops it recording the series.
std::optional<std::string> why_unwritable(const fs::path& folder, uid_t owner) {
  std::vector<fs::path> paths{folder};
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) paths.push_back(entry.path());
  for (const fs::path& path : paths) {
    const std::string name = path == folder ? std::string("the folder") : path.filename().string();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;  // gone meanwhile
    if (st.st_uid != owner) {
      return fmt::format("{} belongs to {}, not to {}, the model directory's owner", name, user_text(st.st_uid),
                         user_text(owner));
    }
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
    const int mode = S_ISDIR(st.st_mode) ? W_OK | X_OK : W_OK;
    if (::access(path.c_str(), mode) != 0) {
      return fmt::format("{} is not writable by {}: {}", name, user_text(::geteuid()), std::strerror(errno));
    }
  }
  return std::nullopt;
}

void read_data(SeriesStatus& s) {
  const std::string path = file_names::data_path(s.folder);
  if (!is_regular_file(path)) {
    s.problems.emplace_back("data: no data file");
    return;
  }
  frame::Frame table;
  try {
    table = data_file::read(path);
  } catch (const std::exception& e) {
    s.problems.emplace_back(std::string("data: ") + e.what());
    return;
  }
  s.rows = table.rows();
  const frame::Column* y = table.find("y");
  // Rows stand in the order they arrived, so the extremes are searched.
  for (std::size_t row = 0; row < table.rows(); ++row) {
    if (!table.ds_is_valid(row)) continue;
    const Timestamp t{table.ds()[row]};
    if (!s.first || t < *s.first) s.first = t;
    if (!s.last || t >= *s.last) {
      s.last = t;
      if (y) s.last_value = y->is_valid(row) ? y->values[row] : std::nan("");
    }
  }
}

}  // namespace

bool SeriesStatus::stale_at(Timestamp now) const { return step && last && now - *last > *step * k_stale_steps; }

std::vector<std::string> SeriesStatus::flags() const {
  std::vector<std::string> out;
  // Without readable settings nothing is known about the model.
  const bool config_known =
      std::none_of(problems.begin(), problems.end(), [](const std::string& p) { return p.starts_with("config"); });
  if (!has_model && config_known) out.emplace_back("no-model");
  if (stale) out.emplace_back("stale");
  if (set_aside) out.emplace_back("set-aside");
  if (unreadable()) out.emplace_back("unreadable");
  if (unwritable) out.emplace_back("unwritable");
  if (locked) out.emplace_back("locked");
  return out;
}

SeriesStatus inspect(const fs::path& folder_path, Timestamp now, std::optional<uid_t> owner,
                     std::chrono::milliseconds lock_wait) {
  SeriesStatus s;
  s.module = folder_path.filename().string();
  s.folder = folder_path.string();
  // Before the lock is taken, which may be held by a writer of the folder.
  if (owner) s.unwritable = why_unwritable(folder_path, *owner);

  std::optional<SeriesLock> lock;
  try {
    // Without a lock file no process works on the series; creating one here
    // as another user (root running a tool) would shut the service out.
    if (is_regular_file(file_names::lock_path(s.folder))) lock.emplace(s.folder, lock_wait);
  } catch (const SeriesLockTimeout&) {
    s.locked = true;
  } catch (const std::exception&) {
    // No right to open the lock file (another user's tree): read without
    // it, as for a locked folder.
  }

  Record config;
  const std::string config_path = file_names::config_path(s.folder);
  if (is_regular_file(config_path)) {
    try {
      config = settings_codec::read_file(config_path);
    } catch (const std::exception& e) {
      s.problems.emplace_back(std::string("config: ") + e.what());
    }
  }
  read_data(s);

  const Value backend = config.get("backend");
  if (backend.is_text()) s.backend = backend.as_text();
  const Value last_fit = config.get("last_fit_time");
  if (last_fit.is_timestamp()) s.last_fit = last_fit.as_timestamp();
  read_model(s, config);

  const Value freq = config.get("freq");
  if (is_set(freq) && freq.is_text() && s.last) {
    try {
      const Duration step = parse_duration(freq.as_text());
      if (step.count() > 0) s.step = step;
      s.stale = s.stale_at(now);
    } catch (const std::invalid_argument&) {
      // The engine reports a bad freq at the next fit; a view has no step.
    }
  }

  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder_path, ec)) {
    if (is_set_aside_file_name(entry.path().filename().string())) s.set_aside = true;
  }
  return s;
}

std::vector<fs::path> series_folders(const fs::path& model_dir) {
  std::error_code ec;
  std::vector<fs::path> folders;
  for (const auto& entry : fs::directory_iterator(model_dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(".") && entry.is_directory(ec)) folders.push_back(entry.path());
  }
  if (ec) throw std::runtime_error("cannot list " + model_dir.string() + ": " + ec.message());
  std::sort(folders.begin(), folders.end(), [](const fs::path& a, const fs::path& b) {
    return module_before(a.filename().string(), b.filename().string());
  });
  return folders;
}

std::optional<uid_t> directory_owner(const fs::path& model_dir) {
  struct stat st {};
  if (::stat(model_dir.c_str(), &st) != 0) return std::nullopt;
  return st.st_uid;
}

}  // namespace virn::views
