#pragma once

#include <cstdint>
#include <string_view>

#include "util/timestamp.hpp"

namespace virn {

// Parses a duration text: a non-negative number (digits with an optional
// fraction) directly followed by one unit, "d" (days), "h" (hours), "min"
// (minutes), "s" (seconds) or "ms" (milliseconds), such as "30d", "7d",
// "900d" or "300s". A fraction is rounded to whole nanoseconds. Anything
// else, blanks and signs included, throws std::invalid_argument whose
// message quotes the text.
Duration parse_duration(std::string_view text);

// The same, in whole seconds (a fraction of a second dropped).
std::int64_t parse_duration_seconds(std::string_view text);

}  // namespace virn
