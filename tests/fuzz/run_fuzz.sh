#!/usr/bin/env bash
# Builds the Feather reader with clang's libFuzzer, ASan and UBSan, and fuzzes
# it from a corpus of real files.
#
#   run_fuzz.sh SOURCE_DIR GENERATED_DIR WORK_DIR BUDGET WRITER_TOOL REFERENCE_DIR
#
# BUDGET is "runs=N" (a fixed number of inputs: with the fixed seed the same
# inputs on every machine, which is what the test suite uses) or "seconds=N"
# (a longer exploratory run, bench/fuzz/feather_fuzz.sh).
#
# The seeds are the reference files written by other Arrow implementations,
# our own files for the interop cases, compressed and not, and every input
# that once broke the reader (tests/feather/regressions).
set -euo pipefail
source_dir="$1"
generated_dir="$2"
work="$3"
budget="$4"
tool="$5"
reference="$6"

clang="${VIRN_FUZZ_CXX:-clang++}"
if ! command -v "$clang" >/dev/null 2>&1; then
  echo "fuzz: $clang not found; scripts/install-deps.sh installs clang" >&2
  exit 1
fi

mkdir -p "$work"
binary="$work/feather_read_fuzz"
"$clang" -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$source_dir/libs/feather/include" -I"$source_dir/libs/feather/src" -isystem "$generated_dir" \
  "$source_dir/tests/fuzz/feather_read_fuzz.cpp" \
  "$source_dir/libs/feather/src/reader.cpp" "$source_dir/libs/feather/src/writer.cpp" \
  -llz4 -o "$binary"

corpus="$work/corpus"
rm -rf "$corpus"
mkdir -p "$corpus"
if ! compgen -G "$reference/*.feather" >/dev/null; then
  echo "fuzz: no reference files in $reference (the shared folder beside the repository)" >&2
  exit 1
fi
cp "$reference"/*.feather "$corpus/"
cp "$source_dir"/tests/feather/regressions/* "$corpus/"
for desc in "$source_dir"/tests/interop/cases/*.json; do
  name="$(basename "$desc" .json)"
  "$tool" write "$desc" "$corpus/ours_$name.feather"
  "$tool" write "$desc" "$corpus/ours_${name}_frames.feather" --frames-only
  "$tool" write "$desc" "$corpus/ours_${name}_raw.feather" --uncompressed
done

case "$budget" in
  runs=[0-9]*) limit=(-runs="${budget#runs=}") ;;
  seconds=[0-9]*) limit=(-max_total_time="${budget#seconds=}") ;;
  *) echo "fuzz: budget must be runs=N or seconds=N, not '$budget'" >&2; exit 2 ;;
esac

cd "$work"
set +e
# A fixed seed keeps the run repeatable; VIRN_FUZZ_SEED=0 lets libFuzzer pick.
"$binary" "$corpus" -seed="${VIRN_FUZZ_SEED:-1}" "${limit[@]}" -timeout=10 -rss_limit_mb=2048 \
  -max_len=8192 -print_final_stats=1 >"$work/fuzz.log" 2>&1
status=$?
set -e
tail -n 40 "$work/fuzz.log"
exit "$status"
