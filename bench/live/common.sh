# shellcheck shell=bash
# Shared pieces of the live load and fault runs (sourced, not run).
#
# Every run works in $WORK (a temp dir unless given): a throwaway MariaDB in
# $WORK/db, the model directory $WORK/models, the configuration file and the
# daemon's log. The daemon runs with VIRN_DEBUG set, because the queue's
# length is a debug line of the producer:
#   [ProducerConsumer] Queued <n> rows; <m> rows wait in the queue.
# <n> is one poll's batch, <m> the rows put and not yet taken by a consumer.

set -euo pipefail

live_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$live_dir/../.." && pwd)"
BUILD="${BUILD:-$root/build-release}"
VIRN="$BUILD/virn"
SERIES_TOOL="$BUILD/virn-series"
WORK="${WORK:-$(mktemp -d /tmp/virn-live.XXXXXX)}"
DB="$WORK/db"
MODELS="$WORK/models"
CONF="$WORK/tavrix_server.conf"
LOG="$WORK/virn.log"
ROUNDS="$WORK/rounds.txt"     # one line per fed round: its epoch seconds
ANOMALIES="$WORK/anomalies.txt"  # module id and epoch seconds of each injected anomaly
virn_pid=""

say() { printf '%s %s\n' "$(date +%H:%M:%S)" "$*"; }
die() { say "FAILED: $*" >&2; exit 1; }

if [ ! -x "$VIRN" ] || [ ! -x "$SERIES_TOOL" ]; then
  die "build virn and virn-series first: cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release && cmake --build build-release -j2 --target virn virn-series (or set BUILD)"
fi

sql() {  # statements on stdin; rows out without headers
  mariadb --no-defaults --protocol=socket --socket="$MYSQL_UNIX_PORT" -uroot -N -B tavrix
}

start_database() {
  mkdir -p "$WORK"
  say "throwaway MariaDB in $DB"
  bash "$root/scripts/mariadb-throwaway.sh" start "$DB" >/dev/null
  # shellcheck disable=SC1091
  . "$DB/env"
}

stop_everything_but_work() {
  if [ -n "$virn_pid" ] && kill -0 "$virn_pid" 2>/dev/null; then
    kill -TERM -- "-$virn_pid" 2>/dev/null || true
    wait "$virn_pid" 2>/dev/null || true
  fi
  bash "$root/scripts/mariadb-throwaway.sh" stop "$DB" >/dev/null 2>&1 || true
}

stop_everything() {
  stop_everything_but_work
  if [ -z "${KEEP:-}" ]; then rm -rf "$WORK"; else say "kept $WORK"; fi
}

# write_config CONSUMERS POLL_SECONDS KEEPALIVE
write_config() {
  cp "$DB/tavrix_server.conf" "$CONF"
  cat >>"$CONF" <<CONF
servername virn-live
virnserver 1
virnserver_threads $1
virnserver_threshold $2
keepalive $3
virnserver_path $MODELS
virnserver_backend ${BACKEND:-iforest}
virnserver_min_train 2d
virnserver_autofit 7d
virnserver_max_history 900d
virnserver_sensitivity 0.1
virnserver_catchup ${CATCHUP:-1d}
CONF
  # The console and /metrics, when HTTP names an address.
  if [ -n "${HTTP:-}" ]; then echo "virnserver_http $HTTP" >>"$CONF"; fi
}

# The value every module reports at epoch second T when nothing is wrong:
# the daily cycle the template series was trained on, without its noise.
normal_sql() { echo "ROUND(40 + 25 * SIN(2 * PI() * MOD($1, 86400) / 86400), 3)"; }

# seed_series N: modules 1..N flagged for VIRN (states stamped an hour ago,
# so the daemon never queues them), then one template series trained by
# `virn -t` from HISTORY_DAYS (3) days of history every 300 s, copied to
# modules 2..N.
# The copies are real series folders: their own settings and data files,
# the template's model files linked in (model files are never rewritten).
seed_series() {
  local count="$1" now steps=$((288 * ${HISTORY_DAYS:-3}))
  now=$(date +%s)
  say "seeding $count modules"
  bash "$root/scripts/seed-modules.sh" "$DB" "$count" $((now - 3600)) >/dev/null
  sql <<SQL
SET SESSION max_recursive_iterations = 1000000;
INSERT INTO tagente_datos (id_agente_modulo, datos, utimestamp)
WITH RECURSIVE step(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM step WHERE n < $steps)
SELECT 1, $(normal_sql "($now - 300 * step.n)") + 6 * (RAND(step.n) - 0.5), $now - 300 * step.n FROM step;
SQL
  say "training the template series (virn -t -m 1)"
  "$VIRN" -c "$CONF" -t -m 1 2>"$WORK/train.log" || die "training failed: $(tail -3 "$WORK/train.log")"
  grep -q '^  best_model_id = "' <("$SERIES_TOOL" show "$MODELS/1") || die "the template series has no model"
  say "copying the template to modules 2..$count"
  python3 - "$MODELS" "$count" <<'PY'
import os, shutil, sys
models, count = sys.argv[1], int(sys.argv[2])
template = os.path.join(models, "1")
names = os.listdir(template)
for module in range(2, count + 1):
    folder = os.path.join(models, str(module))
    os.mkdir(folder)
    for name in names:
        if name in ("config", "data"):
            shutil.copyfile(os.path.join(template, name), os.path.join(folder, name))
        elif name.startswith("model-"):
            os.link(os.path.join(template, name), os.path.join(folder, name))
PY
  history_rows=$("$SERIES_TOOL" export "$MODELS/1" | tail -n +2 | wc -l)
  say "every series holds $history_rows rows of history and one fitted model"
}

start_virn() {
  # Each start begins a fresh log; the earlier ones are kept in virn-all.log.
  if [ -s "$LOG" ]; then cat "$LOG" >>"$WORK/virn-all.log"; fi
  : >"$LOG"
  # A process group of its own, so that the whole group can be signalled.
  VIRN_DEBUG=1 setsid "$VIRN" -c "$CONF" 2>>"$LOG" &
  virn_pid=$!
  local i
  for ((i = 0; i < 300; i++)); do
    grep -q "Starting consumer process $(($(grep '^virnserver_threads ' "$CONF" | cut -d' ' -f2) - 1))\." "$LOG" &&
      [ "$(worker_pids | wc -l)" -ge 2 ] && return 0
    sleep 0.1
  done
  die "virn did not start: $(tail -5 "$LOG")"
}

# Every log line of this run's daemon starts.
all_logs() { cat "$WORK/virn-all.log" "$LOG" 2>/dev/null || true; }

# The workers of the running daemon: producer, then consumers 0, 1, ... (by
# the process names the daemon gives them, which survive restarts).
worker_pids() {
  ps -o pid=,comm= --ppid "$virn_pid" | awk '$2 == "virn-producer" { print $1 }'
  ps -o pid=,comm= --ppid "$virn_pid" | awk '$2 ~ /^virn-consumer/ { print $2, $1 }' | sort -V | awk '{ print $2 }'
}

# Rows the producer has put on the queue so far (sum of its batches).
queued_total() {
  awk '/\[ProducerConsumer\] Queued / { sum += $5 } END { print sum + 0 }' "$LOG"
}

# write_round ROUND N K: every module's state changes at once (one
# statement, states stamped STATE_LAG seconds back, 0 by default); K of them, different ones each round, get a value far outside
# their cycle. Records the round's time and its anomalies.
write_round() {
  local round="$1" count="$2" k="$3" t first ids="" j id
  # STATE_LAG seconds: stamp states that long before they are written, as a
  # host whose statements lag behind its clock does.
  t=$(($(date +%s) - ${STATE_LAG:-0}))
  # Rounds are at least a second apart: a state's time tells rounds apart.
  if [ -s "$ROUNDS" ] && [ "$t" -le "$(tail -n 1 "$ROUNDS")" ]; then t=$(($(tail -n 1 "$ROUNDS") + 1)); fi
  first=$(((round - 1) * k % count))
  for ((j = 1; j <= k; j++)); do
    id=$(((first + j - 1) % count + 1))
    ids="$ids,$id"
    echo "$id $t" >>"$ANOMALIES"
  done
  # NAN_MODULES ("A AND B"): those modules report "nan" in this round too.
  local nan_range="${NAN_MODULES:-0 AND -1}" last_id="$count"
  if [ -n "${NAN_MODULES:-}" ]; then last_id="${NAN_MODULES##* }"; fi
  sql <<SQL
UPDATE tagente_estado
SET datos = IF(id_agente_modulo BETWEEN $nan_range, 'nan',
               IF(id_agente_modulo IN (0$ids), '4000', CAST($(normal_sql "$t") AS CHAR))),
    timestamp = FROM_UNIXTIME($t), utimestamp = $t
WHERE id_agente_modulo BETWEEN 1 AND $last_id;
SQL
  echo "$t" >>"$ROUNDS"
}

# Where each worker is stuck: kernel wait channel and, with gdb, the stacks.
dump_workers() {
  local pid
  for pid in $(worker_pids); do
    echo "== worker $pid: $(tr -d '\0' <"/proc/$pid/wchan" 2>/dev/null)"
    if command -v gdb >/dev/null; then
      gdb -p "$pid" -batch -ex "thread apply all bt 15" 2>/dev/null | grep -E '^(#|Thread)' || true
    fi
  done
}

# wait_queued TOTAL: until the producer has queued TOTAL rows in all.
wait_queued() {
  local deadline=$((SECONDS + ${ROUND_TIMEOUT:-120}))
  while [ "$(queued_total)" -lt "$1" ]; do
    [ "$SECONDS" -lt "$deadline" ] ||
      { dump_workers; die "the producer did not queue $1 rows within ${ROUND_TIMEOUT:-120} s"; }
    sleep 0.2
  done
}

# feed_round ROUND N K: write_round, then wait until the producer has queued
# the whole round, so the next round cannot overwrite a state that was never
# polled.
feed_round() {
  local before
  before=$(queued_total)
  write_round "$@"
  wait_queued $((before + $2))
}

# Waits until the consumers have taken every queued row: the producer logs
# the queue's length at every poll while rows wait, so two quiet poll
# intervals after its last line mean the queue is empty. The pause that
# follows lets the rows taken last finish.
wait_drained() {
  local poll="$1" limit="${2:-3600}" last age
  local deadline=$((SECONDS + limit))
  while :; do
    last=$(grep '\[ProducerConsumer\] Queued ' "$LOG" | tail -n 1 | cut -c1-19 || true)
    [ -n "$last" ] || break
    age=$(($(date +%s) - $(date -d "$last" +%s)))
    [ "$age" -le $((2 * poll + 1)) ] || break
    [ "$SECONDS" -lt "$deadline" ] || die "queue not drained within $limit s"
    sleep 1
  done
  sleep 2
}

# peak_memory: VmHWM of the main process and each worker, in MiB.
peak_memory() {
  local pid role="main" i=0
  for pid in "$virn_pid" $(worker_pids); do
    if [ "$pid" != "$virn_pid" ]; then
      if [ "$i" -eq 0 ]; then role="producer"; else role="consumer $((i - 1))"; fi
      i=$((i + 1))
    fi
    awk -v role="$role" -v pid="$pid" '/^VmHWM:/ { printf "  %-11s pid %-7s peak RSS %.1f MiB\n", role, pid, $2 / 1024 }' \
      "/proc/$pid/status" 2>/dev/null || echo "  $role pid $pid: gone"
  done
}

# stop_virn_group: SIGTERM to the whole group; prints the exit status and
# whether any process of the group is left.
stop_virn_group() {
  local status=0 started ended left
  started=$(date +%s%N)
  kill -TERM -- "-$virn_pid"
  wait "$virn_pid" || status=$?
  ended=$(date +%s%N)
  sleep 0.5
  left=$(pgrep -g "$virn_pid" | wc -l || true)
  echo "exit status $status after $(((ended - started) / 1000000)) ms, processes left in the group: $left"
  virn_pid=""
  [ "$status" -eq 0 ] && [ "$left" -eq 0 ]
}
