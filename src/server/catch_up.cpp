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

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "anomaly_detection/fit_error.hpp"
#include "anomaly_detection/functions.hpp"
#include "db/statements.hpp"
#include "db/tavrix_db.hpp"
#include "series/data_file.hpp"
#include "series/file_names.hpp"
#include "series/held_samples.hpp"
#include "series/series_lock.hpp"
#include "series/series_reset.hpp"
#include "series/storage_error.hpp"
#include "series/tavrix_exception.hpp"
#include "server/membership.hpp"
#include "server/sample_row.hpp"
#include "server/series_faults.hpp"
#include "server/virn_server.hpp"
#include "util/duration.hpp"
#include "util/floor_div.hpp"
#include "util/log.hpp"
#include "util/number_text.hpp"
#include "util/worker_counters.hpp"

namespace virn {
namespace {

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The moment of a handover by the database's clock, which every server
// shares (a host's own clock may be off).
std::int64_t database_now(TavrixDB& db) {
  const DbValue now = db.get_value(statements::k_database_now);
  if (const auto* epoch = std::get_if<std::int64_t>(&now)) return *epoch;
  return static_cast<std::int64_t>(std::time(nullptr));
}

membership::Reading read_server_rows(TavrixDB& db) {
  // A reading inside the transaction of an earlier one would see the rows
  // as they were then: the heartbeats would seem to stand still.
  db.commit();
  membership::Reading reading;
  for (const Row& row : db.sql(statements::k_server_rows, {VIRNServer::k_server_type})) {
    const auto* name = std::get_if<std::string>(&column(row, "name"));
    if (name == nullptr) continue;
    membership::RowSeen seen;
    seen.name = *name;
    const auto* status = std::get_if<std::int64_t>(&column(row, "status"));
    seen.up = status != nullptr && *status == 1;
    if (const auto* beat = std::get_if<std::string>(&column(row, "beat"))) seen.beat = *beat;
    if (const auto* period = std::get_if<std::int64_t>(&column(row, "period"))) seen.period = *period;
    if (const auto* age = std::get_if<std::int64_t>(&column(row, "age"))) seen.age = *age;
    if (const auto* now = std::get_if<std::int64_t>(&column(row, "now"))) reading.now = *now;
    reading.rows.push_back(std::move(seen));
  }
  // No row at all: the clock comes on its own.
  if (reading.rows.empty()) reading.now = database_now(db);
  return reading;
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

void VIRNServer::_plan_catch_up(TavrixDB& db_cycle) {
  std::vector<Row> modules = db_cycle.sql(statements::k_flagged_modules);
  // With other members, whatever this server missed was judged elsewhere:
  // its modules are taken over as at a change of members.
  const bool handover = members_.size() > 1;
  const std::size_t planned = _queue_catch_up(std::move(modules), handover, database_now(db_cycle));
  if (planned == 0) return;
  // The estimate counts what the tasks will record: per module, the stored
  // values after the latest time its series holds (within the catch-up
  // bound) and before the planning time. A series that holds those already,
  // as after a short restart, owes nothing, and the line says so. (A data
  // file's own time is no stand-in for its latest value: -t and imports
  // write old values now.)
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  const auto max_history_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(parse_duration(model_max_history)).count();
  std::int64_t values = 0;
  std::size_t unread = 0;
  for (std::size_t i = catch_up_tasks_.size() - planned; i < catch_up_tasks_.size(); ++i) {
    const Row& task = catch_up_tasks_[i];
    const std::int64_t module_id = integer_column(column(task, "id_agente_modulo"), "id_agente_modulo");
    const std::int64_t until = integer_column(column(task, k_catchup_column), k_catchup_column);
    std::optional<std::int64_t> latest;
    try {
      const std::string data = file_names::data_path(series_folder(module_id));
      std::error_code ec;
      if (std::filesystem::is_regular_file(data, ec)) {
        const frame::Frame table = data_file::read(data);
        for (std::size_t row = 0; row < table.rows(); ++row) {
          if (const auto ds = table.ds_at(row)) latest = std::max(latest.value_or(*ds), *ds);
        }
      }
    } catch (const std::exception&) {
      ++unread;  // its task meets the fault and reports it
      continue;
    }
    // Taken over: every stored value after the series' end is recorded (all
    // of the history for a module without a series). Alone: only those
    // within the catch-up bound.
    std::int64_t after = latest ? Timestamp{*latest}.to_epoch_local() : now - max_history_seconds;
    if (!handover) after = std::max(after, now - catchup_seconds - 1);
    const DbValue count = db_cycle.get_value(
        statements::k_history_count_between, {module_id, after, until});
    if (const auto* n = std::get_if<std::int64_t>(&count)) values += *n;
  }
  std::string note;
  if (unread > 0) {
    note = fmt::format(" ({} series could not be read and are not counted)", unread);
  } else if (values == 0) {
    note = " (their series hold every stored value already)";
  }
  log::info(fmt::format("[VIRNServer] Catching up {} modules from the stored history of the last {}: {} values to "
                        "record{}",
                        planned, model_catchup, values, note));
}

std::size_t VIRNServer::_queue_catch_up(std::vector<Row> modules, bool handover, std::int64_t planned_at) {
  std::size_t planned = 0;
  for (Row& module : modules) {
    const auto* id = std::get_if<std::int64_t>(&column(module, "id_agente_modulo"));
    if (id == nullptr || !_owns(*id)) continue;
    std::error_code ec;
    const bool has_series = std::filesystem::is_regular_file(file_names::data_path(series_folder(*id)), ec);
    // Alone, a module without a series starts as a new one (-t trains it).
    if (!has_series && !handover) continue;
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
    catch_up_tasks_.push_back(std::move(module));
    ++planned;
  }
  if (planned == 0) return 0;
  // A new plan while an earlier one is done starts a new count.
  if (catch_up_->done.load() >= catch_up_->modules.load()) {
    catch_up_->started_ms.store(now_ms());
    catch_up_->values.store(0);
    catch_up_->events.store(0);
  }
  catch_up_->modules.fetch_add(static_cast<std::int64_t>(planned));
  return planned;
}

void VIRNServer::_refresh_members(TavrixDB& db_cycle) {
  membership::Reading reading = read_server_rows(db_cycle);
  if (!watch_) {
    watch_.emplace(server_name, std::max<std::int64_t>(server_interval, 1));
    watch_->observe(reading.rows, reading.now);
    // Before the first plan: a server that went on judging every module
    // until it saw the others beat would judge their share twice.
    _watch_rows_that_may_be_live(db_cycle, reading.rows);
  } else {
    watch_->observe(reading.rows, reading.now);
  }
  std::vector<std::string> members = watch_->members();
  if (members == members_) {
    if (std::chrono::steady_clock::now() - owned_counted_at_ >= k_owned_count_interval) {
      _count_owned(db_cycle.sql(statements::k_flagged_modules));
    }
    return;
  }
  const std::vector<std::string> before = std::move(members_);
  members_ = std::move(members);

  std::vector<Row> modules = db_cycle.sql(statements::k_flagged_modules);
  const std::size_t owned = _count_owned(modules);
  std::string names;
  for (const std::string& member : members_) names += (names.empty() ? "" : ", ") + member;
  log::info(fmt::format("[VIRNServer] Members: {}; {} of {} flagged modules are judged here", names, owned,
                        modules.size()));
  // The first read is the start: catch-up plans those modules itself.
  if (before.empty() || catchup_seconds <= 0) return;
  // A member that left by crashing judged nothing after it was last seen
  // alive that anyone can be sure of: its modules are taken over from that
  // moment, so that no value is left unjudged (one it did judge after it
  // may be judged twice).
  const std::int64_t now = database_now(db_cycle);
  std::vector<Row> handed_over;
  for (Row& module : modules) {
    const auto* id = std::get_if<std::int64_t>(&column(module, "id_agente_modulo"));
    if (id == nullptr || !_owns(*id)) continue;
    const std::string& previous = membership::owner(*id, before);
    if (previous == server_name) continue;  // ours already
    const bool departed = !std::binary_search(members_.begin(), members_.end(), previous);
    const std::optional<std::int64_t> seen = departed ? watch_->last_alive(previous) : std::nullopt;
    module[k_catchup_column] = seen ? std::min(now, *seen) : now;
    handed_over.push_back(std::move(module));
  }
  const std::size_t planned = _queue_catch_up(std::move(handed_over), true, now);
  if (planned > 0) log::info(fmt::format("[VIRNServer] Catching up {} modules handed over to this server", planned));
}

void VIRNServer::_watch_rows_that_may_be_live(TavrixDB& db_cycle, const std::vector<membership::RowSeen>& rows) {
  using Clock = std::chrono::steady_clock;
  std::vector<std::string> watched;
  std::int64_t longest = 0;
  for (const membership::RowSeen& row : rows) {
    if (row.name == server_name || !membership::may_be_live(row)) continue;
    watched.push_back(row.name);
    longest = std::max(longest, row.period);
  }
  if (watched.empty()) return;
  // A little over one period: a live server beats once in that time.
  const auto deadline = Clock::now() + std::chrono::seconds(std::min(longest, k_longest_watch) + 2);
  std::string names;
  for (const std::string& name : watched) names += (names.empty() ? "" : ", ") + name;
  log::info(fmt::format("[VIRNServer] Waiting up to {} s for the heartbeats of {} to tell whether they run",
                        std::min(longest, k_longest_watch) + 2, names));
  const auto undecided = [&] {
    return std::any_of(watched.begin(), watched.end(), [&](const std::string& name) { return !watch_->advanced(name); });
  };
  while (undecided()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return;
    if (!_pause_for(std::min(left, std::chrono::milliseconds(500)))) return;
    const membership::Reading again = read_server_rows(db_cycle);
    watch_->observe(again.rows, again.now);
  }
}

std::size_t VIRNServer::_count_owned(const std::vector<Row>& modules) {
  std::size_t owned = 0;
  for (const Row& module : modules) {
    const auto* id = std::get_if<std::int64_t>(&column(module, "id_agente_modulo"));
    if (id != nullptr && _owns(*id)) ++owned;
  }
  ownership_->members.store(static_cast<std::int64_t>(members_.size()), std::memory_order_relaxed);
  ownership_->modules.store(static_cast<std::int64_t>(owned), std::memory_order_relaxed);
  owned_counted_at_ = std::chrono::steady_clock::now();
  return owned;
}

bool VIRNServer::_owns(std::int64_t module_id) const {
  return members_.size() <= 1 || membership::owner(module_id, members_) == server_name;
}

void VIRNServer::_feed_catch_up() {
  if (catch_up_next_ >= catch_up_tasks_.size()) return;
  // A few tasks per consumer at a time, and only while the queue is nearly
  // empty: the live rows of each poll then wait behind at most these few.
  const auto consumers = std::max<std::int64_t>(consumer_count, 1);
  if (waiting_rows() >= 2 * consumers) return;
  const std::size_t chunk = static_cast<std::size_t>(8 * consumers);
  std::vector<const Row*> batch;
  for (; catch_up_next_ < catch_up_tasks_.size() && batch.size() < chunk; ++catch_up_next_) {
    const Row& task = catch_up_tasks_[catch_up_next_];
    // The members changed since it was planned: another server has it now.
    const auto* id = std::get_if<std::int64_t>(&column(task, "id_agente_modulo"));
    if (id != nullptr && !_owns(*id)) {
      catch_up_->modules.fetch_sub(1);
      continue;
    }
    batch.push_back(&task);
  }
  _put_all(batch);
  if (catch_up_next_ >= catch_up_tasks_.size()) {
    catch_up_tasks_.clear();
    catch_up_tasks_.shrink_to_fit();
    catch_up_next_ = 0;
  }
}

bool VIRNServer::_pause_feeding_catch_up(std::int64_t seconds) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::seconds(std::max<std::int64_t>(seconds, 0));
  for (;;) {
    _feed_catch_up();
    if (catch_up_tasks_.empty()) {
      const auto left = std::chrono::ceil<std::chrono::seconds>(deadline - Clock::now()).count();
      return _pause(left);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return _pause(0);
    // Checked often, so that the consumers never run dry between top-ups.
    if (!_pause_for(std::min(left, std::chrono::milliseconds(20)))) return false;
  }
}

std::int64_t VIRNServer::_take_over_history(TavrixDB& row_db, TavrixSeries& series, std::int64_t module_id,
                                            std::int64_t before) {
  // The values before the handover were another server's to judge: they
  // are recorded here without a verdict, so that none is judged twice. A
  // module without a series here is trained on them, as -t -m would, so
  // that it is judged at once.
  const std::optional<std::int64_t> latest = series.latest_sample_time();
  if (!latest) {
    std::vector<double> history;
    std::vector<Timestamp> times;
    _history_of(row_db, module_id, history, times);
    const std::int64_t limit = Timestamp::from_epoch_local(before).ns;
    std::vector<double> values;
    std::vector<Timestamp> at;
    for (std::size_t i = 0; i < times.size() && times[i].ns < limit; ++i) {
      values.push_back(history[i]);
      at.push_back(times[i]);
    }
    if (values.empty()) return 0;
    log::WarningSilencer quiet;
    try {
      return static_cast<std::int64_t>(_merge_history(series, values, at));
    } catch (const TavrixException& e) {
      // Recorded; too little history to fit yet.
      log::debug(fmt::format("[record_and_detect] Series {}: {}", series.datafolder(), e.what()));
      return static_cast<std::int64_t>(series.data().rows());
    }
  }
  const std::vector<Row> stored =
      row_db.sql(statements::k_history_between, {module_id, earliest_epoch_of(*latest), before});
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

VIRNServer::FillResult VIRNServer::_fill_from_history(TavrixDB& row_db, TavrixSeries& series, const Row& row,
                                                      std::optional<std::int64_t> until) {
  FillResult result;
  const std::optional<std::int64_t> latest = series.latest_sample_time();
  if (!latest || catchup_seconds <= 0) return result;
  const std::int64_t module_id = integer_column(column(row, "id_agente_modulo"), "id_agente_modulo");
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  const std::int64_t after = std::max(earliest_epoch_of(*latest), now - catchup_seconds - 1);
  const std::vector<Row> stored =
      until ? row_db.sql(statements::k_history_between, {module_id, after, *until})
            : row_db.sql(statements::k_history_after, {module_id, after});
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
    if (verdict.anomalous && _raise_event(row_db, series, row, ds, y, epoch, verdict.explanation)) {
      ++result.events;
    }
  }
  return result;
}

bool VIRNServer::_raise_event(TavrixDB& row_db, TavrixSeries& series, const Row& row, Timestamp ds, double y,
                              std::optional<std::int64_t> epoch, const std::optional<Explanation>& why) {
  const std::int64_t module_id = integer_column(column(row, "id_agente_modulo"), "id_agente_modulo");
  const std::string module_name = text_column(column(row, "nombre"), "nombre");
  const std::string reasons =
      why ? fmt::format(" (expected {}, band {} to {}, score {} of threshold {}{}{})", format_double(why->expected),
                        format_double(why->lower), format_double(why->upper), format_double(why->score),
                        format_double(why->threshold), why->cause.empty() ? "" : ": ", why->cause)
          : std::string();
  log::debug(fmt::format("[record_and_detect] Anomaly detected for module ID {}: {}{}", module_id, format_double(y),
                         reasons));
  const EventKind kind = event_for(series, ds, event_policy);
  if (kind == EventKind::none) {
    counters::add(silence_of(series, ds, event_policy) == EventSilence::episode
                      ? counters::Counter::events_suppressed_episode
                      : counters::Counter::events_suppressed_budget);
    log::debug(fmt::format("[record_and_detect] No event for module ID {} at {}: inside an episode or over the "
                           "day's budget",
                           module_id, ds.to_text()));
    return false;
  }
  const std::string text = kind == EventKind::budget_reached
                               ? budget_reached_text(event_policy.max_per_day, module_name)
                               : fmt::format("Anomaly detected for module {}: {}", module_name, format_double(y));
  row_db.insert(statements::k_event_insert, {column(row, "id_agente"), column(row, "id_grupo"), text, ds,
                                    epoch.value_or(ds.to_epoch_local()), std::string("system"), module_id,
                                    std::int64_t{1}});
  // Remembered only once the row is written: a failed insert must not
  // silence the anomalies that follow.
  note_event(series, ds, event_policy);
  counters::add(counters::Counter::events_raised);
  return true;
}

void VIRNServer::_catch_up_module(TavrixDB& row_db, const Row& task) {
  const std::int64_t module_id = integer_column(column(task, "id_agente_modulo"), "id_agente_modulo");
  const std::int64_t interval = integer_column(column(task, "module_interval"), "module_interval");
  const std::string folder = series_folder(module_id);
  FillResult filled;
  try {
    SeriesLock lock(folder, series_lock_timeout);
    with_corrupt_files_set_aside("record_and_detect", [&] {
      TavrixSeries series(folder, get_model_args(folder, interval));
      if (task.contains(k_train_column)) {
        filled.values += _take_over_history(row_db, series, module_id,
                                            integer_column(column(task, k_catchup_column), k_catchup_column));
      }
      // Up to the moment the task was planned: what comes after reaches the
      // series with the module's next state (its gap is filled then), and a
      // task that outlived a change of members judges nothing new.
      const FillResult after = _fill_from_history(
          row_db, series, task, integer_column(column(task, k_catchup_column), k_catchup_column));
      filled.values += after.values;
      filled.events += after.events;
    });
    if (filled.values > 0) _note_row_stored();
  } catch (const DatabaseError& e) {
    counters::add(counters::Counter::database_errors);
    log::warning(fmt::format("[record_and_detect] MySQL: {}", e.what()));
  } catch (const StorageError& e) {
    _log_storage_error(folder, e);
  } catch (const std::exception& e) {
    // The next state of the module fills what is left of its gap.
    log::error(fmt::format("[VIRNServer] Catch-up of module {}: {}", module_id, e.what()));
  }

  const std::int64_t values = catch_up_->values.fetch_add(filled.values) + filled.values;
  const std::int64_t events = catch_up_->events.fetch_add(filled.events) + filled.events;
  const std::int64_t done = catch_up_->done.fetch_add(1) + 1;
  const std::int64_t modules = catch_up_->modules.load();
  if (done == modules) {
    const double seconds = static_cast<double>(now_ms() - catch_up_->started_ms.load()) / 1000.0;
    log::info(fmt::format("[VIRNServer] Catch-up done: {} values recorded, {} events raised in {:.1f} s", values,
                          events, seconds));
  } else if (done % 500 == 0) {
    log::debug(fmt::format("[VIRNServer] Catch-up: {} of {} modules, {} values recorded", done, modules, values));
  }
}

}  // namespace virn
