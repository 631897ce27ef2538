// The consumer body of VIRNServer: every queued module state becomes one
// sample of its module's series, judged before it is recorded, and an
// anomalous value becomes an event row.

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "anomaly_detection/fit_error.hpp"
#include "anomaly_detection/functions.hpp"
#include "anomaly_detection/series_settings.hpp"
#include "anomaly_detection/unreadable_model_error.hpp"
#include "db/statements.hpp"
#include "db/tavrix_db.hpp"
#include "series/series_lock.hpp"
#include "series/series_reset.hpp"
#include "series/storage_error.hpp"
#include "series/tavrix_exception.hpp"
#include "series/tavrix_series.hpp"
#include "series/value.hpp"
#include "server/sample_row.hpp"
#include "server/series_faults.hpp"
#include "server/virn_server.hpp"
#include "util/floor_div.hpp"
#include "util/log.hpp"
#include "util/number_text.hpp"
#include "util/worker_counters.hpp"
#include "util/outage.hpp"

namespace virn {
namespace {

// The time of the row stored last, which is the sample that arrived last.
std::optional<std::int64_t> last_row_time(const TavrixSeries& series) {
  const frame::Frame& data = series.data();
  if (data.rows() == 0) return std::nullopt;
  return data.ds_at(data.rows() - 1);
}

}  // namespace
namespace {

// The moment of the state's local time `ds`. In the autumn hour a local
// time names two moments; the state's own epoch second, which a polled row
// carries, tells which, when it is that local time. A row without it (queued
// by an older producer), or one whose epoch second is some other time (a
// host that stamps the update time there), is read by its local time.
std::int64_t state_epoch(const Row& row, Timestamp ds) {
  const auto found = row.find("utimestamp");
  const auto* epoch = found != row.end() ? std::get_if<std::int64_t>(&found->second) : nullptr;
  const Timestamp whole{floor_div(ds.ns, 1'000'000'000) * 1'000'000'000};
  if (epoch != nullptr && Timestamp::from_epoch_local(*epoch) == whole) return *epoch;
  return ds.to_epoch_local();
}

}  // namespace

void VIRNServer::_consumer() {
  // Rows wait in the queue while the database is away; each consumer tries
  // again after a growing pause, with one line when it goes and one when it
  // is back, instead of a line per refused connection.
  DatabaseOutage outage(fmt::format("[VIRNServer] Consumer (pid {})", ::getpid()));
  std::unique_ptr<TavrixDB> row_db;
  while (run) {
    try {
      // Opened before the wait, so an idle consumer holds one connection; the
      // previous row's connection closes once the new one is open.
      auto fresh = std::make_unique<TavrixDB>(config);
      row_db = std::move(fresh);
      outage.succeeded();
    } catch (const DatabaseError& e) {
      if (!_pause_for(outage.failed(e.what()))) run = false;
      continue;
    } catch (const std::exception& e) {
      log::error(fmt::format("[VIRNServer] {}", e.what()));
      if (!_pause(1)) run = false;
      continue;
    }
    std::optional<Row> row;
    try {
      row = _take();
    } catch (const std::exception& e) {
      // A worker loop never ends on a failure: a message that cannot be
      // read costs that row, and a broken channel is retried after a pause.
      log::error(fmt::format("[VIRNServer] Cannot take a row from the task queue: {}", e.what()));
      if (!_pause(1)) run = false;
      continue;
    }
    if (!row) {
      run = false;  // interrupted while waiting
      break;
    }
    try {
      _consume_row(*row_db, *row);
    } catch (const std::exception& e) {
      log::error(fmt::format("[VIRNServer] {}", e.what()));
    }
  }
}

void VIRNServer::_consume_row(TavrixDB& row_db, const Row& row) {
  if (row.contains(CatchUp::k_catchup_column)) {
    _catch_up_module(row_db, row);
    return;
  }
  const Timestamp ds = timestamp_column(column(row, "timestamp"), "timestamp");
  const std::int64_t module_id = integer_column(column(row, "id_agente_modulo"), "id_agente_modulo");
  const std::int64_t interval = integer_column(column(row, "module_interval"), "module_interval");
  text_column(column(row, "nombre"), "nombre");  // checked before any work
  const std::string folder = series_folder(module_id);
  const double y = sample_value(column(row, "datos"));

  // One row is one unit of work on its series: no other consumer or command
  // touches the folder until the sample is judged, recorded and any refit it
  // started has ended. A lock that cannot be had says nothing about the
  // series, so it drops the row without a reset; a folder VIRN may not
  // write is reported as the disk's refusal, with what to change.
  std::optional<SeriesLock> lock;
  try {
    lock.emplace(folder, series_lock_timeout);
  } catch (const StorageError& e) {
    _log_storage_error(folder, e);
    return;
  }
  try {
    bool recorded_before = false;
    with_corrupt_files_set_aside("record_and_detect", [&] {
      TavrixSeries series(folder, get_model_args(folder, interval));
      if (series.holds(ds.ns, y)) {
        // Recorded already: from the stored history (catch-up, a gap filled
        // by an earlier row) or by a restarted producer's second look over
        // its overlap. A value stamped earlier than the series' latest, or
        // at a held time with another value (the autumn hour repeats local
        // times, a host clock may go back), is new: recorded and judged.
        recorded_before = true;
        return;
      }
      const std::int64_t value_at = state_epoch(row, ds);
      // The first state of a module handed over from another server: what
      // the series lacks before the handover was that server's to judge and
      // is recorded without a verdict; what came after it is judged here.
      const bool handed_over = row.contains(CatchUp::k_train_column);
      if (handed_over) {
        const std::int64_t at =
            row.contains(CatchUp::k_handover_at_column)
                ? integer_column(column(row, CatchUp::k_handover_at_column), CatchUp::k_handover_at_column)
                : value_at;
        if (value_at < at) {
          // Stamped before the handover: the server that owned the module
          // then has judged it. It is kept with the history before it,
          // without a verdict.
          CatchUp::take_over_history(row_db, series, module_id, value_at + 1, _catch_up_reach());
          if (!series.holds(ds.ns, y)) functions::record(series, y, ds);
          return;
        }
        CatchUp::take_over_history(row_db, series, module_id, at, _catch_up_reach());
      }
      // Values missed since the series' last sample (VIRN was stopped, the
      // database was away, a row was lost with a killed worker, the
      // handover above) come from the stored history first, so the series
      // stays whole. The gap is measured from the row that arrived last:
      // in the autumn hour the latest time held lies ahead of every new
      // state for an hour. A state stamped before that row (the clock went
      // back) looks for missed values too; held ones are skipped.
      const std::optional<std::int64_t> last_arrived = last_row_time(series);
      const bool gap = last_arrived && interval > 0 &&
                       (ds.ns < *last_arrived || (ds.ns - *last_arrived) > interval * 1'500'000'000LL);
      if (handed_over || gap) {
        CatchUp::fill_from_history(row_db, series, module_id, _catch_up_reach(), value_at,
                                   _event_writer(row_db, series, row));
        // The history reached the state itself (a row without its epoch in
        // the autumn hour): judged there already.
        if (series.holds(ds.ns, y)) return;
      }
      Verdict verdict;
      {
        log::WarningSilencer quiet;
        verdict = functions::record_and_judge(series, y, ds);
      }
      if (verdict.anomalous) _raise_event(row_db, series, row, ds, y, value_at, verdict.explanation);
    });
    if (recorded_before) {
      log::debug(fmt::format("[record_and_detect] Series {}: the value at {} is recorded already", folder,
                             ds.to_text()));
      return;
    }
    _note_row_stored();
  } catch (const TavrixException& e) {
    // Raised once the sample is on disk (no model yet, too little history).
    _note_row_stored();
    log::debug(fmt::format("[record_and_detect] Series {}: {}", folder, e.what()));
  } catch (const DatabaseError& e) {
    counters::add(counters::Counter::database_errors);
    log::warning(fmt::format("[record_and_detect] MySQL: {}", e.what()));
  } catch (const StorageError& e) {
    // The disk refused: this row is not recorded, every file and model stays
    // as it was, and the next row tries again.
    _log_storage_error(folder, e);
    return;
  } catch (const FitError& e) {
    log::error(fmt::format("[record_and_detect] {}; trying again after the refit period", e.what()));
  } catch (const UnreadableModelError& e) {
    log::error(fmt::format("[record_and_detect] Resetting module due to errors: {}", e.what()));
    _record_after_reset(row_db, row, folder, ds, y);
  } catch (const std::exception& e) {
    // Nothing in the failure is known against the models: they stay, and
    // the value is kept without a verdict so the series has no hole.
    log::error(fmt::format("[record_and_detect] Series {}: {}; its models are kept", folder, e.what()));
    _record_without_verdict(folder, interval, ds, y);
  }
}

void VIRNServer::_record_without_verdict(const std::string& folder, std::int64_t interval, Timestamp ds, double y) {
  try {
    with_corrupt_files_set_aside("record_and_detect", [&] {
      TavrixSeries series(folder, get_model_args(folder, interval));
      if (series.holds(ds.ns, y)) return;
      functions::append_without_refit(series, SeriesSettings(series), {ds}, {y});
    });
    _note_row_stored();
  } catch (const StorageError& e) {
    _log_storage_error(folder, e);
  } catch (const std::exception& e) {
    log::error(fmt::format("[record_and_detect] Series {}: the value at {} is not recorded: {}", folder,
                           ds.to_text(), e.what()));
  }
}

namespace {

// The row that failed may have been stored before the failure (a refit that
// broke after the sample was saved): it is the last row then.
bool holds_as_last_row(const TavrixSeries& series, Timestamp ds, double y) {
  const frame::Frame& data = series.data();
  if (data.rows() == 0 || data.ds_at(data.rows() - 1) != ds.ns) return false;
  const frame::Column* values = data.find("y");
  return values != nullptr && values->at(data.rows() - 1) == y;
}

}  // namespace

void VIRNServer::_record_after_reset(TavrixDB& row_db, const Row& row, const std::string& folder, Timestamp ds,
                                     double y) {
  // The reset leaves the series without a model or a fit time, so recording
  // the value refits the series from its data; the value is then judged by
  // the new model. Losing a model costs one refit, not this value and the
  // next. One attempt only: a failure now is logged and the row dropped.
  try {
    reset_series_models(folder);
    const std::int64_t interval = integer_column(column(row, "module_interval"), "module_interval");
    with_corrupt_files_set_aside("record_and_detect", [&] {
      TavrixSeries series(folder, get_model_args(folder, interval));
      bool anomaly = false;
      {
        log::WarningSilencer quiet;
        if (holds_as_last_row(series, ds, y)) {
          functions::autofit(series, ds);
        } else {
          functions::record(series, y, ds);
        }
        const Value best = series.get("best_model_id");
        if (!is_set(best) || !best.is_text()) throw TavrixException(k_model_not_fitted);
        anomaly = functions::detect(series, best.as_text(), y, ds);
      }
      if (anomaly) _raise_event(row_db, series, row, ds, y);
    });
    _note_row_stored();
  } catch (const TavrixException& e) {
    _note_row_stored();
    log::debug(fmt::format("[record_and_detect] Series {}: {}", folder, e.what()));
  } catch (const DatabaseError& e) {
    counters::add(counters::Counter::database_errors);
    log::warning(fmt::format("[record_and_detect] MySQL: {}", e.what()));
  } catch (const StorageError& e) {
    _log_storage_error(folder, e);
  } catch (const FitError& e) {
    log::error(fmt::format("[record_and_detect] {}; trying again after the refit period", e.what()));
  } catch (const std::exception& e) {
    log::error(fmt::format("[record_and_detect] Series {}: the value at {} is not recorded after the reset: {}",
                           folder, ds.to_text(), e.what()));
  }
}

namespace {

std::string user_name() {
  const uid_t uid = ::geteuid();
  if (const passwd* entry = ::getpwuid(uid)) return entry->pw_name;
  return fmt::format("uid {}", uid);
}

// What the operator changes so that VIRN may write the series again, for
// the errors that no retry mends.
std::string storage_fix(const std::string& folder, int error) {
  if (error == EACCES || error == EPERM) {
    const std::string user = user_name();
    return fmt::format(
        " (VIRN runs as user '{0}', which may not write there: give the folder and its files to that user, "
        "'chown -R {0}: {1}', or let it write them, 'chmod -R u+rwX {1}'; a command run as another user, such as "
        "root, leaves folders like this)",
        user, folder);
  }
  if (error == EROFS) {
    return " (the file system is read-only for VIRN: under systemd, list the model directory in the unit's "
           "ReadWritePaths=)";
  }
  return {};
}

}  // namespace

void VIRNServer::_log_storage_error(const std::string& folder, const StorageError& error) {
  counters::add(counters::Counter::storage_errors);
  const auto now = std::chrono::steady_clock::now();
  if (error.error() == EACCES || error.error() == EPERM) {
    // A refusal of one folder (another user's files) lasts until the
    // operator mends it and says nothing about the disk: it is logged per
    // series, at most once a minute, and other series' rows go on as usual.
    auto [it, first] = denied_folders_.try_emplace(folder);
    FolderDenied& denied = it->second;
    if (!first && now - denied.logged < k_storage_error_interval) {
      ++denied.unlogged;
      return;
    }
    const std::string more =
        denied.unlogged > 0
            ? fmt::format(" ({} more rows of this series were not recorded since the last such line)",
                          denied.unlogged)
            : std::string();
    log::error(fmt::format("[record_and_detect] Series {}: {}{}{}", folder, error.what(),
                           storage_fix(folder, error.error()), more));
    denied.logged = now;
    denied.unlogged = 0;
    return;
  }
  ++storage_errors_.failed;
  if (storage_errors_.error == error.error() && storage_errors_.failed > 1 &&
      now - storage_errors_.logged < k_storage_error_interval) {
    ++storage_errors_.unlogged;
    return;
  }
  const std::string more =
      storage_errors_.unlogged > 0
          ? fmt::format(" ({} more rows were not recorded since the last such line)", storage_errors_.unlogged)
          : std::string();
  log::error(
      fmt::format("[record_and_detect] Series {}: {}{}{}", folder, error.what(), storage_fix(folder, error.error()), more));
  storage_errors_.error = error.error();
  storage_errors_.logged = now;
  storage_errors_.unlogged = 0;
}

void VIRNServer::_note_row_stored() {
  if (storage_errors_.failed == 0) return;
  log::info(fmt::format("[record_and_detect] Series files are written again; {} rows could not be recorded before",
                        storage_errors_.failed));
  storage_errors_ = StorageErrorLog{};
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
    note_silent_anomaly(series, ds, event_policy);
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

CatchUp::RaiseEvent VIRNServer::_event_writer(TavrixDB& row_db, TavrixSeries& series, const Row& row) {
  return [this, &row_db, &series, &row](Timestamp ds, double y, std::int64_t epoch,
                                        const std::optional<Explanation>& why) {
    return _raise_event(row_db, series, row, ds, y, epoch, why);
  };
}

void VIRNServer::_catch_up_module(TavrixDB& row_db, const Row& task) {
  const std::int64_t module_id = integer_column(column(task, "id_agente_modulo"), "id_agente_modulo");
  const std::int64_t interval = integer_column(column(task, "module_interval"), "module_interval");
  const std::string folder = series_folder(module_id);
  CatchUp::Filled filled;
  const CatchUp::Reach reach = _catch_up_reach();
  try {
    SeriesLock lock(folder, series_lock_timeout);
    with_corrupt_files_set_aside("record_and_detect", [&] {
      TavrixSeries series(folder, get_model_args(folder, interval));
      const std::int64_t planned_at =
          integer_column(column(task, CatchUp::k_catchup_column), CatchUp::k_catchup_column);
      if (task.contains(CatchUp::k_train_column)) {
        filled.values += CatchUp::take_over_history(row_db, series, module_id, planned_at, reach);
      }
      // Up to the moment the task was planned: what comes after reaches the
      // series with the module's next state (its gap is filled then), and a
      // task that outlived a change of members judges nothing new.
      const CatchUp::Filled after = CatchUp::fill_from_history(row_db, series, module_id, reach, planned_at,
                                                               _event_writer(row_db, series, task));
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

  catch_up_.count_done(filled);
}

}  // namespace virn
