#!/usr/bin/env bash
# Installs the dependencies, builds VIRN and runs the whole test suite: once
# in a Release build, then once more under AddressSanitizer and
# UndefinedBehaviorSanitizer. The throwaway MariaDB server that the database
# tests need is started and stopped by CTest itself.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

bash scripts/install-deps.sh

jobs="${VIRN_JOBS:-$(nproc)}"

echo "== Release build and tests"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DVIRN_WERROR=ON
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

if [ "${VIRN_SKIP_SANITIZERS:-0}" != "1" ]; then
  echo "== AddressSanitizer + UndefinedBehaviorSanitizer build and tests"
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVIRN_WERROR=ON \
    -DVIRN_SANITIZE=address,undefined -DVIRN_BUILD_BENCH=OFF
  cmake --build build-asan -j"$jobs"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan --output-on-failure -j"$jobs" -LE sanitizer-skip
fi
