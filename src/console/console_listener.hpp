#pragma once

#include <functional>
#include <optional>
#include <string>

#include "console/console_context.hpp"
#include "console/credentials.hpp"
#include "console/http_message.hpp"
#include "util/listen_address.hpp"

struct MHD_Daemon;

namespace virn {

// The text of /metrics at the moment it is asked for.
using MetricsSource = std::function<std::string()>;

// The console's answer to one request that passed the login: GET and HEAD
// only (any other method is 405 and says which are allowed), "/metrics" from
// `metrics`, every other path from the pages, 404 where no page is. A
// failure of a page or of the metrics is a 500 whose body says nothing of it.
HttpResponse answer_request(const HttpRequest& request, const ConsoleContext& context, const MetricsSource& metrics);

// The console's HTTP listener, serving from a thread of its own from
// construction to destruction. It bounds what a client can hold: so many
// connections in all and per client address, so much memory per connection
// (a longer request head is refused), and so long idle before a connection
// is closed. With a login, every request needs it (HTTP basic
// authentication); one without it, or with a wrong one, gets 401.
class ConsoleListener {
 public:
  static constexpr unsigned k_max_connections = 64;
  static constexpr unsigned k_max_connections_per_client = 32;
  static constexpr std::size_t k_connection_memory = 32 * 1024;
  static constexpr unsigned k_idle_seconds = 10;

  // Throws std::runtime_error when it cannot listen on the address.
  ConsoleListener(const ListenAddress& address, std::optional<Credentials> login, ConsoleContext context,
                  MetricsSource metrics);
  ~ConsoleListener();
  ConsoleListener(const ConsoleListener&) = delete;
  ConsoleListener& operator=(const ConsoleListener&) = delete;

  // Called from the listener's thread; public only for its C callback.
  struct Shared {
    std::optional<Credentials> login;
    ConsoleContext context;
    MetricsSource metrics;
  };

 private:
  Shared shared_;
  MHD_Daemon* daemon_ = nullptr;
};

}  // namespace virn
