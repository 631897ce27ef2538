#!/usr/bin/env bash
# Fault runs of the live pipeline under load:
#
#   db       the database restarts while VIRN runs: once while states are
#            changing and not yet polled (down for a few polls, then up), once
#            while the consumers work through a round (restart). Producer and
#            consumers must recover, the window start must keep the changed
#            states, and no state may be lost. Then an outage that meets the
#            heartbeat: the main process ends with status 1 and reaps every
#            worker.
#   kill     kill -9 of a consumer in the middle of its work, KILL_RUNS times
#            two kills (each daemon start loses both consumers in turn): every
#            series folder must stay readable, and rows may be missing only
#            where a consumer died holding them or the stop dropped them.
#   sigterm  SIGTERM to the process group under load, SIGTERM_RUNS times:
#            exit status 0 and no process of the group left.
#   diskfull the model directory's file system (a tmpfs; needs root) is
#            filled for FULL_SECONDS while rounds are fed, then freed: no model
#            lost, no series unreadable, recording resumes by itself.
#   corrupt  10 data files and 10 settings files are overwritten with junk
#            while VIRN runs: each is set aside once and its series goes on.
#   workers  SIGKILL of a consumer 20 times and of the producer 5 times in one
#            daemon run: the main process restarts each, rows keep flowing.
#   nan      100 modules whose series hold only "nan" and are fed only "nan":
#            each fit fails once and is not tried again within the refit
#            period; no reset, no error flood.
#
#   bash bench/live/fault_runs.sh [db] [kill] [sigterm] [diskfull] [corrupt] [workers] [nan]
#   (all when none is named)
#
# Environment: MODULES (1000), POLL (2), KILL_RUNS (10), SIGTERM_RUNS (5),
# FULL_SECONDS (60), BUILD, WORK, KEEP as for load_run.sh.
# shellcheck source=bench/live/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
MODULES="${MODULES:-1000}"
POLL="${POLL:-2}"
KILL_RUNS="${KILL_RUNS:-10}"
SIGTERM_RUNS="${SIGTERM_RUNS:-5}"
FULL_SECONDS="${FULL_SECONDS:-60}"
runs=("$@")
[ ${#runs[@]} -gt 0 ] || runs=(db kill sigterm diskfull corrupt workers nan)
cleanup() {
  stop_everything_but_work
  if mountpoint -q "$MODELS" 2>/dev/null; then umount "$MODELS" || true; fi
  if [ -z "${KEEP:-}" ]; then rm -rf "$WORK"; else say "kept $WORK"; fi
}
trap cleanup EXIT
throwaway() { bash "$root/scripts/mariadb-throwaway.sh" "$1" "$DB" >/dev/null; }
round=0
failures=0
check() {  # check [--tolerant]: series and events against what was fed
  echo "SELECT id_agentmodule, utimestamp, evento FROM tevento;" | sql >"$WORK/events.tsv"
  python3 "$live_dir/check_series.py" "$SERIES_TOOL" "$MODELS" 1 "$MODULES" "$history_rows" "$ROUNDS" \
    "$ANOMALIES" "$WORK/events.tsv" "$@" || { failures=$((failures + 1)); say "CHECK FAILED"; }
}
figures_snapshot() {
  run_start=$(date +%s)
  python3 "$live_dir/fault_figures.py" --snapshot "$MODELS" 1 "$MODULES" >"$WORK/models-before.txt"
}
# figures FROM TO [--skip A-B]: models lost, unreadable series and rows lost
# outside the fault window FROM..TO (epoch seconds).
figures() {
  local from="$1" to="$2"
  shift 2
  python3 "$live_dir/fault_figures.py" "$SERIES_TOOL" "$MODELS" 1 "$MODULES" "$ROUNDS" "$from" "$to" \
    --expect-models "$WORK/models-before.txt" --since "$run_start" "$@" || { failures=$((failures + 1)); say "FIGURES FAILED"; }
}
random_pause() { sleep "$(awk -v seed="$RANDOM" 'BEGIN { srand(seed); printf "%.2f", 0.2 + rand() * 1.3 }')"; }
stop_quietly() { stop_virn_group >/dev/null || true; }

say "fault runs (${runs[*]}): $MODULES modules, 2 consumers, poll every $POLL s; machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
start_database
if [[ " ${runs[*]} " == *" diskfull "* ]]; then
  [ "$(id -u)" -eq 0 ] || die "the diskfull run mounts a tmpfs for the model directory: run it as root"
  mkdir -p "$MODELS"
  mount -t tmpfs -o size=1024m virn-fault-models "$MODELS"
fi
write_config 2 "$POLL" 60
seed_series "$MODULES"
: >"$ROUNDS"
: >"$ANOMALIES"

for run in "${runs[@]}"; do
  case "$run" in
  db)
    echo "== database restart while VIRN runs (keepalive 60 s: no heartbeat falls into the outages)"
    write_config 2 "$POLL" 60
    start_virn
    feed_round $((++round)) "$MODULES" 5
    wait_drained "$POLL"
    say "round $round done; the producer is held (SIGSTOP) while states change and the database goes down"
    producer=$(worker_pids | head -n 1)
    kill -STOP "$producer"
    before=$(queued_total)
    write_round $((++round)) "$MODULES" 5
    throwaway down
    kill -CONT "$producer"
    down_at=$(date +%s)
    sleep $((3 * POLL))
    throwaway up
    say "database up again after $(($(date +%s) - down_at)) s"
    wait_queued $((before + MODULES))
    echo "error lines during the outage: $(grep -c '\[VIRNServer\]' "$LOG" || true)"
    echo "first batch after the outage: $(grep '\[ProducerConsumer\] Queued ' "$LOG" | tail -n 1)"
    wait_drained "$POLL"
    say "round $round queued after the outage and done; next round: restart while the consumers work"
    before=$(queued_total)
    feed_round $((++round)) "$MODULES" 5
    sleep 0.5
    throwaway restart
    say "database restarted"
    wait_drained "$POLL"
    feed_round $((++round)) "$MODULES" 5
    wait_drained "$POLL"
    echo "warnings of events lost to the outage ([record_and_detect] MySQL:): $(grep -c 'MySQL:' "$LOG" || true)"
    echo "consumer and producer error lines ([VIRNServer]): $(grep -c '\[VIRNServer\]' "$LOG" || true)"
    echo "main process alive: $(kill -0 "$virn_pid" 2>/dev/null && echo yes || echo no)"
    stop_virn_group || failures=$((failures + 1))
    # An event whose insert meets the outage is dropped with that warning.
    check --lost-allowed "$(grep -c 'MySQL:' "$LOG" || true)"
    echo "== an outage that meets the heartbeat (keepalive 1 s)"
    write_config 2 "$POLL" 1
    start_virn
    throwaway down
    status=0
    timeout 30 tail --pid="$virn_pid" -f /dev/null || true
    wait "$virn_pid" || status=$?
    sleep 0.5
    echo "exit status $status (1 expected), processes left in the group: $(pgrep -g "$virn_pid" | wc -l || true)"
    echo "last line: $(tail -n 1 "$LOG")"
    [ "$status" -eq 1 ] || failures=$((failures + 1))
    virn_pid=""
    throwaway up
    ;;
  kill)
    echo "== kill -9 of a consumer in the middle of its work, $KILL_RUNS daemon starts, two kills each"
    write_config 2 "$POLL" 60
    lines_before=$(all_logs | wc -l)
    for ((i = 1; i <= KILL_RUNS; i++)); do
      start_virn
      mapfile -t pids < <(worker_pids)
      feed_round $((++round)) "$MODULES" 5
      random_pause
      kill -9 "${pids[1]}"
      wait_drained "$POLL"
      feed_round $((++round)) "$MODULES" 5
      random_pause
      kill -9 "${pids[2]}"
      stop_virn_group >/dev/null || { failures=$((failures + 1)); say "stop after the kills failed"; }
    done
    echo "error lines in the kill runs' logs: $(all_logs | tail -n +$((lines_before + 1)) |
      grep -c -E 'Resetting module|\[VIRNServer\]|MySQL:' || true)"
    check --tolerant
    ;;
  sigterm)
    echo "== SIGTERM to the process group under load, $SIGTERM_RUNS times"
    write_config 2 "$POLL" 60
    for ((i = 1; i <= SIGTERM_RUNS; i++)); do
      start_virn
      feed_round $((++round)) "$MODULES" 5
      random_pause
      waiting=$(grep '\[ProducerConsumer\] Queued ' "$LOG" | tail -n 1 | awk '{ print $7 }')
      stop_virn_group >"$WORK/stop.txt" || failures=$((failures + 1))
      echo "  run $i: $(cat "$WORK/stop.txt"); rows waiting at the last poll: $waiting"
    done
    check --tolerant
    ;;
  diskfull)
    echo "== the model directory's file system full for $FULL_SECONDS s under load"
    write_config 2 "$POLL" 60
    start_virn
    feed_round $((++round)) "$MODULES" 5
    wait_drained "$POLL"
    figures_snapshot
    lines_before=$(wc -l <"$LOG")
    full_from=$(date +%s)
    dd if=/dev/zero of="$MODELS/.filler" bs=1M status=none 2>/dev/null || true
    say "model directory full ($(df -h --output=avail "$MODELS" | tail -n 1 | tr -d ' ') left); feeding rounds"
    while [ $(($(date +%s) - full_from)) -lt "$FULL_SECONDS" ]; do
      feed_round $((++round)) "$MODULES" 5
      sleep "$POLL"
    done
    wait_drained "$POLL"
    rm -f "$MODELS/.filler"
    freed=$(date +%s)
    full_to=$((freed - 1))
    storage_lines=$(tail -n +$((lines_before + 1)) "$LOG" | grep -c -E 'No space left on device|cannot (write|create|replace|close)' || true)
    say "space freed after $((freed - full_from)) s; feeding again"
    feed_round $((++round)) "$MODULES" 5
    wait_drained "$POLL"
    echo "recovered: the first round after the fault was recorded $(($(date +%s) - freed)) s after the space returned"
    echo "storage error lines: $storage_lines, $(awk -v n="$storage_lines" -v m="$MODULES" -v s="$((freed - full_from))" \
      'BEGIN { printf "%.2f", n / m / (s / 60) }') per module per minute of the fault"
    echo "resets: $(grep -c 'Resetting module' "$LOG" || true)"
    stop_virn_group || failures=$((failures + 1))
    figures "$full_from" "$full_to"
    ;;
  corrupt)
    echo "== 10 data files and 10 settings files corrupted while VIRN runs"
    write_config 2 "$POLL" 60
    start_virn
    feed_round $((++round)) "$MODULES" 5
    wait_drained "$POLL"
    figures_snapshot
    corrupted_at=$(date +%s)
    for id in $(seq 11 20); do head -c 300 /dev/urandom >"$MODELS/$id/data"; done
    for id in $(seq 21 30); do printf '{"backend": "iforest", "freq":' >"$MODELS/$id/config"; done
    for _ in 1 2 3; do
      feed_round $((++round)) "$MODULES" 5
      wait_drained "$POLL"
    done
    echo "set-aside lines: $(grep -c 'set aside as' "$LOG" || true) (20 expected); resets: $(grep -c 'Resetting module' "$LOG" || true)"
    echo "recovered: every series recorded the first round after the corruption (see rows lost below)"
    stop_virn_group || failures=$((failures + 1))
    # Rows fed before the corruption went with the corrupt data files.
    figures 0 "$corrupted_at"
    ;;
  workers)
    echo "== SIGKILL of a consumer 20 times and of the producer 5 times, one daemon run"
    write_config 2 "$POLL" 60
    start_virn
    feed_round $((++round)) "$MODULES" 5
    wait_drained "$POLL"
    figures_snapshot
    kills_from=$(date +%s)
    for ((i = 1; i <= 25; i++)); do
      until [ "$(worker_pids | wc -l)" -ge 3 ]; do sleep 0.1; done
      mapfile -t pids < <(worker_pids)
      if ((i % 5 == 0)); then victim="${pids[0]}"; else victim="${pids[$((1 + i % 2))]}"; fi
      write_round $((++round)) "$MODULES" 5
      random_pause
      kill -9 "$victim" 2>/dev/null || true
      # Each worker lives longer than the supervisor's crash-loop window
      # between two kills, so every kill is restarted at once.
      sleep 5
    done
    kills_to=$(date +%s)
    wait_drained "$POLL"
    feed_round $((++round)) "$MODULES" 5
    wait_drained "$POLL"
    echo "recovered: the round after the last kill was recorded $(($(date +%s) - kills_to)) s after it"
    echo "restart lines: $(grep -c 'restarting it' "$LOG" || true) (25 expected); processes now: $(worker_pids | wc -l) workers"
    echo "error lines other than the restarts: $(grep -E 'Resetting module|\[VIRNServer\]' "$LOG" | grep -v 'Catch' | grep -vc 'restarting it' || true)"
    grep -E 'Resetting module|\[VIRNServer\]' "$LOG" | grep -v 'restarting it' | head -n 5 || true
    stop_virn_group || failures=$((failures + 1))
    # Each kill may take the row in hand with it, and a killed producer the
    # round it had not queued yet: those rounds form the fault window.
    figures "$kills_from" "$kills_to"
    ;;
  nan)
    echo "== 100 modules that hold and receive only nan"
    write_config 2 "$POLL" 60
    now=$(date +%s)
    python3 - "$MODELS" "$now" <<'PY'
import json, os, sys, time
models, now = sys.argv[1], int(sys.argv[2])
rows = ["ds,y"] + [time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(now - 300 * i)) + ",nan"
                   for i in range(864, 0, -1)]
open(os.path.join(models, "nan.csv"), "w").write("\n".join(rows) + "\n")
for module in range(901, 1001):
    path = os.path.join(models, str(module), "config")
    config = json.load(open(path))
    for key in ("best_model_id", "best_model_backend", "last_fit_time"):
        config.pop(key, None)
    json.dump(config, open(path, "w"))
PY
    for id in $(seq 901 1000); do "$SERIES_TOOL" import "$MODELS/$id" "$MODELS/nan.csv" >/dev/null; done
    rm -f "$MODELS/nan.csv"
    figures_snapshot
    start_virn
    nan_from=$(date +%s)
    for _ in 1 2 3 4 5; do
      NAN_MODULES="901 AND 1000" feed_round $((++round)) 900 5
      wait_drained "$POLL"
    done
    minutes=$(awk -v s="$(($(date +%s) - nan_from))" 'BEGIN { printf "%.2f", s / 60 }')
    fails=$(grep -c 'trying again after the refit period' "$LOG" || true)
    echo "failed fits: $fails (100 expected: one per module in the refit period) over $minutes min," \
      "$(awk -v n="$fails" -v m=100 -v t="$minutes" 'BEGIN { printf "%.2f", n / m / t }') per module per minute;" \
      "resets: $(grep -c 'Resetting module' "$LOG" || true)"
    stop_virn_group || failures=$((failures + 1))
    figures 0 0 --skip 901-1000
    ;;
  *) die "unknown run '$run' (db, kill, sigterm, diskfull, corrupt, workers, nan)" ;;
  esac
done
say "fault runs finished: $failures failed checks; load $(cut -d' ' -f1-3 /proc/loadavg)"
[ "$failures" -eq 0 ]
