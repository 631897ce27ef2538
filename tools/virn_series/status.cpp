// virn-series status MODELDIR: one line per series folder, for an operator
// who wants to know which series are behind, unfitted or damaged.
//
// Status only reads. The store's own opening (TavrixSeries) would create a
// missing data file, so config and data are read directly, and a folder's
// ".lock" is taken only when it exists: one made by root here would shut the
// service out of the series.

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands.hpp"
#include "series/data_file.hpp"
#include "series/file_names.hpp"
#include "series/series_lock.hpp"
#include "series/settings_codec.hpp"
#include "series/storage_error.hpp"
#include "util/duration.hpp"

namespace virn::series_tool {
namespace {

namespace fs = std::filesystem;

// Long enough to pass a consumer's row, short enough that a folder held by a
// fit does not stall the whole listing: that folder is reported as locked
// and read anyway (every file is replaced atomically, so a read never meets
// a torn file).
constexpr std::chrono::milliseconds k_lock_wait{500};

// A series counts as stale once its newest sample is this many steps old:
// one or two late samples are normal jitter of a collector.
constexpr int k_stale_steps = 3;

struct SeriesStatus {
  std::string module;
  std::string folder;
  std::optional<std::size_t> rows;
  std::optional<Timestamp> first, last;
  std::optional<std::string> backend;
  std::optional<std::string> model_id;
  std::optional<Timestamp> model_time;
  std::optional<Timestamp> last_fit;
  bool has_model = false;
  bool locked = false;
  bool stale = false;
  bool set_aside = false;
  std::vector<std::string> problems;  // why the series is unreadable
  // Why VIRN cannot write the series (the first reason found), none when it can.
  std::optional<std::string> unwritable;

  bool unreadable() const { return !problems.empty(); }
  std::vector<std::string> flags() const {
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
};

bool is_number_text(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Numeric module ids by value (of any length), then every other name by text.
bool module_before(const std::string& a, const std::string& b) {
  const bool a_num = is_number_text(a), b_num = is_number_text(b);
  if (a_num != b_num) return a_num;
  if (a_num) {
    const std::string_view a_digits = std::string_view(a).substr(std::min(a.find_first_not_of('0'), a.size()));
    const std::string_view b_digits = std::string_view(b).substr(std::min(b.find_first_not_of('0'), b.size()));
    if (a_digits.size() != b_digits.size()) return a_digits.size() < b_digits.size();
    if (a_digits != b_digits) return a_digits < b_digits;
  }
  return a < b;
}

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
// that the user running status cannot write stops it recording the series.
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
  // Rows stand in the order they arrived, so the extremes are searched.
  for (std::size_t row = 0; row < table.rows(); ++row) {
    if (!table.ds_is_valid(row)) continue;
    const Timestamp t{table.ds()[row]};
    if (!s.first || t < *s.first) s.first = t;
    if (!s.last || t > *s.last) s.last = t;
  }
}

SeriesStatus inspect(const fs::path& folder_path, Timestamp now, std::optional<uid_t> owner) {
  SeriesStatus s;
  s.module = folder_path.filename().string();
  s.folder = folder_path.string();
  // Before the lock is taken, which may be held by a writer of the folder.
  if (owner) s.unwritable = why_unwritable(folder_path, *owner);

  std::optional<SeriesLock> lock;
  try {
    // Without a lock file no process works on the series.
    if (is_regular_file(file_names::lock_path(s.folder))) lock.emplace(s.folder, k_lock_wait);
  } catch (const SeriesLockTimeout&) {
    s.locked = true;
  } catch (const std::exception&) {
    // No right to create the lock file (another user's tree): read without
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
      s.stale = step.count() > 0 && now - *s.last > step * k_stale_steps;
    } catch (const std::invalid_argument&) {
      // The engine reports a bad freq at the next fit; status has no step.
    }
  }

  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder_path, ec)) {
    if (is_set_aside_file_name(entry.path().filename().string())) s.set_aside = true;
  }
  return s;
}

std::string cell(const std::optional<Timestamp>& t) { return t ? minute_text(*t) : "-"; }
std::string age_cell(const std::optional<Timestamp>& t, Timestamp now) { return t ? age_text(now - *t) : "-"; }

std::string join(const std::vector<std::string>& parts, const char* separator) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : separator) + p;
  return out;
}

struct Summary {
  std::size_t series = 0, with_model = 0, stale = 0, set_aside = 0, unreadable = 0, unwritable = 0, locked = 0;
};

Summary summarise(const std::vector<SeriesStatus>& all) {
  Summary sum;
  for (const SeriesStatus& s : all) {
    ++sum.series;
    sum.with_model += s.has_model;
    sum.stale += s.stale;
    sum.set_aside += s.set_aside;
    sum.unreadable += s.unreadable();
    sum.unwritable += s.unwritable.has_value();
    sum.locked += s.locked;
  }
  return sum;
}

std::string table_text(const std::vector<SeriesStatus>& all, Timestamp now) {
  std::vector<std::vector<std::string>> rows;
  rows.push_back({"MODULE", "ROWS", "FIRST", "LAST", "AGE", "BACKEND", "MODEL", "MODEL-AGE", "LAST-FIT", "FLAGS"});
  for (const SeriesStatus& s : all) {
    std::string flags = join(s.flags(), ",");
    std::vector<std::string> reasons = s.problems;
    if (s.unwritable) reasons.push_back(*s.unwritable);
    if (!reasons.empty()) flags += "  " + join(reasons, "; ");
    rows.push_back({s.module, s.rows ? std::to_string(*s.rows) : "-", cell(s.first), cell(s.last),
                    age_cell(s.last, now), s.backend.value_or("-"), s.model_id ? s.model_id->substr(0, 8) : "-",
                    age_cell(s.model_time, now), cell(s.last_fit), flags.empty() ? "-" : flags});
  }
  std::vector<std::size_t> width(rows.front().size(), 0);
  for (const auto& row : rows) {
    for (std::size_t c = 0; c + 1 < row.size(); ++c) width[c] = std::max(width[c], row[c].size());
  }
  std::ostringstream out;
  for (const auto& row : rows) {
    for (std::size_t c = 0; c < row.size(); ++c) {
      // Counts and ages read best right-aligned, the rest left-aligned.
      const bool right = c == 1 || c == 4 || c == 7;
      const std::string pad(c + 1 < row.size() ? width[c] - row[c].size() : 0, ' ');
      out << (right ? pad + row[c] : row[c] + (c + 1 < row.size() ? pad : "")) << (c + 1 < row.size() ? "  " : "\n");
    }
  }
  const Summary sum = summarise(all);
  out << sum.series << " series: " << sum.with_model << " with model, " << sum.stale << " stale, " << sum.set_aside
      << " set-aside, " << sum.unreadable << " unreadable";
  if (sum.unwritable > 0) out << ", " << sum.unwritable << " unwritable";
  if (sum.locked > 0) out << ", " << sum.locked << " locked";
  out << "\n";
  return out.str();
}

nlohmann::ordered_json time_json(const std::optional<Timestamp>& t) {
  return t ? nlohmann::ordered_json(t->to_text()) : nlohmann::ordered_json();
}

nlohmann::ordered_json age_json(const std::optional<Timestamp>& t, Timestamp now) {
  if (!t) return nullptr;
  return std::chrono::duration_cast<std::chrono::seconds>(now - *t).count();
}

std::string json_text(const std::vector<SeriesStatus>& all, Timestamp now) {
  using json = nlohmann::ordered_json;
  json series = json::array();
  for (const SeriesStatus& s : all) {
    series.push_back(json{
        {"module", s.module},
        {"folder", s.folder},
        {"rows", s.rows ? json(*s.rows) : json()},
        {"first", time_json(s.first)},
        {"last", time_json(s.last)},
        {"age_seconds", age_json(s.last, now)},
        {"backend", s.backend ? json(*s.backend) : json()},
        {"best_model_id", s.model_id ? json(*s.model_id) : json()},
        {"model_time", time_json(s.model_time)},
        {"model_age_seconds", age_json(s.model_time, now)},
        {"last_fit_time", time_json(s.last_fit)},
        {"flags", s.flags()},
        {"problems", s.problems},
        {"unwritable", s.unwritable ? json(*s.unwritable) : json()},
    });
  }
  const Summary sum = summarise(all);
  const json doc{
      {"now", now.to_text()},
      {"series", std::move(series)},
      {"summary",
       {{"series", sum.series},
        {"with_model", sum.with_model},
        {"stale", sum.stale},
        {"set_aside", sum.set_aside},
        {"unreadable", sum.unreadable},
        {"unwritable", sum.unwritable},
        {"locked", sum.locked}}},
  };
  return doc.dump(2) + "\n";
}

}  // namespace

int status(const std::vector<std::string>& args) {
  std::optional<std::string> model_dir;
  bool as_json = false;
  // Whole seconds: ages are shown no finer.
  Timestamp now{Timestamp::now().ns / 1'000'000'000 * 1'000'000'000};
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--json") {
      as_json = true;
    } else if (args[i] == "--now") {
      if (i + 1 == args.size()) throw UsageError("--now needs a time");
      const auto t = Timestamp::parse(args[++i]);
      if (!t) throw UsageError("--now \"" + args[i] + "\" is not a date-time");
      now = *t;
    } else if (args[i].starts_with("-") && args[i] != "-") {
      throw UsageError("unknown option " + args[i] + " for status");
    } else if (model_dir) {
      throw UsageError("wrong number of arguments for status");
    } else {
      model_dir = args[i];
    }
  }
  if (!model_dir) throw UsageError("wrong number of arguments for status");
  std::error_code ec;
  if (!fs::is_directory(*model_dir, ec)) throw std::runtime_error("no model directory at " + *model_dir);

  std::vector<fs::path> folders;
  for (const auto& entry : fs::directory_iterator(*model_dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(".") && entry.is_directory(ec)) folders.push_back(entry.path());
  }
  if (ec) throw std::runtime_error("cannot list " + *model_dir + ": " + ec.message());
  std::sort(folders.begin(), folders.end(), [](const fs::path& a, const fs::path& b) {
    return module_before(a.filename().string(), b.filename().string());
  });

  // One folder at a time, each lock released before the next is taken: a
  // listing must never hold up the daemon for longer than one read.
  // The service runs as the model directory's owner.
  std::optional<uid_t> owner;
  if (struct stat st {}; ::stat(model_dir->c_str(), &st) == 0) owner = st.st_uid;
  std::vector<SeriesStatus> all;
  for (const fs::path& folder : folders) all.push_back(inspect(folder, now, owner));
  std::cout << (as_json ? json_text(all, now) : table_text(all, now));
  return 0;
}

std::string age_text(Duration span) {
  const bool future = span.count() < 0;
  const std::int64_t s = std::chrono::duration_cast<std::chrono::seconds>(future ? -span : span).count();
  std::string text;
  if (s < 60) {
    text = std::to_string(s) + "s";
  } else if (s < 3600) {
    text = std::to_string(s / 60) + "m";
  } else if (s < 2 * 86400) {
    text = std::to_string(s / 3600) + "h";
  } else {
    text = std::to_string(s / 86400) + "d";
  }
  return future ? "-" + text : text;
}

std::string minute_text(Timestamp time) { return time.to_text().substr(0, 16); }

}  // namespace virn::series_tool
