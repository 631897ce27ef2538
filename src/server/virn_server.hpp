#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "anomaly_detection/backend/backend.hpp"
#include "db/row.hpp"
#include "db/statements.hpp"
#include "producer_consumer/tavrix_producer_consumer.hpp"
#include "series/series_lock.hpp"
#include "server/catch_up.hpp"
#include "server/event_policy.hpp"
#include "server/membership.hpp"
#include "series/storage_error.hpp"
#include "series/tavrix_series.hpp"
#include "series/value.hpp"
#include "util/fork_shared.hpp"
#include "util/timestamp.hpp"

namespace virn {

// A module id as callers hold it: an integer in the live pipeline, the text
// after -m in the commands (never converted; "057" stays "057").
using ModuleId = std::variant<std::int64_t, std::string>;

// The anomaly-detection server: the one concrete producer/consumer server.
class VIRNServer : public TavrixProducerConsumer {
 public:
  // Runs the base constructor (database connection, the settings converted
  // once), then takes its working values from `settings`; a number that does
  // not convert throws.
  explicit VIRNServer(const SettingsMap& file);

  // Refuses settings that cannot work, naming the key, the value and what is
  // allowed (std::invalid_argument), by the bounds of the settings table: a
  // duration that does not parse, a zero history, a backend no backend has,
  // a sensitivity outside (0, 1), a keepalive or poll interval below one
  // second, a model directory that cannot be created or written. Warns once
  // about each unknown virnserver_* key. Creates the model directory.
  void check_settings() const;

  // Refuses virnserver_threads below 1 (no consumer would ever take the
  // queued rows) with std::invalid_argument, and another instance running
  // under this servername (claim_instance; it may watch the row for a
  // little over one keepalive period) with std::runtime_error naming it,
  // before anything is registered.
  void start() override;

  // Puts the configuration file, read again while the server runs, in force.
  // The file is converted and, when `check` (the enabled server), checked as
  // at start: a file that could not start the server throws the start's
  // message, and nothing changes. Then every changed key is logged (a
  // secret one without its value); the keys that need a restart are named
  // in a warning and keep their running values; the rest take effect: the
  // heartbeat's keepalive at once, the consumer count by starting or
  // stopping consumers, and the model, catch-up and event settings at each
  // series' next row, through workers started afresh one at a time once
  // they have finished the row or poll under way.
  void reload(const SettingsMap& file, bool check);

  // Maintenance commands; `module` empty stands for every module (-m absent).
  // Each ends with a summary line; a command that could not do what it was
  // asked (no such module, every module failed, no series or model to
  // forecast) throws CommandFailure saying what to do. Started as root with
  // a model directory of another user, each first becomes that user
  // (become_model_directory_owner) or refuses.
  void train(const std::optional<std::string>& module, int period = 30);
  void clean_all_models();
  void clean_model(const std::string& folder, const std::optional<std::string>& best_model_id);
  // One line of JSON (no trailing line end), or none when no forecast could
  // be produced (the reason has been logged).
  std::optional<std::string> forecast(const std::string& module, int periods = 30);

  // The model settings this server gives every series it opens, in this
  // order: backend, freq ("{interval}s"), min_train_period,
  // max_history_period, autofit_period, sensitivity. `series` is accepted for
  // the callers' convenience and not used.
  Record get_model_args(const std::string& series, std::int64_t interval = 300) const;

  std::int64_t get_type() override { return k_server_type; }
  static constexpr std::int64_t k_server_type = statements::k_virn_server_type;
  // The series folder of a module: model_path joined with the id's text. An id
  // that would leave the model directory (empty, ".", "..", holding "/" or a
  // NUL) throws std::invalid_argument.
  std::string series_folder(const ModuleId& module) const;

  // The modules of the supported types, all of them or the one whose id is
  // the -m text (compared by the database, so "057" finds module 57).
  std::vector<Row> get_modules(const std::optional<std::string>& module = std::nullopt);
  // The stored history of one module within `history` (a duration text)
  // before now, oldest first.
  std::vector<Row> get_module_data(std::int64_t module_id, const std::string& history);
  // The same on another connection (a worker's own).
  std::vector<Row> get_module_data(TavrixDB& source, std::int64_t module_id, const std::string& history) const;

  // How long a row or a command waits for a series that another process
  // works on before it skips it.
  std::chrono::milliseconds series_lock_timeout = SeriesLock::k_default_timeout;

  // Working values, taken from `settings` when the server is built.
  std::string model_path;
  std::string model_backend;
  std::string model_min_train;
  std::string model_max_history;
  std::string model_autofit;
  double model_sensitivity = 0.1;
  // How far back catch-up and gap filling reach into the stored history
  // (virnserver_catchup, default "1d"; "0s" turns both off).
  std::string model_catchup;
  std::int64_t catchup_seconds = 86400;
  // Episodes, quiet times and the daily budget of events
  // (virnserver_event_episode, virnserver_event_quiet,
  // virnserver_max_events_per_day); by default every anomaly is an event.
  EventPolicy event_policy;
  // Window start of the producer's poll, epoch seconds: the construction
  // time, then each successful cycle's time reference. Moves only in the
  // producer's process.
  std::int64_t utimestamp = 0;

  // How far before the window start a poll still asks, in seconds (never
  // before the construction time). A host can commit a state whose
  // utimestamp is already older than the previous poll's time reference (a
  // slow statement, a busy database); without this margin that state would
  // fall between two windows and never be queued. A state returned again
  // by the overlapping polls is skipped as one queued before.
  static constexpr std::int64_t k_window_overlap = 30;

  ~VIRNServer() override;

 protected:
  // Polls the module states every server_interval seconds and queues every
  // row, until SIGINT. A failed cycle logs "[VIRNServer] {error}" and keeps the
  // window start, so the next cycle asks again from the same point.
  void _producer() override;
  void _consumer() override;
  // Serves the console and /metrics on virnserver_http until SIGINT.
  void _console() override;
  bool _wants_console() const override;

  // One poll cycle on `db_cycle`: queues the rows and returns how many. The
  // window start moves only when the cycle succeeds.
  std::int64_t _poll_once(TavrixDB& db_cycle);

  // One queued state: derives the sample, judges and records it under the
  // series lock, writes the event of an anomaly on `row_db`, and handles the
  // engine's failures. Throws for a row that cannot be converted (the caller
  // logs it and drops the row).
  void _consume_row(TavrixDB& row_db, const Row& row);
  // After the series' best model proved unreadable: forgets the series'
  // models, records the row's value (which refits the series) and judges it
  // by the new model, raising its event. Logs what fails; throws nothing.
  void _record_after_reset(TavrixDB& row_db, const Row& row, const std::string& folder, Timestamp ds, double y);
  // After a failure that says nothing against the models: stores the row's
  // value, unless the series holds it, without a verdict or a refit. Logs
  // what fails; throws nothing.
  void _record_without_verdict(const std::string& folder, std::int64_t interval, Timestamp ds, double y);

  // Catch-up on start: the producer's first cycle lists the flagged modules
  // that already have a series and feeds them to the consumers as catch-up
  // tasks, a few at a time whenever the queue runs low, so that live rows
  // never wait behind the whole catch-up.
  void _plan_catch_up(TavrixDB& db_cycle);
  // Reads the server rows (every poll) and takes as live members those whose
  // heartbeat keeps advancing (membership::Watch). A change is logged; after
  // the first cycle, the modules it hands to this server are queued as
  // catch-up tasks (trained from their history where this server has no
  // series). The first read waits a little over one period for the rows
  // that may be live, so that the first plan knows the members.
  void _refresh_members(TavrixDB& db_cycle);
  void _watch_rows_that_may_be_live(TavrixDB& db_cycle, const std::vector<membership::RowSeen>& rows);
  // The longest period the first read waits for a row's heartbeat; a server
  // that beats more seldom is seen as a member from its next beat on.
  static constexpr std::int64_t k_longest_watch = 300;
  // Whether this server judges the module under the current members.
  bool _owns(std::int64_t module_id) const;
  // Plans catch-up tasks for the owned `modules` (CatchUp::plan); a module
  // has a series when its data file exists. Returns how many it queued.
  std::size_t _queue_catch_up(std::vector<Row> modules, bool handover, std::int64_t planned_at);
  void _feed_catch_up();
  // The producer's pause between polls, topping up catch-up tasks meanwhile.
  bool _pause_feeding_catch_up(std::int64_t seconds);
  // One catch-up task: the module's stored values after its series' last
  // sample, recorded as live values are.
  void _catch_up_module(TavrixDB& row_db, const Row& task);
  // How far this server's catch-up reads the stored history.
  CatchUp::Reach _catch_up_reach() const;
  // _raise_event for the module of `row`, as catch-up calls it.
  CatchUp::RaiseEvent _event_writer(TavrixDB& row_db, TavrixSeries& series, const Row& row);

  // The event row of one anomalous value of `series`, when the event policy
  // lets it through (remembered in the series' settings); true when a row
  // was written. `epoch` is the value's own epoch second when known: in the
  // autumn hour `ds` names two moments. `why` (the model's reasons, when it
  // gives them) ends the debug line.
  bool _raise_event(TavrixDB& row_db, TavrixSeries& series, const Row& row, Timestamp ds, double y,
                    std::optional<std::int64_t> epoch = std::nullopt,
                    const std::optional<Explanation>& why = std::nullopt);

 private:
  // What identifies a module's state between two polls.
  struct StateKey {
    std::int64_t utimestamp;
    DbValue datos;
    bool operator==(const StateKey&) const = default;
  };
  // Module id to the state the previous successful cycle returned. The
  // inclusive window bound and the overlap return a state in several cycles
  // in a row; every copy after the first is skipped so that one value is
  // judged once. A state with a new time or a new value is never skipped.
  std::map<std::int64_t, StateKey> previous_states_;
  // The construction time: no poll asks before it, overlap or not (it
  // moves back with the wall clock when that is stepped back).
  std::int64_t first_window_start_ = 0;
  // When the window start was taken, by the steady clock: the difference to
  // the wall clock's change tells a clock stepped back.
  std::chrono::steady_clock::time_point window_taken_at_;

  std::int64_t previous_heartbeat_ = 0;
  // The live members as the producer last read them, sorted; empty before
  // the first read.
  std::vector<std::string> members_;
  // What the producer has seen of the server rows; none before its first
  // read.
  std::optional<membership::Watch> watch_;
  // The catch-up plan (the producer's) and its progress (every process's).
  CatchUp catch_up_;
  std::size_t deleted_model_files_ = 0;
  // The members and the modules this server judges, as the producer last
  // counted them, for the metrics, in memory shared with the workers.
  struct Ownership {
    std::atomic<std::int64_t> members{0};
    std::atomic<std::int64_t> modules{0};
  };
  ForkShared<Ownership> ownership_{"shared ownership counts"};
  // When the producer last counted the modules it owns: they change with
  // the members and with the modules flagged, so they are counted again
  // now and then even while the members stay.
  std::chrono::steady_clock::time_point owned_counted_at_{};
  static constexpr std::chrono::seconds k_owned_count_interval{60};
  // Counts the flagged `modules` (rows of statements::k_flagged_modules) that
  // this server owns and publishes the count with the members.
  std::size_t _count_owned(const std::vector<Row>& modules);

  // A full disk fails every row of every series at once: a consumer logs the
  // first failure and then at most one line a minute for the same reason,
  // counting the rows in between, and says so once writes work again.
  void _log_storage_error(const std::string& folder, const StorageError& error);
  void _note_row_stored();
  struct StorageErrorLog {
    int error = 0;
    std::chrono::steady_clock::time_point logged;
    std::int64_t unlogged = 0;  // failures since the last line
    std::int64_t failed = 0;    // failures since writes last worked
  };
  StorageErrorLog storage_errors_;
  // Series whose files this process may not write (EACCES, EPERM), by
  // folder: each is logged at most once a minute on its own.
  struct FolderDenied {
    std::chrono::steady_clock::time_point logged;
    std::int64_t unlogged = 0;
  };
  std::map<std::string, FolderDenied> denied_folders_;
  static constexpr std::chrono::seconds k_storage_error_interval{60};

  // Takes the working values above from `settings`.
  void _use_settings();
};

}  // namespace virn
