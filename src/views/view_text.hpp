#pragma once

// Text that the operator views (virn-series and the console) show alike.

#include <string>
#include <string_view>

#include "util/timestamp.hpp"

namespace virn::views {

// For element text and quoted attribute values alike, in HTML and SVG: & < >
// " ' become references, control characters other than tab and newline are
// dropped (they are not allowed in such text), bytes that are not UTF-8
// become U+FFFD.
std::string escape_markup(std::string_view text);

// A span as an operator reads it at a glance: "40s", "5m", "3h", "2d"; a
// negative span (a time in the future) gets a leading "-".
std::string age_text(Duration span);

// "YYYY-MM-DD HH:MM": seconds rarely matter when looking over many series.
std::string minute_text(Timestamp time);

// Only digits, at least one: a module id as a folder name.
bool is_number_text(const std::string& text);

// Numeric module ids by value (of any length), then every other name by text.
bool module_before(const std::string& a, const std::string& b);

}  // namespace virn::views
