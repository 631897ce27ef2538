// The consumer body of VIRNServer: every queued module state becomes one
// sample of its module's series, judged before it is recorded, and an
// anomalous value becomes an event row.

#include <cmath>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "anomaly_detection/fit_error.hpp"
#include "anomaly_detection/functions.hpp"
#include "db/tavrix_db.hpp"
#include "series/series_lock.hpp"
#include "series/series_reset.hpp"
#include "series/storage_error.hpp"
#include "series/tavrix_exception.hpp"
#include "series/tavrix_series.hpp"
#include "server/sample_row.hpp"
#include "server/series_faults.hpp"
#include "server/virn_server.hpp"
#include "util/log.hpp"
#include "util/number_text.hpp"

namespace virn {

namespace {

bool is_last_sample(const TavrixSeries& series, Timestamp ds, double y) {
  const frame::Frame& data = series._data;
  if (data.rows() == 0) return false;
  const std::size_t last = data.rows() - 1;
  if (data.ds_at(last) != std::optional<std::int64_t>(ds.ns)) return false;
  const frame::Column* values = data.find("y");
  const std::optional<double> stored = values != nullptr ? values->at(last) : std::nullopt;
  return stored && (*stored == y || (std::isnan(*stored) && std::isnan(y)));
}

}  // namespace

const char* const VIRNServer::k_event_statement =
    "INSERT INTO tevento (id_agente, id_grupo, evento, timestamp, utimestamp, event_type, id_agentmodule, "
    "criticity) VALUES (%s, %s, %s, %s, %s, %s, %s, %s)";

void VIRNServer::_consumer() {
  std::unique_ptr<TavrixDB> row_db;
  while (run) {
    try {
      // Opened before the wait, so an idle consumer holds one connection; the
      // previous row's connection closes once the new one is open.
      auto fresh = std::make_unique<TavrixDB>(config);
      row_db = std::move(fresh);
    } catch (const std::exception& e) {
      log::error(fmt::format("[VIRNServer] {}", e.what()));
      // A database that is down would otherwise turn every consumer into a
      // busy loop writing error lines as fast as connections are refused.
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
  const Timestamp ds = timestamp_column(column(row, "timestamp"), "timestamp");
  const std::int64_t module_id = integer_column(column(row, "id_agente_modulo"), "id_agente_modulo");
  const std::int64_t interval = integer_column(column(row, "module_interval"), "module_interval");
  const std::string module_name = text_column(column(row, "nombre"), "nombre");
  const std::string folder = get_model_id(module_id);
  const double y = sample_value(column(row, "datos"));

  // One row is one unit of work on its series: no other consumer or command
  // touches the folder until the sample is judged, recorded and any refit it
  // started has ended. A lock that cannot be had says nothing about the
  // series, so it drops the row without a reset.
  SeriesLock lock(folder, series_lock_timeout);
  try {
    bool anomaly = false;
    with_corrupt_files_set_aside("record_and_detect", [&] {
      TavrixSeries series(folder, get_model_args(folder, interval));
      if (is_last_sample(series, ds, y)) {
        // A restarted producer asks again over its overlap and may queue a
        // state that was already recorded.
        log::debug(fmt::format("[record_and_detect] Series {}: the state at {} is recorded already", folder,
                               ds.to_text()));
        return;
      }
      log::WarningSilencer quiet;
      anomaly = functions::record_and_detect(series, y, ds);
    });
    if (anomaly) {
      log::debug(fmt::format("[record_and_detect] Anomaly detected for module ID {}: {}", module_id,
                             format_double(y)));
      row_db.insert(k_event_statement,
                    {column(row, "id_agente"), column(row, "id_grupo"),
                     fmt::format("Anomaly detected for module {}: {}", module_name, format_double(y)), ds,
                     ds.to_epoch_local(), std::string("system"), module_id, std::int64_t{1}});
    }
  } catch (const TavrixException& e) {
    log::debug(fmt::format("[record_and_detect] Series {}: {}", folder, e.what()));
  } catch (const DatabaseError& e) {
    log::warning(fmt::format("[record_and_detect] MySQL: {}", e.what()));
  } catch (const StorageError& e) {
    // The disk refused: this row is not recorded, every file and model stays
    // as it was, and the next row tries again.
    log::error(fmt::format("[record_and_detect] Series {}: {}", folder, e.what()));
  } catch (const FitError& e) {
    log::error(fmt::format("[record_and_detect] {}; trying again after the refit period", e.what()));
  } catch (const std::exception& e) {
    log::error(fmt::format("[record_and_detect] Resetting module due to errors: {}", e.what()));
    reset_series_models(folder);
  }
}

}  // namespace virn
