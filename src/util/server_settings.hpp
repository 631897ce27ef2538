#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/parse_config.hpp"

namespace virn {

// The server configuration file's keys as the program uses them, converted
// once. Every field is filled from one row of the settings table
// (server_setting_rows); it holds the row's default when the file lacks the
// key.
struct ServerSettings {
  std::int64_t keepalive = 0;          // seconds between heartbeats
  std::int64_t server_threshold = 0;   // a generic Tavrix server's poll pause
  std::string server_name;
  std::int64_t poll_interval = 0;      // seconds between the producer's polls
  std::int64_t threads = 0;            // consumer processes
  std::string backend;
  double sensitivity = 0;
  // Durations stay text: the series keep them as written and parse them
  // themselves.
  std::string min_train;
  std::string autofit;
  std::string catchup;
  std::string event_episode;
  std::string event_quiet;
  std::int64_t max_events_per_day = 0;
  std::string max_history;
  std::string model_path;
  // The console's listen address, empty when it is off, and the file of its
  // login, empty when it asks for none.
  std::string http_address;
  std::string http_auth_file;
};

// How a key's text is read, and what the settings check asks of it.
enum class SettingKind {
  integer,    // decimal integer
  decimal,    // decimal number
  text,       // taken as written
  duration,   // text that parse_duration reads
  backend,    // text that names a backend
  directory,  // a directory the server must be able to create and write
  address,    // empty, or an address to listen on (parse_listen_address)
  login_file, // empty, or a "user:password" file only VIRN's user may read
};

// When a row's bounds are enforced. The consumer count is refused only when
// the server starts: the commands run without consumers.
enum class SettingCheck { never, before_work, before_start };

// One key of the configuration file, in the manner of a standard config
// table: name, default, kind and allowed range. `field` is where the value
// lands in ServerSettings; keys read elsewhere have none.
struct ServerSettingRow {
  using Field = std::variant<std::monostate, std::int64_t ServerSettings::*, double ServerSettings::*,
                             std::string ServerSettings::*>;
  std::string_view name;
  // The default as the file would hold it; none for a key that must be set.
  std::optional<std::string_view> fallback = std::nullopt;
  SettingKind kind = SettingKind::text;
  Field field = std::monostate{};
  SettingCheck check = SettingCheck::never;
  // Bounds on the number (on the span for a duration); an open bound
  // excludes its value.
  std::optional<double> lower = std::nullopt;
  bool lower_open = false;
  std::optional<double> upper = std::nullopt;
  bool upper_open = false;
  // What the refusal says is allowed, after "setting '{name}' is '{value}': ".
  std::string_view allowed = {};
};

// Every key the program reads from the configuration file. The order is the
// order of conversion and of the settings check, so the first bad key found
// is the same one as ever.
std::span<const ServerSettingRow> server_setting_rows();
const ServerSettingRow& server_setting_row(std::string_view name);

// Converts every row with a field, in table order; a present value that does
// not convert throws std::runtime_error quoting it and naming the key (the
// message of get_integer and get_float). Bounds are not checked here.
ServerSettings read_server_settings(const SettingsMap& file);

// Whether the program reads this key (any key of the table).
bool is_known_setting(std::string_view name);

// The "virnserver" switch: 0 leaves the server idle. Read only by the entry
// and only when no command runs, so a command never fails on it.
std::int64_t server_mode(const SettingsMap& file);

// Refuses a consumer count that would leave queued rows without a reader
// (std::invalid_argument).
void check_consumer_count(std::int64_t threads);

// Keys a running server keeps as it started with: the database login (each
// process's connection), the name it is registered under, the model
// directory every series lives in, and the on/off switch.
bool setting_needs_restart(std::string_view name);
// Keys whose value never reaches the log.
bool is_secret_setting(std::string_view name);

// One key whose value differs between two configuration files.
struct SettingChange {
  std::string name;
  // What the key now stands for: the new file's text, the default when the
  // file dropped the key, none when it dropped a key without a default.
  std::optional<std::string> value;
  bool needs_restart = false;
  bool secret = false;
};

// The keys of the settings table (and dbport) whose value differs between
// the running file and the next one, in table order. A key counts as its
// default when a file lacks it, and a number compares as converted, so
// "0.10" after "0.1" is no change. Both files must convert
// (read_server_settings); a number that does not compares as text.
std::vector<SettingChange> changed_settings(const SettingsMap& running, const SettingsMap& next);

// `next` with every key that needs a restart as `running` has it: the file a
// reload puts in force.
SettingsMap reloadable_settings(const SettingsMap& running, const SettingsMap& next);

}  // namespace virn
