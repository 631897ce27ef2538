#!/usr/bin/env bash
# Runs the reference package and our library one after the other on every
# example series and on generated 5-minute series of 30 and 900 days, with
# interval width 0.9 and a 3-day cross-validation horizon, then prints the
# comparison. The 900-day series runs ours alone.
#
#   run-comparison.sh <build dir> <output dir> [reference timeout seconds]
set -euo pipefail

build=${1:?build dir}
out=${2:?output dir}
limit=${3:-3600}
here=$(cd "$(dirname "$0")" && pwd)
data=${PROPHET_DATA:-/work/shared/datasets/prophet}
mkdir -p "$out"

python3 "$here/make_series.py" 30 "$out/generated_30d.csv" 7
python3 "$here/make_series.py" 900 "$out/generated_900d.csv" 9

series=(
  "synthetic_30d:$out/generated_30d.csv"
  "air_passengers:$data/example_air_passengers.csv"
  "retail_sales:$data/example_retail_sales.csv"
  "yosemite_temps:$data/example_yosemite_temps.csv"
  "peyton_manning:$data/example_wp_log_peyton_manning.csv"
)
for entry in "${series[@]}"; do
  name=${entry%%:*}
  csv=${entry#*:}
  # The reference reads the CSV with R; old Mac line ends need converting.
  tr '\r' '\n' < "$csv" | sed '/^$/d' > "$out/$name.csv"
  echo "== $name" >&2
  timeout "$limit" Rscript "$here/reference.R" "$out/$name.csv" 0.9 3 > "$out/$name.reference.json" \
    2> "$out/$name.reference.log" || echo "reference failed or timed out on $name" >&2
  "$build/bench/prophet/prophet_driver" "$out/$name.csv" 0.9 3 > "$out/$name.ours.json"
done
echo "== synthetic_900d (ours alone)" >&2
"$build/bench/prophet/prophet_driver" "$out/generated_900d.csv" 0.9 3 > "$out/synthetic_900d.ours.json"

python3 "$here/compare.py" "$out"
