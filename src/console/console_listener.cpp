/*
 * Answers HTTP requests with libmicrohttpd. The constructor binds the address and starts the
 * daemon, whose thread calls on_request for each request. That checks the login if one is set,
 * gathers the query, lets answer_request choose between metrics, a page or an error, and hands the
 * result to the library through queue. Both callbacks reach their data through an untyped pointer:
 * on_request gets the listener's Shared, which must therefore outlive the daemon and stay where it
 * is.
 */
#include "console/console_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <microhttpd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "console/metrics_text.hpp"
#include "console/pages.hpp"
#include "util/log.hpp"

namespace virn {
namespace {

constexpr const char* k_plain_text = "text/plain; charset=utf-8";
constexpr const char* k_realm = "VIRN";

HttpResponse plain(int status, std::string body) {
  return HttpResponse{.status = status, .content_type = k_plain_text, .body = std::move(body)};
}

// Called once per query argument, in the order of the URL. An argument without a value, such as
// "?q", comes with a null pointer and is stored as an empty text. Returning MHD_YES asks for the
// next one.
MHD_Result collect_argument(void* cls, MHD_ValueKind /*kind*/, const char* key, const char* value) {
  auto* query = static_cast<std::vector<std::pair<std::string, std::string>>*>(cls);
  query->emplace_back(key != nullptr ? key : "", value != nullptr ? value : "");
  return MHD_YES;
}

MHD_Result queue(MHD_Connection* connection, const HttpResponse& answer, bool method_refused) {
  // The library sends after this function has returned, when the answer's body is gone, so it must
  // take a copy.
  MHD_Response* response =
      MHD_create_response_from_buffer(answer.body.size(), const_cast<char*>(answer.body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.content_type.c_str());
  // Every page shows the moment it was asked for.
  MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
  MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
  if (method_refused) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
  const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(answer.status), response);
  // Gives up this function's own reference; a queued response keeps one of its own until it is
  // sent.
  MHD_destroy_response(response);
  return queued;
}

MHD_Result refuse_login(MHD_Connection* connection) {
  const std::string body = "A login is needed.\n";
  MHD_Response* response =
      MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, k_plain_text);
  // This call sets the 401 status and the WWW-Authenticate header with the realm, which makes a
  // browser ask for the login.
  const MHD_Result queued = MHD_queue_basic_auth_fail_response(connection, k_realm, response);
  MHD_destroy_response(response);
  return queued;
}

bool logged_in(MHD_Connection* connection, const Credentials& login) {
  char* password = nullptr;
  // Null when the request carries no basic authentication. User and password are separate
  // allocations of the library, so both go back through MHD_free below, whatever the outcome.
  char* user = MHD_basic_auth_get_username_password(connection, &password);
  const bool match = user != nullptr && password != nullptr && credentials_match(login, user, password);
  if (password != nullptr) {
    // The offered password leaves no copy behind in the freed memory.
    volatile char* wipe = password;
    while (*wipe != '\0') *wipe++ = '\0';
  }
  MHD_free(user);
  MHD_free(password);
  return match;
}

MHD_Result on_request(void* cls, MHD_Connection* connection, const char* url, const char* method,
                      const char* /*version*/, const char* /*upload_data*/, std::size_t* /*upload_data_size*/,
                      void** /*request_state*/) {
  const auto& shared = *static_cast<const ConsoleListener::Shared*>(cls);
  // Answered at the first call, before any body is read: the console takes
  // no uploads, and a body sent anyway is dropped with the connection.
  try {
    // The login comes before any look at the path, so /metrics and unknown paths need it as well.
    if (shared.login && !logged_in(connection, *shared.login)) return refuse_login(connection);
    HttpRequest request{.method = method, .path = url, .query = {}};
    MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, collect_argument, &request.query);
    const HttpResponse answer = answer_request(request, shared.context, shared.metrics);
    return queue(connection, answer, answer.status == MHD_HTTP_METHOD_NOT_ALLOWED);
  } catch (const std::exception& e) {
    // An exception must not unwind into the C library that called. MHD_NO makes it close the
    // connection without an answer.
    log::error(fmt::format("[Console] Cannot answer a request: {}", e.what()));
    return MHD_NO;
  }
}

}  // namespace

HttpResponse answer_request(const HttpRequest& request, const ConsoleContext& context, const MetricsSource& metrics) {
  // The method is checked before the path, so a POST to an unknown path gets 405, not 404. HEAD
  // takes the same way as GET; the library leaves the body out when it sends.
  if (request.method != "GET" && request.method != "HEAD") {
    return plain(MHD_HTTP_METHOD_NOT_ALLOWED, "Only GET and HEAD are allowed.\n");
  }
  try {
    if (request.path == "/metrics") {
      return HttpResponse{.status = MHD_HTTP_OK, .content_type = k_metrics_content_type, .body = metrics()};
    }
    if (std::optional<HttpResponse> page = render_page(request, context)) return std::move(*page);
  } catch (const std::exception& e) {
    // The cause goes to the log alone; the client gets a fixed text.
    log::error(fmt::format("[Console] {} failed: {}", request.path, e.what()));
    return plain(MHD_HTTP_INTERNAL_SERVER_ERROR, "The console could not answer; the server's log says why.\n");
  }
  return plain(MHD_HTTP_NOT_FOUND, "Not found.\n");
}

ConsoleListener::ConsoleListener(const ListenAddress& address, std::optional<Credentials> login,
                                 ConsoleContext context, MetricsSource metrics)
    : shared_{std::move(login), std::move(context), std::move(metrics)} {
  // Large enough for either address family, and zeroed so that the fields not set below are
  // defined.
  sockaddr_storage bound{};
  if (address.ipv6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&bound);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(address.port);
    inet_pton(AF_INET6, address.host.c_str(), &in6->sin6_addr);
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&bound);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(address.port);
    inet_pton(AF_INET, address.host.c_str(), &in4->sin_addr);
  }
  // One polling thread answers every request in turn: the pages and the
  // metrics need no locking, and the limits below bound what it can be
  // made to hold.
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL;
  if (address.ipv6) flags |= MHD_USE_IPv6;
  // Cleared so that a failure which sets no errno is not reported with the text of an older one.
  errno = 0;
  // The options are C variadic arguments, so each value must have exactly the type the library
  // reads: unsigned for the counts and the timeout, std::size_t for the memory. The socket address
  // takes precedence over the port argument. Requests may arrive before this call returns, which
  // is why shared_ is filled first.
  daemon_ = MHD_start_daemon(
      flags, address.port, nullptr, nullptr, &on_request, &shared_,
      MHD_OPTION_SOCK_ADDR, reinterpret_cast<const sockaddr*>(&bound),
      MHD_OPTION_CONNECTION_LIMIT, k_max_connections,
      MHD_OPTION_PER_IP_CONNECTION_LIMIT, k_max_connections_per_client,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, k_connection_memory,
      MHD_OPTION_CONNECTION_TIMEOUT, k_idle_seconds,
      // The default, SO_REUSEADDR without SO_REUSEPORT, lets a console
      // started again bind while its predecessor's connections linger in
      // TIME_WAIT, and still refuses an address another process listens on.
      MHD_OPTION_END);
  if (daemon_ == nullptr) {
    // Saved before the formatting below, which may change errno.
    const int error = errno;
    throw std::runtime_error(fmt::format("cannot listen on {}{}", address.text(),
                                         error != 0 ? fmt::format(": {}", std::strerror(error)) : std::string()));
  }
}

// Stopping waits for the polling thread to end, so no callback can still use shared_ when the
// members are destroyed.
ConsoleListener::~ConsoleListener() { MHD_stop_daemon(daemon_); }

}  // namespace virn
