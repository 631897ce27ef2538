#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace virn {

// Configuration key to its text exactly as the file holds it. Filled once by
// parse_config and never changed afterwards; each worker holds its own copy.
using SettingsMap = std::map<std::string, std::string>;

// Reads the Tavrix server configuration file. Lines end at LF, CR LF or CR;
// a line is trimmed, skipped when empty or starting with "#", and split at its
// first blank (a tab is no separator); the last line of a key wins. Throws
// std::runtime_error naming the path when the file cannot be opened or read,
// or when its text does not decode in the process locale's encoding (UTF-8 for
// UTF-8 and plain C locales).
SettingsMap parse_config(const std::string& path);

// The line rules of parse_config applied to text already in memory.
SettingsMap parse_config_text(std::string_view text);

// Readers that convert where the key is used. A present value that does not
// convert throws std::runtime_error quoting the text and naming the key.
std::string get_text(const SettingsMap& settings, const std::string& key, const std::string& fallback);
std::int64_t get_integer(const SettingsMap& settings, const std::string& key, std::int64_t fallback);
double get_float(const SettingsMap& settings, const std::string& key, double fallback);

// The conversions behind get_integer and get_float, shared with the command
// line: white space around the number is ignored; an integer is an optional
// sign and decimal digits; a float adds an optional fraction and exponent
// (no hexadecimal, no "inf" or "nan"). None when the text does not convert or
// the number does not fit.
std::optional<std::int64_t> parse_integer_text(std::string_view text);
std::optional<double> parse_float_text(std::string_view text);

}  // namespace virn
