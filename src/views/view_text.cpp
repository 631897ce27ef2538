/*
 * Turns raw text, time spans and module ids into forms a view can show or sort by. The escaping
 * walks its input byte by byte and hands each byte from 0x80 up to a UTF-8 check, whose answer
 * decides whether a whole sequence is copied or a single byte replaced. The module order first
 * asks whether each name is all digits, then compares by value or by text. No state is shared, so
 * the functions can be called in any order.
 */
#include "views/view_text.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string_view>

namespace virn::views {

namespace {

// The length of the UTF-8 sequence starting at `at`, 0 when it is not one
// (a stray continuation byte, an overlong form, a surrogate, past U+10FFFF).
std::size_t utf8_length(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = 0;
  std::uint32_t code = 0;
  // C0 and C1 could only begin overlong forms and a lead above F4 would pass U+10FFFF, so these
  // return 0 just as stray continuation bytes do.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code = lead & 0x07;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    code = code << 6 | (byte(at + i) & 0x3F);
  }
  // The lead byte alone lets through E0 80 80 (code 0, overlong), ED A0 80 (0xD800, a surrogate)
  // and F4 90 80 80 (0x110000), so the decoded value is checked as well.
  if ((length == 3 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) || (length == 4 && code < 0x10000) ||
      code > 0x10FFFF) {
    return 0;
  }
  return length;
}

}  // namespace

std::string escape_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      const std::size_t length = utf8_length(text, i);
      if (length == 0) {
        out += "\uFFFD";
        // Skipping one byte, not the length the lead promised, keeps a good character behind a
        // broken lead: C3 41 gives U+FFFD and then A.
        ++i;
      } else {
        out.append(text.substr(i, length));
        i += length;
      }
      continue;
    }
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        if (byte >= 0x20 && byte != 0x7F) {
          out += c;
        } else if (c == '\t' || c == '\n') {
          out += c;
        }
    }
    ++i;
  }
  return out;
}


std::string age_text(Duration span) {
  const bool future = span.count() < 0;
  const std::int64_t s = std::chrono::duration_cast<std::chrono::seconds>(future ? -span : span).count();
  std::string text;
  if (s < 60) {
    text = std::to_string(s) + "s";
  } else if (s < 3600) {
    text = std::to_string(s / 60) + "m";
  } else if (s < 2 * 86400) {
    // Hours run up to 48, so 30 hours reads "30h"; division truncates, so 47 hours 59 minutes is
    // still "47h".
    text = std::to_string(s / 3600) + "h";
  } else {
    text = std::to_string(s / 86400) + "d";
  }
  return future ? "-" + text : text;
}

std::string minute_text(Timestamp time) { return time.to_text().substr(0, 16); }

bool is_number_text(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool module_before(const std::string& a, const std::string& b) {
  const bool a_num = is_number_text(a), b_num = is_number_text(b);
  if (a_num != b_num) return a_num;
  if (a_num) {
    // Comparing digit counts and then digits needs no integer conversion, so an id of any length
    // cannot overflow: "007" becomes "7" and sorts before "10". For "000" the search returns npos,
    // which min turns into an empty view where substr would otherwise throw.
    const std::string_view a_digits = std::string_view(a).substr(std::min(a.find_first_not_of('0'), a.size()));
    const std::string_view b_digits = std::string_view(b).substr(std::min(b.find_first_not_of('0'), b.size()));
    if (a_digits.size() != b_digits.size()) return a_digits.size() < b_digits.size();
    if (a_digits != b_digits) return a_digits < b_digits;
  }
  // Equal values with different zeros, such as "07" and "7", fall back to text, so two different
  // names never tie in a sort.
  return a < b;
}

}  // namespace virn::views
