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
#
#   bash bench/live/fault_runs.sh [db] [kill] [sigterm]     (all three when none is named)
#
# Environment: MODULES (1000), POLL (2), KILL_RUNS (10), SIGTERM_RUNS (5),
# BUILD, WORK, KEEP as for load_run.sh.
# shellcheck source=bench/live/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
MODULES="${MODULES:-1000}"
POLL="${POLL:-2}"
KILL_RUNS="${KILL_RUNS:-10}"
SIGTERM_RUNS="${SIGTERM_RUNS:-5}"
runs=("$@")
[ ${#runs[@]} -gt 0 ] || runs=(db kill sigterm)
trap stop_everything EXIT
throwaway() { bash "$root/scripts/mariadb-throwaway.sh" "$1" "$DB" >/dev/null; }
round=0
failures=0
check() {  # check [--tolerant]: series and events against what was fed
  echo "SELECT id_agentmodule, utimestamp, evento FROM tevento;" | sql >"$WORK/events.tsv"
  python3 "$live_dir/check_series.py" "$SERIES_TOOL" "$MODELS" 1 "$MODULES" "$history_rows" "$ROUNDS" \
    "$ANOMALIES" "$WORK/events.tsv" "$@" || { failures=$((failures + 1)); say "CHECK FAILED"; }
}
random_pause() { sleep "$(awk -v seed="$RANDOM" 'BEGIN { srand(seed); printf "%.2f", 0.2 + rand() * 1.3 }')"; }
stop_quietly() { stop_virn_group >/dev/null || true; }

say "fault runs (${runs[*]}): $MODULES modules, 2 consumers, poll every $POLL s; machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
start_database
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
  *) die "unknown run '$run' (db, kill, sigterm)" ;;
  esac
done
say "fault runs finished: $failures failed checks; load $(cut -d' ' -f1-3 /proc/loadavg)"
[ "$failures" -eq 0 ]
