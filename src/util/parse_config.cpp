#include "util/parse_config.hpp"
#include "util/fd.hpp"

#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

namespace virn {
namespace {

constexpr std::string_view k_white_space = " \t\r\n\v\f";

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(k_white_space);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(k_white_space);
  return text.substr(first, last - first + 1);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Length of the run of decimal digits at the start of `text`.
std::size_t digit_run(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && is_digit(text[n])) ++n;
  return n;
}

// Calls `on_line` with each line of `text` (line end removed); lines end at
// LF, CR LF or CR, and text after the last line end is a line of its own.
template <typename OnLine>
void for_each_line(std::string_view text, OnLine on_line) {
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      on_line(text.substr(start));
      return;
    }
    on_line(text.substr(start, end - start));
    start = end + 1;
    if (text[end] == '\r' && start < text.size() && text[start] == '\n') ++start;
  }
}

// 1-based number of the first line holding a byte sequence that is not UTF-8
// (overlong forms, surrogates and code points past U+10FFFF included), or 0.
std::size_t first_line_not_utf8(std::string_view text) {
  std::size_t line = 1;
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  while (i < text.size()) {
    const unsigned char c = byte(i);
    if (c == '\n' || (c == '\r' && !(i + 1 < text.size() && text[i + 1] == '\n'))) ++line;
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return line;
    }
    if (i + length > text.size()) return line;
    if (byte(i + 1) < low || byte(i + 1) > high) return line;
    for (std::size_t k = 2; k < length; ++k) {
      if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return line;
    }
    i += length;
  }
  return 0;
}

// The text of the file is decoded in the locale's encoding. Checking matters
// only for UTF-8: a plain C locale is read as UTF-8 as well, and the common
// single-byte encodings decode every byte.
bool locale_reads_utf8() {
  locale_t locale = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
  if (locale == static_cast<locale_t>(nullptr)) return true;
  const std::string codeset = nl_langinfo_l(CODESET, locale);
  freelocale(locale);
  return codeset == "UTF-8" || codeset == "ANSI_X3.4-1968";
}

// The file is open only inside this call, and closed on every way out.
std::string read_whole_file(const std::string& path) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    throw std::runtime_error(fmt::format("cannot open configuration file '{}': {}", path, std::strerror(errno)));
  }
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(fmt::format("cannot read configuration file '{}': {}", path, std::strerror(errno)));
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace

SettingsMap parse_config_text(std::string_view text) {
  SettingsMap settings;
  for_each_line(text, [&](std::string_view raw) {
    const std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#') return;
    const auto blank = line.find(' ');
    if (blank == std::string_view::npos) return;
    settings.insert_or_assign(std::string(line.substr(0, blank)), std::string(line.substr(blank + 1)));
  });
  return settings;
}

SettingsMap parse_config(const std::string& path) {
  const std::string text = read_whole_file(path);
  if (locale_reads_utf8()) {
    if (const auto line = first_line_not_utf8(text); line != 0) {
      throw std::runtime_error(
          fmt::format("configuration file '{}': line {} is not valid UTF-8 text", path, line));
    }
  }
  return parse_config_text(text);
}

std::optional<std::int64_t> parse_integer_text(std::string_view text) {
  std::string_view number = trim(text);
  bool negative = false;
  if (!number.empty() && (number.front() == '+' || number.front() == '-')) {
    negative = number.front() == '-';
    number.remove_prefix(1);
  }
  if (number.empty() || digit_run(number) != number.size()) return std::nullopt;
  // Parse with the sign so that the most negative value still fits.
  const std::string signed_digits = (negative ? "-" : "") + std::string(number);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(signed_digits.data(), signed_digits.data() + signed_digits.size(), value);
  if (ec != std::errc() || end != signed_digits.data() + signed_digits.size()) return std::nullopt;
  return value;
}

std::optional<double> parse_float_text(std::string_view text) {
  std::string_view number = trim(text);
  std::string_view body = number;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
  // Check the decimal form first: from_chars alone would take "inf", "nan"
  // and hexadecimal digits after "0x".
  std::size_t i = digit_run(body);
  std::size_t mantissa_digits = i;
  if (i < body.size() && body[i] == '.') {
    const std::size_t fraction = digit_run(body.substr(i + 1));
    mantissa_digits += fraction;
    i += 1 + fraction;
  }
  if (mantissa_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    std::size_t k = i + 1;
    if (k < body.size() && (body[k] == '+' || body[k] == '-')) ++k;
    const std::size_t exponent = digit_run(body.substr(k));
    if (exponent == 0) return std::nullopt;
    i = k + exponent;
  }
  if (i != body.size()) return std::nullopt;
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  double value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

std::string get_text(const SettingsMap& settings, const std::string& key, const std::string& fallback) {
  const auto found = settings.find(key);
  return found == settings.end() ? fallback : found->second;
}

std::int64_t get_integer(const SettingsMap& settings, const std::string& key, std::int64_t fallback) {
  const auto found = settings.find(key);
  if (found == settings.end()) return fallback;
  const auto value = parse_integer_text(found->second);
  if (!value) {
    throw std::runtime_error(
        fmt::format("setting '{}': '{}' is not an integer (or does not fit 64 bits)", key, found->second));
  }
  return *value;
}

double get_float(const SettingsMap& settings, const std::string& key, double fallback) {
  const auto found = settings.find(key);
  if (found == settings.end()) return fallback;
  const auto value = parse_float_text(found->second);
  if (!value) {
    throw std::runtime_error(
        fmt::format("setting '{}': '{}' is not a decimal number (or is out of range)", key, found->second));
  }
  return *value;
}

}  // namespace virn
