#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "anomaly_detection/backend/backend.hpp"
#include "db/row.hpp"
#include "db/tavrix_db.hpp"
#include "series/tavrix_series.hpp"
#include "util/fork_shared.hpp"
#include "util/timestamp.hpp"

namespace virn {

// Catch-up and handover: the values a module reported while this server did
// not judge it are in tagente_datos. After a stop they are recorded, judged
// and turned into events as live values are, so that a restart leaves no gap
// in any series; after a handover from another member they were that
// member's to judge and are recorded without a verdict.
//
// The producer plans: it queues one task row per module (marked with
// k_catchup_column) and hands them to the consumers a few at a time. A
// consumer runs a task, or meets a handed-over module's first state, with
// the series locked, and fills the series from the stored history.
class CatchUp {
 public:
  // The column that marks a queued row as a catch-up task, not a state,
  // and the one that asks the task to take over the module's history first
  // (a module handed over to this server).
  static constexpr const char* k_catchup_column = "virn_catchup";
  static constexpr const char* k_train_column = "virn_train";
  // On the first state of a handed-over module: when it became this
  // server's (epoch seconds, the database's clock).
  static constexpr const char* k_handover_at_column = "virn_handover_at";

  // The progress of the plan under way. It lives in memory shared with the
  // processes forked after this object is made: the consumers count the
  // tasks they end, the console reads it.
  struct Progress {
    std::atomic<std::int64_t> modules{0};
    std::atomic<std::int64_t> done{0};
    std::atomic<std::int64_t> values{0};
    std::atomic<std::int64_t> events{0};
    std::atomic<std::int64_t> started_ms{0};
  };

  // Whether a module passes a test: this server owns it, it has a series.
  using ModuleTest = std::function<bool(std::int64_t module_id)>;

  // --- The producer's side.

  // Queues a task for each of `modules` (rows of statements::k_flagged_modules)
  // that `owns` accepts: alone, only those that `has_series` (a module
  // without one starts as a new series); as a `handover`, every one, marked
  // to take over its history first, and remembered so that its next state
  // carries the handover too (mark_first_state). A row's own
  // k_catchup_column stays; the others get `planned_at` (epoch seconds, by
  // the database's clock). Returns how many it queued; the progress counts
  // them, starting a new count when the previous plan is done.
  std::size_t plan(std::vector<Row> modules, bool handover, std::int64_t planned_at, const ModuleTest& owns,
                   const ModuleTest& has_series);

  // How far the stored history is read. `catchup_seconds` 0 or less turns
  // catch-up off; `max_history` (a duration text) bounds what a module new
  // to this server is trained on.
  struct Reach {
    std::int64_t catchup_seconds = 86400;
    std::string max_history = "30d";
  };

  // What the last `planned` tasks will record: per module, the stored
  // values after the latest time its series holds (within the reach, unless
  // a `handover`) and before the task's planning time. `data_path` names a
  // module's data file. A series that cannot be read is counted in
  // `unread`, not in `values`: its task meets the fault and reports it.
  struct Owed {
    std::int64_t values = 0;
    std::size_t unread = 0;
  };
  Owed owed(TavrixDB& db, std::size_t planned, bool handover, const Reach& reach,
            const std::function<std::string(std::int64_t module_id)>& data_path) const;

  // The next tasks to queue, at most `most`, in the order planned. A task
  // whose module `owns` no longer accepts (the members changed) is dropped
  // from the plan. The pointers stay valid until the next call.
  std::vector<const Row*> next_tasks(std::size_t most, const ModuleTest& owns);
  bool has_tasks() const { return next_ < tasks_.size(); }

  // Marks the first state of a module handed over since the last plan with
  // the handover (k_train_column, k_handover_at_column): whichever of it and
  // the module's task comes first takes over the history. Every later state
  // of that module is left as it is.
  void mark_first_state(std::int64_t module_id, Row& state);

  // --- The consumer's side, with the series locked.

  struct Filled {
    std::int64_t values = 0;
    std::int64_t events = 0;
  };

  // Writes the event row of one anomalous value, when the event policy lets
  // it through; true when a row was written. `epoch` is the value's own
  // epoch second.
  using RaiseEvent =
      std::function<bool(Timestamp ds, double y, std::int64_t epoch, const std::optional<Explanation>& why)>;

  // Records, judges and raises events for the module's stored values that
  // lie after the series' latest sample (by the epoch, so the autumn hour's
  // second run counts as later), within the catch-up reach and before
  // `until` (epoch seconds, exclusive) when given, oldest first. Values the
  // series holds already (time and value) are never recorded again.
  static Filled fill_from_history(TavrixDB& db, TavrixSeries& series, std::int64_t module_id, const Reach& reach,
                                  std::optional<std::int64_t> until, const RaiseEvent& raise_event);

  // A module handed over from another server: its stored values after the
  // series' latest sample and before `before` (epoch seconds), unless held
  // already, are recorded without a verdict (the other server judged them);
  // a series without data is trained on them, as -t -m would, so that it is
  // judged at once. Returns how many it recorded.
  static std::int64_t take_over_history(TavrixDB& db, TavrixSeries& series, std::int64_t module_id,
                                        std::int64_t before, const Reach& reach);

  // One task ended, having recorded what `filled` says: counted in the
  // shared progress; the task that ends the plan logs its totals.
  void count_done(const Filled& filled);

  const Progress& progress() const { return *progress_; }

 private:
  ForkShared<Progress> progress_{"shared catch-up progress"};
  // Tasks planned, in order; those before next_ are queued already.
  std::vector<Row> tasks_;
  std::size_t next_ = 0;
  // Modules handed to this server whose first state has not been queued
  // yet, with the handover time.
  std::map<std::int64_t, std::int64_t> handed_over_;
};

// The database's clock, which every server shares (a host's own clock may
// be off), in epoch seconds; the host's when the database gives none.
std::int64_t database_now(TavrixDB& db);

}  // namespace virn
