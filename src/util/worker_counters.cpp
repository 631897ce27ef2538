/*
 * Counting goes through one process-wide pointer into the shared table: use_slot sets it, add and
 * observe_fit write through it, and totals sums the table from whichever process asks. The pointer
 * itself is ordinary memory that fork copies, so a child goes on counting in its parent's slot
 * until it calls use_slot itself.
 */
#include "util/worker_counters.hpp"

#include <algorithm>
#include <new>

#include "util/fork_shared.hpp"

namespace virn::counters {
namespace {

Slot* g_slot = nullptr;

}  // namespace

SharedTable::SharedTable() {
  // An atomic that fell back to a lock would keep that lock in each process's own memory, where it
  // holds off no other process.
  static_assert(std::atomic<std::int64_t>::is_always_lock_free, "the counters cross processes");
  slots_ = new (map_fork_shared(sizeof(Slot) * k_slots, "shared counters")) Slot[k_slots];
}

SharedTable::~SharedTable() {
  // A process that still counts into the table must not write to a mapping
  // that is gone.
  if (g_slot >= slots_ && g_slot < slots_ + k_slots) g_slot = nullptr;
  unmap_fork_shared(slots_, sizeof(Slot) * k_slots);
}

Slot& SharedTable::slot(std::size_t index) { return slots_[std::min(index, k_slots - 1)]; }

Totals SharedTable::totals() const {
  Totals totals;
  for (std::size_t i = 0; i < k_slots; ++i) {
    const Slot& slot = slots_[i];
    for (std::size_t c = 0; c < k_counter_count; ++c) totals.counts[c] += slot.counts[c].load(std::memory_order_relaxed);
    for (std::size_t b = 0; b < totals.fit_buckets.size(); ++b) {
      totals.fit_buckets[b] += slot.fit_buckets[b].load(std::memory_order_relaxed);
    }
    totals.fit_nanoseconds += slot.fit_nanoseconds.load(std::memory_order_relaxed);
  }
  return totals;
}

void use_slot(Slot* slot) { g_slot = slot; }

void add(Counter counter, std::int64_t amount) {
  if (g_slot == nullptr) return;
  g_slot->counts[static_cast<std::size_t>(counter)].fetch_add(amount, std::memory_order_relaxed);
}

void observe_fit(std::chrono::nanoseconds spent) {
  if (g_slot == nullptr) return;
  const double seconds = std::chrono::duration<double>(spent).count();
  // lower_bound finds the first bound not below the duration, so bounds are inclusive: 0.05 s
  // lands in bucket 1, 0.07 s in bucket 2, and 400 s in bucket 10, the extra one.
  const auto bucket = static_cast<std::size_t>(
      std::lower_bound(k_fit_second_bounds.begin(), k_fit_second_bounds.end(), seconds) - k_fit_second_bounds.begin());
  g_slot->fit_buckets[bucket].fetch_add(1, std::memory_order_relaxed);
  g_slot->fit_nanoseconds.fetch_add(spent.count(), std::memory_order_relaxed);
  g_slot->counts[static_cast<std::size_t>(Counter::fits_done)].fetch_add(1, std::memory_order_relaxed);
}

}  // namespace virn::counters
