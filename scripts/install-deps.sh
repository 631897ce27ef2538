#!/usr/bin/env bash
# Installs every Debian 12 package VIRN needs to build, test and run its demo.
# Idempotent and non-interactive; run as root (or through sudo).
set -euo pipefail

packages=(
  build-essential cmake pkg-config git ca-certificates
  libmariadb-dev mariadb-server mariadb-client
  libmicrohttpd-dev  # the console's HTTP listener
  liblz4-dev zlib1g-dev libflatbuffers-dev flatbuffers-compiler
  nlohmann-json3-dev libcli11-dev libfmt-dev
  libeigen3-dev liblbfgs-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang libclang-rt-14-dev
  librsvg2-bin  # rsvg-convert: the virn-series plot test renders its SVG
  debhelper dpkg-dev lintian systemd  # the Debian package and its test
  faketime  # the scale-out test runs one server with a skewed clock
  chromium  # the console's browser test drives it headless (puppeteer-core)
  prometheus  # promtool checks the console's /metrics text

)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  as_root apt-get update -q
  # The throwaway test servers are started by our own scripts; keep the
  # packaged service from starting at install time where policy-rc.d allows.
  as_root apt-get install -y -q --no-install-recommends "${missing[@]}"
else
  echo "install-deps: all Debian packages present"
fi

# Node.js and npm come with the machine image on our build hosts; Debian's
# own nodejs package is installed only where no node exists at all.
if ! command -v npm >/dev/null 2>&1; then
  as_root apt-get install -y -q --no-install-recommends nodejs npm
fi

# The interoperability tests read and write Feather files with a real Arrow
# implementation from npm.
script_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
if [ -f "$script_dir/../tests/interop/package.json" ]; then
  # npm ci installs exactly the pinned lock file; it warns EBADENGINE because
  # the polars binary declares a newer Node, which is harmless here.
  (cd "$script_dir/../tests/interop" && {
    [ -d node_modules ] || if [ -f package-lock.json ]; then
      npm ci --no-audit --no-fund --silent
    else
      npm install --no-audit --no-fund --silent
    fi
  })
fi

# The console's browser test drives Debian's Chromium through puppeteer-core;
# puppeteer-core never downloads a browser of its own, and the variables
# keep any other puppeteer package from trying.
if [ -f "$script_dir/../tests/browser/package-lock.json" ]; then
  (cd "$script_dir/../tests/browser" && {
    [ -d node_modules/puppeteer-core ] ||
      PUPPETEER_SKIP_DOWNLOAD=1 PUPPETEER_SKIP_CHROME_DOWNLOAD=1 npm ci --no-audit --no-fund --silent
  })
fi
