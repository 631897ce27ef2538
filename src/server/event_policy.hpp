#pragma once

#include <cstdint>
#include <string>

#include "series/tavrix_series.hpp"
#include "util/timestamp.hpp"

namespace virn {

// Which anomalous values become event rows. By default every one does; an
// episode length keeps a run of anomalies to one event, and a daily budget
// caps the events of one module per local calendar day.
struct EventPolicy {
  // An anomaly raises an event only when the module's last event lies at
  // least this long before it (0: every anomaly raises one).
  std::int64_t episode_seconds = 0;
  // Events per module per local calendar day, the last of which says that
  // the budget is spent (0: no limit).
  std::int64_t max_per_day = 0;
  // An anomaly raises an event only when the module's last anomalous value,
  // with an event or without, lies at least this long before it (0: no such
  // rule): an anomaly that lasts, or comes and goes, stays one event until
  // the module has been quiet this long.
  std::int64_t quiet_seconds = 0;

  bool limits_nothing() const { return episode_seconds <= 0 && max_per_day <= 0 && quiet_seconds <= 0; }
};

enum class EventKind {
  none,            // inside an episode, or the day's budget is spent
  anomaly,         // the usual event of an anomalous value
  budget_reached,  // the day's last event: it says the budget is spent
};

// The event an anomalous value at `ds` raises, given what the series'
// settings remember of its earlier events and anomalies ("last_event_time",
// "events_day", "events_that_day", "last_anomaly_time"). Reads only.
EventKind event_for(const TavrixSeries& series, Timestamp ds, const EventPolicy& policy);

// Why an anomalous value at `ds` raises no event, for one that event_for
// answered with none: the episode is asked first, as event_for asks it.
enum class EventSilence { episode, budget };
EventSilence silence_of(const TavrixSeries& series, Timestamp ds, const EventPolicy& policy);

// Remembers an event raised at `ds` in the series' settings, written at
// once with them (an atomic replace of the settings file), so that
// episodes and budgets hold across restarts, catch-up and other hosts.
// Writes nothing when the policy limits nothing.
void note_event(TavrixSeries& series, Timestamp ds, const EventPolicy& policy);

// Remembers an anomalous value at `ds` that raised no event, as note_event
// does; only a policy with a quiet time needs it (otherwise nothing is
// written).
void note_silent_anomaly(TavrixSeries& series, Timestamp ds, const EventPolicy& policy);

// The text of the budget's last event.
std::string budget_reached_text(std::int64_t max_per_day, const std::string& module_name);

}  // namespace virn
