// A configuration file read again while the server runs (SIGHUP): what
// changed is logged, and each change reaches the processes that use it.

#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "server/settings_check.hpp"
#include "server/virn_server.hpp"
#include "util/log.hpp"
#include "util/server_settings.hpp"

namespace virn {
namespace {

// Who reads a key that a reload may change: the main process alone (the
// heartbeat, the consumer count), the producer (its poll pause, how far it
// plans catch-up), the consumers (every model, catch-up and event setting).
// The console shows every setting, so any change starts it afresh; its own
// keys reach no other process.
struct Readers {
  bool producer = false;
  bool consumers = false;
  bool console = true;
};

Readers readers_of(const std::string& name) {
  if (name == "keepalive" || name == "server_threshold" || name == "virnserver_threads") return {};
  if (name == "virnserver_threshold") return {.producer = true};
  if (name == "virnserver_catchup") return {.producer = true, .consumers = true};
  if (name == "virnserver_http" || name == "virnserver_http_auth_file") return {};
  return {.consumers = true};
}

}  // namespace

void VIRNServer::reload(const SettingsMap& file, bool check) {
  const ServerSettings next = read_server_settings(file);
  if (check) {
    check_server_settings(file, next);
    check_consumer_count(next.threads);
  }
  const std::vector<SettingChange> changes = changed_settings(config, file);
  if (changes.empty()) {
    log::info("[VIRN] Configuration reloaded: no setting changed.");
    return;
  }
  Readers restart{.console = false};
  std::vector<std::string> kept;
  for (const SettingChange& change : changes) {
    if (change.needs_restart) {
      kept.push_back(fmt::format("'{}'", change.name));
      continue;
    }
    const Readers readers = readers_of(change.name);
    restart.producer = restart.producer || readers.producer;
    restart.consumers = restart.consumers || readers.consumers;
    restart.console = restart.console || readers.console;
    if (change.secret) {
      log::info(fmt::format("[VIRN] Setting '{}' changed (its value is not logged).", change.name));
    } else if (change.value) {
      log::info(fmt::format("[VIRN] Setting '{}' is now '{}'.", change.name, *change.value));
    } else {
      log::info(fmt::format("[VIRN] Setting '{}' is no longer set.", change.name));
    }
  }
  if (!kept.empty()) {
    log::warning(fmt::format("[VIRN] Changed settings that need a restart of VIRN: {}; until then VIRN goes on "
                             "with their running values.",
                             fmt::join(kept, ", ")));
  }
  config = reloadable_settings(config, file);
  settings = read_server_settings(config);
  _use_settings();
  restart_workers(restart.producer, restart.consumers, restart.console);
}

}  // namespace virn
