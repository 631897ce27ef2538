/*
 * Splits an address text into host and port, checks both, and can join them again. A leading
 * bracket selects IPv6, and inet_pton then confirms that the host is a numeric address of the
 * selected family.
 */
#include "util/listen_address.hpp"

#include <arpa/inet.h>

#include <charconv>

#include <fmt/format.h>

namespace virn {

std::string ListenAddress::text() const { return ipv6 ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port); }

std::optional<ListenAddress> parse_listen_address(std::string_view text) {
  ListenAddress address;
  std::string_view port_text;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    // The length is tested before the index, so "[::1]" without a port is refused rather than read
    // past its end.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    address.host = std::string(text.substr(1, close - 1));
    address.ipv6 = true;
    port_text = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    address.host = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
  }
  unsigned char binary[16];
  if (inet_pton(address.ipv6 ? AF_INET6 : AF_INET, address.host.c_str(), binary) != 1) return std::nullopt;
  unsigned port = 0;
  const auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The end check refuses "80x", and the wide type lets 65536 be seen before the cast to 16 bits.
  if (error != std::errc() || end != port_text.data() + port_text.size() || port_text.empty() || port < 1 ||
      port > 65535) {
    return std::nullopt;
  }
  address.port = static_cast<std::uint16_t>(port);
  return address;
}

}  // namespace virn
