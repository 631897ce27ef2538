#!/usr/bin/python3
"""NAB replay of scikit-learn's IsolationForest, for comparison with nab_replay.

Same schedule, same prepared tables, same derived features and the same
contamination as the C++ harness; prints the same JSON lines with
"impl": "sklearn". A sample is judged by the latest model fitted before it,
so the samples between two fits are judged in one batch.
"""

import argparse
import json
import os
import sys

import numpy as np
import pandas as pd
from sklearn.ensemble import IsolationForest
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

SECOND = 1_000_000_000
HOUR = 3600 * SECOND
DAY = 24 * HOUR


def read_series(path):
    frame = pd.read_csv(path)
    ds = pd.to_datetime(frame["timestamp"]).to_numpy().astype("datetime64[ns]").astype(np.int64)
    return ds, frame["value"].to_numpy(dtype=np.float64)


def median_step(ds):
    steps = np.sort(np.diff(ds))
    n = len(steps)
    return int(steps[n // 2]) if n % 2 else int((steps[n // 2 - 1] + steps[n // 2]) // 2)


def prepare(ds, y, step):
    order = np.argsort(ds, kind="stable")
    sds, sy = ds[order], y[order]
    first, last = sds[0], sds[-1]
    midnight = (first // DAY) * DAY
    start = midnight + ((first - midnight) // step) * step
    grid = np.arange(start, last + 1, step, dtype=np.int64)
    idx = np.searchsorted(sds, grid, side="right") - 1
    ok = idx >= 0
    return grid[ok], sy[idx[ok]]


def hour_of_day(ds):
    return (ds % DAY) // HOUR


def day_of_week(ds):
    return ((ds // DAY) + 3) % 7


def profile(ds, y, slot_of, slots):
    slot = slot_of(ds)
    sums = np.bincount(slot, weights=y, minlength=slots)
    counts = np.bincount(slot, minlength=slots)
    out = np.full(slots, y.mean())
    has = counts > 0
    out[has] = sums[has] / counts[has]
    return out


def hour_of_week(ds):
    return day_of_week(ds) * 24 + hour_of_day(ds)


class Features:
    """The derived inputs of the C++ pipeline; profiles are learnt at fit."""

    def __init__(self, names):
        self.names = names
        self.day = None
        self.week = None

    def fit(self, ds, y):
        if "day_residual" in self.names:
            self.day = profile(ds, y, hour_of_day, 24)
        if "week_residual" in self.names:
            self.week = profile(ds, y, hour_of_week, 168)
        return self

    def transform(self, ds, y):
        cols = []
        for name in self.names:
            if name == "y":
                cols.append(y)
            elif name == "time_of_day":
                angle = 2 * np.pi * (ds % DAY).astype(np.float64) / DAY
                cols += [np.sin(angle), np.cos(angle)]
            elif name == "hour":
                cols.append(hour_of_day(ds).astype(np.float64))
            elif name == "day_of_week":
                cols.append(day_of_week(ds).astype(np.float64))
            elif name == "day_residual":
                cols.append(y - self.day[hour_of_day(ds)])
            elif name == "week_residual":
                cols.append(y - self.week[hour_of_week(ds)])
            else:
                raise ValueError("unknown feature " + name)
        return np.column_stack(cols)


def replay(ds, y, windows, names, min_train, refit, history, contamination, seed):
    step = median_step(ds)
    n = len(ds)
    verdict = np.zeros(n, dtype=bool)
    judged = np.zeros(n, dtype=bool)
    model = None
    last_fit = None
    lo = 0
    fits = 0
    segment_start = None
    for i in range(n):
        t = ds[i]
        while lo <= i and ds[lo] <= t - history:
            lo += 1
        if last_fit is None or t - last_fit > refit:
            if ds[i] - ds[lo] > min_train:
                # Samples since the previous fit, this one included, are
                # judged by the previous model.
                if model is not None:
                    judge(model, ds, y, segment_start, i + 1, verdict, judged)
                last_fit = t
                gds, gy = prepare(ds[lo:i + 1], y[lo:i + 1], step)
                features = Features(names).fit(gds, gy)
                forest = make_pipeline(StandardScaler(),
                                       IsolationForest(contamination=contamination, random_state=seed))
                forest.fit(features.transform(gds, gy))
                model = (features, forest)
                segment_start = i + 1
                fits += 1
    if model is not None:
        judge(model, ds, y, segment_start, n, verdict, judged)

    counts = dict(windows=len(windows), judged_windows=0, detected_windows=0, fits=fits)
    inside = np.zeros(n, dtype=bool)
    for start, end in windows:
        in_w = (ds >= start) & (ds <= end)
        inside |= in_w
        counts["judged_windows"] += int((in_w & judged).any())
        counts["detected_windows"] += int((in_w & judged & verdict).any())
    counts["judged"] = int(judged.sum())
    counts["judged_inside"] = int((judged & inside).sum())
    counts["detections"] = int((judged & verdict).sum())
    counts["detections_inside"] = int((judged & verdict & inside).sum())
    return counts


def judge(model, ds, y, start, end, verdict, judged):
    if start >= end:
        return
    features, forest = model
    labels = forest.predict(features.transform(ds[start:end], y[start:end]))
    verdict[start:end] = labels == -1
    judged[start:end] = True


def parse_time(text):
    return int(pd.Timestamp(text).value)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--data", default=os.path.join(here, "..", "..", "..", "shared", "datasets", "nab"))
    parser.add_argument("--min-train-days", default="30")
    parser.add_argument("--refit-days", default="7")
    parser.add_argument("--contamination", type=float, default=0.05)
    parser.add_argument("--features", action="append")
    parser.add_argument("--seed", type=int, default=42)
    parser.add_argument("--per-series", action="store_true")
    args = parser.parse_args()
    feature_sets = args.features or ["y", "y,time_of_day"]
    min_train = int(float(args.min_train_days) * DAY)
    refit = int(float(args.refit_days) * DAY)
    history = 900 * DAY

    with open(os.path.join(args.data, "labels", "combined_windows.json")) as f:
        labels = json.load(f)
    series = []
    for key, wins in labels.items():
        path = os.path.join(args.data, "data", key)
        if not os.path.exists(path):
            continue
        ds, y = read_series(path)
        series.append((key, ds, y, [(parse_time(a), parse_time(b)) for a, b in wins]))

    for names in feature_sets:
        total = {}
        for key, ds, y, wins in series:
            c = replay(ds, y, wins, names.split(","), min_train, refit, history, args.contamination, args.seed)
            if args.per_series:
                print(json.dumps(dict(impl="sklearn", features=names, series=key, **c)))
            for k, v in c.items():
                total[k] = total.get(k, 0) + v
        out = dict(impl="sklearn", features=names, series="all", min_train_days=args.min_train_days,
                   refit_days=args.refit_days, contamination=args.contamination, seed=args.seed, **total)
        print(json.dumps(out), flush=True)


if __name__ == "__main__":
    sys.exit(main())
