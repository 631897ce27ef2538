#!/usr/bin/python3
"""Times scikit-learn's IsolationForest on the rows iforest_bench uses.

Fit: StandardScaler + IsolationForest(contamination=0.05) on y and the
sine/cosine of the time of day, for 8,640 and 259,200 rows. Judging one row:
load the pickled pipeline from a file with joblib, then predict one row.
Prints one JSON object per measurement: the median of several runs in
seconds, wall and CPU.
"""

import json
import os
import statistics
import tempfile
import time

import joblib
import numpy as np
from sklearn.ensemble import IsolationForest
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

DAY_NS = 86_400 * 1_000_000_000


def bench_rows(n):
    i = np.arange(n, dtype=np.uint64)
    jitter = ((i * np.uint64(2654435761)) & np.uint64(0xFFFFFFFF)).astype(np.float64) / 4294967296.0 * 4.0 - 2.0
    ds = np.int64(1_704_067_200) * 1_000_000_000 + i.astype(np.int64) * 300_000_000_000
    y = 50.0 + 30.0 * np.sin(2 * np.pi * (i % 288).astype(np.float64) / 288.0) + jitter
    angle = 2 * np.pi * (ds % DAY_NS).astype(np.float64) / DAY_NS
    return np.column_stack([y, np.sin(angle), np.cos(angle)])


def make_model():
    return make_pipeline(StandardScaler(), IsolationForest(contamination=0.05, random_state=42))


def timed(fn, repeat):
    """Medians of `repeat` runs, wall and CPU each: the statistic
    iforest_compare.sh takes from Google Benchmark's repetitions."""
    walls, cpus = [], []
    for _ in range(repeat):
        w, c = time.perf_counter(), time.process_time()
        fn()
        walls.append(time.perf_counter() - w)
        cpus.append(time.process_time() - c)
    return statistics.median(walls), statistics.median(cpus)


def main():
    for n, repeat in ((8_640, 5), (259_200, 3)):
        x = bench_rows(n)
        wall, cpu = timed(lambda: make_model().fit(x), repeat)
        print(json.dumps(dict(impl="sklearn", case=f"fit/{n}", wall_s=wall, cpu_s=cpu)), flush=True)

    x = bench_rows(8_640)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "model.pkl")
        joblib.dump(make_model().fit(x), path)
        row = x[100:101]
        calls = 50
        wall, cpu = timed(lambda: [joblib.load(path).predict(row) for _ in range(calls)], 3)
        print(json.dumps(dict(impl="sklearn", case="judge_one_row_with_load", wall_s=wall / calls,
                              cpu_s=cpu / calls)), flush=True)


if __name__ == "__main__":
    main()
