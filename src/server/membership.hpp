#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Several VIRN servers on one Tavrix database share the modules: the live
// members are the server rows of type 26 whose heartbeat is seen to advance,
// and each module belongs to the member with the highest rendezvous weight
// for it, so that a member joining or leaving moves only its own share of the
// modules.
namespace virn::membership {

// A stable 64-bit weight of (module, member): the same on every host and
// every run.
std::uint64_t weight(std::int64_t module_id, const std::string& member);

// The member that owns the module: the highest weight, the smaller name on a
// tie. `members` must not be empty.
const std::string& owner(std::int64_t module_id, const std::vector<std::string>& members);

// Sorted, without repeats, and always holding `self` (a server counts itself
// a member before its first heartbeat reaches the table).
std::vector<std::string> normalised(std::vector<std::string> members, const std::string& self);

// One server row at one reading.
struct RowSeen {
  std::string name;
  bool up = false;                    // status 1
  std::string beat;                   // keepalive, as stored
  std::int64_t period = 60;           // seconds between its heartbeats
  std::optional<std::int64_t> age;    // NOW() - keepalive, seconds
};

// Whether a row's heartbeat may be a live one at first sight: marked up and
// within three periods of the database's clock give or take 26 hours, the
// widest gap between two zones' local times. Only such a row is worth
// watching for a period before it is judged; one with no readable time or
// further off is dead or never beat.
bool may_be_live(const RowSeen& row);

// The rows of statements::k_server_rows, and the database's clock of that reading.
struct Reading {
  std::vector<RowSeen> rows;
  std::int64_t now = 0;
};

// Membership by what the producer sees: a heartbeat's time is the writing
// host's local time, which another host cannot judge (its zone or clock may
// be off, and a row left by a dead server keeps its last time forever, even
// one that lies ahead). A row counts as a live member only while its
// keepalive value is seen to change: from the reading that saw it change
// until three of its periods pass on the database's clock without another
// change. A row seen for the first time is not a member until it changes.
class Watch {
 public:
  // `self` is always a member and never watched; `interval` is the usual
  // time between two readings, in seconds.
  Watch(std::string self, std::int64_t interval);

  // One reading of every row at `now` (the database's clock, epoch seconds).
  // Readings that came far apart (the database was out of reach) restart
  // every row's three periods: a beat missed meanwhile says nothing.
  void observe(const std::vector<RowSeen>& rows, std::int64_t now);

  // The live members, sorted, `self` among them.
  std::vector<std::string> members() const;

  // Whether the row's keepalive has changed since it was first read.
  bool advanced(const std::string& name) const;

  // When `name` was last seen alive, epoch seconds by the database's clock:
  // the reading before the one that saw its beat change last (the beat was
  // written after it). None for a row never seen advancing.
  std::optional<std::int64_t> last_alive(const std::string& name) const;

 private:
  struct Seen {
    bool up = false;
    std::string beat;
    std::int64_t period = 60;
    bool advanced = false;
    std::int64_t watched_from = 0;  // the reading since which the beat has not changed
    std::int64_t last_alive = 0;
  };
  std::string self_;
  std::int64_t interval_;
  std::optional<std::int64_t> last_reading_;
  std::int64_t now_ = 0;
  std::map<std::string, Seen> rows_;
};

}  // namespace virn::membership
