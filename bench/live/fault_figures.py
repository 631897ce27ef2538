#!/usr/bin/env python3
"""Figures of a fault run, from the series folders a run left behind.

  fault_figures.py TOOL MODELS FIRST LAST ROUNDS FROM TO [--expect-models FILE] [--skip A-B] [--since T]

TOOL is virn-series; modules FIRST..LAST were fed the rounds in ROUNDS (epoch
seconds, one per line). Rounds fed at FROM..TO (epoch seconds) lie in the
fault window; a row of any other round that a series lacks is lost outside
the window. --expect-models names a file of "module model_id" lines written
before the fault (see --snapshot); a module that had a usable best model then
and has none now lost its model. --skip leaves modules A..B out of the model
count (series that never had one by design); --since T ignores rounds fed
before T (those of earlier runs).

  fault_figures.py --snapshot MODELS FIRST LAST > FILE
"""
import json
import os
import subprocess
import sys
import time


def epoch(text):
    return int(time.mktime(time.strptime(text[:19], "%Y-%m-%d %H:%M:%S")))


def best_model(models, module):
    folder = os.path.join(models, str(module))
    try:
        with open(os.path.join(folder, "config")) as f:
            config = json.load(f)
    except (OSError, ValueError):
        return None
    model = config.get("best_model_id")
    if isinstance(model, str) and os.path.isfile(os.path.join(folder, "model-" + model)):
        return model
    return None


def main():
    if sys.argv[1] == "--snapshot":
        models, first, last = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
        for module in range(first, last + 1):
            print(module, best_model(models, module) or "-")
        return
    tool, models, first, last, rounds_file, window_from, window_to = sys.argv[1:8]
    options = sys.argv[8:]
    first, last, window_from, window_to = int(first), int(last), int(window_from), int(window_to)
    rounds = [int(line) for line in open(rounds_file) if line.strip()]
    since = int(options[options.index("--since") + 1]) if "--since" in options else 0
    outside = [t for t in rounds if t >= since and not window_from <= t <= window_to]
    inside = [t for t in rounds if t >= since and window_from <= t <= window_to]
    skip = range(0)
    if "--skip" in options:
        a, b = options[options.index("--skip") + 1].split("-")
        skip = range(int(a), int(b) + 1)

    unreadable, lost_rows, lost_inside, set_aside = 0, 0, 0, 0
    for module in range(first, last + 1):
        folder = os.path.join(models, str(module))
        set_aside += sum(1 for name in os.listdir(folder) if ".corrupt-" in name)
        done = subprocess.run([tool, "export", folder], capture_output=True, text=True)
        shown = subprocess.run([tool, "show", folder], capture_output=True, text=True)
        if done.returncode != 0 or shown.returncode != 0:
            unreadable += 1
            continue
        present = {epoch(line.split(",")[0]) for line in done.stdout.splitlines()[1:]}
        lost_rows += sum(1 for t in outside if t not in present)
        lost_inside += sum(1 for t in inside if t not in present)

    models_lost = 0
    if "--expect-models" in options:
        for line in open(options[options.index("--expect-models") + 1]):
            module, model = line.split()
            if int(module) in skip or model == "-":
                continue
            if best_model(models, int(module)) is None:
                models_lost += 1
    print(f"models lost: {models_lost}; series unreadable: {unreadable}; "
          f"rows lost outside the fault window: {lost_rows} of {len(outside) * (last - first + 1)}; "
          f"rows lost inside it: {lost_inside} of {len(inside) * (last - first + 1)}; files set aside: {set_aside}")
    sys.exit(0 if models_lost == 0 and unreadable == 0 and lost_rows == 0 else 1)


if __name__ == "__main__":
    main()
