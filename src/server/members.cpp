// Membership as the producer sees it: the server rows read at every poll,
// the members whose heartbeats advance, and the modules a change of members
// hands to this server.

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/statements.hpp"
#include "db/tavrix_db.hpp"
#include "server/catch_up.hpp"
#include "server/membership.hpp"
#include "server/sample_row.hpp"
#include "server/virn_server.hpp"
#include "util/log.hpp"

namespace virn {
namespace {

membership::Reading read_server_rows(TavrixDB& db) {
  // A reading inside the transaction of an earlier one would see the rows
  // as they were then: the heartbeats would seem to stand still.
  db.commit();
  membership::Reading reading;
  for (const Row& row : db.sql(statements::k_server_rows, {VIRNServer::k_server_type})) {
    const auto* name = std::get_if<std::string>(&column(row, "name"));
    if (name == nullptr) continue;
    membership::RowSeen seen;
    seen.name = *name;
    const auto* status = std::get_if<std::int64_t>(&column(row, "status"));
    seen.up = status != nullptr && *status == 1;
    if (const auto* beat = std::get_if<std::string>(&column(row, "beat"))) seen.beat = *beat;
    if (const auto* period = std::get_if<std::int64_t>(&column(row, "period"))) seen.period = *period;
    if (const auto* age = std::get_if<std::int64_t>(&column(row, "age"))) seen.age = *age;
    if (const auto* now = std::get_if<std::int64_t>(&column(row, "now"))) reading.now = *now;
    reading.rows.push_back(std::move(seen));
  }
  // No row at all: the clock comes on its own.
  if (reading.rows.empty()) reading.now = database_now(db);
  return reading;
}

}  // namespace

void VIRNServer::_refresh_members(TavrixDB& db_cycle) {
  membership::Reading reading = read_server_rows(db_cycle);
  if (!watch_) {
    watch_.emplace(server_name, std::max<std::int64_t>(server_interval, 1));
    watch_->observe(reading.rows, reading.now);
    // Before the first plan: a server that went on judging every module
    // until it saw the others beat would judge their share twice.
    _watch_rows_that_may_be_live(db_cycle, reading.rows);
  } else {
    watch_->observe(reading.rows, reading.now);
  }
  std::vector<std::string> members = watch_->members();
  if (members == members_) {
    if (std::chrono::steady_clock::now() - owned_counted_at_ >= k_owned_count_interval) {
      _count_owned(db_cycle.sql(statements::k_flagged_modules));
    }
    return;
  }
  const std::vector<std::string> before = std::move(members_);
  members_ = std::move(members);

  std::vector<Row> modules = db_cycle.sql(statements::k_flagged_modules);
  const std::size_t owned = _count_owned(modules);
  std::string names;
  for (const std::string& member : members_) names += (names.empty() ? "" : ", ") + member;
  log::info(fmt::format("[VIRNServer] Members: {}; {} of {} flagged modules are judged here", names, owned,
                        modules.size()));
  // The first read is the start: catch-up plans those modules itself.
  if (before.empty() || catchup_seconds <= 0) return;
  // A member that left by crashing judged nothing after it was last seen
  // alive that anyone can be sure of: its modules are taken over from that
  // moment, so that no value is left unjudged (one it did judge after it
  // may be judged twice).
  const std::int64_t now = database_now(db_cycle);
  std::vector<Row> handed_over;
  for (Row& module : modules) {
    const auto* id = std::get_if<std::int64_t>(&column(module, "id_agente_modulo"));
    if (id == nullptr || !_owns(*id)) continue;
    const std::string& previous = membership::owner(*id, before);
    if (previous == server_name) continue;  // ours already
    const bool departed = !std::binary_search(members_.begin(), members_.end(), previous);
    const std::optional<std::int64_t> seen = departed ? watch_->last_alive(previous) : std::nullopt;
    module[CatchUp::k_catchup_column] = seen ? std::min(now, *seen) : now;
    handed_over.push_back(std::move(module));
  }
  const std::size_t planned = _queue_catch_up(std::move(handed_over), true, now);
  if (planned > 0) log::info(fmt::format("[VIRNServer] Catching up {} modules handed over to this server", planned));
}

void VIRNServer::_watch_rows_that_may_be_live(TavrixDB& db_cycle, const std::vector<membership::RowSeen>& rows) {
  using Clock = std::chrono::steady_clock;
  std::vector<std::string> watched;
  std::int64_t longest = 0;
  for (const membership::RowSeen& row : rows) {
    if (row.name == server_name || !membership::may_be_live(row)) continue;
    watched.push_back(row.name);
    longest = std::max(longest, row.period);
  }
  if (watched.empty()) return;
  // A little over one period: a live server beats once in that time.
  const auto deadline = Clock::now() + std::chrono::seconds(std::min(longest, k_longest_watch) + 2);
  std::string names;
  for (const std::string& name : watched) names += (names.empty() ? "" : ", ") + name;
  log::info(fmt::format("[VIRNServer] Waiting up to {} s for the heartbeats of {} to tell whether they run",
                        std::min(longest, k_longest_watch) + 2, names));
  const auto undecided = [&] {
    return std::any_of(watched.begin(), watched.end(), [&](const std::string& name) { return !watch_->advanced(name); });
  };
  while (undecided()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return;
    if (!_pause_for(std::min(left, std::chrono::milliseconds(500)))) return;
    const membership::Reading again = read_server_rows(db_cycle);
    watch_->observe(again.rows, again.now);
  }
}

std::size_t VIRNServer::_count_owned(const std::vector<Row>& modules) {
  std::size_t owned = 0;
  for (const Row& module : modules) {
    const auto* id = std::get_if<std::int64_t>(&column(module, "id_agente_modulo"));
    if (id != nullptr && _owns(*id)) ++owned;
  }
  ownership_->members.store(static_cast<std::int64_t>(members_.size()), std::memory_order_relaxed);
  ownership_->modules.store(static_cast<std::int64_t>(owned), std::memory_order_relaxed);
  owned_counted_at_ = std::chrono::steady_clock::now();
  return owned;
}

bool VIRNServer::_owns(std::int64_t module_id) const {
  return members_.size() <= 1 || membership::owner(module_id, members_) == server_name;
}

}  // namespace virn
