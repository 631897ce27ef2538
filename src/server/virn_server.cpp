#include "server/virn_server.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <type_traits>

#include <fmt/format.h>

#include "db/statements.hpp"
#include "series/file_names.hpp"
#include "server/live_instance.hpp"
#include "util/duration.hpp"
#include "util/log.hpp"
#include "util/module_id.hpp"
#include "util/number_text.hpp"
#include "util/outage.hpp"

namespace virn {
namespace {

// An id as it may appear in an error message: control characters (a NUL
// above all) escaped, so the message stays one readable line.
std::string printable(const std::string& text) {
  std::string out;
  for (const unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Whole seconds of a duration text; -1 for a text that does not parse, which
// check_settings refuses by name before anything uses it.
std::int64_t seconds_or_invalid(const std::string& text) {
  try {
    return parse_duration_seconds(text);
  } catch (const std::exception&) {
    return -1;
  }
}

}  // namespace

VIRNServer::VIRNServer(const SettingsMap& file) : TavrixProducerConsumer(file) {
  _use_settings();
  utimestamp = static_cast<std::int64_t>(std::time(nullptr));
  first_window_start_ = utimestamp;
  window_taken_at_ = std::chrono::steady_clock::now();
}

void VIRNServer::_use_settings() {
  keepalive = settings.keepalive;
  server_interval = settings.poll_interval;
  consumer_count = settings.threads;
  model_path = settings.model_path;
  model_backend = settings.backend;
  model_min_train = settings.min_train;
  model_max_history = settings.max_history;
  model_autofit = settings.autofit;
  model_sensitivity = settings.sensitivity;
  model_catchup = settings.catchup;
  catchup_seconds = seconds_or_invalid(model_catchup);
  event_policy.episode_seconds = seconds_or_invalid(settings.event_episode);
  event_policy.quiet_seconds = seconds_or_invalid(settings.event_quiet);
  event_policy.max_per_day = settings.max_events_per_day;
}

VIRNServer::~VIRNServer() = default;

void VIRNServer::start() {
  check_consumer_count(consumer_count);
  // Before the row is touched: a refused start leaves the running
  // instance's row as it is.
  if (const std::optional<std::string> other = claim_instance(*db, server_name, model_path)) {
    throw std::runtime_error(*other);
  }
  // The last heartbeat of this server's previous run, before this run's
  // first one overwrites it: catch-up counts the values since then. It is
  // the local time of the host that wrote it, this one after a restart.
  const DbValue last_beat = db->get_value(
      statements::k_server_keepalive, {server_name, get_type()});
  if (const auto* text = std::get_if<std::string>(&last_beat)) {
    if (const std::optional<Timestamp> beat = Timestamp::parse(*text)) previous_heartbeat_ = beat->to_epoch_local();
  }
  TavrixProducerConsumer::start();
}

std::string VIRNServer::series_folder(const ModuleId& module) const {
  const std::string id =
      std::holds_alternative<std::int64_t>(module) ? std::to_string(std::get<std::int64_t>(module))
                                                   : std::get<std::string>(module);
  if (!is_safe_module_id(id)) {
    throw std::invalid_argument(
        fmt::format("module id \"{}\" does not name a folder inside the model directory", printable(id)));
  }
  return file_names::series_folder(model_path, id);
}

Record VIRNServer::get_model_args(const std::string& /*series*/, std::int64_t interval) const {
  // A module without a positive interval (asynchronous modules) gets "0s":
  // the fit then lays its samples on their median spacing.
  return Record{{"backend", model_backend},
                {"freq", fmt::format("{}s", std::max<std::int64_t>(interval, 0))},
                {"min_train_period", model_min_train},
                {"max_history_period", model_max_history},
                {"autofit_period", model_autofit},
                {"sensitivity", model_sensitivity}};
}

void VIRNServer::_producer() {
  // A producer restarted after a crash goes on from where the last one got
  // to, instead of from the server's start. It does not plan catch-up again:
  // a module whose task was lost with its predecessor fills its gap at its
  // next state.
  const std::int64_t cursor = _producer_cursor();
  if (cursor > 0) {
    utimestamp = cursor;
    window_taken_at_ = std::chrono::steady_clock::now();
  }
  bool catch_up_planned = cursor > 0 || catchup_seconds <= 0;
  // While the database is away the window start stays put, so the first
  // good poll queues every state that changed meanwhile and the consumers
  // fill the gaps from the stored history.
  DatabaseOutage outage("[VIRNServer] Producer");
  // Once the database is back, every server's heartbeat is stale until it
  // has beaten again: members read at once would look gone and their
  // modules would change hands for nothing. They stay as last read until
  // each live server has had time for a few heartbeats.
  std::chrono::steady_clock::time_point members_kept_until{};
  std::unique_ptr<TavrixDB> cycle_db;
  while (run) {
    std::int64_t pause = server_interval;
    try {
      // The new connection opens before the previous cycle's one is closed;
      // it is held through the pause that follows.
      auto fresh = std::make_unique<TavrixDB>(config);
      cycle_db = std::move(fresh);
      if (outage.down()) {
        members_kept_until = std::chrono::steady_clock::now() + std::chrono::seconds(3 * keepalive);
      }
      std::optional<std::string> members_error;
      try {
        if (members_.empty() || std::chrono::steady_clock::now() >= members_kept_until) {
          _refresh_members(*cycle_db);
        }
      } catch (const DatabaseError& e) {
        // Until it is read again the members stay as last read. Told only
        // once the poll works: when it fails too, the outage says it all.
        members_error = e.what();
      }
      if (!catch_up_planned) {
        _plan_catch_up(*cycle_db);
        catch_up_planned = true;
      }
      _poll_once(*cycle_db);
      outage.succeeded();
      if (members_error) log::error(fmt::format("[VIRNServer] Cannot read the members: {}", *members_error));
    } catch (const DatabaseError& e) {
      pause = std::max<std::int64_t>(pause, outage.failed(e.what()).count());
    } catch (const std::exception& e) {
      log::error(fmt::format("[VIRNServer] {}", e.what()));
    }
    if (!_pause_feeding_catch_up(pause)) run = false;
  }
}

std::int64_t VIRNServer::_poll_once(TavrixDB& db_cycle) {
  // Taken before the statement runs: a state written between this moment and
  // the statement falls into this window and the next one.
  const auto reference = static_cast<std::int64_t>(std::time(nullptr));
  const auto steady_now = std::chrono::steady_clock::now();
  // A wall clock stepped back since the window start was taken (an NTP
  // correction, a hand-set clock) stamps the next states before it, and they
  // would never be queued. The steady clock tells how much time really
  // passed: the window and its floor move back by the step, and the states
  // they return again are skipped as queued before.
  const std::int64_t passed =
      std::chrono::duration_cast<std::chrono::seconds>(steady_now - window_taken_at_).count();
  if (const std::int64_t step = utimestamp + passed - reference; step > 1) {
    log::info(fmt::format("[VIRNServer] The clock went back by {} s; polling again from {}", step,
                          utimestamp - step - k_window_overlap));
    utimestamp -= step;
    first_window_start_ -= step;
  }
  const std::int64_t since = std::max(first_window_start_, utimestamp - k_window_overlap);
  std::vector<Row> rows = db_cycle.sql(statements::k_poll, {since});

  std::map<std::int64_t, StateKey> seen;
  std::optional<std::int64_t> oldest_state;
  std::vector<const Row*> batch;
  batch.reserve(rows.size());
  for (Row& row : rows) {
    const auto state_it = row.find("utimestamp");
    const DbValue state_time = state_it != row.end() ? state_it->second : DbValue{};
    const auto module_it = row.find("id_agente_modulo");
    const auto* module = module_it != row.end() ? std::get_if<std::int64_t>(&module_it->second) : nullptr;
    const auto* when = std::get_if<std::int64_t>(&state_time);
    // Another member judges this module.
    if (module != nullptr && !_owns(*module)) continue;
    if (module != nullptr) catch_up_.mark_first_state(*module, row);
    if (module != nullptr && when != nullptr) {
      const auto datos_it = row.find("datos");
      StateKey key{*when, datos_it != row.end() ? datos_it->second : DbValue{}};
      const auto previous = previous_states_.find(*module);
      const bool queued_before = previous != previous_states_.end() && previous->second == key;
      seen.insert_or_assign(*module, std::move(key));
      if (queued_before) continue;
      oldest_state = std::min(oldest_state.value_or(*when), *when);
    }
    batch.push_back(&row);
  }

  const auto count = static_cast<std::int64_t>(batch.size());
  _publish_queue_size(count);
  _put_all(batch, oldest_state);
  utimestamp = reference;
  window_taken_at_ = steady_now;
  _save_producer_cursor(reference);
  previous_states_ = std::move(seen);
  return count;
}

void VIRNServer::_plan_catch_up(TavrixDB& db_cycle) {
  std::vector<Row> modules = db_cycle.sql(statements::k_flagged_modules);
  // With other members, whatever this server missed was judged elsewhere:
  // its modules are taken over as at a change of members.
  const bool handover = members_.size() > 1;
  const std::size_t planned = _queue_catch_up(std::move(modules), handover, database_now(db_cycle));
  if (planned == 0) return;
  const CatchUp::Owed owed = catch_up_.owed(db_cycle, planned, handover, _catch_up_reach(), [this](std::int64_t id) {
    return file_names::data_path(series_folder(id));
  });
  // A series that holds every value owed, as after a short restart, owes
  // nothing, and the line says so.
  std::string note;
  if (owed.unread > 0) {
    note = fmt::format(" ({} series could not be read and are not counted)", owed.unread);
  } else if (owed.values == 0) {
    note = " (their series hold every stored value already)";
  }
  log::info(fmt::format("[VIRNServer] Catching up {} modules from the stored history of the last {}: {} values to "
                        "record{}",
                        planned, model_catchup, owed.values, note));
}

std::size_t VIRNServer::_queue_catch_up(std::vector<Row> modules, bool handover, std::int64_t planned_at) {
  return catch_up_.plan(
      std::move(modules), handover, planned_at, [this](std::int64_t id) { return _owns(id); },
      [this](std::int64_t id) {
        std::error_code ec;
        return std::filesystem::is_regular_file(file_names::data_path(series_folder(id)), ec);
      });
}

CatchUp::Reach VIRNServer::_catch_up_reach() const { return CatchUp::Reach{catchup_seconds, model_max_history}; }

void VIRNServer::_feed_catch_up() {
  if (!catch_up_.has_tasks()) return;
  // A few tasks per consumer at a time, and only while the queue is nearly
  // empty: the live rows of each poll then wait behind at most these few.
  const auto consumers = std::max<std::int64_t>(consumer_count, 1);
  if (waiting_rows() >= 2 * consumers) return;
  _put_all(catch_up_.next_tasks(static_cast<std::size_t>(8 * consumers), [this](std::int64_t id) { return _owns(id); }));
}

bool VIRNServer::_pause_feeding_catch_up(std::int64_t seconds) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::seconds(std::max<std::int64_t>(seconds, 0));
  for (;;) {
    _feed_catch_up();
    if (!catch_up_.has_tasks()) {
      const auto left = std::chrono::ceil<std::chrono::seconds>(deadline - Clock::now()).count();
      return _pause(left);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return _pause(0);
    // Checked often, so that the consumers never run dry between top-ups.
    if (!_pause_for(std::min(left, std::chrono::milliseconds(20)))) return false;
  }
}

}  // namespace virn
