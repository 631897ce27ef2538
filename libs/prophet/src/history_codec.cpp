// The binary form of a model's training history. A model judges samples far
// more often than anything reads its rows, so the rows live apart from the
// parameters, in a form that costs a tenth of the JSON tables to store and
// nothing to parse field by field:
//
//   "PRHIST01"                      magic and version
//   u32 flags                       1: floor column, 2: cap column
//   u64 rows, u64 dates             row count, distinct input dates
//   times  ds                       the rows' times
//   f64 x rows  y [, floor] [, cap]
//   times  dates                    history_dates
//   u64 FNV-1a of all bytes before
//
// Integers are little-endian. A time column is its first value as a u64,
// then per further value the zigzag varint of the change of its step: a
// regular grid costs one byte a row, and any int64 series round-trips.

#include <fmt/format.h>

#include <bit>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "internal.hpp"

namespace prophet {
namespace {

constexpr std::string_view k_magic = "PRHIST01";
constexpr std::uint32_t k_floor = 1;
constexpr std::uint32_t k_cap = 2;

std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

void put_u64(std::string& out, std::uint64_t v, int bytes = 8) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void put_times(std::string& out, const std::vector<TimeNs>& values) {
  if (values.empty()) return;
  put_u64(out, static_cast<std::uint64_t>(values.front()));
  std::uint64_t prev_step = 0;
  for (std::size_t i = 1; i < values.size(); ++i) {
    // Unsigned arithmetic wraps, so extreme times round-trip too.
    const std::uint64_t step = static_cast<std::uint64_t>(values[i]) - static_cast<std::uint64_t>(values[i - 1]);
    const std::uint64_t change = step - prev_step;
    prev_step = step;
    std::uint64_t z = (change << 1) ^ static_cast<std::uint64_t>(static_cast<std::int64_t>(change) >> 63);
    while (z >= 0x80) {
      out.push_back(static_cast<char>((z & 0x7f) | 0x80));
      z >>= 7;
    }
    out.push_back(static_cast<char>(z));
  }
}

void put_doubles(std::string& out, const std::vector<double>& values) {
  for (const double v : values) put_u64(out, std::bit_cast<std::uint64_t>(v));
}

class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  std::uint64_t u64(int width = 8) {
    need(static_cast<std::size_t>(width));
    std::uint64_t v = 0;
    for (int i = 0; i < width; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes_[pos_ + i])) << (8 * i);
    pos_ += static_cast<std::size_t>(width);
    return v;
  }
  void times(std::size_t count, std::vector<TimeNs>& out) {
    out.resize(count);
    if (count == 0) return;
    std::uint64_t value = u64();
    out[0] = static_cast<TimeNs>(value);
    std::uint64_t step = 0;
    for (std::size_t i = 1; i < count; ++i) {
      std::uint64_t z = 0;
      for (int shift = 0;; shift += 7) {
        if (shift > 63) fail();
        need(1);
        const auto byte = static_cast<unsigned char>(bytes_[pos_++]);
        z |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
        if ((byte & 0x80) == 0) break;
      }
      step += (z >> 1) ^ (~(z & 1) + 1);
      value += step;
      out[i] = static_cast<TimeNs>(value);
    }
  }
  void doubles(std::size_t count, std::vector<double>& out) {
    need(count * 8);
    out.resize(count);
    for (std::size_t i = 0; i < count; ++i) out[i] = std::bit_cast<double>(u64());
  }
  std::size_t pos() const { return pos_; }
  [[noreturn]] static void fail() { throw std::invalid_argument("prophet history: damaged or truncated"); }

 private:
  void need(std::size_t n) const {
    if (n > bytes_.size() - pos_) fail();
  }
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

void decode_history(std::string_view bytes, History& h, std::vector<TimeNs>& dates) {
  if (bytes.size() < k_magic.size() + 8 || bytes.substr(0, k_magic.size()) != k_magic) {
    throw std::invalid_argument("prophet history: not a history file of a known version");
  }
  const std::string_view body = bytes.substr(0, bytes.size() - 8);
  if (Reader(bytes.substr(body.size())).u64() != fnv1a(body)) Reader::fail();
  Reader in(body.substr(k_magic.size()));
  const auto flags = static_cast<std::uint32_t>(in.u64(4));
  const std::uint64_t rows = in.u64();
  const std::uint64_t n_dates = in.u64();
  // Every row takes at least a byte, which bounds the counts before any
  // allocation.
  if (flags > (k_floor | k_cap) || rows > body.size() || n_dates > body.size()) Reader::fail();
  in.times(rows, h.ds);
  in.doubles(rows, h.y);
  if (flags & k_floor) in.doubles(rows, h.floor);
  if (flags & k_cap) in.doubles(rows, h.cap);
  in.times(n_dates, dates);
  if (in.pos() != body.size() - k_magic.size()) Reader::fail();
}

}  // namespace

std::string Model::history_bytes() const {
  const State& st = *state_;
  if (!st.fitted) throw std::logic_error("prophet model: only a fitted model can be serialized");
  const History& h = history();
  const std::vector<TimeNs>& dates = history_dates();
  std::string out(k_magic);
  out.reserve(64 + h.ds.size() * (10 + 8 * ((h.floor.empty() ? 0 : 1) + (h.cap.empty() ? 0 : 1))));
  put_u64(out, (h.floor.empty() ? 0 : k_floor) | (h.cap.empty() ? 0 : k_cap), 4);
  put_u64(out, h.ds.size());
  put_u64(out, dates.size());
  put_times(out, h.ds);
  put_doubles(out, h.y);
  put_doubles(out, h.floor);
  put_doubles(out, h.cap);
  put_times(out, dates);
  put_u64(out, fnv1a(out));
  return out;
}

void detail::DeferredHistory::load() {
  std::call_once(once_, [&] {
    History h;
    std::vector<TimeNs> dates;
    decode_history(source_(), h, dates);
    if (h.ds.size() != rows_ || dates.size() != dates_ || dates.empty() || dates.back() != last_) {
      throw std::invalid_argument(
          fmt::format("prophet history: {} rows and {} dates where the model was fitted on {} and {}", h.ds.size(),
                      dates.size(), rows_, dates_));
    }
    history_ = std::move(h);
    history_dates_ = std::move(dates);
    source_ = nullptr;
    loaded_.store(true, std::memory_order_release);
  });
}

std::size_t detail::DeferredHistory::memory_bytes() const {
  std::size_t n = sizeof(DeferredHistory);
  if (loaded()) {
    n += (history_.ds.capacity() + history_dates_.capacity()) * sizeof(TimeNs) +
         (history_.y.capacity() + history_.floor.capacity() + history_.cap.capacity()) * sizeof(double);
  }
  return n;
}

}  // namespace prophet
