#include "server/event_policy.hpp"

#include <fmt/format.h>

namespace virn {
namespace {

constexpr char k_last_event_time[] = "last_event_time";
constexpr char k_events_day[] = "events_day";
constexpr char k_events_that_day[] = "events_that_day";
constexpr char k_last_anomaly_time[] = "last_anomaly_time";

// The local calendar day of a wall-clock time, as "YYYY-MM-DD".
std::string day_of(Timestamp ds) { return ds.midnight().to_text().substr(0, 10); }

std::int64_t events_on(const TavrixSeries& series, const std::string& day) {
  const Value stored_day = series.get(k_events_day);
  const Value count = series.get(k_events_that_day);
  if (!stored_day.is_text() || stored_day.as_text() != day || !count.is_int()) return 0;
  return count.as_int();
}

// Whether the time the series' settings keep under `key` lies less than
// `seconds` before `ds`. A time no earlier than `ds` (a clock set back)
// counts as within, so that value is part of the same episode.
bool within(const TavrixSeries& series, const char* key, Timestamp ds, std::int64_t seconds) {
  if (seconds <= 0) return false;
  const Value last = series.get(key);
  if (!last.is_timestamp()) return false;
  return ds.ns - last.as_timestamp().ns < seconds * 1'000'000'000LL;
}

bool within_episode(const TavrixSeries& series, Timestamp ds, const EventPolicy& policy) {
  return within(series, k_last_event_time, ds, policy.episode_seconds) ||
         within(series, k_last_anomaly_time, ds, policy.quiet_seconds);
}

}  // namespace

EventKind event_for(const TavrixSeries& series, Timestamp ds, const EventPolicy& policy) {
  if (policy.limits_nothing()) return EventKind::anomaly;
  if (within_episode(series, ds, policy)) return EventKind::none;
  if (policy.max_per_day > 0) {
    const std::int64_t raised = events_on(series, day_of(ds));
    if (raised >= policy.max_per_day) return EventKind::none;
    if (raised + 1 == policy.max_per_day) return EventKind::budget_reached;
  }
  return EventKind::anomaly;
}

EventSilence silence_of(const TavrixSeries& series, Timestamp ds, const EventPolicy& policy) {
  return within_episode(series, ds, policy) ? EventSilence::episode : EventSilence::budget;
}

void note_event(TavrixSeries& series, Timestamp ds, const EventPolicy& policy) {
  if (policy.limits_nothing()) return;
  const std::string day = day_of(ds);
  const std::int64_t raised = events_on(series, day);
  Record remembered{{k_last_event_time, ds}, {k_events_day, day}, {k_events_that_day, raised + 1}};
  if (policy.quiet_seconds > 0) remembered.set(k_last_anomaly_time, ds);
  series.set(remembered);
}

void note_silent_anomaly(TavrixSeries& series, Timestamp ds, const EventPolicy& policy) {
  if (policy.quiet_seconds <= 0) return;
  // Never moved back: a value replayed from before the last one (a clock
  // set back) does not end the quiet time early.
  const Value last = series.get(k_last_anomaly_time);
  if (last.is_timestamp() && last.as_timestamp().ns >= ds.ns) return;
  series.set(Record{{k_last_anomaly_time, ds}});
}

std::string budget_reached_text(std::int64_t max_per_day, const std::string& module_name) {
  return fmt::format("Anomaly event budget of {} reached for module {}; further anomalies today are not reported",
                     max_per_day, module_name);
}

}  // namespace virn
