#!/usr/bin/env bash
# The live pipeline with the forest and with the context backend, one after
# the other on the same machine in one run: load_run.sh for each, with the
# same modules, history and rounds, then a table of their rows per second,
# consumers' peak memory and the exactly-once checks.
#
#   bash bench/live/backend_compare.sh
#
# Environment: MODULES (10000), HISTORY_DAYS (30), ROUNDS_TO_FEED (10), and
# anything else load_run.sh reads; OUT (a temp dir) keeps both runs' output.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
export MODULES="${MODULES:-10000}" HISTORY_DAYS="${HISTORY_DAYS:-30}" ROUNDS_TO_FEED="${ROUNDS_TO_FEED:-10}"
OUT="${OUT:-$(mktemp -d)}"
mkdir -p "$OUT"
for backend in iforest context; do
  echo "== $backend: $MODULES modules, $HISTORY_DAYS days of history"
  BACKEND="$backend" bash "$here/load_run.sh" >"$OUT/$backend.txt" 2>&1 ||
    { tail -n 20 "$OUT/$backend.txt"; echo "the $backend run failed (output: $OUT/$backend.txt)" >&2; exit 1; }
  grep -E "end to end|while the queue|peak RSS|series checked|^events:" "$OUT/$backend.txt" || true
done
rate() { sed -n 's/^end to end: .* = \([0-9.]*\) rows\/s$/\1/p' "$OUT/$1.txt" | tail -n 1; }
forest=$(rate iforest)
context=$(rate context)
echo "== rows per second end to end"
echo "forest $forest, context $context, context / forest $(awk -v a="$context" -v b="$forest" 'BEGIN { printf "%.2f", a / b }')"
echo "output of both runs: $OUT"
