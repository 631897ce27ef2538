/*
 * Reads a text such as "1.5h" from left to right: digits, an optional point with more digits, and
 * the rest as the unit. The whole part is scaled in integers and the fraction separately through a
 * double, then both are added as nanoseconds. Text that does not fit leaves through reject, which
 * throws.
 */
#include "util/duration.hpp"

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

namespace virn {
namespace {

struct Unit {
  std::string_view suffix;
  std::int64_t ns;
};

// Longer suffixes first, so that "ms" and "min" are not read as "s" or "m...".
constexpr std::array<Unit, 5> k_units{{
    {"min", 60'000'000'000LL},
    {"ms", 1'000'000LL},
    {"d", 86'400'000'000'000LL},
    {"h", 3'600'000'000'000LL},
    {"s", 1'000'000'000LL},
}};

[[noreturn]] void reject(std::string_view text, std::string_view why) {
  throw std::invalid_argument(fmt::format("invalid duration \"{}\": {}", text, why));
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Duration parse_duration(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size() && is_digit(text[pos])) ++pos;
  const std::size_t whole_end = pos;
  std::size_t fraction_end = pos;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    while (pos < text.size() && is_digit(text[pos])) ++pos;
    fraction_end = pos;
  }
  // A number needs a digit on at least one side of the point: ".5s" and "1.s" pass, "." and "s" do
  // not.
  if (whole_end == 0 && fraction_end <= whole_end + 1) {
    reject(text, "expected a number followed by one of the units d, h, min, s, ms");
  }

  const std::string_view suffix = text.substr(pos);
  const Unit* unit = nullptr;
  // The entire rest must equal a suffix, so "5 s" and "5sec" find no unit.
  for (const Unit& candidate : k_units) {
    if (suffix == candidate.suffix) {
      unit = &candidate;
      break;
    }
  }
  if (unit == nullptr) reject(text, "expected one of the units d, h, min, s, ms after the number");

  // Whole part in integers, so exact day counts never pass through a double.
  const std::int64_t limit = std::numeric_limits<std::int64_t>::max() / unit->ns;
  std::int64_t whole = 0;
  for (std::size_t i = 0; i < whole_end; ++i) {
    whole = whole * 10 + (text[i] - '0');
    // Checked after each digit, before the next multiplication by ten can overflow. For days the
    // limit is 106751, so "106752d" is refused here and whole * unit->ns below fits.
    if (whole > limit) reject(text, "too long");
  }
  std::int64_t ns = whole * unit->ns;
  if (fraction_end > whole_end + 1) {
    // The slice begins at the point, so "1.5h" yields "0.5" and adds 1'800'000'000'000 ns.
    std::string fraction = "0";
    fraction.append(text.substr(whole_end, fraction_end - whole_end));
    const double extra = std::round(std::stod(fraction) * static_cast<double>(unit->ns));
    if (extra > static_cast<double>(std::numeric_limits<std::int64_t>::max() - ns)) reject(text, "too long");
    ns += static_cast<std::int64_t>(extra);
  }
  return Duration{ns};
}

std::int64_t parse_duration_seconds(std::string_view text) {
  return std::chrono::duration_cast<std::chrono::seconds>(parse_duration(text)).count();
}

}  // namespace virn
