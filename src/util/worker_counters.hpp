#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

// What the server's processes count for its metrics. Every process of a
// running server owns one slot of a table in a shared anonymous mapping made
// before the first fork, so the counts reach the process that serves them
// without a lock or a message on the row path, and a worker started again
// goes on counting in its predecessor's slot. A process without a slot (a
// command, a tool, a test) counts nothing: the code that counts works the
// same either way.
namespace virn::counters {

enum class Counter : std::size_t {
  values_judged,
  anomalies,
  events_raised,
  events_suppressed_episode,
  events_suppressed_budget,
  fits_done,
  fits_failed,
  series_resets,
  files_set_aside,
  storage_errors,
  database_errors,
  database_outages,
  worker_restarts,
};
inline constexpr std::size_t k_counter_count = static_cast<std::size_t>(Counter::worker_restarts) + 1;

// Upper bounds, in seconds, of the fit duration histogram's buckets; one
// more bucket takes the fits beyond the last.
inline constexpr std::array<double, 10> k_fit_second_bounds = {0.01, 0.05, 0.1, 0.5, 1, 5, 10, 30, 60, 300};

// One process's counts. Its one writer adds with relaxed atomics; readers
// see each count on its own, never a consistent set, which a scrape does
// not need.
struct alignas(64) Slot {
  std::array<std::atomic<std::int64_t>, k_counter_count> counts{};
  // Fits per bucket, not cumulative: the reader sums them up.
  std::array<std::atomic<std::int64_t>, k_fit_second_bounds.size() + 1> fit_buckets{};
  std::atomic<std::int64_t> fit_nanoseconds{0};
};

// The sum over every slot.
struct Totals {
  std::array<std::int64_t, k_counter_count> counts{};
  std::array<std::int64_t, k_fit_second_bounds.size() + 1> fit_buckets{};
  std::int64_t fit_nanoseconds = 0;

  std::int64_t operator[](Counter counter) const { return counts[static_cast<std::size_t>(counter)]; }
};

// The table of slots in a mapping shared with every process forked after it
// is made. Slot 0 is the main process's; a slot index past the end shares
// the last slot (its writers add atomically, so nothing is lost).
class SharedTable {
 public:
  static constexpr std::size_t k_slots = 256;
  SharedTable();
  ~SharedTable();
  SharedTable(const SharedTable&) = delete;
  SharedTable& operator=(const SharedTable&) = delete;

  Slot& slot(std::size_t index);
  Totals totals() const;

 private:
  Slot* slots_ = nullptr;
};

// The slot this process counts in from now on; nullptr stops counting.
void use_slot(Slot* slot);

void add(Counter counter, std::int64_t amount = 1);
// One fit that saved its model, and how long it took.
void observe_fit(std::chrono::nanoseconds spent);

}  // namespace virn::counters
