#!/usr/bin/env bash
# Catch-up run: MODULES modules with fitted series of HISTORY_DAYS days are
# fed live rounds (the live rate), then VIRN stops while the host stores
# OUTAGE_STEPS values of every module in tagente_datos, one every 300 s, and
# starts again: catch-up records them all. Reports the catch-up's rows per
# second against the live rate of the same run, the peak memory of every
# process, and, in a second outage, how long live rows written during
# catch-up wait for their verdict. Ends by checking that every series holds
# every value once, in time order.
#
#   bash bench/live/catchup_run.sh
#
# Environment: MODULES (5000), CONSUMERS (2), POLL (2), HISTORY_DAYS (30),
# LIVE_ROUNDS (3), OUTAGE_STEPS (12), SAMPLED (20 modules watched for the
# delay), BUILD, WORK, KEEP as for load_run.sh.
# shellcheck source=bench/live/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
MODULES="${MODULES:-5000}"
CONSUMERS="${CONSUMERS:-2}"
POLL="${POLL:-2}"
export HISTORY_DAYS="${HISTORY_DAYS:-30}"
LIVE_ROUNDS="${LIVE_ROUNDS:-3}"
OUTAGE_STEPS="${OUTAGE_STEPS:-12}"
SAMPLED="${SAMPLED:-20}"
trap stop_everything EXIT

say "catch-up run: $MODULES modules with $HISTORY_DAYS days of history, $CONSUMERS consumers, outages of $OUTAGE_STEPS values each; machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
start_database
write_config "$CONSUMERS" "$POLL" 10
seed_series "$MODULES"
: >"$ROUNDS"
: >"$ANOMALIES"

# The time of a round and of every stored value is a multiple of 300 s after
# the history's end, so that catch-up and live rows interleave as on a host.
next_t=$(($(date +%s) / 300 * 300 + 300))
live_round() {  # live_round T: every module reports its normal value at T
  sql <<SQL
UPDATE tagente_estado
SET datos = CAST($(normal_sql "$1") AS CHAR), timestamp = FROM_UNIXTIME($1), utimestamp = $1
WHERE id_agente_modulo BETWEEN 1 AND $MODULES;
SQL
  echo "$1" >>"$ROUNDS"
}
store_outage() {  # store_outage FROM: OUTAGE_STEPS values of every module from FROM on
  sql <<SQL
SET SESSION max_recursive_iterations = 1000000;
INSERT INTO tagente_datos (id_agente_modulo, datos, utimestamp)
WITH RECURSIVE step(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM step WHERE n < $OUTAGE_STEPS - 1)
SELECT m.id_agente_modulo, $(normal_sql "($1 + 300 * step.n)"), $1 + 300 * step.n
FROM tagente_modulo m CROSS JOIN step WHERE m.id_agente_modulo BETWEEN 1 AND $MODULES;
SQL
  for ((k = 0; k < OUTAGE_STEPS; k++)); do echo $(($1 + 300 * k)) >>"$ROUNDS"; done
}

echo "== live rate: $LIVE_ROUNDS rounds of $MODULES rows"
# Without catch-up, so that the consumers' rate is that of live rows alone.
echo "virnserver_catchup 0s" >>"$CONF"
start_virn
for ((r = 1; r <= LIVE_ROUNDS; r++)); do
  before=$(queued_total)
  live_round "$next_t"
  next_t=$((next_t + 300))
  wait_queued $((before + MODULES))
done
wait_drained "$POLL" 7200
# The consumers' rate while rows were always waiting: their cost per row.
live_line=$(python3 "$live_dir/queue_figures.py" "$LOG" | grep 'consumers while the queue was never empty')
live_rate=$(grep -oE '[0-9]+(\.[0-9]+)? rows/s' <<<"$live_line" | tail -n 1 | cut -d' ' -f1)
echo "live: $live_line"
stop_virn_group >/dev/null || die "the daemon did not stop cleanly"

write_config "$CONSUMERS" "$POLL" 10
echo "== outage 1: $OUTAGE_STEPS values of every module stored while VIRN is stopped"
store_outage "$next_t"
next_t=$((next_t + 300 * OUTAGE_STEPS))
start_virn
for ((i = 0; i < 7200; i++)); do grep -q 'Catch-up done' "$LOG" && break; sleep 0.5; done
grep 'Catching up\|Catch-up done' "$LOG"
done_line=$(grep 'Catch-up done' "$LOG")
values=$(awk '{ print $6 }' <<<"$done_line")
seconds=$(awk '{ print $(NF - 1) }' <<<"$done_line")
catch_rate=$(awk -v v="$values" -v s="$seconds" 'BEGIN { printf "%.0f", v / s }')
echo "catch-up: $values values in $seconds s = $catch_rate rows/s; live: $live_rate rows/s;" \
  "per-row cost of catch-up / live = $(awk -v c="$catch_rate" -v l="$live_rate" 'BEGIN { printf "%.2f", l / c }')"
echo "== peak resident memory (VmHWM) after catch-up"
peak_memory
stop_virn_group >/dev/null || die "the daemon did not stop cleanly"

echo "== outage 2: live rows written while catch-up runs"
store_outage "$next_t"
next_t=$((next_t + 300 * OUTAGE_STEPS))
start_virn
for ((i = 0; i < 600; i++)); do grep -q 'Catching up' "$LOG" && break; sleep 0.1; done
sleep 2
live_t="$next_t"
live_round "$live_t"
written=$(date +%s.%N)
mapfile -t watched < <(shuf -i 1-"$MODULES" -n "$SAMPLED")
live_text=$(date -d "@$live_t" '+%Y-%m-%d %H:%M:%S')
delays=()
declare -A seen=()
while [ "${#seen[@]}" -lt "${#watched[@]}" ]; do
  for id in "${watched[@]}"; do
    [ -z "${seen[$id]:-}" ] || continue
    if "$SERIES_TOOL" export "$MODELS/$id" | tail -n 1 | grep -q "^$live_text"; then
      seen[$id]=1
      delays+=("$(awk -v a="$written" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')")
    fi
  done
  sleep 0.1
done
for ((i = 0; i < 7200; i++)); do grep -q 'Catch-up done' "$LOG" && break; sleep 0.5; done
grep 'Catch-up done' "$LOG"
echo "live rows during catch-up: verdict after $(printf '%s\n' "${delays[@]}" | sort -n | awk '{ a[NR] = $1 } END { printf "median %s s, max %s s", a[int((NR + 1) / 2)], a[NR] }') (${#delays[@]} modules watched; a live row of a module not yet caught up records that module's $OUTAGE_STEPS stored values first)"
wait_drained "$POLL" 7200
stop_virn_group >/dev/null || die "the daemon did not stop cleanly"

echo "== exactly once, in order"
python3 "$live_dir/check_series.py" "$SERIES_TOOL" "$MODELS" 1 "$MODULES" "$history_rows" "$ROUNDS" "$ANOMALIES" \
  /dev/null
echo "error lines: $(grep -c -E 'Resetting module|\[VIRNServer\] [^C]|MySQL:' "$LOG" || true)"
