#!/usr/bin/env bash
# The whole VIRN pipeline on a throwaway local database, for a first look:
#
#   1. installs the dependencies and builds VIRN (Release);
#   2. starts a private MariaDB server with the Tavrix tables in a temp dir;
#   3. loads a few agents and modules with some days of generated history
#      (daily and weekly pattern plus noise) and trains them with `virn -t`;
#   4. starts VIRN in enabled mode with two consumers;
#   5. feeds live module states every few seconds, with a few injected
#      anomalies, and prints each event as it lands in `tevento` and the
#      server's heartbeat row in `tserver`.
#
# Ctrl-C ends the feeding, prints the summary, stops VIRN and the database,
# removes the temp dir and exits with status 0.
# Options (environment): DEMO_SECONDS=N ends the demo by itself after N
# seconds; DEMO_DIR=path keeps everything in that folder instead of a temp dir.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root="$(pwd)"

bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)" --target virn

work="${DEMO_DIR:-$(mktemp -d /tmp/virn-demo.XXXXXX)}"
mkdir -p "$work"
db_dir="$work/db"
models="$work/models"
virn_pid=""
feeder_done=0

cleanup() {
  trap - INT TERM EXIT
  echo
  echo "== Stopping"
  if [ -n "$virn_pid" ] && kill -0 "$virn_pid" 2>/dev/null; then
    kill -TERM "$virn_pid" 2>/dev/null || true
    wait "$virn_pid" 2>/dev/null || true
  fi
  bash scripts/mariadb-throwaway.sh stop "$db_dir" >/dev/null 2>&1 || true
  if [ -z "${DEMO_DIR:-}" ]; then rm -rf "$work"; fi
  echo "VIRN and the demo database are stopped."
}
trap cleanup EXIT
trap 'feeder_done=1' INT TERM

echo "== Starting a throwaway MariaDB in $db_dir"
bash scripts/mariadb-throwaway.sh start "$db_dir" >/dev/null
# shellcheck disable=SC1091
. "$db_dir/env"
sql() {  # statements on stdin; rows out without headers
  mariadb --no-defaults --protocol=socket --socket="$MYSQL_UNIX_PORT" -uroot -N -B tavrix
}

conf="$work/tavrix_server.conf"
cp "$db_dir/tavrix_server.conf" "$conf"
cat >>"$conf" <<CONF
# Demo settings: short periods so that models exist at once.
servername virn-demo
keepalive 5
virnserver 1
virnserver_threshold 2
virnserver_threads 2
virnserver_path $models
virnserver_min_train 3d
virnserver_max_history 30d
# The recommended settings (README, doc/engine.md): the context backend,
# refitted daily, one event per anomaly episode, which ends after four
# quiet hours.
virnserver_backend context
virnserver_autofit 1d
virnserver_sensitivity 0.05
virnserver_event_episode 4h
virnserver_event_quiet 4h
CONF

echo "== Loading agents, modules and 14 days of history (every 300 s)"
now=$(date +%s)
sql <<SQL
INSERT INTO tagente (id_agente, nombre, id_grupo) VALUES
  (1, 'web-01', 2), (2, 'db-01 &amp; replica', 3);
INSERT INTO tagente_modulo (id_agente_modulo, id_agente, id_tipo_modulo, nombre, module_interval, virn_enabled) VALUES
  (101, 1, 1, 'CPU load', 300, 1),
  (102, 1, 1, 'Requests per second', 300, 1),
  (201, 2, 1, 'Queries &gt; 1 s', 300, 1);
SET SESSION max_recursive_iterations = 10000;
INSERT INTO tagente_datos (id_agente_modulo, datos, utimestamp)
WITH RECURSIVE step(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM step WHERE n < 4032)
SELECT m.id, m.base
        + m.amp * SIN(2 * PI() * MOD($now - 300 * step.n, 86400) / 86400)
        + m.weekly * (DAYOFWEEK(FROM_UNIXTIME($now - 300 * step.n)) IN (1, 7))
        + m.noise * (RAND() - 0.5),
       $now - 300 * step.n
FROM step CROSS JOIN (
  SELECT 101 AS id, 40 AS base, 25 AS amp, -10 AS weekly, 6 AS noise UNION ALL
  SELECT 102, 800, 500, -300, 60 UNION ALL
  SELECT 201, 12, 4, -3, 2) AS m;
SQL

echo "== Training the modules from their history (virn -t)"
VIRN_DEBUG=1 ./build/virn -c "$conf" -t 2>&1 | sed 's/^/   /'

echo "== Starting VIRN in enabled mode with two consumers (log: $work/virn.log)"
# In a session of its own: Ctrl-C reaches the terminal's foreground group,
# and VIRN is to be stopped by the clean-up after the summary, not by it.
VIRN_DEBUG=1 setsid ./build/virn -c "$conf" >"$work/virn.log" 2>&1 &
virn_pid=$!
sleep 3

value_for() {  # module id, epoch seconds, anomalous? -> a value
  awk -v id="$1" -v t="$2" -v bad="$3" 'BEGIN {
    srand(t + id);
    if (id == 101) { base = 40; amp = 25; noise = 6 }
    else if (id == 102) { base = 800; amp = 500; noise = 60 }
    else { base = 12; amp = 4; noise = 2 }
    v = base + amp * sin(2 * 3.141592653589793 * (t % 86400) / 86400) + noise * (rand() - 0.5);
    if (bad == 1) v = base + 8 * amp;
    printf "%.3f", v }'
}

echo "== Feeding live states; injected anomalies are marked with '!'"
echo "   (each anomaly is a burst of three far values on one module; with episodes of four hours it is one event)"
echo "   (Ctrl-C to stop${DEMO_SECONDS:+; ending by itself after $DEMO_SECONDS s})"
start=$(date +%s)
last_event=0
tick=0
injected=0
burst_module=0
burst_left=0
declare -A last_burst=()
# Ctrl-C also interrupts whichever client or sleep runs at that moment: that
# tick is lost, the loop sees the flag and the summary follows.
set +e
while [ "$feeder_done" -eq 0 ]; do
  t=$(date +%s)
  if [ -n "${DEMO_SECONDS:-}" ] && [ $((t - start)) -ge "$DEMO_SECONDS" ]; then break; fi
  tick=$((tick + 1))
  line="   tick $tick:"
  values=""
  # Every tenth tick a burst starts on a module that has had none within
  # four hours (a second one would fall into the same episode).
  if [ "$burst_left" -eq 0 ] && [ $((tick % 10)) -eq 7 ]; then
    for candidate in 102 101 201; do
      if [ $((t - ${last_burst[$candidate]:-0})) -ge 14400 ]; then
        burst_module=$candidate
        burst_left=3
        last_burst[$candidate]=$t
        injected=$((injected + 1))
        break
      fi
    done
  fi
  for id in 101 102 201; do
    bad=0
    if [ "$burst_left" -gt 0 ] && [ "$id" -eq "$burst_module" ]; then bad=1; fi
    v=$(value_for "$id" "$t" "$bad")
    mark=""
    if [ "$bad" -eq 1 ]; then mark="!"; fi
    line="$line $id=$v$mark"
    values="$values ($id, '$v', FROM_UNIXTIME($t), $t),"
  done
  echo "$line"
  if [ "$burst_left" -gt 0 ]; then burst_left=$((burst_left - 1)); fi
  sql <<SQL >/dev/null
INSERT INTO tagente_estado (id_agente_modulo, datos, timestamp, utimestamp) VALUES ${values%,}
ON DUPLICATE KEY UPDATE datos = VALUES(datos), timestamp = VALUES(timestamp), utimestamp = VALUES(utimestamp);
SQL
  sleep 3 || true
  sql <<SQL | sed 's/^/   EVENT /'
SELECT CONCAT('#', id_evento, ' ', timestamp, ' module ', id_agentmodule, ': ', evento)
FROM tevento WHERE id_evento > $last_event ORDER BY id_evento;
SQL
  last_event=$(echo "SELECT COALESCE(MAX(id_evento), 0) FROM tevento;" | sql | tail -n 1)
  if [ $((tick % 5)) -eq 0 ]; then
    sql <<'SQL' | sed 's/^/   HEARTBEAT /'
SELECT CONCAT(name, ' type ', server_type, ' keepalive ', keepalive, ' threads ', threads,
              ' queued ', queued_modules) FROM tserver;
SQL
  fi
  [ "$feeder_done" -eq 0 ] || break
  kill -0 "$virn_pid" 2>/dev/null || { echo "VIRN ended unexpectedly; its log:"; tail -20 "$work/virn.log"; exit 1; }
done
set -e
# The last states' verdicts land within a poll or two.
sleep 5
sql <<SQL | sed 's/^/   EVENT /'
SELECT CONCAT('#', id_evento, ' ', timestamp, ' module ', id_agentmodule, ': ', evento)
FROM tevento WHERE id_evento > $last_event ORDER BY id_evento;
SQL
events=$(echo "SELECT COUNT(*) FROM tevento;" | sql | tail -n 1)
echo "injected $injected anomalies, $events events"
exit 0
