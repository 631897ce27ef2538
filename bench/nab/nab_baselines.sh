#!/usr/bin/env bash
# The NAB table of README.md beside this script, in one session: the packaged
# configuration file, the forest at the server's defaults, the README's old
# recommendation (sensitivity 0.02, episodes of an hour) and the same refitted
# daily, each scored by score_nab.sh.
#
#   bench/nab/nab_baselines.sh [build-dir]
#
# Environment as for score_nab.sh; CONFIG names the configuration file of
# the first row (default packaging/tavrix_server.conf).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../build}"
config="${CONFIG:-$here/../../packaging/tavrix_server.conf}"
rows=(
  "the configuration file ($(basename "$config"))|--config $config"
  "the forest at the defaults (sensitivity 0.1, refit 7d)|--backend iforest --sensitivity 0.1 --autofit 7d"
  "the old recommendation (0.02, episodes 1h, refit 7d)|--backend iforest --sensitivity 0.02 --event-episode 1h --autofit 7d"
  "the same, refit daily|--backend iforest --sensitivity 0.02 --event-episode 1h --autofit 1d"
)
header_done=0
for row in "${rows[@]}"; do
  label="${row%%|*}"
  read -r -a options <<< "${row#*|}"
  out="$(LABEL="$label" VERBOSE= "$here/score_nab.sh" "$build" "${options[@]}")"
  if [[ "$header_done" == 0 ]]; then
    echo "$out" | tail -4
    header_done=1
  else
    echo "$out" | tail -1
  fi
done
