#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "db/row.hpp"
#include "db/tavrix_db.hpp"
#include "series/tavrix_series.hpp"
#include "util/timestamp.hpp"

namespace virn {

// A module's values as tagente_datos stores them, oldest first, at their
// local times.
struct StoredHistory {
  std::vector<double> values;
  std::vector<Timestamp> times;
};

// The module's rows of tagente_datos within `history` (a duration text)
// before now, oldest first.
std::vector<Row> stored_rows(TavrixDB& source, std::int64_t module_id, const std::string& history);

// The same as values at their local times.
StoredHistory read_stored_history(TavrixDB& source, std::int64_t module_id, const std::string& history);

// Merges stored history into a series (a time it holds already with the
// same value is skipped), keeps it in time order and fits it: what -t does
// per module. Returns how many rows it added.
std::size_t merge_history(TavrixSeries& series, const std::vector<double>& values,
                          const std::vector<Timestamp>& times);

}  // namespace virn
