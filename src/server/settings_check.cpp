// Settings that cannot work are refused before the server does anything:
// otherwise they fail later on every row, delete models or silently flag
// nothing.

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "anomaly_detection/backend/backend.hpp"
#include "server/virn_server.hpp"
#include "util/duration.hpp"
#include "util/log.hpp"

namespace virn {
namespace {

// Every key of the configuration file that VIRN reads under its own prefix.
constexpr std::array<std::string_view, 12> k_virn_keys = {
    "virnserver",          "virnserver_threads",     "virnserver_threshold", "virnserver_path",
    "virnserver_backend",  "virnserver_min_train",   "virnserver_max_history", "virnserver_autofit",
    "virnserver_sensitivity", "virnserver_catchup",  "virnserver_event_episode",
    "virnserver_max_events_per_day"};

[[noreturn]] void refuse(const std::string& key, const std::string& value, const std::string& allowed) {
  throw std::invalid_argument(fmt::format("setting '{}' is '{}': {}", key, value, allowed));
}

Duration checked_duration(const std::string& key, const std::string& value) {
  try {
    return parse_duration(value);
  } catch (const std::exception&) {
    refuse(key, value,
           "expected a whole or decimal number directly followed by one of the units d, h, min, s, ms "
           "(for example 30d or 3600s)");
  }
}

std::string user_name() {
  const uid_t uid = ::geteuid();
  if (const passwd* entry = ::getpwuid(uid)) return fmt::format("{} (uid {})", entry->pw_name, uid);
  return fmt::format("uid {}", uid);
}

void check_model_directory(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) {
    throw std::invalid_argument(fmt::format("setting 'virnserver_path' is '{}': cannot create it as user {}: {}",
                                            path, user_name(), ec.message()));
  }
  // Only a file that really lands there proves the directory takes writes
  // (access() says yes to root on a directory that refuses it).
  const std::string probe = fmt::format("{}/.virn-write-test.{}", path, ::getpid());
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    throw std::invalid_argument(fmt::format("setting 'virnserver_path' is '{}': user {} cannot write there: {}",
                                            path, user_name(), std::strerror(errno)));
  }
  ::close(fd);
  ::unlink(probe.c_str());
}

}  // namespace

void VIRNServer::check_settings() const {
  for (const auto& [key, value] : config) {
    if (!key.starts_with("virnserver_")) continue;
    bool known = false;
    for (const std::string_view name : k_virn_keys) known = known || key == name;
    if (!known) log::warning(fmt::format("[VIRN] Unknown setting '{}' is ignored", key));
  }

  if (keepalive < 1) refuse("keepalive", std::to_string(keepalive), "expected a whole number of seconds, at least 1");
  if (server_interval < 1) {
    refuse("virnserver_threshold", std::to_string(server_interval),
           "expected a whole number of seconds, at least 1");
  }
  try {
    make_backend(model_backend);
  } catch (const std::exception&) {
    refuse("virnserver_backend", model_backend, "expected iforest or prophet (lower case)");
  }
  if (!(model_sensitivity > 0.0 && model_sensitivity < 1.0)) {
    refuse("virnserver_sensitivity", fmt::format("{}", model_sensitivity),
           "expected a number between 0 and 1, both excluded (0.1 is the default)");
  }
  checked_duration("virnserver_min_train", model_min_train);
  checked_duration("virnserver_autofit", model_autofit);
  checked_duration("virnserver_catchup", model_catchup);
  checked_duration("virnserver_event_episode", event_episode);
  if (event_policy.max_per_day < 0) {
    refuse("virnserver_max_events_per_day", std::to_string(event_policy.max_per_day),
           "expected a whole number of events, at least 0 (0: no limit)");
  }
  if (checked_duration("virnserver_max_history", model_max_history).count() <= 0) {
    refuse("virnserver_max_history", model_max_history, "expected a span longer than zero (900d is the default)");
  }
  check_model_directory(model_path);
}

}  // namespace virn
