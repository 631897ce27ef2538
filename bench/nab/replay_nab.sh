#!/usr/bin/env bash
# Replays every NAB series through the engine with virn-replay (the live
# consumer's schedule: judge, record, refit when due) and scores the verdicts
# against NAB's labelled anomaly windows, in the same terms as nab_replay:
# windows detected, detections outside windows per 1,000 judged points, and
# precision next to that of a random detector.
#
#   bench/nab/replay_nab.sh [build-dir] [virn-replay options...]
#
# The grid step (--freq) of each series is its median sample step; other
# options (--min-train, --autofit, --sensitivity, ...) pass through.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../build}"
shift || true
data="${VIRN_NAB_DIR:-$here/../../../shared/datasets/nab}"
replay="$build/virn-replay"
[[ -x "$replay" ]] || { echo "no $replay: build the virn-replay target" >&2; exit 1; }
[[ -f "$data/labels/combined_windows.json" ]] || { echo "no NAB data under $data" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

/usr/bin/python3 - "$replay" "$data" "$work" "$@" <<'PY'
import json, os, subprocess, sys, statistics
from datetime import datetime

replay, data, work, extra = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
windows = json.load(open(os.path.join(data, "labels", "combined_windows.json")))

def when(text):
    return datetime.fromisoformat(text.replace("T", " "))

totals = dict(windows=0, detected=0, judged=0, in_window=0, hits=0, outside=0)
print(f"{'series':60s} {'win':>4s} {'det':>4s} {'judged':>7s} {'hits':>5s} {'out/1k':>7s} {'prec':>6s} {'rand':>6s}")
for key in sorted(windows):
    source = os.path.join(data, "data", key)
    if not os.path.exists(source):  # the labels cover all of NAB, the data a subset
        continue
    rows = [line.rstrip("\n").split(",") for line in open(source)][1:]
    rows = [r for r in rows if len(r) == 2]
    csv = os.path.join(work, "series.csv")
    with open(csv, "w") as out:
        out.write("ds,y\n")
        for ds, y in rows:
            out.write(f"{ds},{y}\n")
    times = [when(ds) for ds, _ in rows]
    step = int(statistics.median((b - a).total_seconds() for a, b in zip(times, times[1:])))
    run = subprocess.run([replay, "--freq", f"{step}s", *extra, csv], capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit(f"{key}: virn-replay failed: {run.stderr}")
    spans = [(when(a), when(b)) for a, b in windows[key]]
    hit = [False] * len(spans)
    judged = in_window = hits = outside = 0
    for line in run.stdout.splitlines():
        ds, _, verdict = line.rsplit(",", 2)
        if verdict == "":
            continue
        judged += 1
        t = when(ds)
        inside = [i for i, (a, b) in enumerate(spans) if a <= t <= b]
        in_window += bool(inside)
        if verdict == "1":
            if inside:
                hits += 1
                for i in inside:
                    hit[i] = True
            else:
                outside += 1
    detections = hits + outside
    precision = hits / detections if detections else 0.0
    random_precision = in_window / judged if judged else 0.0
    print(f"{key:60s} {len(spans):4d} {sum(hit):4d} {judged:7d} {hits:5d} "
          f"{1000 * outside / judged if judged else 0:7.2f} {precision:6.3f} {random_precision:6.3f}")
    for name, value in (("windows", len(spans)), ("detected", sum(hit)), ("judged", judged),
                        ("in_window", in_window), ("hits", hits), ("outside", outside)):
        totals[name] += value

t = totals
detections = t["hits"] + t["outside"]
print(f"\nwindows detected: {t['detected']} / {t['windows']}")
print(f"detections outside windows per 1,000 judged points: {1000 * t['outside'] / max(t['judged'], 1):.2f}")
print(f"precision: {t['hits'] / max(detections, 1):.3f} (random detector: {t['in_window'] / max(t['judged'], 1):.3f})")
PY
