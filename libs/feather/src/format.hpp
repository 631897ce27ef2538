#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "arrow_ipc_generated.h"

// Framing constants and little helpers shared by the reader and the writer.
namespace feather::detail {

static_assert(std::endian::native == std::endian::little,
              "column bytes are copied as they lie in memory; the file format is little-endian");

// "ARROW1" followed by two zero bytes; the trailing copy has no padding.
inline constexpr std::uint8_t k_magic[6] = {'A', 'R', 'R', 'O', 'W', '1'};
inline constexpr std::size_t k_magic_size = sizeof(k_magic);
inline constexpr std::size_t k_leading_size = 8;
// Leading magic plus the trailing footer length and magic.
inline constexpr std::size_t k_min_file_size = k_leading_size + 4 + k_magic_size;
inline constexpr std::uint32_t k_continuation = 0xFFFFFFFFu;
inline constexpr std::int64_t k_raw_buffer_prefix = -1;
inline constexpr std::size_t k_alignment = 8;

inline constexpr std::uint64_t pad8(std::uint64_t n) { return (n + 7) & ~std::uint64_t{7}; }

template <typename T>
T load_le(const std::uint8_t* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

}  // namespace feather::detail
