#!/usr/bin/env python3
"""The normalised scores of the two halves of the NAB files at hand, from a
score_nab.sh run kept with KEEP=DIR:

    VERBOSE=1 KEEP=DIR bench/nab/score_nab.sh build ... > DIR.txt
    bench/nab/halves.py DIR [DIR.txt]

The halves: the files in sorted name order within each folder, alternately
(A the first, third, ...). A change is developed on one half's per-file
results and kept only when the other does not lose. With the run's VERBOSE
output, the windows with a flag and the flags outside windows of each half
are added.
"""
import csv
import json
import os
import sys

PROFILES = ("standard", "reward_low_FP_rate", "reward_low_FN_rate")


def read_scores(path):
    with open(path, newline="") as f:
        return {r["File"]: float(r["Score"]) for r in csv.DictReader(f)}


def main():
    keep = sys.argv[1]
    nab = os.path.join(keep, "nab")
    windows = json.load(open(os.path.join(nab, "labels", "combined_windows.json")))
    cost = json.load(open(os.path.join(nab, "config", "profiles.json")))
    keys = sorted(k for k in windows if os.path.exists(os.path.join(nab, "data", k)))
    half = {}
    for folder in sorted({k.split("/")[0] for k in keys}):
        for i, k in enumerate(k for k in keys if k.split("/")[0] == folder):
            half[k] = "AB"[i % 2]
    counts = {}
    if len(sys.argv) > 2:
        for line in open(sys.argv[2]):
            fields = line.split()
            if len(fields) == 8 and fields[0] in half:
                counts[fields[0]] = (int(fields[4]), int(fields[5]))
    for profile in PROFILES:
        raw = read_scores(os.path.join(nab, "results", "virn", f"virn_{profile}_scores.csv"))
        null = read_scores(os.path.join(nab, "results", "null", f"null_{profile}_scores.csv"))
        tp_weight = cost[profile]["CostMatrix"]["tpWeight"]
        row = []
        for h in "AB":
            ks = [k for k in keys if half[k] == h]
            s, n = sum(raw[k] for k in ks), sum(null[k] for k in ks)
            p = sum(len(windows[k]) * tp_weight for k in ks)
            text = f"half {h} {100 * (s - n) / (p - n):.1f}"
            if counts:
                found = sum(counts[k][0] for k in ks)
                outside = sum(counts[k][1] for k in ks)
                text += f" ({found}/{sum(len(windows[k]) for k in ks)}, {outside} outside)"
            row.append(text)
        print(f"{profile}: " + ", ".join(row))


if __name__ == "__main__":
    main()
