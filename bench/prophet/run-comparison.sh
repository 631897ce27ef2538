#!/usr/bin/env bash
# Runs the reference package and our library one after the other on every
# example series and on generated 5-minute series of 30 and 900 days, with
# interval width 0.9 and a cross-validation horizon of a tenth of the series'
# span, then prints the comparison. The 900-day series runs ours alone, with a
# 3-day horizon (hundreds of cut-offs).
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
  # The horizon a series gets live: a tenth of its minimum training period,
  # here the whole span of the example.
  horizon=$(python3 -c 'import sys, datetime as d
rows = [l.split(",")[0].strip(chr(34)) for l in open(sys.argv[1]).read().splitlines()[1:] if l]
p = lambda s: d.datetime.fromisoformat(s)
print(f"{(p(rows[-1]) - p(rows[0])).total_seconds() / 86400 / 10:.6f}")' "$out/$name.csv")
  echo "== $name (horizon $horizon days)" >&2
  timeout "$limit" Rscript "$here/reference.R" "$out/$name.csv" 0.9 "$horizon" > "$out/$name.reference.json" \
    2> "$out/$name.reference.log" || echo "reference failed or timed out on $name" >&2
  "$build/bench/prophet/prophet_driver" "$out/$name.csv" 0.9 "$horizon" > "$out/$name.ours.json"
done
echo "== synthetic_900d (ours alone)" >&2
"$build/bench/prophet/prophet_driver" "$out/generated_900d.csv" 0.9 3 > "$out/synthetic_900d.ours.json"

python3 "$here/compare.py" "$out"
