/*
 * Turns each message into one complete line with a local time stamp and hands it to write_all on
 * standard error. The four levels share write_line and add no level name; only debug is gated, by
 * a flag read from the environment at load and again in setup. Library warnings first consult a
 * process-wide count of live silencers and then join the warning level.
 */
#include "util/log.hpp"
#include "util/fd.hpp"

#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>

#include <fmt/format.h>

namespace virn::log {
namespace {

bool g_debug = std::getenv("VIRN_DEBUG") != nullptr;

// Counts live silencers; atomic because a library may warn from a helper
// thread of its own.
std::atomic<int> g_silencers{0};

void write_line(std::string_view message) {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  std::tm tm{};
  localtime_r(&tv.tv_sec, &tm);
  // tm counts years from 1900 and months from 0. Microseconds are cut, not rounded, to
  // milliseconds: 123999 prints as ",123".
  std::string line = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d},{:03d} {}\n", tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                                 static_cast<int>(tv.tv_usec / 1000), message);
  // One write per line; a short write (pipe full, signal) continues the rest.
  write_all(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

void setup() { g_debug = std::getenv("VIRN_DEBUG") != nullptr; }

bool debug_enabled() { return g_debug; }

void debug(std::string_view message) {
  if (g_debug) write_line(message);
}
void info(std::string_view message) { write_line(message); }
void warning(std::string_view message) { write_line(message); }
void error(std::string_view message) { write_line(message); }

void library_warning(std::string_view file, unsigned line, std::string_view category, std::string_view text) {
  if (library_warnings_silenced()) return;
  warning(fmt::format("{}:{}: {}: {}", file, line, category, text));
}

// A string_view must not be built from a null pointer, so each one gets a replacement text first.
void library_warning_handler(const char* file, unsigned line, const char* category, const char* text) {
  library_warning(file != nullptr ? file : "?", line, category != nullptr ? category : "Warning",
                  text != nullptr ? text : "");
}

// A count lets silencers overlap: when one of two ends, 1 remains and warnings stay off.
WarningSilencer::WarningSilencer() { g_silencers.fetch_add(1, std::memory_order_relaxed); }
WarningSilencer::~WarningSilencer() { g_silencers.fetch_sub(1, std::memory_order_relaxed); }

bool library_warnings_silenced() { return g_silencers.load(std::memory_order_relaxed) > 0; }

}  // namespace virn::log
