#include "util/uuid.hpp"

#include <array>
#include <cstdint>
#include <random>

namespace virn {

std::string uuid4() {
  // std::random_device reads the kernel's entropy source on Linux; a fresh
  // one per call keeps nothing that a forked worker would share.
  std::random_device device;
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    const std::uint32_t word = device();
    for (std::size_t k = 0; k < 4; ++k) bytes[i + k] = static_cast<std::uint8_t>(word >> (8 * k));
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);

  static constexpr char k_hex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += k_hex[bytes[i] >> 4];
    text += k_hex[bytes[i] & 0x0F];
  }
  return text;
}

}  // namespace virn
