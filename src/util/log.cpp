#include "util/log.hpp"

#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>

#include <fmt/format.h>

namespace virn::log {
namespace {

bool g_debug = std::getenv("VIRN_DEBUG") != nullptr;

void write_line(std::string_view message) {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  std::tm tm{};
  localtime_r(&tv.tv_sec, &tm);
  std::string line = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d},{:03d} {}\n", tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                                 static_cast<int>(tv.tv_usec / 1000), message);
  // One write per line; a short write (pipe full, signal) continues the rest.
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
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

}  // namespace virn::log
