#include "server/membership.hpp"

#include <algorithm>

namespace virn::membership {

const char* const k_members_statement =
    "SELECT name FROM tserver WHERE server_type = 26 AND status = 1 "
    "AND keepalive >= NOW() - INTERVAL 3 * GREATEST(COALESCE(server_keepalive, 60), 1) SECOND";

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

}  // namespace

std::uint64_t weight(std::int64_t module_id, const std::string& member) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  const auto add = [&h](unsigned char byte) {
    h ^= byte;
    h *= 0x100000001b3ULL;
  };
  auto id = static_cast<std::uint64_t>(module_id);
  for (int i = 0; i < 8; ++i) add(static_cast<unsigned char>(id >> (8 * i)));
  add(0);
  for (const char c : member) add(static_cast<unsigned char>(c));
  return mix(h);
}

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

}  // namespace virn::membership
