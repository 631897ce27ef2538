#!/usr/bin/env bash
# The live pipeline with the console off and with the console on and
# /metrics scraped every second, in one run on the same machine: load_run.sh
# for each, with the same modules, history and rounds, in PAIRS pairs whose
# order alternates (off first, then on first), so that a drift of the
# machine's load over the run weighs on both sides alike. Reports each run's
# rows per second end to end, the ratio on / off, the scrapes answered and
# their time, the CPU the console used, and the last scrape's count of
# values judged against the rows fed.
#
#   bash bench/live/console_compare.sh
#
# Environment: MODULES (10000), ROUNDS_TO_FEED (6), PAIRS (1), PORT (19117),
# and anything else load_run.sh reads; OUT (a temp dir) keeps every run's
# output and scrapes.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
export MODULES="${MODULES:-10000}" ROUNDS_TO_FEED="${ROUNDS_TO_FEED:-6}" CATCHUP="${CATCHUP:-0s}"
PAIRS="${PAIRS:-1}"
PORT="${PORT:-19117}"
OUT="${OUT:-$(mktemp -d)}"
mkdir -p "$OUT"
command -v curl >/dev/null || { echo "curl is needed to scrape /metrics" >&2; exit 1; }

scraper_pid=""
stop_scraper() {
  if [ -n "$scraper_pid" ]; then kill "$scraper_pid" 2>/dev/null || true; wait "$scraper_pid" 2>/dev/null || true; fi
  scraper_pid=""
}
trap stop_scraper EXIT

# The CPU time, in clock ticks, that the console of the daemon working in
# $1 has used so far; empty while there is none.
console_ticks() {
  local pid parent
  for pid in $(pgrep -x virn-console || true); do
    parent=$(awk '{ print $4 }' "/proc/$pid/stat" 2>/dev/null) || continue
    if tr '\0' ' ' <"/proc/$parent/cmdline" 2>/dev/null | grep -q -- "$1/"; then
      # utime and stime, after the name in brackets
      sed 's/^.*) //' "/proc/$pid/stat" | awk '{ print $12 + $13 }'
      return
    fi
  done
}

# Scrapes /metrics once a second into $1 (status code and seconds taken, one
# line each) and keeps the last answer that came back whole in $2; the
# console's CPU ticks so far go to $3 after each scrape.
scrape_every_second() {
  while :; do
    result=$(curl -s -m 2 -o "$2.part" -w '%{http_code} %{time_total}' "http://127.0.0.1:$PORT/metrics" || true)
    echo "$result" >>"$1"
    if [ "${result%% *}" = 200 ]; then
      mv "$2.part" "$2"
      ticks=$(console_ticks "$4")
      if [ -n "$ticks" ]; then echo "$ticks" >"$3"; fi
    fi
    sleep 1
  done
}

run() {  # run NAME MODE
  local name=$1 mode=$2
  echo "== $name: console $mode, $MODULES modules, $ROUNDS_TO_FEED rounds"
  if [ "$mode" = on ]; then
    : >"$OUT/$name.scrapes"
    echo 0 >"$OUT/$name.ticks"
    local work="$OUT/$name.work"
    scrape_every_second "$OUT/$name.scrapes" "$OUT/$name.metrics" "$OUT/$name.ticks" "$work" &
    scraper_pid=$!
    WORK="$work" HTTP="127.0.0.1:$PORT" bash "$here/load_run.sh" >"$OUT/$name.txt" 2>&1 ||
      { stop_scraper; tail -n 20 "$OUT/$name.txt"; echo "the $name run failed (output: $OUT/$name.txt)" >&2; exit 1; }
    stop_scraper
    echo "scrapes answered: $(grep -c '^200 ' "$OUT/$name.scrapes" || true) of $(wc -l <"$OUT/$name.scrapes")" \
      "(the others fell before the daemon listened or after it stopped)"
    awk '$1 == 200 { n++; s += $2; if ($2 > m) m = $2 } END {
      if (n) printf "scrape time: mean %.1f ms, max %.1f ms\n", 1000 * s / n, 1000 * m }' "$OUT/$name.scrapes"
    echo "console CPU over the whole run: $(awk -v t="$(cat "$OUT/$name.ticks")" -v hz="$(getconf CLK_TCK)" \
      'BEGIN { printf "%.2f", t / hz }') s"
    echo "last scrape: $(grep -E '^virn_values_judged_total |^virn_events_raised_total ' "$OUT/$name.metrics" | tr '\n' ' ')"
  else
    HTTP="" bash "$here/load_run.sh" >"$OUT/$name.txt" 2>&1 ||
      { tail -n 20 "$OUT/$name.txt"; echo "the $name run failed (output: $OUT/$name.txt)" >&2; exit 1; }
  fi
  grep -E "end to end|series checked|^events:" "$OUT/$name.txt" || true
}

rate() { sed -n 's/^end to end: .* = \([0-9.]*\) rows\/s$/\1/p' "$OUT/$1.txt" | tail -n 1; }

for ((pair = 1; pair <= PAIRS; pair++)); do
  if ((pair % 2 == 1)); then order="off on"; else order="on off"; fi
  for mode in $order; do run "$mode-$pair" "$mode"; done
done

echo "== rows per second end to end"
off_sum=0
on_sum=0
for ((pair = 1; pair <= PAIRS; pair++)); do
  off=$(rate "off-$pair")
  on=$(rate "on-$pair")
  echo "pair $pair: off $off, on $on, on / off $(awk -v a="$on" -v b="$off" 'BEGIN { printf "%.3f", a / b }')"
  off_sum=$(awk -v s="$off_sum" -v x="$off" 'BEGIN { print s + x }')
  on_sum=$(awk -v s="$on_sum" -v x="$on" 'BEGIN { print s + x }')
done
echo "all pairs: on / off $(awk -v a="$on_sum" -v b="$off_sum" 'BEGIN { printf "%.3f", a / b }')"
echo "output of every run: $OUT"
