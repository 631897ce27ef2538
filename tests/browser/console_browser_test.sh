#!/usr/bin/env bash
# The console as an operator meets it: a running virn with the console on,
# against the throwaway MariaDB of the test run, three modules trained from
# their history, live values with one far value, and Debian's Chromium
# loading the pages (console-check.mjs says what is checked).
#
#   console_browser_test.sh VIRN_BINARY BROWSER_TEST_DIR SCREENSHOT_DIR
#
# Needs VIRN_TEST_MARIADB_DIR (CTest's mariadb fixture sets it).
set -euo pipefail
virn="$1"
here="$2"
shots="${VIRN_SCREENSHOT_DIR:-$3}"
source_dir="$(cd "$here/../.." && pwd)"

[ -n "${VIRN_TEST_MARIADB_DIR:-}" ] || { echo "browser test: VIRN_TEST_MARIADB_DIR is not set" >&2; exit 1; }
[ -d "$here/node_modules/puppeteer-core" ] ||
  { echo "browser test: $here/node_modules is missing; run scripts/install-deps.sh" >&2; exit 1; }
[ -x /usr/bin/chromium ] || { echo "browser test: /usr/bin/chromium is missing; run scripts/install-deps.sh" >&2; exit 1; }

# shellcheck disable=SC1091
. "$VIRN_TEST_MARIADB_DIR/env"
sql() { bash "$source_dir/scripts/mariadb-throwaway.sh" sql "$VIRN_TEST_MARIADB_DIR"; }

work="$(mktemp -d /tmp/virn-browser.XXXXXX)"
virn_pid=""
cleanup() {
  if [ -n "$virn_pid" ] && kill -0 "$virn_pid" 2>/dev/null; then
    kill -TERM "$virn_pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$virn_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$virn_pid" 2>/dev/null || true
  fi
  if [ -z "${VIRN_KEEP_WORK:-}" ]; then rm -rf "$work"; else echo "kept $work"; fi
}
trap cleanup EXIT

port="$(node -e 'const s=require("net").createServer().listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})')"
models="$work/models"
conf="$work/tavrix_server.conf"
cp "$VIRN_TEST_MARIADB_DIR/tavrix_server.conf" "$conf"
cat >>"$conf" <<CONF
servername virn-browser
keepalive 2
virnserver 1
virnserver_threshold 1
virnserver_threads 1
virnserver_path $models
virnserver_min_train 2d
virnserver_max_history 30d
virnserver_backend context
virnserver_autofit 7d
virnserver_sensitivity 0.05
virnserver_http 127.0.0.1:$port
CONF

# Three days of a daily cycle every five minutes up to an hour ago; the live
# values follow on from there.
now=$(date +%s)
t0=$(( (now - 3600) / 300 * 300 ))
sql <<SQL
DELETE FROM tagente; DELETE FROM tagente_modulo; DELETE FROM tagente_estado; DELETE FROM tagente_datos;
DELETE FROM tevento; DELETE FROM tserver;
INSERT INTO tagente (id_agente, nombre, id_grupo) VALUES (1, 'web-01', 2), (2, 'db-01 &amp; replica', 3);
INSERT INTO tagente_modulo (id_agente_modulo, id_agente, id_tipo_modulo, nombre, module_interval, virn_enabled) VALUES
  (101, 1, 1, 'CPU load', 300, 1),
  (102, 1, 1, 'Requests per second', 300, 1),
  (201, 2, 1, '<script>alert(1)</script>', 300, 1);
SET SESSION max_recursive_iterations = 10000;
INSERT INTO tagente_datos (id_agente_modulo, datos, utimestamp)
WITH RECURSIVE step(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM step WHERE n < 863)
SELECT m.id, m.base + m.amp * SIN(2 * PI() * MOD($t0 - 300 * step.n, 86400) / 86400)
             + m.noise * SIN(step.n * 1.7), $t0 - 300 * step.n
FROM step CROSS JOIN (SELECT 101 AS id, 40 AS base, 25 AS amp, 3 AS noise UNION ALL
                      SELECT 102, 800, 500, 30 UNION ALL SELECT 201, 12, 4, 1) AS m;
INSERT INTO tagente_estado (id_agente_modulo, id_agente, datos, timestamp, utimestamp)
SELECT id_agente_modulo, id_agente, '0', FROM_UNIXTIME($t0 - 86400), $t0 - 86400 FROM tagente_modulo;
SQL

"$virn" -c "$conf" -t >"$work/train.log" 2>&1 || { cat "$work/train.log"; exit 1; }
VIRN_DEBUG=1 setsid "$virn" -c "$conf" >"$work/virn.log" 2>&1 &
virn_pid=$!

for _ in $(seq 200); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
  kill -0 "$virn_pid" 2>/dev/null || { echo "virn ended:"; cat "$work/virn.log"; exit 1; }
  sleep 0.1
done

value() {  # module, epoch seconds, far? -> the value
  awk -v id="$1" -v t="$2" -v far="$3" 'BEGIN {
    if (id == 101) { base = 40; amp = 25 } else if (id == 102) { base = 800; amp = 500 } else { base = 12; amp = 4 }
    v = base + amp * sin(2 * 3.141592653589793 * (t % 86400) / 86400);
    if (far == 1) v = base + 8 * amp;
    printf "%.3f", v }'
}
# Six live values each; the fifth of module 101 is far off. A state's time is
# the sample's, its utimestamp when it changed: the poll takes what changed
# since the server started, each change once.
changed=$(date +%s)
for k in 1 2 3 4 5 6; do
  t=$((t0 + 300 * k))
  for id in 101 102 201; do
    far=0
    if [ "$id" -eq 101 ] && [ "$k" -eq 5 ]; then far=1; anomaly_time="$(date -d "@$t" '+%Y-%m-%d %H:%M:%S')"; fi
    changed=$(( $(date +%s) > changed ? $(date +%s) : changed + 1 ))
    echo "UPDATE tagente_estado SET datos = '$(value "$id" "$t" "$far")', timestamp = FROM_UNIXTIME($t),
          utimestamp = $changed WHERE id_agente_modulo = $id;" | sql
  done
  sleep 1.5
done
for _ in $(seq 120); do
  events=$(echo "SELECT COUNT(*) FROM tevento WHERE id_agentmodule = 101;" | sql | tail -n 1)
  [ "$events" -ge 1 ] && break
  sleep 0.5
done
[ "${events:-0}" -ge 1 ] || { echo "no event for the far value; virn's log:"; tail -40 "$work/virn.log"; exit 1; }

expected=$(printf '{"modules":[101,102,201],"anomalous":101,"anomaly_time":"%s","script_module":201,"script_name":"<script>alert(1)</script>"}' "$anomaly_time")
status=0
node "$here/console-check.mjs" "http://127.0.0.1:$port" "$shots" "$expected" || status=$?
kill -0 "$virn_pid" 2>/dev/null || { echo "virn ended during the test:"; tail -40 "$work/virn.log"; exit 1; }
if [ "$status" -ne 0 ]; then tail -40 "$work/virn.log"; fi
exit "$status"
