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
      if (id) {
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
          if (it->id == *id) {
            entries_.splice(entries_.begin(), entries_, it);
            return entries_.front().model;
          }
        }
      }
    }
    auto model = std::make_shared<const T>(read());
    // A file that changed while it was read is not remembered under either name.
    if (!id || ModelFileIdentity::of(path) != id) return model;
    const std::lock_guard<std::mutex> hold(mutex_);
    std::erase_if(entries_, [&](const Entry& e) { return e.id.path == path; });
    entries_.push_front(Entry{*id, model, weigh_(*model)});
    std::size_t total = 0;
    for (const Entry& e : entries_) total += e.weight;
    while (entries_.size() > 1 && (entries_.size() > capacity_ || total > budget_)) {
      total -= entries_.back().weight;
      entries_.pop_back();
    }
    return model;
  }

  // What the kept models weigh together.
  std::size_t weight() const {
    const std::lock_guard<std::mutex> hold(mutex_);
    std::size_t total = 0;
    for (const Entry& e : entries_) total += e.weight;
    return total;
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
  std::list<Entry> entries_;
};

}  // namespace virn
