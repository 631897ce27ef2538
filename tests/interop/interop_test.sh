#!/usr/bin/env bash
# Feather files written by us must be read correctly by independent Arrow
# implementations (apache-arrow JS and polars, through feather-check), and
# files they write must be read correctly by us.
#
#   interop_test.sh TOOL INTEROP_DIR
set -euo pipefail
tool="$1"
here="$2"

if [ ! -d "$here/node_modules/nodejs-polars" ] || [ ! -d "$here/node_modules/apache-arrow" ]; then
  echo "interop: $here/node_modules is missing; run scripts/install-deps.sh (npm ci in tests/interop)" >&2
  exit 1
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

cases=("$here"/cases/*.json)
"$tool" generate 70000 "$work/series_70000.json"
cases+=("$work/series_70000.json")

# Ours: default LZ4 (raw where it does not compress), LZ4 frames for every
# buffer, and uncompressed. Theirs: LZ4, uncompressed, several batches.
our_variants=("lz4::LZ4_FRAME" "frames:--frames-only:LZ4_FRAME" "raw:--uncompressed:none")
# Batches of 4 rows for the small cases, 30,000 for the large one.
their_variants=('lz4:"compression":"lz4"' 'raw:"compression":"uncompressed"'
  'batches:"compression":"lz4","batchRows":@' 'rawbatches:"compression":"uncompressed","batchRows":@')

jobs="$work/jobs.json"
sep="["
{
  for desc in "${cases[@]}"; do
    name="$(basename "$desc" .json)"
    for variant in "${our_variants[@]}"; do
      IFS=':' read -r label option _ <<<"$variant"
      file="$work/ours_${name}_$label.feather"
      # shellcheck disable=SC2086  # option is zero or one word
      "$tool" write "$desc" "$file" $option >&2 || fail "$name ($label): our writer failed"
      printf '%s\n{"op":"read","file":"%s","report":"%s.report"}' "$sep" "$file" "$file"
      sep=","
    done
    batch_rows=4
    [ "$name" != series_70000 ] || batch_rows=30000
    for variant in "${their_variants[@]}"; do
      label="${variant%%:*}"
      variant="${variant//@/$batch_rows}"
      printf '%s\n{"op":"write","desc":"%s","out":"%s",%s}' "$sep" "$desc" "$work/theirs_${name}_$label.feather" "${variant#*:}"
    done
  done
  # An empty table as Arrow C++ writes it: no record batch, no Schema message.
  printf '%s\n{"op":"write","desc":"%s","out":"%s","noBatches":true}\n]\n' "$sep" "$here/cases/empty.json" "$work/theirs_nobatch.feather"
} >"$jobs"

node "$here/batch-check.mjs" "$jobs" || fail "feather-check rejected files (see above)"

for desc in "${cases[@]}"; do
  name="$(basename "$desc" .json)"
  for variant in "${our_variants[@]}"; do
    IFS=':' read -r label _ codec <<<"$variant"
    report="$work/ours_${name}_$label.feather.report"
    [ -f "$report" ] || continue
    "$tool" check-report "$desc" "$report" "$codec" || fail "$name ($label): values read back by feather-check differ"
  done
  for variant in "${their_variants[@]}"; do
    label="${variant%%:*}"
    file="$work/theirs_${name}_$label.feather"
    [ -f "$file" ] || { fail "$name ($label): feather-check wrote nothing"; continue; }
    "$tool" check-read "$desc" "$file" || fail "$name ($label): our reader disagrees with polars' file"
  done
done
"$tool" check-read "$here/cases/empty.json" "$work/theirs_nobatch.feather" || fail "empty table without batches"

if [ "$failures" -gt 0 ]; then
  echo "interop: $failures failure(s)" >&2
  exit 1
fi
echo "interop: all files agree"
