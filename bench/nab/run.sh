#!/usr/bin/env bash
# NAB detection quality of the isolation forest against scikit-learn, in one
# run: the chosen features and y alone, on the live schedule (30 days before
# the first fit, refit every 7 days) and on a short one (7 days before the
# first fit, so that the two-week NAB series are judged too), for a few seeds.
#   bench/nab/run.sh [build-dir] [nab-dir]
# The last table replays the live schedule through virn-replay.
# Needs a Release build of nab_replay, virn-replay and bench/install-bench-deps.sh.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../build}"
nab="${2:-$here/../../../shared/datasets/nab}"
seeds="${SEEDS:-42 43 44}"
out="$(mktemp)"
trap 'rm -f "$out"' EXIT
features=(--features y --features y,time_of_day)
for schedule in "30 7" "7 7"; do
  read -r min_train refit <<< "$schedule"
  for seed in $seeds; do
    args=(--data "$nab" --min-train-days "$min_train" --refit-days "$refit" --contamination 0.05 --seed "$seed")
    "$build/bench/nab/nab_replay" "${args[@]}" "${features[@]}" >> "$out"
    /usr/bin/python3 "$here/sklearn_replay.py" "${args[@]}" "${features[@]}" >> "$out"
  done
done
/usr/bin/python3 "$here/compare.py" "$out"
# The same live schedule through the whole engine (grid, candidates, refits),
# as the consumer runs it.
echo
echo "virn-replay, 30d/7d, sensitivity 0.1 (contamination 0.05), default features:"
VIRN_NAB_DIR="$nab" "$here/replay_nab.sh" "$build" --sensitivity 0.1 | tail -4
