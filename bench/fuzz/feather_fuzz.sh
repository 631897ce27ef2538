#!/usr/bin/env bash
# An exploratory fuzz run of the Feather reader bounded by time, for looking
# beyond the fixed inputs that the test suite tries. Any input that breaks the
# reader belongs in tests/feather/regressions and in the corrupt-file table.
#
#   bench/fuzz/feather_fuzz.sh [SECONDS] [BUILD_DIR]
#
# VIRN_FUZZ_SEED=0 lets libFuzzer pick a seed of its own.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
seconds="${1:-600}"
build="${2:-$root/build}"
tool="$build/tests/interop/feather_interop_tool"
generated="$(find "$build" -name arrow_ipc_generated.h -printf '%h\n' -quit)"
if [ ! -x "$tool" ] || [ -z "$generated" ]; then
  echo "feather_fuzz: build the tree first (cmake --build $build)" >&2
  exit 1
fi
exec bash "$root/tests/fuzz/run_fuzz.sh" "$root" "$generated" "$build/fuzz-explore" \
  "seconds=$seconds" "$tool" "$root/../shared/datasets/feather"
