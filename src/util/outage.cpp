/*
 * Follows one outage at a time: since_ is set exactly while it lasts, and pause_ holds the wait
 * that the next failure will return. Success clears the first and resets the second, so a later
 * failure is logged as a new outage.
 */
#include "util/outage.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "util/log.hpp"
#include "util/worker_counters.hpp"

namespace virn {

DatabaseOutage::DatabaseOutage(std::string who) : who_(std::move(who)) {}

std::chrono::seconds DatabaseOutage::failed(const std::string& error, Clock::time_point now) {
  // Counts every failure, the unlogged ones too.
  counters::add(counters::Counter::database_errors);
  if (!since_) {
    since_ = now;
    pause_ = k_first_pause;
    log::warning(fmt::format("{}: the database went away: {}; retrying quietly until it is back", who_, error));
  }
  const std::chrono::seconds pause = pause_;
  // The caller gets the value from before the doubling: 1, 2, 4, 8, 16, 32, then 60 s each time.
  pause_ = std::min(pause_ * 2, std::chrono::seconds(k_max_pause));
  return pause;
}

void DatabaseOutage::succeeded(Clock::time_point now) {
  if (!since_) return;
  const auto length = std::chrono::duration_cast<std::chrono::seconds>(now - *since_);
  since_.reset();
  pause_ = k_first_pause;
  log::info(fmt::format("{}: the database is back after {}", who_, outage_length_text(length)));
}

std::string outage_length_text(std::chrono::seconds length) {
  // A negative length reads as "0 s".
  const std::int64_t s = std::max<std::int64_t>(length.count(), 0);
  if (s < 60) return fmt::format("{} s", s);
  if (s < 3600) return fmt::format("{} min {} s", s / 60, s % 60);
  // 11045 s leaves 245 s after 3 hours, which gives "3 h 4 min".
  if (s < 86400) return fmt::format("{} h {} min", s / 3600, s % 3600 / 60);
  return fmt::format("{} d {} h", s / 86400, s % 86400 / 3600);
}

}  // namespace virn
