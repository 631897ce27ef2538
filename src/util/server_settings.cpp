/*
 * Turns the parsed configuration map into typed settings and works out what a reload may change,
 * both driven by one constant table of rows. A row gives a key its default text and, through a
 * pointer to member, the field its converted value goes to, so conversion and comparison share the
 * same defaults. On a reload, changed_settings lists the differences between two maps and
 * reloadable_settings builds the map that takes effect. A separate list of restart keys links the
 * two: the first flags those keys, the second holds them at their running state. The table and the
 * list are constant, so calls share no changing state.
 */
#include "util/server_settings.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>

#include <fmt/format.h>

namespace virn {
namespace {

using Kind = SettingKind;
using Check = SettingCheck;
using S = ServerSettings;

constexpr std::string_view k_whole_seconds = "expected a whole number of seconds, at least 1";

// The dbhost, dbname, dbuser, dbpass and dbport rows have no field: every
// process opens its own connection from the file's map (TavrixDB), which
// refuses a missing one by name (dbport may be missing: the client library's
// default port).
const std::array<ServerSettingRow, 23> k_server_settings = {{
    {.name = "keepalive", .fallback = "60", .kind = Kind::integer, .field = &S::keepalive,
     .check = Check::before_work, .lower = 1, .allowed = k_whole_seconds},
    {.name = "server_threshold", .fallback = "60", .kind = Kind::integer, .field = &S::server_threshold},
    {.name = "servername", .fallback = "localhost", .kind = Kind::text, .field = &S::server_name},
    {.name = "virnserver_threshold", .fallback = "10", .kind = Kind::integer, .field = &S::poll_interval,
     .check = Check::before_work, .lower = 1, .allowed = k_whole_seconds},
    {.name = "virnserver_threads", .fallback = "1", .kind = Kind::integer, .field = &S::threads,
     .check = Check::before_start, .lower = 1, .allowed = "the server needs at least one consumer process"},
    {.name = "virnserver_backend", .fallback = "iforest", .kind = Kind::backend, .field = &S::backend,
     .check = Check::before_work, .allowed = "expected iforest, prophet or context (lower case)"},
    {.name = "virnserver_sensitivity", .fallback = "0.1", .kind = Kind::decimal, .field = &S::sensitivity,
     .check = Check::before_work, .lower = 0, .lower_open = true, .upper = 1, .upper_open = true,
     .allowed = "expected a number between 0 and 1, both excluded (0.1 is the default)"},
    {.name = "virnserver_min_train", .fallback = "30d", .kind = Kind::duration, .field = &S::min_train,
     .check = Check::before_work},
    {.name = "virnserver_autofit", .fallback = "7d", .kind = Kind::duration, .field = &S::autofit,
     .check = Check::before_work},
    {.name = "virnserver_catchup", .fallback = "1d", .kind = Kind::duration, .field = &S::catchup,
     .check = Check::before_work},
    {.name = "virnserver_event_episode", .fallback = "0s", .kind = Kind::duration, .field = &S::event_episode,
     .check = Check::before_work},
    {.name = "virnserver_event_quiet", .fallback = "0s", .kind = Kind::duration, .field = &S::event_quiet,
     .check = Check::before_work},
    {.name = "virnserver_max_events_per_day", .fallback = "0", .kind = Kind::integer,
     .field = &S::max_events_per_day, .check = Check::before_work, .lower = 0,
     .allowed = "expected a whole number of events, at least 0 (0: no limit)"},
    {.name = "virnserver_max_history", .fallback = "900d", .kind = Kind::duration, .field = &S::max_history,
     .check = Check::before_work, .lower = 0, .lower_open = true,
     .allowed = "expected a span longer than zero (900d is the default)"},
    {.name = "virnserver_path", .fallback = "/var/spool/tavrix_data_in/models", .kind = Kind::directory,
     .field = &S::model_path, .check = Check::before_work},
    {.name = "virnserver_http", .fallback = "", .kind = Kind::address, .field = &S::http_address,
     .check = Check::before_work,
     .allowed = "expected an IPv4 address and a port (127.0.0.1:9117), a bracketed IPv6 address and a port "
                "([::1]:9117), or nothing to turn the console off"},
    {.name = "virnserver_http_auth_file", .fallback = "", .kind = Kind::login_file, .field = &S::http_auth_file,
     .check = Check::before_work},
    {.name = "virnserver", .fallback = "0", .kind = Kind::integer},
    {.name = "dbhost"},
    {.name = "dbname"},
    {.name = "dbuser"},
    {.name = "dbpass"},
    {.name = "dbport"},
}};

// Both dereferences are unchecked, so a row passed here needs a default that reads as an integer,
// such as "60".
std::int64_t integer_default(const ServerSettingRow& row) { return *parse_integer_text(*row.fallback); }

// The database keys are read by each connection, not through the table: the
// port among them.
constexpr std::string_view k_restart_keys[] = {"dbhost", "dbname", "dbuser", "dbpass", "dbport",
                                               "servername", "virnserver_path", "virnserver"};

// Keeps an absent key apart from a present one, which get_text cannot do because it puts the
// fallback in its place.
std::optional<std::string> text_of(const SettingsMap& file, std::string_view name) {
  const auto found = file.find(std::string(name));
  if (found == file.end()) return std::nullopt;
  return found->second;
}

// Whether a key stands for the same value in both files, by the row's kind.
bool same_value(const ServerSettingRow* row, std::string_view name, const SettingsMap& a, const SettingsMap& b) {
  const std::optional<std::string> text_a = text_of(a, name);
  const std::optional<std::string> text_b = text_of(b, name);
  // Equal text, or absence from both maps, settles the matter before any conversion, so an
  // unreadable number that stays the same is no change.
  if (text_a == text_b) return true;
  // The texts differ from here on. Without a default an absent key has no value to compare, so
  // adding or dropping dbport is a change.
  if (row == nullptr || !row->fallback) return false;
  const std::string key(name);
  try {
    // The type of the field picks the conversion. With keepalive missing from one map and "060" in
    // the other, both sides give 60 and count as equal.
    if (std::holds_alternative<std::int64_t S::*>(row->field)) {
      return get_integer(a, key, integer_default(*row)) == get_integer(b, key, integer_default(*row));
    }
    if (std::holds_alternative<double S::*>(row->field)) {
      const double fallback = *parse_float_text(*row->fallback);
      return get_float(a, key, fallback) == get_float(b, key, fallback);
    }
  } catch (const std::runtime_error&) {
    // The texts are already known to differ, so a number that does not convert counts as changed
    // and the exception goes no further.
    return false;
  }
  // Other rows compare as text after the default is filled in: a missing virnserver_backend equals
  // "iforest", while one duration written in two ways counts as a change.
  const std::string fallback(*row->fallback);
  return get_text(a, key, fallback) == get_text(b, key, fallback);
}

}  // namespace

bool setting_needs_restart(std::string_view name) {
  return std::find(std::begin(k_restart_keys), std::end(k_restart_keys), name) != std::end(k_restart_keys);
}

// Only a marker: changed_settings still stores the real text in the change, so whoever prints it
// has to look at the flag.
bool is_secret_setting(std::string_view name) { return name == "dbpass"; }

// Gathers the names first, table rows before restart keys, and then compares each name once. That
// order is also the order of the result.
std::vector<SettingChange> changed_settings(const SettingsMap& running, const SettingsMap& next) {
  std::vector<std::string_view> names;
  for (const ServerSettingRow& row : k_server_settings) names.push_back(row.name);
  for (const std::string_view name : k_restart_keys) {
    // Keeps a restart key that also has a row from being reported twice.
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  std::vector<SettingChange> changes;
  for (const std::string_view name : names) {
    // The check comes first because server_setting_row throws for a name without a row.
    const ServerSettingRow* row = is_known_setting(name) ? &server_setting_row(name) : nullptr;
    if (same_value(row, name, running, next)) continue;
    SettingChange change{.name = std::string(name), .value = text_of(next, name),
                         .needs_restart = setting_needs_restart(name), .secret = is_secret_setting(name)};
    // Tests for absence, not for empty text. Dropping keepalive after "30" reports "60", while a
    // dropped dbhost stays without a value.
    if (!change.value && row != nullptr && row->fallback) change.value = std::string(*row->fallback);
    changes.push_back(std::move(change));
  }
  return changes;
}

// Starts from the new map and puts back only the restart keys, so keys the table does not know
// pass through as the new file has them.
SettingsMap reloadable_settings(const SettingsMap& running, const SettingsMap& next) {
  SettingsMap applied = next;
  for (const std::string_view name : k_restart_keys) {
    const std::string key(name);
    if (const auto kept = running.find(key); kept != running.end()) {
      applied.insert_or_assign(key, kept->second);
    } else {
      // A restart key the running map lacks must go as well. If only the new file sets dbport,
      // keeping it would let a reload bring in a value the server did not start with.
      applied.erase(key);
    }
  }
  return applied;
}

// The span views the static table, so it stays valid for the life of the program and copies no
// rows.
std::span<const ServerSettingRow> server_setting_rows() { return k_server_settings; }

// Returns a reference into the static table, which callers may keep. A miss is a std::logic_error,
// unlike the std::runtime_error of a bad value in the file.
const ServerSettingRow& server_setting_row(std::string_view name) {
  for (const ServerSettingRow& row : k_server_settings) {
    if (row.name == name) return row;
  }
  throw std::logic_error(fmt::format("no setting '{}' in the settings table", name));
}

bool is_known_setting(std::string_view name) {
  for (const ServerSettingRow& row : k_server_settings) {
    if (row.name == name) return true;
  }
  return false;
}

// The first value that does not convert throws out of the loop, so a caller never receives partly
// filled settings.
ServerSettings read_server_settings(const SettingsMap& file) {
  ServerSettings settings;
  for (const ServerSettingRow& row : k_server_settings) {
    const std::string name(row.name);
    // get_if yields a pointer to the stored member pointer, hence the double step in
    // settings.*(*integer). Rows holding std::monostate match no branch and are skipped. A row
    // with a field must have a default, since each branch dereferences it even when the file sets
    // the key.
    if (const auto* integer = std::get_if<std::int64_t S::*>(&row.field)) {
      settings.*(*integer) = get_integer(file, name, integer_default(row));
    } else if (const auto* decimal = std::get_if<double S::*>(&row.field)) {
      settings.*(*decimal) = get_float(file, name, *parse_float_text(*row.fallback));
    } else if (const auto* text = std::get_if<std::string S::*>(&row.field)) {
      settings.*(*text) = get_text(file, name, std::string(*row.fallback));
    }
  }
  return settings;
}

// This row has no field, so read_server_settings passes over it and the value is converted only
// here. Text that is not an integer throws std::runtime_error.
std::int64_t server_mode(const SettingsMap& file) {
  const ServerSettingRow& row = server_setting_row("virnserver");
  return get_integer(file, std::string(row.name), integer_default(row));
}

void check_consumer_count(std::int64_t threads) {
  const ServerSettingRow& row = server_setting_row("virnserver_threads");
  // The limit comes from the table, so this row must keep its lower bound. The bound is inclusive:
  // 1 passes, 0 is refused with the row's own wording.
  if (threads < *row.lower) {
    throw std::invalid_argument(fmt::format("setting '{}' is {}: {}", row.name, threads, row.allowed));
  }
}

}  // namespace virn
