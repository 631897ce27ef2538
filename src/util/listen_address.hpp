#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace virn {

// An address to listen on, written "host:port" with an IPv4 host
// ("127.0.0.1:9117") or "[host]:port" with an IPv6 one ("[::1]:9117").
// Names are not resolved: the listener binds what the operator wrote.
struct ListenAddress {
  std::string host;  // without the brackets
  std::uint16_t port = 0;
  bool ipv6 = false;

  // As it was written, brackets and all.
  std::string text() const;
};

// None when the text is not such an address, or its port is not 1 to 65535.
std::optional<ListenAddress> parse_listen_address(std::string_view text);

}  // namespace virn
