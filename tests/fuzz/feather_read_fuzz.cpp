// libFuzzer target for the Feather reader: any input either reads or fails
// with a FeatherError, and whatever reads survives a write and a second read
// unchanged.

#include <cstdint>
#include <cstring>
#include <span>

#include "feather/feather.hpp"

namespace {

bool same(const feather::Table& a, const feather::Table& b) {
  if (a.columns.size() != b.columns.size()) return false;
  for (std::size_t i = 0; i < a.columns.size(); ++i) {
    const feather::Column& x = a.columns[i];
    const feather::Column& y = b.columns[i];
    if (x.name != y.name || x.type != y.type || x.ints != y.ints || x.valid != y.valid ||
        x.doubles.size() != y.doubles.size()) {
      return false;
    }
    if (!x.doubles.empty() && std::memcmp(x.doubles.data(), y.doubles.data(), x.doubles.size() * 8) != 0) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  feather::Table table;
  try {
    table = feather::read_buffer(std::span<const std::uint8_t>(data, size), "fuzz input");
  } catch (const feather::FeatherError&) {
    return 0;
  }
  const std::vector<std::uint8_t> again = feather::write_buffer(table);
  if (!same(table, feather::read_buffer(again, "rewritten fuzz input"))) __builtin_trap();
  return 0;
}
