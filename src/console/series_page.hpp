#pragma once

// "/series/{id}": one series: the plot with the model's expectation and band
// (the picture of `virn-series plot`), the anomalies in it with their
// reasons, the folder's status, settings and models, and the module's latest
// events.

#include <optional>
#include <string>
#include <vector>

#include "console/console_db.hpp"
#include "util/timestamp.hpp"

namespace virn::console {

// What the database gives the page; the folder gives the rest.
struct SeriesPageData {
  std::optional<ModuleInfo> module;
  std::vector<EventRow> events;
  std::optional<std::string> database_error;
};

inline constexpr int k_events_shown = 50;
inline constexpr std::size_t k_anomalies_shown = 50;

// The page of the series in `folder` (whose name is the module id), or none
// when there is no such folder.
std::optional<std::string> series_html(const std::string& folder, const std::string& module_id,
                                       const SeriesPageData& data, Timestamp now, int refresh_seconds);

}  // namespace virn::console
