#!/usr/bin/env bash
# Times the isolation forest against scikit-learn on the same rows in one run
# and prints the ratios. Needs a Release build of iforest_bench and the
# packages of bench/install-bench-deps.sh. Both sides report medians: of three
# repetitions here, of the Python script's runs there.
#   bench/iforest_compare.sh [build-dir]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../build}"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
"$build/bench/iforest_bench" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
  --benchmark_format=json > "$out/virn.json"
/usr/bin/python3 "$here/iforest_sklearn_timing.py" > "$out/sklearn.jsonl"
/usr/bin/python3 - "$out/virn.json" "$out/sklearn.jsonl" <<'PY'
import json, sys
virn = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("aggregate_name") != "median":
        continue
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b["time_unit"]]
    name = b["run_name"]
    case = {"BM_Fit/8640/process_time/real_time": "fit/8640",
            "BM_Fit/259200/process_time/real_time": "fit/259200",
            "BM_JudgeOneRowWithLoad": "judge_one_row_with_load"}.get(name)
    if case:
        virn[case] = (b["real_time"] * scale, b["cpu_time"] * scale)
print(f"{'case':28s} {'virn wall':>11s} {'sklearn wall':>13s} {'ratio':>7s} {'virn cpu':>10s} {'sklearn cpu':>12s} {'ratio':>7s}")
for line in open(sys.argv[2]):
    s = json.loads(line)
    v = virn.get(s["case"])
    if not v:
        continue
    print(f"{s['case']:28s} {v[0]*1e3:9.3f}ms {s['wall_s']*1e3:11.3f}ms {s['wall_s']/v[0]:6.1f}x "
          f"{v[1]*1e3:8.3f}ms {s['cpu_s']*1e3:10.3f}ms {s['cpu_s']/v[1]:6.1f}x")
PY
