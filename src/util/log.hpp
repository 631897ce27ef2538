#pragma once

#include <source_location>
#include <string_view>

// The process-wide log: standard error, one line per message in the form
// "YYYY-MM-DD HH:MM:SS,mmm message" (local time), each line sent with a single
// write so that lines of different worker processes never mix. A message that
// holds line breaks continues on the following lines, still in that one write.
// Debug lines are written only when VIRN_DEBUG exists in the environment (any
// value, the empty one included).
namespace virn::log {

// Configures the process-wide logging facility; called once at program load.
// Safe to call again (tests do, after changing VIRN_DEBUG).
void setup();

void debug(std::string_view message);
void info(std::string_view message);
void warning(std::string_view message);
void error(std::string_view message);

bool debug_enabled();

// The channel through which libraries of the tree report conditions that are
// worth a warning but not a failure (a fit that did not converge, a column
// that had to be coerced). Written at warning level as
// "{file}:{line}: {category}: {text}" unless a WarningSilencer is alive in
// this process.
void library_warning(std::string_view file, unsigned line, std::string_view category, std::string_view text);

// Same, with the caller's own source location.
inline void library_warning(std::string_view category, std::string_view text,
                            const std::source_location& where = std::source_location::current()) {
  library_warning(where.file_name(), where.line(), category, text);
}

// The signature of library_warning(file, line, category, text), for platform
// libraries that cannot link the log and take a handler instead.
using WarningHandler = void (*)(const char* file, unsigned line, const char* category, const char* text);
void library_warning_handler(const char* file, unsigned line, const char* category, const char* text);

// While at least one silencer lives in a process, library warnings of that
// process are dropped. Silencers nest; the log's own four levels are never
// affected. Meant for detection, training and forecasting, whose libraries
// warn about every short or flat series.
class WarningSilencer {
 public:
  WarningSilencer();
  ~WarningSilencer();
  WarningSilencer(const WarningSilencer&) = delete;
  WarningSilencer& operator=(const WarningSilencer&) = delete;
};

bool library_warnings_silenced();

}  // namespace virn::log
