#!/usr/bin/env python3
"""Scores the engine on NAB with NAB's own scorer, in NAB's published protocol.

Run through score_nab.sh, which finds the tools and the data:

    score_nab.py REPLAY DATA SCORER WORK [virn-replay options...]

Each file of DATA/<folder>/<file>.csv is replayed once, in time order, through
virn-replay. The first 15% of a file's rows, at most 750, are NAB's
probationary period: the series learns from them and its first fit happens
exactly when the last of them is recorded (--min-train one second under their
span), so the first row NAB scores is the first row judged. Every later row is
judged in order; a flag as an operator would see it (an event, after the event
policy when an episode or a daily budget is set) is anomaly_score 1, any other
row 0. The result files go into a working copy of NAB's scorer (WORK), which
scores them for its three profiles at threshold 0.5; the normalised score is
100 * (S - N) / (P - N) summed over the files scored (N: the null detector's
scores, P: windows x tpWeight).
"""

import csv
import json
import math
import os
import shutil
import statistics
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from datetime import datetime

DETECTOR = "virn"  # NAB cuts detector names at the first "_"
PROFILES = ("standard", "reward_low_FP_rate", "reward_low_FN_rate")
PROBATION_SHARE = 0.15
PROBATION_CAP = 750  # NAB: 0.15 * 5000 rows


def when(text):
    return datetime.fromisoformat(text.replace("T", " "))


def probation_rows(rows):
    # The scorer's own rule (Sweeper._getProbationaryLength).
    return int(min(math.floor(PROBATION_SHARE * rows), PROBATION_CAP))


class Series:
    def __init__(self, key, data):
        self.key = key
        with open(os.path.join(data, key), newline="") as f:
            reader = csv.reader(f)
            header = next(reader)
            if header[:2] != ["timestamp", "value"]:
                sys.exit(f"{key}: expected the header timestamp,value, not {header}")
            self.rows = [(r[0], r[1]) for r in reader if r]
        self.times = [when(t) for t, _ in self.rows]
        steps = [(b - a).total_seconds() for a, b in zip(self.times, self.times[1:])]
        # NAB's files have gaps, repeated and even backward steps: the grid
        # step is the usual one, in whole minutes as agents' intervals are
        # (times that jitter put the median a second or two off them).
        median = statistics.median(steps)
        self.freq = int(round(median / 60) * 60) if median >= 60 else int(median)
        self.probation = probation_rows(len(self.rows))
        span = (self.times[self.probation - 1] - self.times[0]).total_seconds()
        # The first fit comes with the first row whose span from the first
        # row exceeds min_train: the probationary period's last row.
        self.min_train = int(span) - 1
        self.scores = None
        self.first_judged = None
        self.seconds = 0.0


def replay(series, replay_bin, work, extra):
    csv_path = os.path.join(work, "in", series.key.replace("/", "_"))
    with open(csv_path, "w") as out:
        out.write("ds,y\n")
        for t, y in series.rows:
            out.write(f"{t},{y}\n")
    # Given on the command line, ours win over a --config file's.
    command = [replay_bin, *extra, "--freq", f"{series.freq}s", "--min-train", f"{series.min_train}s", csv_path]
    started = time.monotonic()
    run = subprocess.run(command, capture_output=True, text=True)
    series.seconds = time.monotonic() - started
    if run.returncode != 0:
        sys.exit(f"{series.key}: virn-replay failed ({run.returncode}): {run.stderr[-2000:]}")
    lines = run.stdout.splitlines()
    if len(lines) != len(series.rows):
        sys.exit(f"{series.key}: {len(lines)} verdicts for {len(series.rows)} rows")
    scores = []
    for i, line in enumerate(lines):
        fields = line.split(",")
        # ds,y,verdict or, with an event policy, ds,y,verdict,event: the
        # flag an operator sees is the last column.
        flag = fields[-1] == "1"
        if fields[2] != "" and series.first_judged is None:
            series.first_judged = i
        scores.append(1 if flag and i >= series.probation else 0)
    series.scores = scores
    return series


def write_result(series, windows, results):
    folder, name = series.key.split("/")
    os.makedirs(os.path.join(results, DETECTOR, folder), exist_ok=True)
    spans = [(when(a), when(b)) for a, b in windows]
    with open(os.path.join(results, DETECTOR, folder, f"{DETECTOR}_{name}"), "w") as out:
        out.write("timestamp,value,anomaly_score,label\n")
        for (t, y), when_t, score in zip(series.rows, series.times, series.scores):
            label = int(any(a <= when_t <= b for a, b in spans))
            out.write(f"{t},{y},{score},{label}\n")


def quiet_folder(key):
    """The folder of a file key when it holds series without anomalies
    (artificialNoAnomaly, and any other *NoAnomaly corpus), else None."""
    folder = key.split("/")[0]
    return folder if folder.endswith("NoAnomaly") else None


def counts(series, windows):
    """Windows with a flag, flags outside every window (scored rows only)."""
    spans = [(when(a), when(b)) for a, b in windows]
    hit = [False] * len(spans)
    outside = 0
    for i in range(series.probation, len(series.rows)):
        if not series.scores[i]:
            continue
        inside = [k for k, (a, b) in enumerate(spans) if a <= series.times[i] <= b]
        for k in inside:
            hit[k] = True
        outside += not inside
    return sum(hit), outside


def read_scores(path, keys):
    with open(path, newline="") as f:
        return {r["File"]: float(r["Score"]) for r in csv.DictReader(f) if r["File"] in keys}


def main():
    replay_bin, data, scorer, work = sys.argv[1:5]
    extra = sys.argv[5:]
    jobs = int(os.environ.get("JOBS", "2"))
    verbose = os.environ.get("VERBOSE", "") not in ("", "0")
    label = os.environ.get("LABEL") or (" ".join(extra) if extra else "virn-replay defaults")
    for option in extra:
        name = option.split("=", 1)[0]
        if name in ("--freq", "--min-train", "--folder", "--batch", "--forecast"):
            sys.exit(f"{name} is not an option here: the protocol sets the grid step (the file's median step) "
                     f"and the first fit (at the end of the probationary period) per file, and replays every row")

    copy = os.path.join(work, "nab")
    shutil.copytree(scorer, copy, symlinks=True)
    os.symlink(os.path.realpath(data), os.path.join(copy, "data"))
    os.makedirs(os.path.join(work, "in"))
    windows = json.load(open(os.path.join(copy, "labels", "combined_windows.json")))
    cost = json.load(open(os.path.join(copy, "config", "profiles.json")))

    keys = sorted(k for k in windows if os.path.exists(os.path.join(data, k)))
    missing = sorted(k for k in windows if k not in keys)
    if missing:
        sys.exit(f"the scorer needs a data file for every labelled key; missing: {missing}")
    series = [Series(k, data) for k in keys]

    started = time.monotonic()
    # The longest files first, so that the last one to finish is short.
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        done = list(pool.map(lambda s: replay(s, replay_bin, work, extra),
                             sorted(series, key=lambda s: -len(s.rows))))
    replay_seconds = time.monotonic() - started
    late = [s for s in done if s.first_judged != s.probation]
    for s in late:
        print(f"warning: {s.key}: first row judged {s.first_judged}, NAB scores from row {s.probation}",
              file=sys.stderr)

    results = os.path.join(copy, "results")
    for s in series:
        write_result(s, windows[s.key], results)
    with open(os.path.join(copy, "th.json"), "w") as out:
        json.dump({DETECTOR: {p: {"threshold": 0.5, "score": None} for p in PROFILES}}, out)
    started = time.monotonic()
    run = subprocess.run([sys.executable, "run.py", "-d", DETECTOR, "--score", "-t", "th.json",
                          "--skipConfirmation", "-n", str(jobs)], cwd=copy, capture_output=True, text=True)
    score_seconds = time.monotonic() - started
    if run.returncode != 0:
        sys.exit(f"NAB's scorer failed: {run.stdout[-2000:]}{run.stderr[-2000:]}")

    normalised = {}
    per_file = {}
    for profile in PROFILES:
        raw = read_scores(os.path.join(results, DETECTOR, f"{DETECTOR}_{profile}_scores.csv"), set(keys))
        null = read_scores(os.path.join(results, "null", f"null_{profile}_scores.csv"), set(keys))
        if set(raw) != set(keys) or set(null) != set(keys):
            sys.exit(f"{profile}: the scores cover {len(raw)} files, the null scores {len(null)}, of {len(keys)}")
        tp_weight = cost[profile]["CostMatrix"]["tpWeight"]
        s_sum = sum(raw.values())
        n_sum = sum(null.values())
        p_sum = sum(len(windows[k]) * tp_weight for k in keys)
        # Files without windows (a corpus of normal series only) have no
        # normalised score: every flag there is false, which the flags
        # outside windows and the events per module per day count.
        normalised[profile] = 100 * (s_sum - n_sum) / (p_sum - n_sum) if p_sum != n_sum else math.nan
        per_file[profile] = raw

    found = outside = 0
    quiet_flags = 0
    quiet_days = 0.0
    if verbose:
        print(f"{'file':62s} {'rows':>6s} {'freq':>5s} {'win':>3s} {'hit':>3s} {'out':>5s} "
              f"{'std':>7s} {'secs':>6s}")
    for s in series:
        hit, out = counts(s, windows[s.key])
        found += hit
        outside += out
        if quiet_folder(s.key):
            quiet_flags += sum(s.scores)
            quiet_days += (s.times[-1] - s.times[s.probation]).total_seconds() / 86400
        if verbose:
            print(f"{s.key:62s} {len(s.rows):6d} {s.freq:5d} {len(windows[s.key]):3d} {hit:3d} {out:5d} "
                  f"{per_file['standard'][s.key]:7.2f} {s.seconds:6.1f}")
    total_windows = sum(len(windows[k]) for k in keys)
    per_day = quiet_flags / quiet_days if quiet_days else 0.0

    print(f"\nNAB, {len(keys)} files, {total_windows} windows, threshold 0.5 "
          f"(replay {replay_seconds:.0f} s on {jobs} jobs, scoring {score_seconds:.0f} s)")
    quiet_folders = sorted({quiet_folder(s.key) for s in series} - {None})
    print("| settings | standard | reward_low_FP_rate | reward_low_FN_rate | windows with a flag "
          f"| flags outside windows | events per module per day ({', '.join(quiet_folders) or 'no such files'}) |")
    print("|---|---|---|---|---|---|---|")
    shown = {p: "n/a" if math.isnan(v) else f"{v:.1f}" for p, v in normalised.items()}
    print(f"| {label} | {shown['standard']} | {shown['reward_low_FP_rate']} "
          f"| {shown['reward_low_FN_rate']} | {found}/{total_windows} | {outside} | {per_day:.2f} |")


if __name__ == "__main__":
    main()
