#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace virn {

// Configuration key to its text exactly as the file holds it. Filled once by
// parse_config and never changed afterwards; each worker holds its own copy.
using SettingsMap = std::map<std::string, std::string>;

// Reads the Tavrix server configuration file. Lines end at LF, CR LF or CR;
// a line is trimmed, skipped when empty or starting with "#", and split at its
// first blank (a tab is no separator); the last line of a key wins. Throws
// std::runtime_error naming the path when the file cannot be opened or read.
SettingsMap parse_config(const std::string& path);

// Readers that convert where the key is used. A present value that does not
// convert throws std::runtime_error quoting the text and naming the key.
std::string get_text(const SettingsMap& settings, const std::string& key, const std::string& fallback);
std::int64_t get_integer(const SettingsMap& settings, const std::string& key, std::int64_t fallback);
double get_float(const SettingsMap& settings, const std::string& key, double fallback);

}  // namespace virn
