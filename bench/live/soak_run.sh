#!/usr/bin/env bash
# Soak run: a year's worth of the events a long-running installation meets,
# packed into one run of DURATION seconds (3600) against MODULES (1000)
# modules whose states change every ROUND_EVERY (20) seconds:
#
#   - two clock changes: the autumn change of Europe/Madrid (local time goes
#     from 03:00 back to 02:00) and a host clock stepped back by
#     CLOCK_STEP (120) seconds, as an NTP correction does;
#   - the database stopped twice for OUTAGE (180) seconds; the values of the
#     rounds missed meanwhile reach tagente_datos once it is back, stamped
#     when they were taken, as a monitoring server that buffered them writes
#     them;
#   - five SIGHUPs, each with changed settings (sensitivity, consumers);
#   - a second instance started with the same servername (it must refuse).
#
# Every process of the run (the daemon, the duplicate, the database, this
# script's writes) sees one faked clock, shared through a libfaketime
# timestamp file, that starts 15 % of the run before the autumn change.
#
#   bash bench/live/soak_run.sh
#
# Ends with the figures: values fed, lost (in tagente_datos, not in the
# series), recorded twice, events doubled or lost, exits of the daemon and
# restarts of its workers. Environment: DURATION, MODULES, ROUND_EVERY,
# OUTAGE, CLOCK_STEP, CONSUMERS (2), BUILD (build-release), WORK, KEEP=1.
# shellcheck source=bench/live/common.sh
export TZ=Europe/Madrid
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
DURATION="${DURATION:-3600}"
MODULES="${MODULES:-1000}"
ROUND_EVERY="${ROUND_EVERY:-20}"
OUTAGE="${OUTAGE:-180}"
CLOCK_STEP="${CLOCK_STEP:-120}"
CONSUMERS="${CONSUMERS:-2}"
PER_ROUND="${ANOMALIES_PER_ROUND:-2}"
FAKETIME_LIB="$(find /usr/lib -name 'libfaketime.so.1' -path '*faketime*' | head -n 1)"
[ -n "$FAKETIME_LIB" ] || die "libfaketime is missing: bash scripts/install-deps.sh"
CLOCK="$WORK/clock.rc"  # "+N" or "-N": the faked clock's offset in seconds
EXPECTED_EVENTS="$WORK/expected-events.txt"
duplicate_log="$WORK/duplicate.log"
trap stop_everything EXIT

# The autumn change of 2026 in Europe/Madrid: 01:00 UTC on 25 October.
change_at=$(date -d '2026-10-25 01:00:00 UTC' +%s)
offset=$((change_at - DURATION * 15 / 100 - $(date +%s)))
mkdir -p "$WORK"
echo "$offset" >"$CLOCK"
fake_now() { echo $(($(date +%s) + $(cat "$CLOCK"))); }

# Every process of the run but this script reads the faked clock (re-read
# each second); the monotonic clock stays real, as it does when a host's
# wall clock is changed.
faked_env=(LD_PRELOAD="$FAKETIME_LIB" FAKETIME_TIMESTAMP_FILE="$CLOCK" FAKETIME_CACHE_DURATION=1
  FAKETIME_DONT_FAKE_MONOTONIC=1)
start_faked_virn() {
  if [ -s "$LOG" ]; then cat "$LOG" >>"$WORK/virn-all.log"; fi
  : >"$LOG"
  env VIRN_DEBUG=1 "${faked_env[@]}" setsid "$VIRN" -c "$CONF" 2>>"$LOG" &
  virn_pid=$!
  local i
  for ((i = 0; i < 300; i++)); do
    grep -q "Starting consumer process $((CONSUMERS - 1))\." "$LOG" && return 0
    sleep 0.1
  done
  die "virn did not start: $(tail -5 "$LOG")"
}

# The value every module reports at epoch second T when nothing is wrong: a
# daily cycle by local time (as load that follows people does), with a
# small step by the epoch second so that the two runs of the autumn hour
# never report the same value at the same local time.
soak_normal_sql() {
  echo "ROUND(40 + 25 * SIN(2 * PI() * TIME_TO_SEC(FROM_UNIXTIME($1)) / 86400) + MOD($1, 7) * 0.01, 3)"
}

set_setting() {  # set_setting KEY VALUE: rewrites the key in the configuration
  sed -i "/^$1 /d" "$CONF"
  echo "$1 $2" >>"$CONF"
}

say "soak run: $DURATION s, $MODULES modules, a round every $ROUND_EVERY s, outages of $OUTAGE s; machine: $(nproc) cores"
mkdir -p "$WORK"
# The database shares the faked clock: its NOW() judges the heartbeats.
say "throwaway MariaDB in $DB, on the faked clock"
env "${faked_env[@]}" bash "$root/scripts/mariadb-throwaway.sh" start "$DB" >/dev/null
# shellcheck disable=SC1091
. "$DB/env"
write_config "$CONSUMERS" 2 5
# The states of the seeded modules are stamped an hour before the faked now.
now=$(fake_now)
bash "$root/scripts/seed-modules.sh" "$DB" "$MODULES" $((now - 3600)) >/dev/null
# One day of history every 300 s for every module, then trained by -t.
sql <<SQL
SET SESSION max_recursive_iterations = 1000000;
INSERT INTO tagente_datos (id_agente_modulo, datos, utimestamp)
WITH RECURSIVE step(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM step WHERE n < 864),
     module(id) AS (SELECT 1 UNION ALL SELECT id + 1 FROM module WHERE id < $MODULES)
SELECT module.id, $(soak_normal_sql "($now - 300 * step.n)") + 6 * (RAND(step.n) - 0.5), $now - 300 * step.n
FROM step, module;
SQL
set_setting virnserver_min_train 2d
say "training $MODULES series from 3 days of history (virn -t)"
env "${faked_env[@]}" "$VIRN" -c "$CONF" -t 2>"$WORK/train.log" || die "training failed: $(tail -3 "$WORK/train.log")"
history_start=$now
# The modules now report every ROUND_EVERY seconds: a consumer that finds a
# longer gap before a state (an outage) fills it from tagente_datos.
echo "UPDATE tagente_modulo SET module_interval = $ROUND_EVERY WHERE id_agente_modulo BETWEEN 1 AND $MODULES;" | sql
: >"$ROUNDS"
: >"$EXPECTED_EVENTS"

start_faked_virn
daemon_pid=$virn_pid
say "daemon pid $daemon_pid; faked clock $(date -d "@$(fake_now)")"

# write_state T: one round at the faked epoch T: every module's state and its
# stored value; anomalies (4000) for PER_ROUND modules, different each round.
round=0
write_state() {
  local t="$1" ids="" j id first
  round=$((round + 1))
  first=$(((round - 1) * PER_ROUND % MODULES))
  for ((j = 1; j <= PER_ROUND; j++)); do
    id=$(((first + j - 1) % MODULES + 1))
    ids="$ids,$id"
  done
  sql <<SQL
UPDATE tagente_estado
SET datos = IF(id_agente_modulo IN (0$ids), '4000', CAST($(soak_normal_sql "$t") AS CHAR)),
    timestamp = FROM_UNIXTIME($t), utimestamp = $t
WHERE id_agente_modulo BETWEEN 1 AND $MODULES;
INSERT INTO tagente_datos (id_agente_modulo, datos, utimestamp)
SELECT id_agente_modulo, IF(id_agente_modulo IN (0$ids), 4000, $(soak_normal_sql "$t")), $t
FROM tagente_modulo WHERE id_agente_modulo BETWEEN 1 AND $MODULES;
SELECT id_agente_modulo, FROM_UNIXTIME($t) FROM tagente_modulo WHERE id_agente_modulo IN (0$ids);
SQL
  echo "$t" >>"$ROUNDS"
}

# The rounds missed while the database was down: stored afterwards with the
# times they were taken (the states hold the newest).
missed=()
database_down=0
outage() {
  say "stopping the database for $OUTAGE s"
  bash "$root/scripts/mariadb-throwaway.sh" down "$DB" >/dev/null
  database_down=1
  outage_end=$((SECONDS + OUTAGE))
}
restart_database() {
  env "${faked_env[@]}" bash "$root/scripts/mariadb-throwaway.sh" up "$DB" >/dev/null
  database_down=0
  say "database back; storing the ${#missed[@]} rounds taken meanwhile"
  local t
  for t in "${missed[@]}"; do write_state "$t" >>"$EXPECTED_EVENTS"; done
  missed=()
}

hup() {  # hup KEY VALUE ...: changes settings and sends SIGHUP
  while [ $# -ge 2 ]; do set_setting "$1" "$2"; shift 2; done
  kill -HUP "$daemon_pid"
  say "SIGHUP #$((++hups)) sent"
}
hups=0

plan() { echo $((DURATION * $1 / 100)); }
declare -A at=(
  [hup1]=$(plan 10) [outage1]=$(plan 18) [hup2]=$(plan 33) [duplicate]=$(plan 45) [hup3]=$(plan 50)
  [outage2]=$(plan 55) [step]=$(plan 70) [hup4]=$(plan 75) [hup5]=$(plan 85)
)
done_steps=""
due() {  # due NAME: true once, when NAME's time has come
  local elapsed=$((SECONDS - soak_start))
  [[ " $done_steps " == *" $1 "* ]] && return 1
  [ "$elapsed" -ge "${at[$1]}" ] || return 1
  done_steps="$done_steps $1"
}

soak_start=$SECONDS
next_round=$SECONDS
while [ $((SECONDS - soak_start)) -lt "$DURATION" ]; do
  if [ "$SECONDS" -ge "$next_round" ]; then
    t=$(fake_now)
    # A round a second after the last at the least (after the clock's step
    # back, the times go on from the stepped clock).
    if [ "$t" -eq "${last_t:-0}" ]; then t=$((t + 1)); fi
    last_t=$t
    if [ "$database_down" -eq 1 ]; then missed+=("$t"); else write_state "$t" >>"$EXPECTED_EVENTS"; fi
    next_round=$((next_round + ROUND_EVERY))
  fi
  if [ "$database_down" -eq 1 ] && [ "$SECONDS" -ge "$outage_end" ]; then restart_database; fi
  if due hup1; then hup virnserver_sensitivity 0.05; fi
  if due outage1; then outage; fi
  if due hup2; then hup virnserver_threads 3; fi
  if due duplicate; then
    say "starting a second instance with the same servername"
    dup_conf="$WORK/duplicate.conf"
    sed "s|^virnserver_path .*|virnserver_path $WORK/duplicate-models|" "$CONF" >"$dup_conf"
    # In the background: it may watch the name's heartbeat for a keepalive
    # before it refuses, and the rounds go on meanwhile.
    (
      status=0
      timeout 300 env VIRN_DEBUG=1 "${faked_env[@]}" "$VIRN" -c "$dup_conf" 2>"$duplicate_log" || status=$?
      echo "$status" >"$WORK/duplicate.status"
    ) &
    dup_pid=$!
  fi
  if [ -s "$WORK/duplicate.status" ] && [ -z "${dup_status:-}" ]; then
    dup_status=$(cat "$WORK/duplicate.status")
    say "the duplicate ended with status $dup_status: $(grep -v '^\s*$' "$duplicate_log" | tail -n 1)"
  fi
  if due hup3; then hup virnserver_autofit 8d; fi
  if due outage2; then outage; fi
  if due step; then
    echo $(($(cat "$CLOCK") - CLOCK_STEP)) >"$CLOCK"
    say "host clock stepped back by $CLOCK_STEP s"
  fi
  if due hup4; then hup virnserver_threads 2; fi
  if due hup5; then hup virnserver_sensitivity 0.1 virnserver_autofit 7d; fi
  sleep 0.5
done
[ "$database_down" -eq 0 ] || restart_database
[ -z "${dup_pid:-}" ] || wait "$dup_pid" || true
[ -n "${dup_status:-}" ] || dup_status=$(cat "$WORK/duplicate.status" 2>/dev/null || echo "not ended")
say "fed $(wc -l <"$ROUNDS") rounds; waiting for the consumers"
sleep $((4 * ROUND_EVERY))
wait_drained 2 1800

alive=1
kill -0 "$daemon_pid" 2>/dev/null || alive=0
virn_pid=$daemon_pid
echo "== stop"
stop_status=ok
stop_virn_group || stop_status=failed

echo "== figures"
all_logs >"$WORK/all.log"
sql <<'SQL' >"$WORK/stored.tsv"
SELECT id_agente_modulo, FROM_UNIXTIME(utimestamp), datos FROM tagente_datos ORDER BY id_agente_modulo, utimestamp;
SQL
echo "SELECT id_agentmodule, timestamp, evento FROM tevento;" | sql >"$WORK/events.tsv"
python3 "$live_dir/soak_figures.py" "$SERIES_TOOL" "$MODELS" "$MODULES" "$history_start" "$WORK/stored.tsv" \
  "$EXPECTED_EVENTS" "$WORK/events.tsv" || result=failed
echo "daemon alive at the end: $([ "$alive" -eq 1 ] && echo yes || echo NO); stop: $stop_status"
echo "worker restarts: $(grep -c 'restarting it' "$WORK/all.log" || true)"
echo "reloads logged: $(grep -c -i 'reload' "$WORK/all.log" || true) (SIGHUPs sent: $hups)"
echo "database outages logged: $(grep -c -i 'database is back\|database went away\|back after' "$WORK/all.log" || true)"
echo "duplicate instance: status ${dup_status:-not started}: $(grep -v '^\s*$' "$duplicate_log" 2>/dev/null | tail -n 1)"
[ "${result:-ok}" = ok ] && [ "$alive" -eq 1 ] && [ "$stop_status" = ok ] && [ "${dup_status:-1}" -ne 0 ] ||
  die "the soak run found faults (KEEP=1 keeps the work dir)"
say "soak run passed"
