#!/usr/bin/env python3
"""Writes a synthetic 5-minute series (ds,y) with daily and weekly patterns,
trend changes and noise, from a fixed seed.

    make_series.py <days> <out.csv> [seed]
"""
import datetime
import math
import random
import sys


def main():
    days = int(sys.argv[1])
    out = sys.argv[2]
    rng = random.Random(int(sys.argv[3]) if len(sys.argv) > 3 else 7)
    start = datetime.datetime(2024, 1, 1)
    step = datetime.timedelta(minutes=5)
    rows = days * 288
    # Slope changes at a few random days.
    changes = sorted(rng.uniform(0.1, 0.9) * days for _ in range(max(2, days // 60)))
    slopes = [rng.uniform(-0.3, 0.3) for _ in changes]
    with open(out, "w") as f:
        f.write("ds,y\n")
        for i in range(rows + 1):
            t = start + i * step
            d = i / 288.0
            trend = 50.0 + 0.2 * d + sum(s * (d - c) for c, s in zip(changes, slopes) if d > c)
            daily = 8.0 * math.sin(2 * math.pi * d) + 3.0 * math.cos(4 * math.pi * d)
            weekday = t.weekday()
            weekly = -6.0 if weekday >= 5 else 1.5 * math.sin(2 * math.pi * weekday / 7)
            noise = rng.gauss(0.0, 2.0)
            f.write(f"{t:%Y-%m-%d %H:%M:%S},{trend + daily + weekly + noise:.4f}\n")


if __name__ == "__main__":
    main()
