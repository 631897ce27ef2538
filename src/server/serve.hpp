#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "db/tavrix_db.hpp"
#include "server/cli.hpp"
#include "server/command_failure.hpp"
#include "server/reload_signal.hpp"
#include "server/stop_signal.hpp"
#include "util/log.hpp"
#include "util/outage.hpp"
#include "util/parse_config.hpp"
#include "util/server_settings.hpp"
#include "util/worker_counters.hpp"

namespace virn {

// Writes every owed "[VIRN] Stopping VIRN..." line; returns whether the main
// loop may go on. Reads the flag before the count, so a stop that ends the
// loop is always logged before the loop is left.
bool keep_running();
// Writes the whole text to a descriptor; throws when it cannot.
void write_fully(int fd, const std::string& text);

// One heartbeat of the main loop. The database going away does not end the
// server (its workers go on and catch up once it is back): the failure is
// logged once per outage and the result is the pause before the next try,
// shorter than a keepalive so that the row is fresh soon after the database
// returns. None after a heartbeat that was written.
template <typename Server>
std::optional<std::chrono::seconds> beat(Server& server, DatabaseOutage& outage) {
  try {
    server.update();
  } catch (const DatabaseError& e) {
    // Every loop that talks to the database lives through an outage; the
    // heartbeat alone counts it, so that one outage counts once.
    if (!outage.down()) counters::add(counters::Counter::database_outages);
    return outage.failed(e.what());
  }
  outage.succeeded();
  return std::nullopt;
}

// After a SIGHUP: reads the configuration file again and hands it to the
// server (`enabled`: checked as at start). A file that cannot be read or is
// refused leaves the running settings as they are, with one error line.
template <typename Server>
void reload_if_requested(Server& server, const std::string& path, bool enabled) {
  // A stop that came meanwhile wins: no worker is restarted on the way out.
  if (!stop_running() || !take_reload_request()) return;
  log::info(fmt::format("[VIRN] Reloading configuration file: {}", path));
  try {
    server.reload(parse_config(path), enabled);
  } catch (const std::exception& e) {
    log::error(fmt::format("[VIRN] The configuration is not reloaded, the running settings stay: {}", e.what()));
  }
}

// The entry's steps after the command line has been parsed: the settings, the
// server, then one command or the main loop until a stop signal. Returns the
// exit status; failures (unreadable configuration, database at the start)
// pass to the caller. `Server` is VIRNServer in the program; tests give stand-ins.
template <typename Server>
int serve(const CommandLine& options) {
  log::info(fmt::format("[VIRN] Loading configuration file: {}", options.tavrix_server_conf));
  const SettingsMap settings = parse_config(options.tavrix_server_conf);

  // Declared before the server so that it outlives it: a stop signal while the
  // server ends (stopping its workers) must still only be counted.
  std::optional<StopSignalHandler> handler;
  std::optional<ReloadSignalHandler> reload_handler;
  {
    Server server(settings);
    // Settings that cannot work end the program before a command or the
    // server starts; a disabled server only idles and needs none of them.
    if (options.train || options.delete_models || options.forecast > 0) server.check_settings();
    if (options.train) {
      server.train(options.module_id);
      return 0;
    }
    if (options.delete_models) {
      server.clean_all_models();
      return 0;
    }
    if (options.forecast > 0) {
      if (!options.module_id) {
        log::info("[VIRN] No module was specified with -m");
        throw CommandFailure("-f needs the module to forecast: add -m MODULE");
      }
      const std::optional<std::string> json = server.forecast(*options.module_id, options.forecast);
      // No forecast: the command has logged why; nothing goes to stdout.
      if (!json) return 1;
      write_fully(1, *json + "\n");
      return 0;
    }

    const auto mode = server_mode(settings);
    if (mode != 0) server.check_settings();
    // Ends before the server, so that no signal reaches a server that is gone.
    const StopWakeTarget wake_target(server);
    const ReloadWakeTarget reload_target(server);
    // Already before start: a worker ignores SIGHUP from its first step on,
    // so a hangup while the workers start neither ends this process nor them.
    reload_handler.emplace();
    if (mode == 0) {
      log::info("[VIRN] VIRN is disabled.");
      handler.emplace();
      while (keep_running()) {
        server.sleep();
        reload_if_requested(server, options.tavrix_server_conf, false);
      }
    } else {
      check_consumer_count(server.consumer_count);
      log::info("[VIRN] Starting VIRN.");
      server.start();
      // Only now: the workers forked by start keep the default dispositions.
      handler.emplace();
      DatabaseOutage outage("[VIRN] Heartbeat");
      while (keep_running()) {
        const std::optional<std::chrono::seconds> retry = beat(server, outage);
        keep_running();
        if (retry) {
          server.sleep(*retry);
        } else {
          server.sleep();
        }
        reload_if_requested(server, options.tavrix_server_conf, true);
      }
    }
  }
  keep_running();
  return 0;
}

}  // namespace virn
