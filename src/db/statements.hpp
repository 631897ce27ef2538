#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

// Every statement VIRN runs on the Tavrix tables, each written once, with
// the columns it reads or writes. Parameters are bound (%s); nothing from
// outside is spliced into a statement's text.
namespace virn::statements {

// The server type of VIRN's rows in tserver.
inline constexpr std::int64_t k_virn_server_type = 26;

// The module types whose values are numbers, the only ones VIRN judges.
inline constexpr char k_numeric_module_types[] = "1, 4, 5, 15, 16, 22, 30, 34";

namespace detail {

// The parts' texts one after the other, as one NUL-terminated constant.
template <std::size_t... N>
constexpr auto join(const char (&... parts)[N]) {
  std::array<char, (N + ...) - sizeof...(N) + 1> out{};
  std::size_t at = 0;
  for (const std::string_view part : {std::string_view(parts, N - 1)...}) {
    for (const char c : part) out[at++] = c;
  }
  return out;
}

// A joined statement as the text the database layer takes.
template <std::size_t N>
constexpr const char* text(const std::array<char, N>& joined) {
  return joined.data();
}

inline constexpr auto k_poll = join(
    "SELECT s.datos, s.timestamp, m.id_agente_modulo, m.nombre, m.module_interval, a.id_agente, a.id_grupo, "
    "s.utimestamp AS utimestamp "
    "FROM tagente_estado s "
    "LEFT JOIN tagente_modulo m ON m.id_agente_modulo = s.id_agente_modulo "
    "LEFT JOIN tagente a ON a.id_agente = m.id_agente "
    "WHERE m.virn_enabled = 1 AND m.id_tipo_modulo IN (",
    k_numeric_module_types, ") AND s.utimestamp >= %s");

inline constexpr auto k_flagged_modules = join(
    "SELECT m.id_agente_modulo, m.nombre, m.module_interval, a.id_agente, a.id_grupo "
    "FROM tagente_modulo m LEFT JOIN tagente a ON a.id_agente = m.id_agente "
    "WHERE m.virn_enabled = 1 AND m.id_tipo_modulo IN (",
    k_numeric_module_types, ")");

inline constexpr auto k_numeric_modules = join(
    "SELECT m.id_agente_modulo, m.nombre, m.module_interval, a.id_agente, a.id_grupo, a.nombre AS agent_name "
    "FROM tagente_modulo m LEFT JOIN tagente a ON a.id_agente = m.id_agente "
    "WHERE m.id_tipo_modulo IN (",
    k_numeric_module_types, ")");

inline constexpr auto k_numeric_module = join(
    "SELECT m.id_agente_modulo, m.nombre, m.module_interval, a.id_agente, a.id_grupo, a.nombre AS agent_name "
    "FROM tagente_modulo m LEFT JOIN tagente a ON a.id_agente = m.id_agente "
    "WHERE m.id_tipo_modulo IN (",
    k_numeric_module_types, ") AND m.id_agente_modulo = %s");

}  // namespace detail

// The producer's poll: the states of the flagged numeric modules stamped at
// or after the window's start (epoch seconds). The state's own utimestamp
// comes along: the producer tells a state it has already queued by it, and
// the consumer reads it as the moment the state's local time stands for (in
// the autumn hour a local time names two).
inline constexpr const char* k_poll = detail::text(detail::k_poll);

// The flagged numeric modules (catch-up), and every numeric module or the
// one with an id, with its agent's name (-t, -d, -f).
inline constexpr const char* k_flagged_modules = detail::text(detail::k_flagged_modules);
inline constexpr const char* k_numeric_modules = detail::text(detail::k_numeric_modules);
inline constexpr const char* k_numeric_module = detail::text(detail::k_numeric_module);

// A module's stored values from a time on (-t), ascending: the engine takes
// the last sample of a batch as the newest.
inline constexpr const char* k_module_data =
    "SELECT id_agente_modulo, datos, utimestamp FROM tagente_datos "
    "WHERE id_agente_modulo = %s AND utimestamp >= %s ORDER BY utimestamp";

// A module's stored values after a time, and between two times (epoch
// seconds, bounds excluded), ascending; and how many lie between.
inline constexpr const char* k_history_after =
    "SELECT datos, utimestamp FROM tagente_datos WHERE id_agente_modulo = %s AND utimestamp > %s "
    "ORDER BY utimestamp";
inline constexpr const char* k_history_between =
    "SELECT datos, utimestamp FROM tagente_datos WHERE id_agente_modulo = %s AND utimestamp > %s "
    "AND utimestamp < %s ORDER BY utimestamp";
inline constexpr const char* k_history_count_between =
    "SELECT COUNT(*) FROM tagente_datos WHERE id_agente_modulo = %s AND utimestamp > %s AND utimestamp < %s";

// An anomaly's event.
inline constexpr const char* k_event_insert =
    "INSERT INTO tevento (id_agente, id_grupo, evento, timestamp, utimestamp, event_type, id_agentmodule, "
    "criticity) VALUES (%s, %s, %s, %s, %s, %s, %s, %s)";

// The database's clock (epoch seconds) and login.
inline constexpr const char* k_database_now = "SELECT UNIX_TIMESTAMP()";
inline constexpr const char* k_current_user = "SELECT CURRENT_USER()";

// Every server row of a type (membership): `name`, `status`, `beat` (the
// keepalive text as stored: the writing host's local time, so never
// compared with another clock), `period` (server_keepalive, 60 when unset),
// `age` (seconds from the keepalive to NOW(), negative when it lies ahead;
// NULL when it does not read as a time) and `now` (the database's clock,
// epoch seconds).
inline constexpr const char* k_server_rows =
    "SELECT name, status, CAST(keepalive AS CHAR) AS beat, "
    "IF(COALESCE(server_keepalive, 0) > 0, server_keepalive, 60) AS period, "
    "TIMESTAMPDIFF(SECOND, keepalive, NOW()) AS age, UNIX_TIMESTAMP() AS now "
    "FROM tserver WHERE server_type = %s";

// One server's row by name and type: its heartbeat (a second instance's
// check), its last keepalive text, its id; a new row; the heartbeat; and
// the row marked down at a stop, unless another process beat since.
inline constexpr const char* k_server_heartbeat_of =
    "SELECT status, CAST(keepalive AS CHAR) AS beat, "
    "IF(COALESCE(server_keepalive, 0) > 0, server_keepalive, 60) AS period, "
    "TIMESTAMPDIFF(SECOND, keepalive, NOW()) AS age FROM tserver WHERE name = %s AND server_type = %s "
    "ORDER BY id_server";
inline constexpr const char* k_server_keepalive =
    "SELECT CAST(keepalive AS CHAR) FROM tserver WHERE name = %s AND server_type = %s";
inline constexpr const char* k_server_id = "SELECT id_server FROM tserver WHERE name = %s AND server_type = %s";
inline constexpr const char* k_server_insert = "INSERT INTO tserver (name, server_type) VALUES (%s, %s)";
inline constexpr const char* k_server_beat =
    "UPDATE tserver SET status = %s, keepalive = %s, master = %s, laststart = %s, version = %s, "
    "threads = %s, queued_modules = %s, server_keepalive = %s WHERE id_server = %s";
inline constexpr const char* k_server_down = "UPDATE tserver SET status = 0 WHERE id_server = %s AND keepalive = %s";

// The console's reads: every server row of a type with what its heartbeat
// wrote; every module with its agent's name, or the one with an id; each
// module's latest event time; a module's latest events, newest first, at
// most a number.
inline constexpr const char* k_console_servers =
    "SELECT name, status, CAST(keepalive AS CHAR) AS beat, "
    "TIMESTAMPDIFF(SECOND, keepalive, NOW()) AS age, "
    "IF(COALESCE(server_keepalive, 0) > 0, server_keepalive, 60) AS period, "
    "threads, queued_modules, version FROM tserver WHERE server_type = %s ORDER BY name";
inline constexpr const char* k_console_modules =
    "SELECT m.id_agente_modulo, m.nombre, m.id_agente, a.nombre AS agent_name "
    "FROM tagente_modulo m LEFT JOIN tagente a ON a.id_agente = m.id_agente";
inline constexpr const char* k_console_module =
    "SELECT m.id_agente_modulo, m.nombre, m.id_agente, a.nombre AS agent_name "
    "FROM tagente_modulo m LEFT JOIN tagente a ON a.id_agente = m.id_agente WHERE m.id_agente_modulo = %s";
inline constexpr const char* k_last_events =
    "SELECT id_agentmodule, MAX(timestamp) AS last FROM tevento GROUP BY id_agentmodule";
inline constexpr const char* k_module_events =
    "SELECT e.id_evento, e.timestamp, e.evento, e.id_agente, a.nombre AS agent_name "
    "FROM tevento e LEFT JOIN tagente a ON a.id_agente = e.id_agente "
    "WHERE e.id_agentmodule = %s ORDER BY e.timestamp DESC, e.id_evento DESC LIMIT %s";

}  // namespace virn::statements
