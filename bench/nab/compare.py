#!/usr/bin/python3
"""Summarises the JSON lines of nab_replay and sklearn_replay as one table.

Rows are grouped by schedule, feature set and implementation; with several
seeds the counts are averaged and the range of the precision is shown.
"""

import json
import sys
from collections import defaultdict


def main():
    groups = defaultdict(list)
    for path in sys.argv[1:] or ["/dev/stdin"]:
        for line in open(path):
            line = line.strip()
            if not line.startswith("{"):
                continue
            r = json.loads(line)
            if r.get("series") != "all":
                continue
            key = (f"{r['min_train_days']}d/{r['refit_days']}d", r["features"], r["impl"])
            groups[key].append(r)

    head = (f"{'schedule':9s} {'features':28s} {'impl':8s} {'seeds':>5s} {'windows det/judged/total':>25s} "
            f"{'outside/1000':>12s} {'precision':>10s} {'(min-max)':>13s} {'random':>7s} {'flagged':>8s}")
    print(head)
    print("-" * len(head))
    for (schedule, features, impl), runs in sorted(groups.items()):
        n = len(runs)

        def mean(k):
            return sum(r[k] for r in runs) / n

        precisions = [r["detections_inside"] / r["detections"] if r["detections"] else 0.0 for r in runs]
        judged = mean("judged")
        outside = (mean("detections") - mean("detections_inside")) / judged * 1000 if judged else 0.0
        random = mean("judged_inside") / judged if judged else 0.0
        flagged = mean("detections") / judged if judged else 0.0
        windows = f"{mean('detected_windows'):.1f}/{mean('judged_windows'):.0f}/{mean('windows'):.0f}"
        print(f"{schedule:9s} {features:28s} {impl:8s} {n:5d} {windows:>25s} {outside:12.1f} "
              f"{sum(precisions) / n:10.3f} {min(precisions):6.3f}-{max(precisions):.3f} {random:7.3f} "
              f"{flagged:8.3f}")


if __name__ == "__main__":
    main()
