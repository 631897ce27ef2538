#pragma once

#include <cstdint>
#include <string>

#include "util/worker_counters.hpp"

namespace virn {

// What one scrape of /metrics shows: the counts summed over every process of
// the server, and the gauges read at the moment of the scrape.
struct MetricsSnapshot {
  counters::Totals totals;
  std::int64_t queued_rows = 0;
  // Seconds since the oldest state still waiting in the queue was taken by
  // its host; 0 when no state waits.
  double oldest_queued_state_age = 0;
  std::int64_t catch_up_modules_planned = 0;
  std::int64_t catch_up_modules_done = 0;
  std::int64_t catch_up_values_recorded = 0;
  std::int64_t members = 0;
  std::int64_t modules_owned = 0;
  std::string version;
};

// The snapshot in the Prometheus text exposition format, version 0.0.4:
// HELP and TYPE before each family, one family once.
std::string metrics_text(const MetricsSnapshot& snapshot);

// The content type that names that format.
inline constexpr const char* k_metrics_content_type = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace virn
