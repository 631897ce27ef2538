#include "console/series_index.hpp"

#include <sys/resource.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "util/log.hpp"
#include "views/row_verdict.hpp"
#include "views/view_text.hpp"

namespace virn::console {
namespace {

namespace fs = std::filesystem;

// A writer holds a folder for one row, well under this; a folder held longer
// (a fit) is read without the lock and read again at the next pass.
constexpr std::chrono::milliseconds k_lock_wait{50};

// During the first pass over a large directory the overview shows what has
// been read so far, this many folders at a time.
constexpr std::size_t k_first_pass_batch = 2000;

// After the first whole pass, the background passes rest this many times as
// long as they spent reading changed folders (5 % of one core at most): on a
// host where every series changes between two passes, as every series that
// reports every few minutes does, the index would otherwise read every
// folder again and again, taking a core and the series' locks from the
// consumers. Its picture then grows older instead; the page says how old.
constexpr int k_rest_per_busy = 19;
// Rests shorter than this are added up first.
constexpr std::chrono::milliseconds k_shortest_rest{100};

std::int64_t mtime_ns(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

std::optional<std::int64_t> module_id_of(const std::string& name) {
  // Nineteen digits always fit an int64; a longer name is no module id.
  if (!views::is_number_text(name) || name.size() > 18) return std::nullopt;
  return std::stoll(name);
}

std::string verdict_of(const views::SeriesStatus& status) {
  if (!status.has_model || !status.rows || *status.rows == 0) return {};
  try {
    return views::explain_row(status.folder, std::nullopt, k_lock_wait).anomalous ? "anomalous" : "normal";
  } catch (const std::exception&) {
    // No verdict: the model or the rows cannot be used; the flags say why.
    return {};
  }
}

}  // namespace

SeriesIndex::SeriesIndex(fs::path model_dir, SettingsMap database, std::size_t judge_later_above)
    : model_dir_(std::move(model_dir)),
      database_(std::move(database)),
      judge_later_above_(judge_later_above),
      snapshot_(std::make_shared<IndexSnapshot>()) {}

SeriesIndex::~SeriesIndex() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void SeriesIndex::start(std::chrono::milliseconds period) {
  if (thread_.joinable()) return;
  thread_ = std::thread([this, period] { run(period); });
}

void SeriesIndex::run(std::chrono::milliseconds period) {
  // The lowest priority short of idle: the passes yield to the server's
  // workers, yet still move on a host that is never idle (at idle priority
  // a busy host would leave the overview empty).
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    lock.unlock();
    try {
      std::lock_guard pass_lock(pass_mutex_);
      pass(snapshot()->complete);
    } catch (const std::exception& e) {
      log::error(std::string("[console] series index: ") + e.what());
    }
    lock.lock();
    wake_.wait_for(lock, period, [this] { return stopping_.load(); });
  }
}

std::shared_ptr<const IndexSnapshot> SeriesIndex::snapshot() const {
  std::lock_guard lock(mutex_);
  return snapshot_;
}

void SeriesIndex::publish(std::shared_ptr<const IndexSnapshot> next) {
  std::lock_guard lock(mutex_);
  snapshot_ = std::move(next);
}

void SeriesIndex::refresh() {
  std::lock_guard pass_lock(pass_mutex_);
  pass(false);
}

bool SeriesIndex::rest(std::chrono::steady_clock::duration length) {
  std::unique_lock lock(mutex_);
  return !wake_.wait_for(lock, length, [this] { return stopping_.load(); });
}

void SeriesIndex::pass(bool paced) {
  const auto started = std::chrono::steady_clock::now();
  const std::shared_ptr<const IndexSnapshot> previous = snapshot();
  auto next = std::make_shared<IndexSnapshot>();
  next->read_at = Timestamp::now();

  // The database first: its names and events belong with the folders read
  // right after.
  next->modules = previous->modules;
  next->last_events = previous->last_events;
  next->servers = previous->servers;
  if (!database_.empty()) {
    try {
      if (!db_) db_ = std::make_unique<TavrixDB>(database_);
      next->servers = read_servers(*db_);
      next->modules = std::make_shared<const std::unordered_map<std::int64_t, ModuleInfo>>(read_modules(*db_));
      next->last_events =
          std::make_shared<const std::unordered_map<std::int64_t, Timestamp>>(read_last_events(*db_));
    } catch (const std::exception& e) {
      next->database_error = e.what();
      db_.reset();  // a fresh connection at the next pass
    }
  }

  std::unordered_map<std::string, std::shared_ptr<const IndexedSeries>> known;
  known.reserve(previous->series.size());
  for (const auto& entry : previous->series) known.emplace(entry->status.module, entry);

  std::vector<std::pair<std::int64_t, std::string>> folders;
  std::error_code ec;
  for (fs::directory_iterator it(model_dir_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const auto id = module_id_of(name);
    if (id && it->is_directory(ec)) folders.emplace_back(*id, name);
  }
  if (ec) next->folder_error = "cannot list " + model_dir_.string() + ": " + ec.message();
  std::sort(folders.begin(), folders.end());

  const std::optional<uid_t> owner = views::directory_owner(model_dir_);
  // The first pass publishes as it goes, and over a large directory lists
  // every folder without judging any; the verdicts follow in the next pass.
  const bool show_progress = !previous->complete;
  const bool first_pass = show_progress && folders.size() > judge_later_above_;
  std::chrono::steady_clock::duration rest_owed{0};
  for (const auto& [id, name] : folders) {
    if (stopping_) return;  // nothing half read is published
    if (paced && rest_owed >= k_shortest_rest) {
      if (!rest(rest_owed)) return;
      rest_owed = {};
    }
    const fs::path folder = model_dir_ / name;
    struct stat folder_st {};
    if (::stat(folder.c_str(), &folder_st) != 0) continue;  // gone meanwhile
    struct stat data_st {};
    const bool has_data = ::stat((folder / "data").c_str(), &data_st) == 0;
    const std::int64_t data_mtime = has_data ? mtime_ns(data_st) : 0;
    const std::int64_t data_size = has_data ? static_cast<std::int64_t>(data_st.st_size) : -1;

    const auto old = known.find(name);
    const bool unchanged = old != known.end() && old->second->folder_mtime_ns == mtime_ns(folder_st) &&
                           old->second->data_mtime_ns == data_mtime && old->second->data_size == data_size;
    const bool kept = unchanged && (old->second->verdict_read || first_pass);
    const auto reading = std::chrono::steady_clock::now();
    if (kept) {
      next->series.push_back(old->second);
    } else if (unchanged) {
      auto entry = std::make_shared<IndexedSeries>(*old->second);
      entry->verdict = verdict_of(entry->status);
      entry->verdict_read = true;
      next->series.push_back(std::move(entry));
    } else {
      auto entry = std::make_shared<IndexedSeries>();
      entry->module_id = id;
      entry->status = views::inspect(folder, next->read_at, owner, k_lock_wait);
      if (!first_pass) {
        entry->verdict = verdict_of(entry->status);
        entry->verdict_read = true;
      }
      // A folder read while a writer held it is read again next time.
      if (!entry->status.locked) {
        entry->folder_mtime_ns = mtime_ns(folder_st);
        entry->data_mtime_ns = data_mtime;
        entry->data_size = data_size;
      }
      next->series.push_back(std::move(entry));
    }
    if (!kept) rest_owed += (std::chrono::steady_clock::now() - reading) * k_rest_per_busy;
    if (show_progress && next->series.size() % k_first_pass_batch == 0) {
      publish(std::make_shared<IndexSnapshot>(*next));
    }
  }
  next->complete = true;
  next->pass_time = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  publish(std::move(next));
}

}  // namespace virn::console
