/*
 * Turns HTML character references in UTF-8 text into the characters they stand for. The main loop
 * copies the text between ampersands unchanged and hands each ampersand to a decoder, which
 * appends the replacement and reports how many input bytes it used. Numeric references are
 * computed, while named ones are looked up in a sorted table. A result of 0 means nothing was
 * appended, so the loop writes the ampersand itself.
 */
#include "html/unescape.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace html {
namespace {

struct Entity {
  std::string_view name;
  std::string_view value;
};

// Must stay sorted bytewise by name, because find_exact does a binary search. Names that end in
// ";" carry it as part of the key.
constexpr Entity k_entities[] = {
#include "entities.inc"
};

constexpr std::size_t k_longest_name = 32;

// The standard's remapping of C1 control references to Windows-1252.
constexpr char32_t k_windows_1252[32] = {
    0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x8D,   0x017D, 0x8F,   0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};

// Does not check cp: append_numeric keeps surrogates and values past 0x10FFFF away. U+20AC takes
// the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_dropped_code_point(char32_t cp) {
  // Tab, line feed, form feed and carriage return (0x9, 0xA, 0xC, 0xD) are absent here and so are
  // kept.
  if ((cp >= 0x1 && cp <= 0x8) || cp == 0xB || (cp >= 0xE && cp <= 0x1F) || (cp >= 0x7F && cp <= 0x9F)) {
    return true;
  }
  if (cp >= 0xFDD0 && cp <= 0xFDEF) return true;
  return (cp & 0xFFFE) == 0xFFFE;  // U+xFFFE and U+xFFFF of every plane
}

void append_numeric(std::string& out, std::uint64_t cp) {
  // Tested before the dropped ranges, which also cover 0x80-0x9F. "&#128;" reads entry 0 and
  // yields U+20AC.
  if (cp >= 0x80 && cp <= 0x9F) {
    append_utf8(out, k_windows_1252[cp - 0x80]);
  } else if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    append_utf8(out, 0xFFFD);
  } else if (!is_dropped_code_point(static_cast<char32_t>(cp))) {
    append_utf8(out, static_cast<char32_t>(cp));
  }
}

const Entity* find_exact(std::string_view name) {
  const auto it = std::lower_bound(std::begin(k_entities), std::end(k_entities), name,
                                   [](const Entity& e, std::string_view n) { return e.name < n; });
  return (it != std::end(k_entities) && it->name == name) ? it : nullptr;
}

bool is_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Decodes the reference that starts at text[pos] == '&'; returns the number of
// bytes consumed, or 0 when there is no reference there.
std::size_t decode_at(std::string_view text, std::size_t pos, std::string& out) {
  std::size_t i = pos + 1;
  if (i < text.size() && text[i] == '#') {
    ++i;
    const bool hex = i < text.size() && (text[i] == 'x' || text[i] == 'X');
    if (hex) ++i;
    const std::size_t digits_start = i;
    std::uint64_t value = 0;
    while (i < text.size()) {
      const char c = text[i];
      int digit;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (hex && c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else if (hex && c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      } else {
        break;
      }
      // Saturates one past the last code point, so a long digit run can't overflow and still ends
      // as U+FFFD.
      value = std::min<std::uint64_t>(value * (hex ? 16 : 10) + static_cast<std::uint64_t>(digit), 0x110000);
      ++i;
    }
    if (i == digits_start) return 0;
    if (i < text.size() && text[i] == ';') ++i;
    // A dropped code point appends nothing, yet its bytes count as consumed, so the reference
    // vanishes.
    append_numeric(out, value);
    return i - pos;
  }

  std::size_t end = i;
  while (end < text.size() && end - i < k_longest_name && is_alnum(text[end])) ++end;
  if (end == i) return 0;
  if (end < text.size() && text[end] == ';') {
    if (const Entity* e = find_exact(text.substr(i, end + 1 - i))) {
      out += e->value;
      return end + 1 - pos;
    }
  }
  // Legacy references without ";": the longest known prefix wins.
  for (std::size_t len = end - i; len > 0; --len) {
    if (const Entity* e = find_exact(text.substr(i, len))) {
      out += e->value;
      return len + 1;
    }
  }
  return 0;
}

}  // namespace

std::string unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t amp = text.find('&', pos);
    if (amp == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, amp - pos));
    const std::size_t consumed = decode_at(text, amp, out);
    if (consumed == 0) {
      out += '&';
      pos = amp + 1;
    } else {
      // Decoded output is not scanned again: "&amp;lt;" becomes "&lt;", not "<".
      pos = amp + consumed;
    }
  }
  return out;
}

}  // namespace html
