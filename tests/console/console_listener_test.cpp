/*
 * Runs a real listener on a loopback port and talks to it over sockets, comparing status, headers
 * and body. A test first calls listen(), which picks the port and starts the listener with an
 * optional login and a metrics source, a fixed text unless the test passes its own. Requests then
 * go to port_, and the fixture destroys the listener when the test ends. Beyond plain answers, the
 * tests cover failing sources, logins, floods of idle connections and an address already taken.
 */
#include "console/console_listener.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "console/http_client.hpp"

namespace virn {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using testing::http_exchange;
using testing::request_text;

// 27 bytes with the newline, the number the HEAD case expects as Content-Length.
constexpr const char* k_metrics_body = "virn_values_judged_total 3\n";

class ConsoleListenerTest : public ::testing::Test {
 protected:
  // A listener on a free port of the loopback, its metrics a fixed text.
  void listen(std::optional<Credentials> login = std::nullopt, MetricsSource metrics = [] {
    return std::string(k_metrics_body);
  }) {
    port_ = testing::free_port();
    // Built in place, once the test has chosen login and source. The parsed address is
    // dereferenced unchecked because its text is well formed by construction.
    listener_.emplace(*parse_listen_address("127.0.0.1:" + std::to_string(port_)), std::move(login),
                      ConsoleContext{}, std::move(metrics));
  }

  // Stays 0 until listen() has run, so no request can be sent before that.
  std::uint16_t port_ = 0;
  std::optional<ConsoleListener> listener_;
};

TEST_F(ConsoleListenerTest, AnswersGetAndHeadAndRefusesEveryOtherRequest) {
  listen();
  // One mebibyte of filler in a single header line.
  const std::string huge_header = "X-Filler: " + std::string(1 << 20, 'a') + "\r\n";
  struct Case {
    std::string what;
    std::string request;
    int status;  // 0: closed without an answer
    std::string header;
    std::string body;
  };
  // An empty header means that none is checked. The path with dots must be answered like any
  // unknown path, not resolved to a file, and the POST carries a real body, so the refusal has to
  // cope with bytes following the head.
  const Case cases[] = {
      {"metrics", request_text("GET", "/metrics"), 200, "Content-Type: text/plain; version=0.0.4; charset=utf-8",
       k_metrics_body},
      {"metrics with a query", request_text("GET", "/metrics?name=x&y"), 200, "", k_metrics_body},
      {"head of the metrics", request_text("HEAD", "/metrics"), 200, "Content-Length: 27", ""},
      {"unknown path", request_text("GET", "/nowhere"), 404, "", "Not found.\n"},
      {"path outside the console", request_text("GET", "/../../etc/passwd"), 404, "", "Not found.\n"},
      {"non-numeric series id", request_text("GET", "/series/abc"), 404, "", "Not found.\n"},
      {"post", request_text("POST", "/metrics", "Content-Length: 5\r\n") + "hello", 405, "Allow: GET, HEAD",
       "Only GET and HEAD are allowed.\n"},
      {"put", request_text("PUT", "/", "Content-Length: 0\r\n"), 405, "Allow: GET, HEAD", ""},
      {"delete", request_text("DELETE", "/metrics"), 405, "Allow: GET, HEAD", ""},
  };
  for (const Case& c : cases) {
    const testing::HttpReply reply = http_exchange(port_, c.request);
    EXPECT_EQ(reply.status, c.status) << c.what << "\n" << reply.head;
    if (!c.header.empty()) {
      EXPECT_TRUE(reply.has_header(c.header)) << c.what << "\n" << reply.head;
    }
    // An empty body is compared only for status 200, which makes the HEAD case prove that nothing
    // follows its headers, while PUT and DELETE leave the body open.
    if (!c.body.empty() || c.status == 200) {
      EXPECT_EQ(reply.body, c.body) << c.what;
    }
  }
  // A head beyond the connection's memory is refused unread, not answered.
  const testing::HttpReply huge = http_exchange(port_, request_text("GET", "/metrics", huge_header));
  // Either a closed connection, read as status 0, or an error status will do; only a normal answer
  // is wrong.
  EXPECT_NE(huge.status, 200) << huge.head;
  EXPECT_EQ(http_exchange(port_, request_text("GET", "/metrics")).status, 200) << "the listener stopped answering";
}

TEST_F(ConsoleListenerTest, AFailingSourceIsAServerErrorThatKeepsItsReasonToTheLog) {
  // Throws when called, not when handed over, so the listener starts normally and the failure
  // falls on the request.
  listen(std::nullopt, []() -> std::string { throw std::runtime_error("secret internals"); });
  const testing::HttpReply reply = http_exchange(port_, request_text("GET", "/metrics"));
  EXPECT_EQ(reply.status, 500);
  // The client learns that something failed, but not the exception's text.
  EXPECT_THAT(reply.body, Not(HasSubstr("secret internals")));
}

TEST_F(ConsoleListenerTest, WithALoginEveryRequestNeedsTheRightOne) {
  // The password itself contains a colon. Basic credentials split at the first one, so a split at
  // the last would reject the right login.
  listen(Credentials{"virn", "s3cret:with colon"});
  auto basic = [](const std::string& base64) { return "Authorization: Basic " + base64 + "\r\n"; };
  struct Case {
    std::string what;
    std::string headers;
    int status;
  };
  const Case cases[] = {
      {"no login", "", 401},
      {"wrong password", basic("dmlybjpzM2NyZXQ="), 401},                      // virn:s3cret
      {"wrong user", basic("cm9vdDpzM2NyZXQ6d2l0aCBjb2xvbg=="), 401},          // root:s3cret:with colon
      {"password as a prefix", basic("dmqaxprzN4HrBLO3t2s9lUOic0qbelRa"), 401},  // virn:s3cret:with colonel
      {"not base64", basic("!!!"), 401},
      {"right login", basic("dmlybjpzM2NyZXQ6d2l0aCBjb2xvbg=="), 200},         // virn:s3cret:with colon
  };
  for (const Case& c : cases) {
    // The unknown path is tried too, so that a caller without the login gets 401 for both and
    // cannot tell which paths exist.
    for (const std::string path : {"/metrics", "/nowhere"}) {
      const testing::HttpReply reply = http_exchange(port_, request_text("GET", path, c.headers));
      // With the right login /metrics gives 200 and /nowhere its usual 404; with any other, both
      // give 401.
      const int expected = c.status == 200 && path == "/nowhere" ? 404 : c.status;
      EXPECT_EQ(reply.status, expected) << c.what << " " << path << "\n" << reply.head;
      if (c.status == 401) {
        EXPECT_TRUE(reply.has_header("WWW-Authenticate: Basic realm=\"VIRN\"")) << c.what << "\n" << reply.head;
        // The metric name starts with this prefix, so its absence shows that no metrics came along
        // with the refusal.
        EXPECT_THAT(reply.body, Not(HasSubstr("virn_"))) << c.what;
      }
    }
  }
  // The method is only looked at once the login is right.
  EXPECT_EQ(http_exchange(port_, request_text("POST", "/metrics", "Content-Length: 0\r\n")).status, 401);
}

TEST_F(ConsoleListenerTest, IdleConnectionsAreBoundedAndTheListenerServesOnceTheyAreGone) {
  listen();
  std::vector<int> idle;
  for (int i = 0; i < 500; ++i) {
    const int fd = testing::connect_to(port_);
    // Failed connects are left out, so there may be fewer than 500 to examine.
    if (fd >= 0) idle.push_back(fd);
  }
  // Beyond the limits the listener closes what it accepted: those ends read
  // as closed at once, while the ones it keeps stay open until they idle out.
  std::this_thread::sleep_for(500ms);
  std::size_t kept = 0;
  for (const int fd : idle) {
    char byte = 0;
    // Looks without waiting. An open connection with nothing to read gives -1 with EAGAIN and
    // counts as kept; a closed one gives 0 or another error.
    const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
    if (n < 0 && errno == EAGAIN) ++kept;
  }
  // Only an upper bound, since fewer may have been accepted or kept.
  EXPECT_LE(kept, ConsoleListener::k_max_connections) << "of " << idle.size() << " connections";
  for (const int fd : idle) ::close(fd);
  // The listener needs a moment to notice the closed connections, so the request is repeated every
  // 50 ms for up to five seconds.
  const auto end = std::chrono::steady_clock::now() + 5s;
  int status = 0;
  while (status != 200 && std::chrono::steady_clock::now() < end) {
    // The shorter limit keeps one unanswered request from using up the whole five seconds.
    status = http_exchange(port_, request_text("GET", "/metrics"), 2s).status;
    if (status != 200) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(status, 200);
}

TEST_F(ConsoleListenerTest, AnAddressInUseIsRefusedByName) {
  listen();
  const ListenAddress taken = *parse_listen_address("127.0.0.1:" + std::to_string(port_));
  try {
    // The constructor itself must throw, so a caller learns of the conflict before it has a
    // listener to use.
    ConsoleListener second(taken, std::nullopt, ConsoleContext{}, [] { return std::string(); });
    FAIL() << "two listeners on one address";
  } catch (const std::runtime_error& e) {
    // The message has to carry both address and port, so that it tells which listener could not
    // start.
    EXPECT_THAT(e.what(), HasSubstr("cannot listen on 127.0.0.1:" + std::to_string(port_)));
  }
}

}  // namespace
}  // namespace virn
