/*
 * Shares modules among servers without any talk between them: each member gets a hash weight per
 * module and the highest wins, so equal member lists give equal owners, and a member that leaves
 * moves only its own modules. Who is a member comes from successive readings of the server rows,
 * which must be observed before the list is asked for.
 */
#include "server/membership.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "util/fnv1a.hpp"

namespace virn::membership {

namespace {

// FNV-1a over the bytes, then a 64-bit finaliser so that names that differ
// in one character spread over the whole range.
std::uint64_t mix(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

constexpr std::int64_t k_widest_zone_gap = 26 * 3600;

}  // namespace

std::uint64_t weight(std::int64_t module_id, const std::string& member) {
  // The id's eight bytes, least significant first, a 0 byte, then the name.
  const auto id = static_cast<std::uint64_t>(module_id);
  // Shifts fix the byte order, so hosts of either endianness agree: id 258 gives 2, 1, then zeros.
  char id_bytes[9];
  for (int i = 0; i < 8; ++i) id_bytes[i] = static_cast<char>(id >> (8 * i));
  id_bytes[8] = 0;
  return mix(fnv1a(member, fnv1a(std::string_view(id_bytes, sizeof id_bytes))));
}

// The list must not be empty, and the result refers into it. Ties go to the smaller name, so list
// order does not matter.
const std::string& owner(std::int64_t module_id, const std::vector<std::string>& members) {
  const std::string* best = &members.front();
  std::uint64_t best_weight = weight(module_id, *best);
  for (const std::string& member : members) {
    const std::uint64_t w = weight(module_id, member);
    if (w > best_weight || (w == best_weight && member < *best)) {
      best = &member;
      best_weight = w;
    }
  }
  return *best;
}

std::vector<std::string> normalised(std::vector<std::string> members, const std::string& self) {
  members.push_back(self);
  std::sort(members.begin(), members.end());
  members.erase(std::unique(members.begin(), members.end()), members.end());
  return members;
}

bool may_be_live(const RowSeen& row) {
  if (!row.up || !row.age) return false;
  const std::int64_t distance = *row.age < 0 ? -*row.age : *row.age;
  // With a period of 60, an age up to 93780 s either way passes.
  return distance <= 3 * row.period + k_widest_zone_gap;
}

Watch::Watch(std::string self, std::int64_t interval) : self_(std::move(self)), interval_(interval) {}

void Watch::observe(const std::vector<RowSeen>& rows, std::int64_t now) {
  const std::optional<std::int64_t> previous = last_reading_;
  const std::int64_t gap = previous ? now - *previous : 0;
  std::map<std::string, Seen> next;
  for (const RowSeen& row : rows) {
    if (row.name == self_) continue;
    const auto known = rows_.find(row.name);
    Seen seen;
    if (known == rows_.end()) {
      seen.beat = row.beat;
      seen.watched_from = now;
    } else {
      seen = known->second;
      if (row.beat != seen.beat) {
        seen.beat = row.beat;
        seen.advanced = true;
        seen.watched_from = now;
        // The new beat came after the previous reading, so that is the cautious moment: read at
        // 100 and 160, it gives 100.
        seen.last_alive = previous.value_or(now);
      } else if (gap > std::max(seen.period, 2 * interval_)) {
        seen.watched_from = now;
      }
    }
    seen.up = row.up;
    seen.period = std::max<std::int64_t>(row.period, 1);
    next[row.name] = std::move(seen);
  }
  rows_ = std::move(next);
  last_reading_ = now;
  now_ = now;
}

std::vector<std::string> Watch::members() const {
  std::vector<std::string> live;
  for (const auto& [name, seen] : rows_) {
    // With a period of 20 and a beat seen at 100, a row still counts at 160 but not at 161.
    if (seen.up && seen.advanced && now_ - seen.watched_from <= 3 * seen.period) live.push_back(name);
  }
  return normalised(std::move(live), self_);
}

bool Watch::advanced(const std::string& name) const {
  const auto seen = rows_.find(name);
  return seen != rows_.end() && seen->second.advanced;
}

std::optional<std::int64_t> Watch::last_alive(const std::string& name) const {
  const auto seen = rows_.find(name);
  if (seen == rows_.end() || !seen->second.advanced) return std::nullopt;
  return seen->second.last_alive;
}

}  // namespace virn::membership
