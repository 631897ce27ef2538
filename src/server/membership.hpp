#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Several VIRN servers on one Tavrix database share the modules: the live
// members are the server rows of type 26 with a recent heartbeat, and each
// module belongs to the member with the highest rendezvous weight for it, so
// that a member joining or leaving moves only its own share of the modules.
namespace virn::membership {

// The live members: rows of `server_type` 26 marked up whose heartbeat lies
// within three of their own keepalive periods, judged by the database's
// clock (host clocks may disagree). One column, `name`.
extern const char* const k_members_statement;

// A stable 64-bit weight of (module, member): the same on every host and
// every run.
std::uint64_t weight(std::int64_t module_id, const std::string& member);

// The member that owns the module: the highest weight, the smaller name on a
// tie. `members` must not be empty.
const std::string& owner(std::int64_t module_id, const std::vector<std::string>& members);

// Sorted, without repeats, and always holding `self` (a server counts itself
// a member before its first heartbeat reaches the table).
std::vector<std::string> normalised(std::vector<std::string> members, const std::string& self);

}  // namespace virn::membership
