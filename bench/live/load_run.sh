#!/usr/bin/env bash
# Load run of the live pipeline: MODULES flagged modules, each with a fitted
# model, change state at every poll of the producer; CONSUMERS consumer
# processes judge and record them. Reports rows per second end to end, the
# queue's length over time, the peak resident memory of every process, and
# checks that every queued row was recorded exactly once in its series and
# that every injected anomaly became exactly one event.
#
#   bash bench/live/load_run.sh
#
# Environment: MODULES (5000), CONSUMERS (2), POLL seconds between polls (2),
# ROUNDS_TO_FEED rounds of state changes (10), ANOMALIES_PER_ROUND (5),
# PACE: at least this many seconds from one round to the next (0: every poll),
# STATE_LAG: stamp each state this many seconds before it is written (0), CATCHUP (virnserver_catchup, 1d),
# BACKEND (virnserver_backend, iforest), HISTORY_DAYS of each series (3), HTTP (virnserver_http, none),
# BUILD (build-release),
# WORK (a temp dir), KEEP=1 keeps WORK.
# shellcheck source=bench/live/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
MODULES="${MODULES:-5000}"
CONSUMERS="${CONSUMERS:-2}"
POLL="${POLL:-2}"
ROUND_COUNT="${ROUNDS_TO_FEED:-10}"
PER_ROUND="${ANOMALIES_PER_ROUND:-5}"
PACE="${PACE:-0}"
trap stop_everything EXIT

say "load run: $MODULES modules, $CONSUMERS consumers, poll every $POLL s, $ROUND_COUNT rounds at least $PACE s apart; machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
start_database
write_config "$CONSUMERS" "$POLL" 10
seed_series "$MODULES"
: >"$ROUNDS"
: >"$ANOMALIES"

start_virn
# States stamped before the daemon started are never queued.
sleep $((${STATE_LAG:-0} > 0 ? ${STATE_LAG:-0} + 1 : 0))
say "feeding: every module changes state at each poll"
for ((round = 1; round <= ROUND_COUNT; round++)); do
  round_start=$SECONDS
  feed_round "$round" "$MODULES" "$PER_ROUND"
  while [ $((SECONDS - round_start)) -lt "$PACE" ]; do sleep 0.2; done
  say "round $round queued (load $(cut -d' ' -f1 /proc/loadavg))"
done
say "fed $((MODULES * ROUND_COUNT)) rows; waiting for the consumers"
wait_drained "$POLL" 7200
say "queue empty"

echo "== peak resident memory (VmHWM)"
peak_memory
echo "== queue"
python3 "$live_dir/queue_figures.py" "$LOG"
echo "== stop"
stop_virn_group || die "the daemon did not stop cleanly"
echo "== exactly once"
echo "SELECT id_agentmodule, utimestamp, evento FROM tevento;" | sql >"$WORK/events.tsv"
python3 "$live_dir/check_series.py" "$SERIES_TOOL" "$MODELS" 1 "$MODULES" "$history_rows" "$ROUNDS" "$ANOMALIES" \
  "$WORK/events.tsv"
echo "== file floor"
# The same files read and rewritten once each, one process per consumer:
# the least a recorded row costs, measured on this machine in this run.
floor_out="$WORK/floor.txt"
: >"$floor_out"
for ((slice = 0; slice < CONSUMERS; slice++)); do
  "$BUILD/bench/file_floor" "$MODELS" 1 "$MODULES" "$slice" "$CONSUMERS" >>"$floor_out" &
done
wait
awk '{ files += $1; if ($5 > seconds) seconds = $5 } END {
  printf "file floor: %d files read and rewritten in %.1f s = %.1f files/s\n", files, seconds, files / seconds }' "$floor_out"
echo "== log"
echo "error lines: $(grep -c -E 'Resetting module|\[VIRNServer\]|MySQL:' "$LOG" || true)"
say "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
