/*
 * Turns the database values of a queued row into the C++ types the caller needs. Each conversion
 * tries the alternatives a DbValue can hold, takes the native one directly, and sends text through
 * a strict parser that must consume the whole trimmed input. Whatever does not fit ends in
 * std::invalid_argument with the column's name, and refused text is quoted in printable form. The
 * functions keep no state, so they can be called in any order.
 */
#include "server/sample_row.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

namespace virn {
namespace {

// Control bytes become escapes, for instance a newline \x0a, so that a bad value cannot break the
// error message over several lines.
std::string quoted(std::string_view text) {
  std::string out = "'";
  // Unsigned, because with a signed char the bytes of UTF-8 text would be negative and fall under
  // the 0x20 test.
  for (const unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "'";
}

// The result is a view into the caller's characters and must not outlive them; text of blanks
// alone gives an empty view.
std::string_view trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Only `a` is folded, and only its ASCII letters, so `b` must be given in lower case.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// Decimal text: [sign] digits [. digits] [(e|E) [sign] digits], with at least
// one digit in the mantissa. Hexadecimal and other strtod extras are refused.
bool is_decimal(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t mantissa_digits = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++mantissa_digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++mantissa_digits;
  }
  // The digits on both sides of the point count together: "5." and ".5" pass, "." and "e3" do not.
  if (mantissa_digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++exponent_digits;
    if (exponent_digits == 0) return false;
  }
  // Anything left over refuses the text: "0x10" stops at the x, "1 2" at the blank.
  return i == text.size();
}

// The words for infinity and NaN are matched first, on the text without its sign, since the
// decimal check would refuse them.
double text_to_double(std::string_view raw, std::string_view column_name) {
  const std::string_view text = trim(raw);
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (equals_ignoring_case(body, "nan")) {
    return negative ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();
  }
  // Checks the text with its sign, not `body`: for "+-1" the body "-1" would pass, though the
  // whole is no number.
  if (!is_decimal(text)) {
    throw std::invalid_argument(
        fmt::format("could not convert {} value to float: {}", column_name, quoted(raw)));
  }
  // strtod reads the decimal form exactly (correct rounding), also for
  // values that overflow to infinity, which is what the text means.
  const std::string copy(text);
  // The copy provides the terminating zero that strtod needs and a string_view does not promise.
  return std::strtod(copy.c_str(), nullptr);
}

}  // namespace

// The reference points into `row`, so it holds only as long as the row lives unchanged.
const DbValue& column(const Row& row, std::string_view label) {
  const auto it = row.find(std::string(label));
  if (it == row.end()) throw std::invalid_argument(fmt::format("row has no column '{}'", label));
  return it->second;
}

double sample_value(const DbValue& datos) {
  // Integers up to 2^53 in size convert exactly; beyond that the nearest double is taken.
  if (const auto* i = std::get_if<std::int64_t>(&datos)) return static_cast<double>(*i);
  if (const auto* d = std::get_if<double>(&datos)) return *d;
  if (const auto* dec = std::get_if<Decimal>(&datos)) return text_to_double(dec->text, "datos");
  if (const auto* s = std::get_if<std::string>(&datos)) return text_to_double(*s, "datos");
  if (is_null(datos)) throw std::invalid_argument("datos is NULL, not a number");
  // Reached only when no number, text or NULL matched, which leaves the date-time.
  throw std::invalid_argument("datos holds a date-time, not a number");
}

// Doubles are settled in their own branch; decimals and texts share the parse at the end.
std::int64_t integer_column(const DbValue& value, std::string_view column_name) {
  if (const auto* i = std::get_if<std::int64_t>(&value)) return *i;
  std::string_view text;
  if (const auto* dec = std::get_if<Decimal>(&value)) {
    text = dec->text;
  } else if (const auto* s = std::get_if<std::string>(&value)) {
    text = *s;
  } else if (const auto* d = std::get_if<double>(&value)) {
    // The bound stays below 2^63 (about 9.22e18), past which the cast would be undefined. So 3.0
    // gives 3, while 3.5, NaN and infinity are refused.
    if (std::isfinite(*d) && std::trunc(*d) == *d && std::fabs(*d) < 9.2e18) return static_cast<std::int64_t>(*d);
    throw std::invalid_argument(fmt::format("{} is not a whole number: {}", column_name, *d));
  } else if (is_null(value)) {
    throw std::invalid_argument(fmt::format("{} is NULL, not an integer", column_name));
  } else {
    throw std::invalid_argument(fmt::format("{} holds a date-time, not an integer", column_name));
  }
  const std::string trimmed(trim(text));
  // strtoll reports overflow through errno but does not clear it on success, so an old error would
  // otherwise refuse a good value.
  errno = 0;
  char* end = nullptr;
  const long long parsed = std::strtoll(trimmed.c_str(), &end, 10);
  // The empty test is needed because strtoll on "" returns 0 with `end` at the start, which is
  // also the end. "12a" is refused since `end` stops at the a.
  if (trimmed.empty() || errno != 0 || end != trimmed.c_str() + trimmed.size()) {
    throw std::invalid_argument(fmt::format("{} is not an integer: {}", column_name, quoted(text)));
  }
  return parsed;
}

Timestamp timestamp_column(const DbValue& value, std::string_view column_name) {
  if (const auto* t = std::get_if<Timestamp>(&value)) return *t;
  if (const auto* s = std::get_if<std::string>(&value)) {
    // Blanks around the text are ignored for parsing, but the error quotes the value as it came.
    if (auto parsed = Timestamp::parse(trim(*s))) return *parsed;
    throw std::invalid_argument(fmt::format("{} is not a date-time: {}", column_name, quoted(*s)));
  }
  if (is_null(value)) throw std::invalid_argument(fmt::format("{} is NULL, not a date-time", column_name));
  throw std::invalid_argument(fmt::format("{} is not a date-time", column_name));
}

std::string text_column(const DbValue& value, std::string_view column_name) {
  // Returned as stored, blanks included; an empty text is valid.
  if (const auto* s = std::get_if<std::string>(&value)) return *s;
  if (is_null(value)) throw std::invalid_argument(fmt::format("{} is NULL", column_name));
  throw std::invalid_argument(fmt::format("{} is not a text", column_name));
}

}  // namespace virn
