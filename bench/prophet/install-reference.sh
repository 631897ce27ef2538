#!/usr/bin/env bash
# Installs the R Prophet package that the fidelity and speed comparison runs
# beside our library. Only for benchmark hosts: CI never needs it.
set -euo pipefail

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

if dpkg-query -W -f='${Status}' r-cran-prophet 2>/dev/null | grep -q 'install ok installed'; then
  echo "install-reference: r-cran-prophet present"
  exit 0
fi
export DEBIAN_FRONTEND=noninteractive
as_root apt-get update -q
as_root apt-get install -y -q --no-install-recommends r-cran-prophet r-base-core
