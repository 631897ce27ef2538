// Catch-up: the values a module reported while VIRN was not running are in
// tagente_datos; they are recorded, judged and turned into events as live
// values are, so that a restart leaves no gap in any series.
//
// One rule keeps each value once in a series: a value is recorded unless
// the series holds its time with its value. Catch-up tasks, live rows that
// find a gap before them, a restart in the middle of catch-up and the
// producer's poll overlap all meet under the series lock, and whichever
// comes first records the values; the others find them recorded. Time order
// alone cannot say it: local time repeats an hour every autumn, a host clock
// may be set back, and series written by older releases hold rows out of
// time order.

#include "server/catch_up.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "anomaly_detection/fit_error.hpp"
#include "anomaly_detection/functions.hpp"
#include "db/statements.hpp"
#include "series/data_file.hpp"
#include "series/held_samples.hpp"
#include "series/tavrix_exception.hpp"
#include "server/sample_row.hpp"
#include "server/stored_history.hpp"
#include "util/duration.hpp"
#include "util/floor_div.hpp"
#include "util/log.hpp"

namespace virn {
namespace {

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

constexpr std::int64_t k_ns_per_second = 1'000'000'000;

// The earliest epoch second whose local time is `latest` (whole seconds).
// A watermark in the autumn hour must not pass over the hour's second run,
// whose values lie later by the epoch but not by local time; mktime alone
// may resolve the time to either run. The shifts tried are the zones'
// daylight-saving steps.
std::int64_t earliest_epoch_of(std::int64_t latest) {
  const Timestamp whole{floor_div(latest, k_ns_per_second) * k_ns_per_second};
  const std::int64_t resolved = whole.to_epoch_local();
  for (const std::int64_t shift : {7200, 3600, 1800}) {
    if (Timestamp::from_epoch_local(resolved - shift) == whole) return resolved - shift;
  }
  return resolved;
}

// Every stored value read after the watermark lies at most a
// daylight-saving step before the series' latest time: older rows need not
// be held in memory to check it.
constexpr std::int64_t k_held_reach = 86400 * k_ns_per_second;

}  // namespace

std::int64_t database_now(TavrixDB& db) {
  const DbValue now = db.get_value(statements::k_database_now);
  if (const auto* epoch = std::get_if<std::int64_t>(&now)) return *epoch;
  return static_cast<std::int64_t>(std::time(nullptr));
}

std::size_t CatchUp::plan(std::vector<Row> modules, bool handover, std::int64_t planned_at, const ModuleTest& owns,
                          const ModuleTest& has_series) {
  std::size_t planned = 0;
  for (Row& module : modules) {
    const auto* id = std::get_if<std::int64_t>(&column(module, "id_agente_modulo"));
    if (id == nullptr || !owns(*id)) continue;
    // Alone, a module without a series starts as a new one (-t trains it).
    if (!handover && !has_series(*id)) continue;
    // The planning time: a module trained from its history takes the values
    // before it as history and judges the ones after it, as live values.
    if (!module.contains(k_catchup_column)) module[k_catchup_column] = planned_at;
    if (handover) {
      module[k_train_column] = std::int64_t{1};
      // The module's next state may come before this task: it carries the
      // handover too, so that a value judged elsewhere is not judged again.
      const auto* from = std::get_if<std::int64_t>(&column(module, k_catchup_column));
      handed_over_[*id] = from != nullptr ? *from : planned_at;
    }
    tasks_.push_back(std::move(module));
    ++planned;
  }
  if (planned == 0) return 0;
  // A new plan while an earlier one is done starts a new count.
  if (progress_->done.load() >= progress_->modules.load()) {
    progress_->started_ms.store(now_ms());
    progress_->values.store(0);
    progress_->events.store(0);
  }
  progress_->modules.fetch_add(static_cast<std::int64_t>(planned));
  return planned;
}

CatchUp::Owed CatchUp::owed(TavrixDB& db, std::size_t planned, bool handover, const Reach& reach,
                            const std::function<std::string(std::int64_t module_id)>& data_path) const {
  // (A data file's own time is no stand-in for its latest value: -t and
  // imports write old values now.)
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  const std::int64_t max_history_seconds = parse_duration_seconds(reach.max_history);
  Owed owed;
  for (std::size_t i = tasks_.size() - std::min(planned, tasks_.size() - next_); i < tasks_.size(); ++i) {
    const Row& task = tasks_[i];
    const std::int64_t module_id = integer_column(column(task, "id_agente_modulo"), "id_agente_modulo");
    const std::int64_t until = integer_column(column(task, k_catchup_column), k_catchup_column);
    std::optional<std::int64_t> latest;
    try {
      const std::string data = data_path(module_id);
      std::error_code ec;
      if (std::filesystem::is_regular_file(data, ec)) latest = data_file::latest_time(data_file::read(data));
    } catch (const std::exception&) {
      ++owed.unread;
      continue;
    }
    // Taken over: every stored value after the series' end is recorded (all
    // of the history for a module without a series). Alone: only those
    // within the reach.
    std::int64_t after = latest ? Timestamp{*latest}.to_epoch_local() : now - max_history_seconds;
    if (!handover) after = std::max(after, now - reach.catchup_seconds - 1);
    const DbValue count = db.get_value(statements::k_history_count_between, {module_id, after, until});
    if (const auto* n = std::get_if<std::int64_t>(&count)) owed.values += *n;
  }
  return owed;
}

std::vector<const Row*> CatchUp::next_tasks(std::size_t most, const ModuleTest& owns) {
  // The tasks handed out by the previous call are queued by now.
  if (next_ >= tasks_.size() && !tasks_.empty()) {
    tasks_.clear();
    tasks_.shrink_to_fit();
    next_ = 0;
  }
  std::vector<const Row*> batch;
  for (; next_ < tasks_.size() && batch.size() < most; ++next_) {
    const Row& task = tasks_[next_];
    // The members changed since it was planned: another server has it now.
    const auto* id = std::get_if<std::int64_t>(&column(task, "id_agente_modulo"));
    if (id != nullptr && !owns(*id)) {
      progress_->modules.fetch_sub(1);
      continue;
    }
    batch.push_back(&task);
  }
  return batch;
}

void CatchUp::mark_first_state(std::int64_t module_id, Row& state) {
  const auto handed = handed_over_.find(module_id);
  if (handed == handed_over_.end()) return;
  state[k_train_column] = std::int64_t{1};
  state[k_handover_at_column] = handed->second;
  handed_over_.erase(handed);
}

std::int64_t CatchUp::take_over_history(TavrixDB& db, TavrixSeries& series, std::int64_t module_id,
                                        std::int64_t before, const Reach& reach) {
  // The values before the handover were another server's to judge: they
  // are recorded here without a verdict, so that none is judged twice.
  const std::optional<std::int64_t> latest = series.latest_sample_time();
  if (!latest) {
    const StoredHistory history = read_stored_history(db, module_id, reach.max_history);
    const std::int64_t limit = Timestamp::from_epoch_local(before).ns;
    std::vector<double> values;
    std::vector<Timestamp> at;
    for (std::size_t i = 0; i < history.times.size() && history.times[i].ns < limit; ++i) {
      values.push_back(history.values[i]);
      at.push_back(history.times[i]);
    }
    if (values.empty()) return 0;
    log::WarningSilencer quiet;
    try {
      return static_cast<std::int64_t>(merge_history(series, values, at));
    } catch (const TavrixException& e) {
      // Recorded; too little history to fit yet.
      log::debug(fmt::format("[record_and_detect] Series {}: {}", series.datafolder(), e.what()));
      return static_cast<std::int64_t>(series.data().rows());
    }
  }
  const std::vector<Row> stored =
      db.sql(statements::k_history_between, {module_id, earliest_epoch_of(*latest), before});
  HeldSamples held(series.data(), *latest - k_held_reach);
  std::vector<double> values;
  std::vector<Timestamp> at;
  for (const Row& sample : stored) {
    const Timestamp ds = Timestamp::from_epoch_local(integer_column(column(sample, "utimestamp"), "utimestamp"));
    const double y = sample_value(column(sample, "datos"));
    if (!held.insert(ds.ns, y)) continue;
    values.push_back(y);
    at.push_back(ds);
  }
  if (values.empty()) return 0;
  const SeriesSettings series_settings(series);
  functions::append_without_refit(series, series_settings, at, values);
  return static_cast<std::int64_t>(values.size());
}

CatchUp::Filled CatchUp::fill_from_history(TavrixDB& db, TavrixSeries& series, std::int64_t module_id,
                                           const Reach& reach, std::optional<std::int64_t> until,
                                           const RaiseEvent& raise_event) {
  Filled result;
  const std::optional<std::int64_t> latest = series.latest_sample_time();
  if (!latest || reach.catchup_seconds <= 0) return result;
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  const std::int64_t after = std::max(earliest_epoch_of(*latest), now - reach.catchup_seconds - 1);
  const std::vector<Row> stored = until ? db.sql(statements::k_history_between, {module_id, after, *until})
                                        : db.sql(statements::k_history_after, {module_id, after});
  HeldSamples held(series.data(), *latest - k_held_reach);
  for (const Row& sample : stored) {
    const std::int64_t epoch = integer_column(column(sample, "utimestamp"), "utimestamp");
    const Timestamp ds = Timestamp::from_epoch_local(epoch);
    const double y = sample_value(column(sample, "datos"));
    // Held already: the value at the watermark's own time in the autumn
    // hour, a value the host stored twice, one a live row brought.
    if (!held.insert(ds.ns, y)) continue;
    Verdict verdict;
    try {
      log::WarningSilencer quiet;
      verdict = functions::record_and_judge(series, y, ds);
    } catch (const TavrixException& e) {
      // Recorded without a verdict (no model yet): go on with the next.
      log::debug(fmt::format("[record_and_detect] Series {}: {}", series.datafolder(), e.what()));
    } catch (const FitError& e) {
      // Recorded; the failed refit is tried again after the refit period.
      log::error(fmt::format("[record_and_detect] {}; trying again after the refit period", e.what()));
    }
    ++result.values;
    if (verdict.anomalous && raise_event(ds, y, epoch, verdict.explanation)) ++result.events;
  }
  return result;
}

void CatchUp::count_done(const Filled& filled) {
  const std::int64_t values = progress_->values.fetch_add(filled.values) + filled.values;
  const std::int64_t events = progress_->events.fetch_add(filled.events) + filled.events;
  const std::int64_t done = progress_->done.fetch_add(1) + 1;
  const std::int64_t modules = progress_->modules.load();
  if (done == modules) {
    const double seconds = static_cast<double>(now_ms() - progress_->started_ms.load()) / 1000.0;
    log::info(fmt::format("[VIRNServer] Catch-up done: {} values recorded, {} events raised in {:.1f} s", values,
                          events, seconds));
  } else if (done % 500 == 0) {
    log::debug(fmt::format("[VIRNServer] Catch-up: {} of {} modules, {} values recorded", done, modules, values));
  }
}

}  // namespace virn
