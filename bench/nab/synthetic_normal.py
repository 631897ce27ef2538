#!/usr/bin/env python3
"""Writes series without anomalies, of kinds the NAB files at hand do not hold,
and a copy of NAB's scorer that knows them, so that score_nab.sh measures the
false events a configuration raises where every event is false:

    bench/nab/synthetic_normal.py OUT [--seeds N]
    VIRN_NAB_DIR=OUT VIRN_NAB_SCORER=OUT/scorer bench/nab/score_nab.sh build --config ...

The table's last column is then the events per module per day on these
series. The kinds are those of NAB's folders that are kept out of this
project's development (counts of mentions, traffic, ad prices), drawn from
their description alone, plus the heavy-tailed latency and the slow wander a
monitoring host sees:

- counts_daily: counts per 5 minutes around a daily wave of 4 to 40, with
  more spread than Poisson counts (a negative binomial);
- counts_low: counts per 5 minutes at 0.3 on average (median 0, now and then
  2 or 3);
- counts_bursty: counts around a daily wave of 10 to 60, with bursts of 1 to 3
  rows at about 3 times the wave twice a day, of random size;
- cpc_hourly: an hourly price around a daily wave, with 18% multiplicative
  noise;
- speed: 5-minute road speed near 62 with rush-hour dips on weekdays and a
  wandering offset, in whole units;
- occupancy: 5-minute lane occupancy, a daily wave lower at weekends, with
  35% multiplicative noise;
- latency: a 5-minute latency near 40 with 15% multiplicative noise, one row
  in a hundred a spike of 2 times or more (a Pareto tail);
- wander: a daily wave of 60 to 75 with a slow random wander of a few units.

Each kind is written with N seeds (3 by default) over 14 days (28 for the
traffic kinds, whose week matters; 1,600 hours for the price). The draws
depend on the kind and the seed only, so a run is repeatable. The series
have no windows: their normalised scores are n/a, and every flag counts as a
flag outside windows.

Environment: VIRN_NAB_SCORER as for score_nab.sh.
"""
import argparse
import csv
import json
import math
import os
import random
import shutil
import sys
from datetime import datetime, timedelta

FOLDER = "syntheticNoAnomaly"
FORMAT = "%Y-%m-%d %H:%M:%S"
PROFILES = ("standard", "reward_low_FP_rate", "reward_low_FN_rate")


def poisson(mean, r):
    if mean > 50:
        return max(0, int(round(r.gauss(mean, math.sqrt(mean)))))
    limit, k, p = math.exp(-mean), 0, 1.0
    while True:
        p *= r.random()
        if p <= limit:
            return k
        k += 1


def negative_binomial(mean, shape, r):
    return poisson(r.gammavariate(shape, mean / shape), r)


def daily_wave(t, low, high, peak_hour):
    hour = t.hour + t.minute / 60
    return low + (high - low) * 0.5 * (1 + math.cos(2 * math.pi * (hour - peak_hour) / 24))


def counts_daily(t, r, state):
    return negative_binomial(daily_wave(t, 4, 40, 14), 4, r)


def counts_low(t, r, state):
    return poisson(0.3, r)


def counts_bursty(t, r, state):
    if state.get("burst", 0) == 0 and r.random() < 2 / 288:
        state["burst"] = r.randint(1, 3)
        state["size"] = math.exp(r.gauss(1.2, 0.5))
    mean = daily_wave(t, 10, 60, 14) * (state["size"] if state.get("burst", 0) else 1)
    state["burst"] = max(0, state.get("burst", 0) - 1)
    return negative_binomial(mean, 6, r)


def cpc_hourly(t, r, state):
    return round(daily_wave(t, 0.08, 0.16, 20) * math.exp(r.gauss(0, 0.18)), 4)


def speed(t, r, state):
    hour = t.hour + t.minute / 60
    dip = 0.0
    if t.weekday() < 5:
        dip = 25 * math.exp(-((hour - 8) / 1.0) ** 2) + 20 * math.exp(-((hour - 17.5) / 1.2) ** 2)
    state["offset"] = 0.9 * state.get("offset", 0.0) + r.gauss(0, 1.5)
    return max(3, int(round(62 - dip * (0.7 + 0.6 * r.random()) + state["offset"])))


def occupancy(t, r, state):
    base = daily_wave(t, 2, 18, 17) * (1.0 if t.weekday() < 5 else 0.6)
    return round(max(0.0, base * math.exp(r.gauss(0, 0.35))), 2)


def latency(t, r, state):
    value = 40 * math.exp(r.gauss(0, 0.15))
    if r.random() < 0.01:
        value *= 1 + r.paretovariate(2.5)
    return round(value, 3)


def wander(t, r, state):
    state["offset"] = 0.995 * state.get("offset", 0.0) + r.gauss(0, 0.3)
    return round(daily_wave(t, 60, 75, 15) + state["offset"] + r.gauss(0, 0.4), 3)


# name, draw, rows, step in seconds, first time
KINDS = [
    ("counts_daily", counts_daily, 4032, 300, datetime(2015, 3, 1)),
    ("counts_low", counts_low, 4032, 300, datetime(2015, 3, 1)),
    ("counts_bursty", counts_bursty, 4032, 300, datetime(2015, 3, 1)),
    ("cpc_hourly", cpc_hourly, 1600, 3600, datetime(2011, 7, 1)),
    ("speed", speed, 8064, 300, datetime(2015, 9, 1)),
    ("occupancy", occupancy, 8064, 300, datetime(2015, 9, 1)),
    ("latency", latency, 4032, 300, datetime(2014, 4, 1)),
    ("wander", wander, 4032, 300, datetime(2014, 1, 1)),
]


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("out")
    parser.add_argument("--seeds", type=int, default=3)
    args = parser.parse_args()
    if args.seeds < 1:
        sys.exit("--seeds must be 1 or more")
    scorer = os.environ.get("VIRN_NAB_SCORER", os.path.join(here, "../../../shared/tools/nab-scorer"))
    if not os.path.isfile(os.path.join(scorer, "run.py")):
        sys.exit(f"no NAB scorer under {scorer}")
    if os.path.exists(args.out):
        sys.exit(f"{args.out} exists: name a new folder")

    os.makedirs(os.path.join(args.out, "data", FOLDER))
    keys = []
    for name, draw, rows, step, first in KINDS:
        for seed in range(args.seeds):
            r = random.Random(f"{name}-{seed}")
            state = {}
            key = f"{FOLDER}/{name}_{seed}.csv"
            with open(os.path.join(args.out, "data", key), "w", newline="") as f:
                out = csv.writer(f)
                out.writerow(["timestamp", "value"])
                for i in range(rows):
                    t = first + timedelta(seconds=i * step)
                    out.writerow([t.strftime(FORMAT), draw(t, r, state)])
            keys.append(key)

    # The scorer scores every labelled key, against the null detector's
    # score of it: none of these has a window, so the null detector scores 0.
    copy = os.path.join(args.out, "scorer")
    shutil.copytree(scorer, copy, symlinks=True)
    with open(os.path.join(copy, "labels", "combined_windows.json"), "w") as f:
        json.dump({k: [] for k in keys}, f, indent=1)
    for profile in PROFILES:
        path = os.path.join(copy, "results", "null", f"null_{profile}_scores.csv")
        with open(path) as f:
            header = next(csv.reader(f))
        with open(path, "w", newline="") as f:
            out = csv.writer(f)
            out.writerow(header)
            for key in keys:
                row = {"Detector": "null", "Profile": profile, "File": key, "Threshold": 0.5, "Score": 0.0,
                       "TP": 0, "TN": 0, "FP": 0, "FN": 0, "Total_Count": 0}
                out.writerow([row.get(column, 0) for column in header])
    print(f"{len(keys)} series in {args.out}/data/{FOLDER}, scorer in {copy}")


if __name__ == "__main__":
    main()
