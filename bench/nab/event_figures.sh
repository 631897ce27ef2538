#!/usr/bin/env bash
# The figures for choosing a sensitivity: every NAB series replayed through
# the engine with virn-replay (the live consumer's schedule) at several
# sensitivities, scored by the events an operator would get, with one event
# per anomalous value (the default) and with episodes.
#
#   bench/nab/event_figures.sh [build-dir]
#
# Environment: SENSITIVITIES ("0.02 0.05 0.1 0.2"), EPISODE ("1h"), and any
# further virn-replay options in REPLAY_OPTIONS (default: the server's
# defaults, --min-train 30d --autofit 7d).
#
# Per sensitivity and event setting: NAB windows that got at least one event,
# events per 1,000 points outside the windows, precision (events inside a
# window / all events) and events per series per day. Episodes change no
# verdict, only which verdicts become events, so one replay with episodes on
# gives both columns: without episodes every anomalous value is an event.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../build}"
data="${VIRN_NAB_DIR:-$here/../../../shared/datasets/nab}"
replay="$build/virn-replay"
[[ -x "$replay" ]] || { echo "no $replay: build the virn-replay target" >&2; exit 1; }
[[ -f "$data/labels/combined_windows.json" ]] || { echo "no NAB data under $data" >&2; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

/usr/bin/python3 - "$replay" "$data" "$work" "${SENSITIVITIES:-0.02 0.05 0.1 0.2}" "${EPISODE:-1h}" \
  ${REPLAY_OPTIONS:-} <<'PY'
import json, os, subprocess, sys, statistics
from concurrent.futures import ThreadPoolExecutor
from datetime import datetime

replay, data, work, sensitivities, episode = sys.argv[1:6]
extra = sys.argv[6:]
windows = json.load(open(os.path.join(data, "labels", "combined_windows.json")))


def when(text):
    return datetime.fromisoformat(text.replace("T", " "))


series = []
for key in sorted(windows):
    source = os.path.join(data, "data", key)
    if not os.path.exists(source):  # the labels cover all of NAB, the data a subset
        continue
    rows = [line.rstrip("\n").split(",") for line in open(source)][1:]
    rows = [r for r in rows if len(r) == 2]
    csv = os.path.join(work, key.replace("/", "_"))
    with open(csv, "w") as out:
        out.write("ds,y\n")
        for ds, y in rows:
            out.write(f"{ds},{y}\n")
    times = [when(ds) for ds, _ in rows]
    step = int(statistics.median((b - a).total_seconds() for a, b in zip(times, times[1:])))
    days = (times[-1] - times[0]).total_seconds() / 86400
    series.append((key, csv, step, days, [(when(a), when(b)) for a, b in windows[key]]))


def score(sensitivity, item):
    key, csv, step, days, spans = item
    run = subprocess.run([replay, "--freq", f"{step}s", "--sensitivity", sensitivity, "--event-episode", episode,
                          *extra, csv], capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit(f"{key}: virn-replay failed: {run.stderr}")
    # Per event setting: windows hit, events inside, events outside.
    out = {"plain": [set(), 0, 0], "episodes": [set(), 0, 0]}
    outside_points = 0
    for line in run.stdout.splitlines():
        ds, _y, verdict, event = line.rsplit(",", 3)
        t = when(ds)
        inside = [i for i, (a, b) in enumerate(spans) if a <= t <= b]
        if not inside:
            outside_points += 1
        for name, raised in (("plain", verdict == "1"), ("episodes", event == "1")):
            if not raised:
                continue
            if inside:
                out[name][0].update(inside)
                out[name][1] += 1
            else:
                out[name][2] += 1
    return len(spans), outside_points, days, out


print(f"NAB corpus: {len(series)} series, {sum(len(s[4]) for s in series)} labelled windows; "
      f"episodes of {episode}; options: {' '.join(extra) or '(server defaults)'}")
print(f"{'sensitivity':>11s} {'events':>9s} {'windows':>9s} {'ev/1k out':>10s} {'precision':>9s} {'ev/day':>7s}")
workers = max(os.cpu_count() or 1, 1)
for sensitivity in sensitivities.split():
    with ThreadPoolExecutor(workers) as pool:
        results = list(pool.map(lambda item: score(sensitivity, item), series))
    total_windows = sum(r[0] for r in results)
    outside_points = sum(r[1] for r in results)
    days = sum(r[2] for r in results)
    for name, label in (("plain", "each value"), ("episodes", f"episodes {episode}")):
        hit = sum(len(r[3][name][0]) for r in results)
        inside = sum(r[3][name][1] for r in results)
        outside = sum(r[3][name][2] for r in results)
        events = inside + outside
        print(f"{sensitivity:>11s} {label:>9s} {hit:4d}/{total_windows:<4d} {1000 * outside / outside_points:10.2f} "
              f"{inside / max(events, 1):9.3f} {events / days:7.2f}")
PY
