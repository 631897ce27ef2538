#pragma once

#include <cstdint>
#include <string_view>

namespace virn {

// FNV-1a, 64 bits: a checksum of short texts and a stable hash that is the
// same on every host and in every release. Continue a hash over more bytes by
// passing the previous result as `hash`.
inline constexpr std::uint64_t k_fnv1a_offset = 0xcbf29ce484222325ULL;

constexpr std::uint64_t fnv1a(std::string_view bytes, std::uint64_t hash = k_fnv1a_offset) {
  for (const char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

}  // namespace virn
