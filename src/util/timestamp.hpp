#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace virn {

// A span of time; durations texts ("30d", "300s") parse into it.
using Duration = std::chrono::nanoseconds;

// A local wall-clock date-time without zone, nanosecond resolution.
//
// `ns` counts nanoseconds from 1970-01-01 00:00:00 of the zone-less calendar:
// the same number the data file stores for `ds`, and the number -f prints
// (divided down to milliseconds) when it reads the time as UTC. Converting
// to and from real epoch seconds goes through the process time zone.
struct Timestamp {
  std::int64_t ns = 0;

  auto operator<=>(const Timestamp&) const = default;

  // The calendar fields are not checked beyond what the calendar arithmetic
  // does; use `parse` for outside text.
  static Timestamp from_civil(int year, unsigned month, unsigned day, int hour = 0, int minute = 0,
                              int second = 0, std::int64_t nanos = 0);
  // The local wall clock now.
  static Timestamp now();
  // Epoch seconds read as local time in the process time zone.
  static Timestamp from_epoch_local(std::int64_t epoch_seconds);
  // The epoch seconds of this wall-clock time in the process time zone; a
  // time in a daylight-saving gap or fold resolves as mktime does.
  std::int64_t to_epoch_local() const;

  // "YYYY-MM-DD HH:MM:SS", followed by a fraction (without trailing zeros)
  // only when it is not zero.
  std::string to_text() const;
  // Accepts "YYYY-MM-DD HH:MM:SS" or "YYYY-MM-DDTHH:MM:SS", optionally with a
  // fraction of up to nine digits; an empty optional for anything else.
  static std::optional<Timestamp> parse(std::string_view text);

  // 00:00:00 of this time's day.
  Timestamp midnight() const;

  Timestamp operator+(Duration d) const { return Timestamp{ns + d.count()}; }
  Timestamp operator-(Duration d) const { return Timestamp{ns - d.count()}; }
  Duration operator-(Timestamp other) const { return Duration{ns - other.ns}; }
};

}  // namespace virn
