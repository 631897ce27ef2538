#pragma once

// The console's picture of every series, kept in memory so that the
// overview of 100,000 series never reads 100,000 folders for one request.
// A pass lists the model directory and reads again only the folders that
// changed since the last pass (every file of a folder is replaced by a
// rename, so the folder's own time changes with each write), then reads the
// module names, the latest events and the server rows from the database.
// The background thread runs at the lowest priority (nice 19) and, after its
// first whole pass, rests between the folders it reads so that it reads for
// at most 5 % of the time: the console must not slow the judging of values.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "console/console_db.hpp"
#include "util/parse_config.hpp"
#include "views/series_status.hpp"

namespace virn::console {

struct IndexedSeries {
  std::int64_t module_id = 0;
  views::SeriesStatus status;
  // The best model's verdict on the newest row: "anomalous", "normal", or
  // empty when there is none (no model, no rows, the model unusable).
  std::string verdict;
  // Whether the verdict was looked for: the first pass over a large
  // directory leaves it to the next.
  bool verdict_read = false;
  // What the folder looked like when it was read; a pass that finds the
  // same reads nothing.
  std::int64_t folder_mtime_ns = 0;
  std::int64_t data_mtime_ns = 0;
  std::int64_t data_size = -1;
};

struct IndexSnapshot {
  std::vector<std::shared_ptr<const IndexedSeries>> series;  // by module id
  // Shared between snapshots: a pass that publishes its progress copies no map.
  std::shared_ptr<const std::unordered_map<std::int64_t, ModuleInfo>> modules =
      std::make_shared<std::unordered_map<std::int64_t, ModuleInfo>>();
  std::shared_ptr<const std::unordered_map<std::int64_t, Timestamp>> last_events =
      std::make_shared<std::unordered_map<std::int64_t, Timestamp>>();
  std::vector<ServerRow> servers;
  std::optional<std::string> database_error;  // the last pass's, when it failed
  std::optional<std::string> folder_error;    // the model directory could not be listed
  bool complete = false;                      // a whole pass is in it
  Timestamp read_at;                          // when the pass that made it began
  std::chrono::milliseconds pass_time{0};     // how long that pass took
};

class SeriesIndex {
 public:
  // `database` holds the connection keys; empty means no database (the
  // pages then show the folders alone). A first pass over more than
  // `judge_later_above` folders lists them without judging any, so that a
  // large directory shows whole quickly; the verdicts follow at the next.
  SeriesIndex(std::filesystem::path model_dir, SettingsMap database, std::size_t judge_later_above = 2000);
  ~SeriesIndex();
  SeriesIndex(const SeriesIndex&) = delete;
  SeriesIndex& operator=(const SeriesIndex&) = delete;

  // Starts the background passes, one every `period` after the last ended.
  void start(std::chrono::milliseconds period);

  // One whole pass now, in the caller's thread, without rests.
  void refresh();

  // The latest published picture; never null (empty before the first pass).
  std::shared_ptr<const IndexSnapshot> snapshot() const;

  const std::filesystem::path& model_dir() const { return model_dir_; }

 private:
  // `paced`: resting as the background passes do after the first.
  void pass(bool paced);
  // False when the index stops meanwhile.
  bool rest(std::chrono::steady_clock::duration length);
  void publish(std::shared_ptr<const IndexSnapshot> next);
  void run(std::chrono::milliseconds period);

  std::filesystem::path model_dir_;
  SettingsMap database_;
  std::size_t judge_later_above_;
  std::unique_ptr<TavrixDB> db_;
  std::mutex pass_mutex_;  // one pass at a time
  mutable std::mutex mutex_;
  std::shared_ptr<const IndexSnapshot> snapshot_;
  std::condition_variable wake_;
  // Read by a pass between folders too: the console's process ending must
  // not wait for a pass over 100,000 folders.
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace virn::console
