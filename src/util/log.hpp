#pragma once

#include <string_view>

// The process-wide log: standard error, one line per message in the form
// "YYYY-MM-DD HH:MM:SS,mmm message" (local time), each line sent with a single
// write so that lines of different worker processes never mix. Debug lines
// are written only when VIRN_DEBUG exists in the environment (any value).
namespace virn::log {

// Configures the process-wide logging facility; called once at program load.
// Safe to call again (tests do).
void setup();

void debug(std::string_view message);
void info(std::string_view message);
void warning(std::string_view message);
void error(std::string_view message);

bool debug_enabled();

}  // namespace virn::log
