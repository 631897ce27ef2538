#!/usr/bin/env bash
# Scores the engine on the NAB files at hand with NAB's own scorer, in NAB's
# published protocol (see score_nab.py and README.md beside this script):
#
#   bench/nab/score_nab.sh [build-dir] [virn-replay options...]
#
# for example
#
#   bench/nab/score_nab.sh build --config packaging/tavrix_server.conf
#   bench/nab/score_nab.sh build --sensitivity 0.02 --event-episode 1h --autofit 1d
#
# The options go to every virn-replay run (not --freq or --min-train: the
# protocol sets them per file). Prints one table row: the normalised score of
# the three profiles, the windows with a flag, the flags outside windows and
# the events per module per day on the files without anomalies.
#
# Environment: VIRN_NAB_DIR (NAB data: data/ and labels/), VIRN_NAB_SCORER
# (NAB's scorer), JOBS (parallel replays, 2), LABEL (the row's name),
# VERBOSE=1 (a line per file), KEEP=DIR (keep the scorer's working copy with
# the result files there), SCRATCH (where the series folders live, default
# /dev/shm when it is there: the replays write every row).
# Needs bench/install-bench-deps.sh (pandas and simplejson for the scorer).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../build}"
shift || true
data="${VIRN_NAB_DIR:-$here/../../../shared/datasets/nab}"
scorer="${VIRN_NAB_SCORER:-$here/../../../shared/tools/nab-scorer}"
replay="$(realpath "$build")/virn-replay"
[[ -x "$replay" ]] || { echo "no $replay: build the virn-replay target" >&2; exit 1; }
[[ -d "$data/data" ]] || { echo "no NAB data under $data" >&2; exit 1; }
[[ -f "$scorer/run.py" ]] || { echo "no NAB scorer under $scorer" >&2; exit 1; }
/usr/bin/python3 -c 'import pandas, simplejson' 2>/dev/null ||
  { echo "NAB's scorer needs pandas and simplejson: run bench/install-bench-deps.sh" >&2; exit 1; }

if [[ -n "${KEEP:-}" ]]; then
  [[ ! -e "$KEEP" ]] || { echo "KEEP=$KEEP exists: name a new folder" >&2; exit 1; }
  mkdir -p "$KEEP"
  work="$(realpath "$KEEP")"
else
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
fi
scratch="${SCRATCH:-}"
[[ -n "$scratch" || ! -w /dev/shm ]] || scratch=/dev/shm
series_root="$(mktemp -d "${scratch:-$work}/virn-nab-XXXXXX")"
trap 'rm -rf "$series_root"; [[ -n "${KEEP:-}" ]] || rm -rf "$work"' EXIT
TMPDIR="$series_root" /usr/bin/python3 "$here/score_nab.py" "$replay" "$(realpath "$data/data")" \
  "$(realpath "$scorer")" "$work" "$@"
