#!/usr/bin/env bash
# Scores one set of virn-replay options on the NAB files at hand and on
# thirteen copies of them whose timestamps a collector disturbed
# (perturb.py), and prints a row per corpus and their means:
#
#   bench/nab/robust_nab.sh [build-dir] [virn-replay options...]
#
# for example
#
#   bench/nab/robust_nab.sh build --config packaging/tavrix_server.conf
#
# A change to the detector moves the score of the 35 files by a point or two
# for reasons that have nothing to do with what it was made for: a window
# whose best score lies a hair above the threshold is found or not. The
# copies keep every value and move the rows a little, so the decisions near
# the threshold fall anew in each; a gain that is real holds on most of them
# and in their mean, a gain of chance does not.
#
# The copies are made once into CORPORA (default ${TMPDIR:-/tmp}/virn-nab-
# perturbed) and reused. Environment otherwise as for score_nab.sh (JOBS,
# VIRN_NAB_DIR, VIRN_NAB_SCORER); about 14 times one score_nab.sh run.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../build}"
shift || true
[[ -x "$build/virn-replay" ]] || { echo "no $build/virn-replay: build the virn-replay target" >&2; exit 1; }
corpora="${CORPORA:-${TMPDIR:-/tmp}/virn-nab-perturbed}"
mkdir -p "$corpora"

# name and perturb.py options: jitter of a minute (four draws) and of two,
# rows left out (three draws), and the whole file later by a quarter of an
# hour to two hours.
copies=(
  "jitter60a|--jitter 60 --seed a" "jitter60b|--jitter 60 --seed b" "jitter60c|--jitter 60 --seed c"
  "jitter60d|--jitter 60 --seed d" "jitter120e|--jitter 120 --seed e"
  "drop30|--drop 0.3" "drop10a|--drop 0.1 --seed a" "drop10b|--drop 0.1 --seed b"
  "shift900|--shift 900" "shift1800|--shift 1800" "shift3600|--shift 3600" "shift5400|--shift 5400"
  "shift7200|--shift 7200"
)
for copy in "${copies[@]}"; do
  name="${copy%%|*}"
  read -r -a options <<< "${copy#*|}"
  [[ -d "$corpora/$name" ]] || /usr/bin/python3 "$here/perturb.py" "$corpora/$name" "${options[@]}" > /dev/null
done

echo "| corpus | standard | reward_low_FP_rate | reward_low_FN_rate | windows with a flag | flags outside windows |"
echo "|---|---|---|---|---|---|"
sums="0 0 0 0"
count=0
score() {
  local name="$1"
  shift
  local row
  row="$("$@" | tail -1)"
  IFS='|' read -r _ _ standard low_fp low_fn windows outside _ <<< "$row"
  echo "| $name |$standard|$low_fp|$low_fn|$windows|$outside|"
  sums="$(awk -v s="$sums" -v a="$standard" -v b="$low_fp" -v c="$low_fn" -v d="$outside" \
    'BEGIN { split(s, t, " "); printf "%s %s %s %s", t[1] + a, t[2] + b, t[3] + c, t[4] + d }')"
  count=$((count + 1))
}
score "as they are" env VERBOSE= "$here/score_nab.sh" "$build" "$@"
for copy in "${copies[@]}"; do
  name="${copy%%|*}"
  score "$name" env VERBOSE= VIRN_NAB_DIR="$corpora/$name" VIRN_NAB_SCORER="$corpora/$name/scorer" \
    "$here/score_nab.sh" "$build" "$@"
done
awk -v s="$sums" -v n="$count" 'BEGIN { split(s, t, " ");
  printf "| mean of %d | %.2f | %.2f | %.2f | | %.1f |\n", n, t[1] / n, t[2] / n, t[3] / n, t[4] / n }'
