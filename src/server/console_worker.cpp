// The console's process: the read-only HTTP view of this server and its
// metrics. It runs beside the producer and the consumers, so the main
// process stays single-threaded when it forks them; the listener's thread
// lives in this process alone.

#include <optional>
#include <string>

#include <fmt/format.h>

#include "console/console_listener.hpp"
#include "console/credentials.hpp"
#include "console/metrics_text.hpp"
#include "console/pages.hpp"
#include "server/virn_server.hpp"
#include "util/listen_address.hpp"
#include "util/log.hpp"
#include "virn_version.hpp"

namespace virn {

bool VIRNServer::_wants_console() const { return !settings.http_address.empty(); }

void VIRNServer::_console() {
  const std::optional<ListenAddress> address = parse_listen_address(settings.http_address);
  if (!address) {
    throw std::runtime_error(fmt::format("setting 'virnserver_http' is '{}': not an address to listen on",
                                         settings.http_address));
  }
  std::optional<Credentials> login;
  if (!settings.http_auth_file.empty()) login = read_credentials(settings.http_auth_file);
  const bool needs_login = login.has_value();

  MetricsSource metrics = [this] {
    MetricsSnapshot snapshot;
    snapshot.totals = counter_totals();
    snapshot.queued_rows = waiting_rows();
    snapshot.oldest_queued_state_age = oldest_waiting_state_age();
    snapshot.catch_up_modules_planned = catch_up_.progress().modules.load(std::memory_order_relaxed);
    snapshot.catch_up_modules_done = catch_up_.progress().done.load(std::memory_order_relaxed);
    snapshot.catch_up_values_recorded = catch_up_.progress().values.load(std::memory_order_relaxed);
    snapshot.members = ownership_->members.load(std::memory_order_relaxed);
    snapshot.modules_owned = ownership_->modules.load(std::memory_order_relaxed);
    snapshot.version = std::string(k_version);
    return metrics_text(snapshot);
  };
  // The series index starts reading the folders now, so the first page does
  // not wait for it.
  ConsoleContext context{settings, config};
  start_series_index(context);
  const ConsoleListener listener(*address, std::move(login), std::move(context), std::move(metrics));
  log::info(fmt::format("[Console] Serving the console and /metrics on http://{}/{}", address->text(),
                        needs_login ? " (a login is needed)" : ""));
  // The listener answers from its own thread; this one only waits for the
  // order to stop.
  while (_pause(3600)) {
  }
  log::debug("[Console] Stopping the console.");
}

}  // namespace virn
