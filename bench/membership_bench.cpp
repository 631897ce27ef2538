// What sharing the modules among several servers costs the producer, and how
// evenly rendezvous hashing spreads them.
//
// BM_Spread: 10,000 modules over 1 to 3 servers (and a join of a fourth):
// the largest share against the mean (goal <= 1.1) and the share of modules
// that move when the last server joins (ideally 1 / servers).
// BM_OwnerOfARow: the producer's ownership test per polled row, against the
// cost of polling the row at all (tavrix_db_bench: tens of microseconds).

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "server/membership.hpp"

namespace {

constexpr std::int64_t k_modules = 10'000;

std::vector<std::string> members_of(std::int64_t count) {
  std::vector<std::string> members;
  for (std::int64_t i = 1; i <= count; ++i) members.push_back(fmt::format("virn-host-{}", i));
  return members;
}

void BM_Spread(benchmark::State& state) {
  const std::vector<std::string> members = members_of(state.range(0));
  const std::vector<std::string> before = members_of(state.range(0) - 1);
  std::map<std::string, std::int64_t> owned;
  std::int64_t moved = 0;
  for (auto _ : state) {
    owned.clear();
    moved = 0;
    for (std::int64_t id = 1; id <= k_modules; ++id) {
      const std::string& owner = virn::membership::owner(id, members);
      ++owned[owner];
      if (!before.empty() && virn::membership::owner(id, before) != owner) ++moved;
    }
  }
  std::int64_t largest = 0;
  for (const auto& [member, count] : owned) largest = std::max(largest, count);
  const double mean = static_cast<double>(k_modules) / static_cast<double>(members.size());
  state.counters["max_over_mean"] = static_cast<double>(largest) / mean;
  state.counters["moved_on_join"] = static_cast<double>(moved) / static_cast<double>(k_modules);
}
BENCHMARK(BM_Spread)->DenseRange(1, 4)->Unit(benchmark::kMillisecond);

void BM_OwnerOfARow(benchmark::State& state) {
  const std::vector<std::string> members = members_of(state.range(0));
  std::int64_t id = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(virn::membership::owner(++id % k_modules, members));
  }
}
BENCHMARK(BM_OwnerOfARow)->DenseRange(1, 3);

}  // namespace
