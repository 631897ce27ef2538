#!/usr/bin/env python3
"""Writes a copy of the NAB files at hand with their timestamps disturbed as a
collector's are, and a copy of NAB's scorer whose label windows fit the new
times, so that score_nab.sh scores the engine on data it was not developed on:

    bench/nab/perturb.py OUT [--shift S] [--jitter S] [--drop SHARE] [--scale FACTOR] [--seed TEXT]
    VIRN_NAB_DIR=OUT VIRN_NAB_SCORER=OUT/scorer bench/nab/score_nab.sh build --config ...

--shift moves every timestamp by S seconds (an agent whose cycle starts a few
minutes past the grid's marks); --jitter moves each row but the first by a
whole number of seconds drawn uniformly from [-S, S] (a collector's clock and
queue); --drop leaves out each row but the first with that probability (an
agent that missed its turn); --scale multiplies every value by FACTOR (the
same quantity in other units: bytes or megabytes, seconds or milliseconds).
The draws depend on the file's name and the
seed only, so a run is repeatable. Each window is narrowed to the rows kept
inside it, as NAB's scorer wants windows that begin and end on a row.

Environment: VIRN_NAB_DIR and VIRN_NAB_SCORER as for score_nab.sh.
"""
import argparse
import bisect
import csv
import datetime
import json
import os
import random
import shutil
import sys

FORMAT = "%Y-%m-%d %H:%M:%S"


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("out")
    parser.add_argument("--shift", type=int, default=0)
    parser.add_argument("--jitter", type=int, default=0)
    parser.add_argument("--drop", type=float, default=0.0)
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--seed", default="")
    args = parser.parse_args()
    if args.jitter < 0 or not 0 <= args.drop < 1 or not args.scale > 0:
        sys.exit("--jitter must be 0 or more, --drop a share below 1 and --scale above 0")
    data = os.path.join(os.environ.get("VIRN_NAB_DIR", os.path.join(here, "../../../shared/datasets/nab")), "data")
    scorer = os.environ.get("VIRN_NAB_SCORER", os.path.join(here, "../../../shared/tools/nab-scorer"))
    if os.path.exists(args.out):
        sys.exit(f"{args.out} exists: name a new folder")

    windows_path = os.path.join(scorer, "labels", "combined_windows.json")
    windows = json.load(open(windows_path))
    for folder in sorted(os.listdir(data)):
        if not os.path.isdir(os.path.join(data, folder)):
            continue
        os.makedirs(os.path.join(args.out, "data", folder))
        for name in sorted(os.listdir(os.path.join(data, folder))):
            if not name.endswith(".csv"):
                continue
            key = f"{folder}/{name}"
            draw = random.Random(f"{key} {args.seed}")
            with open(os.path.join(data, folder, name), newline="") as source:
                rows = list(csv.reader(source))
            kept = [rows[0]]
            for i, (stamp, value) in enumerate(rows[1:]):
                if i > 0 and draw.random() < args.drop:
                    continue
                moved = args.shift + (draw.randint(-args.jitter, args.jitter) if i > 0 and args.jitter else 0)
                when = datetime.datetime.strptime(stamp, FORMAT) + datetime.timedelta(seconds=moved)
                kept.append([when.strftime(FORMAT), value if args.scale == 1 else repr(float(value) * args.scale)])
            with open(os.path.join(args.out, "data", folder, name), "w", newline="") as target:
                csv.writer(target).writerows(kept)
            times = [row[0] for row in kept[1:]]
            narrowed = []
            for start, end in windows.get(key, []):
                first = bisect.bisect_left(times, shifted(start, args.shift))
                last = bisect.bisect_right(times, shifted(end, args.shift)) - 1
                if first <= last:
                    narrowed.append([times[first] + ".000000", times[last] + ".000000"])
            if key in windows:
                windows[key] = narrowed
    shutil.copytree(scorer, os.path.join(args.out, "scorer"), symlinks=True)
    with open(os.path.join(args.out, "scorer", "labels", "combined_windows.json"), "w") as out:
        json.dump(windows, out, indent=4)


def shifted(stamp, seconds):
    return (datetime.datetime.strptime(stamp[:19], FORMAT) + datetime.timedelta(seconds=seconds)).strftime(FORMAT)


if __name__ == "__main__":
    main()
