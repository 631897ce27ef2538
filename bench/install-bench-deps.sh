#!/usr/bin/env bash
# Packages that only the benchmarks need: the Python side of the forest
# comparison (scikit-learn, pandas, numpy) and NAB's scorer (pandas,
# simplejson). Not part of CI.
set -euo pipefail
as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}
packages=(python3-sklearn python3-pandas python3-numpy python3-simplejson)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  as_root apt-get update -q
  as_root apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
