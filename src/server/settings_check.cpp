// Settings that cannot work are refused before the server does anything:
// otherwise they fail later on every row, delete models or silently flag
// nothing.

#include "server/settings_check.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "anomaly_detection/backend/backend.hpp"
#include "console/credentials.hpp"
#include "server/virn_server.hpp"
#include "util/duration.hpp"
#include "util/fd.hpp"
#include "util/listen_address.hpp"
#include "util/log.hpp"
#include "util/server_settings.hpp"

namespace virn {
namespace {

// Throws in every case, so checked_duration can end in its catch block without returning a value.
[[noreturn]] void refuse(const std::string& key, const std::string& value, const std::string& allowed) {
  throw std::invalid_argument(fmt::format("setting '{}' is '{}': {}", key, value, allowed));
}

Duration checked_duration(const std::string& key, const std::string& value) {
  try {
    return parse_duration(value);
  } catch (const std::exception&) {
    // The parser's own error is replaced by one that names the setting, since the parser only sees
    // the text.
    refuse(key, value,
           "expected a whole or decimal number directly followed by one of the units d, h, min, s, ms "
           "(for example 30d or 3600s)");
  }
}

std::string user_name() {
  // File access is judged by the effective uid, so this is the user a permission failure concerns.
  const uid_t uid = ::geteuid();
  // getpwuid gives null for a uid without an account entry; the message then carries the number
  // alone.
  if (const passwd* entry = ::getpwuid(uid)) return fmt::format("{} (uid {})", entry->pw_name, uid);
  return fmt::format("uid {}", uid);
}

void check_model_directory(const std::string& path) {
  std::error_code ec;
  // The error_code overload reports failure through ec instead of throwing, so the refusal can
  // name the setting. A directory that already exists is no error.
  std::filesystem::create_directories(path, ec);
  if (ec) {
    throw std::invalid_argument(fmt::format("setting 'virnserver_path' is '{}': cannot create it as user {}: {}",
                                            path, user_name(), ec.message()));
  }
  // Only a file that really lands there proves the directory takes writes
  // (access() says yes to root on a directory that refuses it).
  const std::string probe = fmt::format("{}/.virn-write-test.{}", path, ::getpid());
  // The pid in the name keeps two processes probing one directory off each other's file. Without
  // O_EXCL, a leftover file of the same name is reused.
  const Fd probe_file(::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!probe_file) {
    throw std::invalid_argument(fmt::format("setting 'virnserver_path' is '{}': user {} cannot write there: {}",
                                            path, user_name(), std::strerror(errno)));
  }
  ::unlink(probe.c_str());
}

// A row's value as a refusal quotes it: a number as converted, a text as
// written.
std::string value_text(const ServerSettings& settings, const ServerSettingRow& row) {
  // The alternative held by row.field is a pointer to a member of ServerSettings, so it gives both
  // the value's type and where to read it.
  if (const auto* integer = std::get_if<std::int64_t ServerSettings::*>(&row.field)) {
    return std::to_string(settings.*(*integer));
  }
  if (const auto* decimal = std::get_if<double ServerSettings::*>(&row.field)) {
    return fmt::format("{}", settings.*(*decimal));
  }
  return settings.*std::get<std::string ServerSettings::*>(row.field);
}

// The number a row's bounds apply to; a duration counts its span.
double bounded_number(const ServerSettings& settings, const ServerSettingRow& row) {
  if (const auto* integer = std::get_if<std::int64_t ServerSettings::*>(&row.field)) {
    return static_cast<double>(settings.*(*integer));
  }
  if (const auto* decimal = std::get_if<double ServerSettings::*>(&row.field)) return settings.*(*decimal);
  const std::string& text = settings.*std::get<std::string ServerSettings::*>(row.field);
  // The count is in Duration's own ticks, so a duration row's bounds must use that unit. The row's
  // name is passed on for the refusal of a text that does not parse.
  return static_cast<double>(checked_duration(std::string(row.name), text).count());
}

bool within_bounds(double number, const ServerSettingRow& row) {
  // A missing bound admits everything on its side. With a lower bound of 0, the value 0 fails when
  // lower_open is set (0 > 0) and passes otherwise (0 >= 0). The comparison is negated so that
  // NaN, which compares false with everything, is refused too.
  if (row.lower && !(row.lower_open ? number > *row.lower : number >= *row.lower)) return false;
  if (row.upper && !(row.upper_open ? number < *row.upper : number <= *row.upper)) return false;
  return true;
}

void check_row(const ServerSettings& settings, const ServerSettingRow& row) {
  const std::string name(row.name);
  // There is no default case: a kind without a case of its own would pass unchecked.
  switch (row.kind) {
    case SettingKind::backend: {
      const std::string& backend = settings.*std::get<std::string ServerSettings::*>(row.field);
      try {
        // The backend is built only to see whether that throws; the result is dropped.
        make_backend(backend);
      } catch (const std::exception&) {
        refuse(name, backend, std::string(row.allowed));
      }
      return;
    }
    case SettingKind::directory:
      check_model_directory(settings.*std::get<std::string ServerSettings::*>(row.field));
      return;
    case SettingKind::text:
      return;
    case SettingKind::address: {
      const std::string& address = settings.*std::get<std::string ServerSettings::*>(row.field);
      // An empty address is accepted without parsing.
      if (!address.empty() && !parse_listen_address(address)) refuse(name, address, std::string(row.allowed));
      return;
    }
    case SettingKind::login_file: {
      const std::string& path = settings.*std::get<std::string ServerSettings::*>(row.field);
      if (path.empty()) return;
      // The problem found takes the place of the row's general text on what is allowed.
      if (const std::optional<std::string> problem = credentials_file_problem(path)) refuse(name, path, *problem);
      return;
    }
    // A duration is parsed even without bounds: one that does not parse is
    // refused before its span is compared.
    case SettingKind::duration:
    case SettingKind::integer:
    case SettingKind::decimal:
      if (!within_bounds(bounded_number(settings, row), row)) {
        // value_text quotes a duration as written, such as 30d, not the number that was compared.
        refuse(name, value_text(settings, row), std::string(row.allowed));
      }
      return;
  }
}

}  // namespace

void check_server_settings(const SettingsMap& file, const ServerSettings& settings, bool probe_model_directory) {
  for (const auto& [key, value] : file) {
    // Keys without the prefix pass silently. This loop runs before the rows are checked, so the
    // warnings appear even when a setting is then refused.
    if (key.starts_with("virnserver_") && !is_known_setting(key)) {
      log::warning(fmt::format("[VIRN] Unknown setting '{}' is ignored", key));
    }
  }
  for (const ServerSettingRow& row : server_setting_rows()) {
    if (row.check != SettingCheck::before_work) continue;
    // Skipping the row avoids both creating the directory and writing the probe file.
    if (row.kind == SettingKind::directory && !probe_model_directory) continue;
    check_row(settings, row);
  }
}

// The default third argument applies here, so this call does probe the model directory.
void VIRNServer::check_settings() const { check_server_settings(config, settings); }

}  // namespace virn
