/*
 * Runs the console's database queries and turns their loosely typed rows into plain structs. Cells
 * pass through small converters that substitute a fallback, empty text or none where a column is
 * missing or holds an unexpected kind, so one odd cell does not fail the page. Each reader commits
 * once its query is done, and names and event texts are HTML-unescaped on the way out.
 */
#include "console/console_db.hpp"

#include <variant>

#include "db/statements.hpp"
#include "html/unescape.hpp"

namespace virn::console {
namespace {

// A missing column yields one shared default value, static so that the returned reference stays
// valid after the call.
const DbValue& field(const Row& row, const std::string& name) {
  static const DbValue null;
  const auto it = row.find(name);
  return it == row.end() ? null : it->second;
}

// Doubles lose their fraction, and texts are read up to the first character that is not part of a
// number: 3.9 gives 3, "12.50" gives 12, while "abc" or a number too large for the type gives the
// fallback.
std::int64_t int_of(const DbValue& value, std::int64_t fallback = 0) {
  if (const auto* i = std::get_if<std::int64_t>(&value)) return *i;
  if (const auto* d = std::get_if<double>(&value)) return static_cast<std::int64_t>(*d);
  if (const auto* dec = std::get_if<Decimal>(&value)) {
    try {
      return std::stoll(dec->text);
    } catch (const std::exception&) {
    }
  }
  if (const auto* s = std::get_if<std::string>(&value)) {
    try {
      return std::stoll(*s);
    } catch (const std::exception&) {
    }
  }
  return fallback;
}

// Only null becomes none; a non-null value that cannot be read as a number becomes 0.
std::optional<std::int64_t> optional_int(const DbValue& value) {
  if (is_null(value)) return std::nullopt;
  return int_of(value);
}

// Doubles and decimals have no branch here and give empty text, as null does.
std::string text_of(const DbValue& value) {
  if (const auto* s = std::get_if<std::string>(&value)) return *s;
  if (const auto* t = std::get_if<Timestamp>(&value)) return t->to_text();
  if (const auto* i = std::get_if<std::int64_t>(&value)) return std::to_string(*i);
  return {};
}

std::optional<Timestamp> time_of(const DbValue& value) {
  if (const auto* t = std::get_if<Timestamp>(&value)) return *t;
  if (const auto* s = std::get_if<std::string>(&value)) return Timestamp::parse(*s);
  return std::nullopt;
}

ModuleInfo module_of(const Row& row) {
  ModuleInfo m;
  m.name = html::unescape(text_of(field(row, "nombre")));
  m.agent_id = int_of(field(row, "id_agente"));
  m.agent_name = html::unescape(text_of(field(row, "agent_name")));
  return m;
}

}  // namespace

std::vector<ServerRow> read_servers(TavrixDB& db) {
  std::vector<ServerRow> out;
  const auto rows = db.sql(
      statements::k_console_servers, {statements::k_virn_server_type});
  for (const Row& row : rows) {
    ServerRow s;
    s.name = html::unescape(text_of(field(row, "name")));
    s.status = int_of(field(row, "status"));
    s.keepalive = text_of(field(row, "beat"));
    // Kept optional so that a server with no known age differs from one whose age is 0 seconds.
    s.age_seconds = optional_int(field(row, "age"));
    // A missing or unreadable period counts as 60, not 0.
    s.period = int_of(field(row, "period"), 60);
    s.threads = int_of(field(row, "threads"));
    s.queued_modules = int_of(field(row, "queued_modules"));
    s.version = text_of(field(row, "version"));
    out.push_back(std::move(s));
  }
  db.commit();  // ends the read's transaction, so the next read sees new rows
  return out;
}

std::unordered_map<std::int64_t, ModuleInfo> read_modules(TavrixDB& db) {
  std::unordered_map<std::int64_t, ModuleInfo> out;
  // emplace keeps the first row if an id repeats. Rows whose id cannot be read share key 0.
  for (const Row& row : db.sql(statements::k_console_modules)) out.emplace(int_of(field(row, "id_agente_modulo")), module_of(row));
  db.commit();
  return out;
}

std::optional<ModuleInfo> read_module(TavrixDB& db, std::int64_t module_id) {
  const auto rows = db.sql(statements::k_console_module, {module_id});
  // Committed before the empty check, so the transaction also ends when no module is found.
  db.commit();
  if (rows.empty()) return std::nullopt;
  return module_of(rows.front());
}

std::unordered_map<std::int64_t, Timestamp> read_last_events(TavrixDB& db) {
  std::unordered_map<std::int64_t, Timestamp> out;
  for (const Row& row : db.sql(statements::k_last_events)) {
    // A row without a readable time is left out, so absence from the map means no known last
    // event.
    if (const auto t = time_of(field(row, "last"))) out.emplace(int_of(field(row, "id_agentmodule")), *t);
  }
  db.commit();
  return out;
}

std::vector<EventRow> read_events(TavrixDB& db, std::int64_t module_id, int limit) {
  std::vector<EventRow> out;
  // The limit is widened to std::int64_t, the integer kind that database values hold.
  const auto rows = db.sql(
      statements::k_module_events, {module_id, std::int64_t{limit}});
  for (const Row& row : rows) {
    EventRow e;
    e.id = int_of(field(row, "id_evento"));
    // Unlike read_last_events, an event with an unreadable time is kept, with a default Timestamp
    // in its place.
    e.time = time_of(field(row, "timestamp")).value_or(Timestamp{});
    e.text = html::unescape(text_of(field(row, "evento")));
    e.agent_id = int_of(field(row, "id_agente"));
    e.agent_name = html::unescape(text_of(field(row, "agent_name")));
    out.push_back(std::move(e));
  }
  db.commit();
  return out;
}

}  // namespace virn::console
