#!/usr/bin/env bash
# Loads N modules flagged for VIRN into a throwaway server (mariadb-throwaway.sh),
# each with its own agent and a numeric state, for benchmarks and load tests.
#
#   seed-modules.sh DIR N [UTIMESTAMP] [FIRST_ID]
#
# Module, agent and state ids run from FIRST_ID (default 1) to FIRST_ID+N-1;
# every module has type 1, interval 300 s and virn_enabled 1, its agent is in
# group 1, and its state holds the value "<id mod 100>.5" at UTIMESTAMP (epoch
# seconds, default now) with `timestamp` that time in the server's local time.
# Rows with those ids are replaced, other rows stay.
set -euo pipefail

[ $# -ge 2 ] && [ $# -le 4 ] || { echo "usage: $0 DIR N [UTIMESTAMP] [FIRST_ID]" >&2; exit 1; }
dir="$1"
count="$2"
when="${3:-$(date +%s)}"
first="${4:-1}"
for number in "$count" "$when" "$first"; do
  [[ "$number" =~ ^[0-9]+$ ]] || { echo "seed-modules: '$number' is not a whole number" >&2; exit 1; }
done

script_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
last=$((first + count - 1))

bash "$script_dir/mariadb-throwaway.sh" sql "$dir" <<SQL
SET SESSION max_recursive_iterations = $((count + 1));
REPLACE INTO tagente (id_agente, nombre, id_grupo)
  WITH RECURSIVE ids(id) AS (SELECT $first UNION ALL SELECT id + 1 FROM ids WHERE id < $last)
  SELECT id, CONCAT('agent ', id), 1 FROM ids WHERE $count > 0;
REPLACE INTO tagente_modulo (id_agente_modulo, id_agente, id_tipo_modulo, nombre, module_interval, virn_enabled)
  WITH RECURSIVE ids(id) AS (SELECT $first UNION ALL SELECT id + 1 FROM ids WHERE id < $last)
  SELECT id, id, 1, CONCAT('module ', id), 300, 1 FROM ids WHERE $count > 0;
DELETE FROM tagente_estado WHERE id_agente_modulo BETWEEN $first AND $last;
INSERT INTO tagente_estado (id_agente_modulo, id_agente, datos, timestamp, utimestamp)
  WITH RECURSIVE ids(id) AS (SELECT $first UNION ALL SELECT id + 1 FROM ids WHERE id < $last)
  SELECT id, id, CONCAT(MOD(id, 100), '.5'), FROM_UNIXTIME($when), $when FROM ids WHERE $count > 0;
SQL
