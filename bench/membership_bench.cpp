// What sharing the modules among several servers costs the producer, and how
// evenly rendezvous hashing spreads them.
//
// BM_Spread: 10,000 modules over 2 to 4 servers: the largest share against
// the mean (goal <= 1.1) and the share of modules that move when the last
// server joins (ideally 1 / servers).
// BM_PollShare: one poll of 10,000 modules as the producer makes it with
// several members: the reading of the server rows, then the ownership test
// for every polled row; per row, against the cost of polling the row at all
// (tavrix_db_bench: tens of microseconds). A lone server skips the test.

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
      if (virn::membership::owner(id, before) != owner) ++moved;
    }
  }
  std::int64_t largest = 0;
  for (const auto& [member, count] : owned) largest = std::max(largest, count);
  const double mean = static_cast<double>(k_modules) / static_cast<double>(members.size());
  state.counters["max_over_mean"] = static_cast<double>(largest) / mean;
  state.counters["moved_on_join"] = static_cast<double>(moved) / static_cast<double>(k_modules);
}
BENCHMARK(BM_Spread)->DenseRange(2, 4)->Unit(benchmark::kMillisecond);

void BM_PollShare(benchmark::State& state) {
  const std::vector<std::string> names = members_of(state.range(0));
  const std::string& self = names.front();
  virn::membership::Watch watch(self, 1);
  std::int64_t now = 1'700'000'000;
  std::int64_t owned = 0;
  for (auto _ : state) {
    // Every other server has beaten since the last poll.
    std::vector<virn::membership::RowSeen> rows;
    for (const std::string& name : names) {
      rows.push_back({.name = name, .up = true, .beat = std::to_string(now), .period = 60, .age = 0});
    }
    watch.observe(rows, now++);
    const std::vector<std::string> members = watch.members();
    owned = 0;
    for (std::int64_t id = 1; id <= k_modules; ++id) owned += virn::membership::owner(id, members) == self;
    benchmark::DoNotOptimize(owned);
  }
  state.counters["owned"] = static_cast<double>(owned);
  state.counters["per_row"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * k_modules,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PollShare)->DenseRange(2, 4)->Unit(benchmark::kMillisecond);

}  // namespace
