/*
 * Converts between a zone-less nanosecond count and calendar fields, and between that count and
 * real epoch seconds. Text output and the way to epoch seconds split the count with to_civil;
 * parsing and the way from epoch seconds build it with from_civil. The process time zone enters
 * only through localtime_r and mktime, so the other conversions are plain calendar arithmetic.
 */
#include "util/timestamp.hpp"

#include <ctime>

#include <fmt/format.h>

#include "util/floor_div.hpp"

namespace virn {
namespace {

constexpr std::int64_t k_ns_per_second = 1'000'000'000;
constexpr std::int64_t k_seconds_per_day = 86'400;

struct Civil {
  int year;
  unsigned month, day;
  int hour, minute, second;
  std::int64_t nanos;
};

// Needs quotients rounded down, so that the remainders stay non-negative before 1970. For ns = -1
// the second is -1 and nanos 999,999,999, which gives 1969-12-31 23:59:59.999999999.
Civil to_civil(std::int64_t ns) {
  const std::int64_t seconds = floor_div(ns, k_ns_per_second);
  const std::int64_t nanos = ns - seconds * k_ns_per_second;
  const std::int64_t days = floor_div(seconds, k_seconds_per_day);
  const std::int64_t second_of_day = seconds - days * k_seconds_per_day;
  const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
  return Civil{static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
               static_cast<unsigned>(ymd.day()), static_cast<int>(second_of_day / 3600),
               static_cast<int>(second_of_day / 60 % 60), static_cast<int>(second_of_day % 60), nanos};
}

// Reads exactly `count` digits, with no sign or blank allowed. After a failure `out` may hold a
// partial number, so use it only when the result is true.
bool digits(std::string_view text, std::size_t pos, std::size_t count, int& out) {
  if (pos + count > text.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

Timestamp Timestamp::from_civil(int year, unsigned month, unsigned day, int hour, int minute,
                                int second, std::int64_t nanos) {
  const std::chrono::sys_days days{std::chrono::year{year} / std::chrono::month{month} /
                                   std::chrono::day{day}};
  // The cast and the LL factors keep the sums in 64 bits. Clock fields simply add up, so hour 24
  // lands on the next day's midnight.
  const std::int64_t seconds = static_cast<std::int64_t>(days.time_since_epoch().count()) * k_seconds_per_day +
                               hour * 3600LL + minute * 60LL + second;
  return Timestamp{seconds * k_ns_per_second + nanos};
}

Timestamp Timestamp::now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  Timestamp local = from_epoch_local(ts.tv_sec);
  // from_epoch_local takes whole seconds, so the fraction is added afterwards.
  local.ns += ts.tv_nsec;
  return local;
}

Timestamp Timestamp::from_epoch_local(std::int64_t epoch_seconds) {
  const std::time_t t = static_cast<std::time_t>(epoch_seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  return from_civil(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday),
                    tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Drops the fraction, rounding down to the whole second.
std::int64_t Timestamp::to_epoch_local() const {
  const Civil c = to_civil(ns);
  std::tm tm{};
  tm.tm_year = c.year - 1900;
  tm.tm_mon = static_cast<int>(c.month) - 1;
  tm.tm_mday = static_cast<int>(c.day);
  tm.tm_hour = c.hour;
  tm.tm_min = c.minute;
  tm.tm_sec = c.second;
  // A negative value makes mktime work out whether daylight saving applies; 0 would declare
  // standard time and shift summer times.
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tm));
}

std::string Timestamp::to_text() const {
  const Civil c = to_civil(ns);
  std::string text = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", c.year, c.month, c.day,
                                 c.hour, c.minute, c.second);
  if (c.nanos != 0) {
    // Padding to nine digits keeps the leading zeros that carry the value: 50,000,000 becomes
    // "050000000" and is then cut to "05".
    std::string fraction = fmt::format("{:09d}", c.nanos);
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    text += '.';
    text += fraction;
  }
  return text;
}

std::optional<Timestamp> Timestamp::parse(std::string_view text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The length test must stay first, since it keeps the fixed positions read after it inside the
  // text.
  if (text.size() < 19 || !digits(text, 0, 4, year) || text[4] != '-' || !digits(text, 5, 2, month) ||
      text[7] != '-' || !digits(text, 8, 2, day) || (text[10] != ' ' && text[10] != 'T') ||
      !digits(text, 11, 2, hour) || text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':' ||
      !digits(text, 17, 2, second)) {
    return std::nullopt;
  }
  std::int64_t nanos = 0;
  if (text.size() > 19) {
    // Size 20 is a point with no digits; 29 is the point followed by nine.
    if (text[19] != '.' || text.size() == 20 || text.size() > 29) return std::nullopt;
    // Each digit is worth a tenth of the one before: ".25" gives 200,000,000 + 50,000,000.
    std::int64_t scale = 100'000'000;
    for (std::size_t i = 20; i < text.size(); ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      nanos += (text[i] - '0') * scale;
      scale /= 10;
    }
  }
  const std::chrono::year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                        std::chrono::day{static_cast<unsigned>(day)}};
  // Must come before from_civil, which would carry February 30 into March instead of refusing it.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  return from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day), hour, minute, second, nanos);
}

Timestamp Timestamp::midnight() const {
  const std::int64_t day_ns = k_seconds_per_day * k_ns_per_second;
  // Rounding down keeps times before 1970 on their own day: ns = -1 goes back to 1969-12-31
  // 00:00:00, not forward to 1970.
  return Timestamp{floor_div(ns, day_ns) * day_ns};
}

}  // namespace virn
