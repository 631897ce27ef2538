#include "server/stored_history.hpp"

#include <ctime>

#include "anomaly_detection/functions.hpp"
#include "anomaly_detection/series_settings.hpp"
#include "db/statements.hpp"
#include "series/held_samples.hpp"
#include "server/sample_row.hpp"
#include "util/duration.hpp"

namespace virn {

std::vector<Row> stored_rows(TavrixDB& source, std::int64_t module_id, const std::string& history) {
  const std::int64_t span = parse_duration_seconds(history);
  const std::int64_t since = static_cast<std::int64_t>(std::time(nullptr)) - span;
  return source.sql(statements::k_module_data, {module_id, since});
}

StoredHistory read_stored_history(TavrixDB& source, std::int64_t module_id, const std::string& history) {
  const std::vector<Row> rows = stored_rows(source, module_id, history);
  StoredHistory stored;
  stored.values.reserve(rows.size());
  stored.times.reserve(rows.size());
  for (const Row& sample : rows) {
    stored.values.push_back(sample_value(column(sample, "datos")));
    stored.times.push_back(Timestamp::from_epoch_local(integer_column(column(sample, "utimestamp"), "utimestamp")));
  }
  return stored;
}

std::size_t merge_history(TavrixSeries& series, const std::vector<double>& values,
                          const std::vector<Timestamp>& times) {
  // A value the series holds already at its time (from live rows or an
  // earlier -t) is not added again, so a second -t changes nothing; the
  // autumn hour's second run, whose local times repeat with other values,
  // is added.
  HeldSamples held(series.data());
  std::vector<double> new_values;
  std::vector<Timestamp> new_times;
  for (std::size_t i = 0; i < times.size(); ++i) {
    if (held.insert(times[i].ns, values[i])) {
      new_values.push_back(values[i]);
      new_times.push_back(times[i]);
    }
  }
  const SeriesSettings series_settings(series);
  if (new_values.empty()) {
    if (!series.is_set("best_model_id") && !times.empty()) functions::autofit(series, series_settings, times.back());
    return 0;
  }
  // Older history lands before the live samples, so the series stays in
  // time order; then the module gets a model fitted on it all.
  functions::append_without_refit(series, series_settings, new_times, new_values, RowOrder::by_time);
  functions::autofit(series, series_settings, new_times.back());
  return new_values.size();
}

}  // namespace virn
