#pragma once

// What the console reads from the Tavrix database. Read only: every
// statement is a SELECT. Names come decoded (the host stores them with HTML
// character references); the pages escape them again for their own text.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "db/tavrix_db.hpp"
#include "util/timestamp.hpp"

namespace virn::console {

// One server row of this server type, with its keepalive as stored (the
// writing host's local time) and its age by the database's clock.
struct ServerRow {
  std::string name;
  std::int64_t status = 0;
  std::string keepalive;
  std::optional<std::int64_t> age_seconds;  // NOW() - keepalive
  std::int64_t period = 60;                 // server_keepalive, 60 when unset
  std::int64_t threads = 0;
  std::int64_t queued_modules = 0;
  std::string version;
};

struct ModuleInfo {
  std::string name;
  std::int64_t agent_id = 0;
  std::string agent_name;
};

struct EventRow {
  std::int64_t id = 0;
  Timestamp time;
  std::string text;
  std::int64_t agent_id = 0;
  std::string agent_name;
};

std::vector<ServerRow> read_servers(TavrixDB& db);

// Every module of the host, by id.
std::unordered_map<std::int64_t, ModuleInfo> read_modules(TavrixDB& db);
std::optional<ModuleInfo> read_module(TavrixDB& db, std::int64_t module_id);

// The time of each module's latest event, by module id.
std::unordered_map<std::int64_t, Timestamp> read_last_events(TavrixDB& db);

// The module's latest `limit` events, newest first.
std::vector<EventRow> read_events(TavrixDB& db, std::int64_t module_id, int limit);

}  // namespace virn::console
