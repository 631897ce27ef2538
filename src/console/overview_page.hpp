#pragma once

// "/": this server and its members, then one row per series, sorted,
// filtered and paged on the server side by the query (links and a form, no
// script): ?sort=…&order=asc|desc&q=…&flag=…&page=N.

#include <cstddef>
#include <string>

#include "console/http_message.hpp"
#include "console/series_index.hpp"
#include "util/timestamp.hpp"

namespace virn::console {

inline constexpr std::size_t k_rows_per_page = 100;

struct OverviewQuery {
  std::string sort = "module";  // one of k_sort_keys
  bool descending = false;
  std::string text;  // q: part of the module id, name, agent or backend, any case
  std::string flag;  // a flag, or "anomalous" for that verdict; empty: all
  std::size_t page = 1;
};

// Values outside what the page knows fall back to the defaults.
OverviewQuery parse_overview_query(const HttpRequest& request);

// The whole page. `server_name` marks this server among the members.
std::string overview_html(const IndexSnapshot& index, const OverviewQuery& query, Timestamp now,
                          const std::string& server_name, int refresh_seconds);

}  // namespace virn::console
