#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace virn {

// Which file, in which version. Model files are written once, through a
// rename, so a file with the same identity holds the same bytes.
struct ModelFileIdentity {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;
  bool operator==(const ModelFileIdentity&) const = default;

  // None when nothing regular can be stat'ed at `path`.
  static std::optional<ModelFileIdentity> of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return ModelFileIdentity{path, st.st_dev, st.st_ino, st.st_size,
                             static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
  }
};

// The models a process loaded last, most recent first. A consumer judges
// every sample of a series with the same model until the next refit, and
// parsing a model file can cost far more than judging with it. An entry is
// found only while the file keeps its identity, so a replaced or damaged
// file is read anew (and fails anew); a load that throws caches nothing.
// Entries are dropped from the old end once there are more than `capacity`
// or their weights (what `weigh` says of each model) add up to more than
// `budget`; the newest entry always stays. The backends bound their caches
// by weight alone: a process that judges many series keeps every model it
// judged lately as long as they fit in the budget.
template <typename T>
class ModelFileCache {
 public:
  ModelFileCache(std::size_t capacity, std::size_t budget, std::function<std::size_t(const T&)> weigh)
      : capacity_(capacity), budget_(budget), weigh_(std::move(weigh)) {}

  std::shared_ptr<const T> load(const std::string& path, const std::function<T()>& read) {
    const std::optional<ModelFileIdentity> id = ModelFileIdentity::of(path);
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      // Found by path, then checked for the same file: a cache of thousands
      // of small models is looked up at every row.
      const auto found = by_path_.find(path);
      if (id && found != by_path_.end() && found->second->id == *id) {
        entries_.splice(entries_.begin(), entries_, found->second);
        return entries_.front().model;
      }
    }
    auto model = std::make_shared<const T>(read());
    // A file that changed while it was read is not remembered under either name.
    if (!id || ModelFileIdentity::of(path) != id) return model;
    const std::lock_guard<std::mutex> hold(mutex_);
    if (const auto stale = by_path_.find(path); stale != by_path_.end()) {
      total_ -= stale->second->weight;
      entries_.erase(stale->second);
      by_path_.erase(stale);
    }
    entries_.push_front(Entry{*id, model, weigh_(*model)});
    by_path_[path] = entries_.begin();
    total_ += entries_.front().weight;
    while (entries_.size() > 1 && (entries_.size() > capacity_ || total_ > budget_)) {
      total_ -= entries_.back().weight;
      by_path_.erase(entries_.back().id.path);
      entries_.pop_back();
    }
    return model;
  }

  // What the kept models weigh together.
  std::size_t weight() const {
    const std::lock_guard<std::mutex> hold(mutex_);
    return total_;
  }

 private:
  struct Entry {
    ModelFileIdentity id;
    std::shared_ptr<const T> model;
    std::size_t weight = 0;
  };
  const std::size_t capacity_;
  const std::size_t budget_;
  const std::function<std::size_t(const T&)> weigh_;
  mutable std::mutex mutex_;
  std::list<Entry> entries_;  // most recent first
  std::unordered_map<std::string, typename std::list<Entry>::iterator> by_path_;
  std::size_t total_ = 0;
};

}  // namespace virn
