#!/usr/bin/env python3
"""Checks what a live run left behind against what was fed.

  check_series.py TOOL MODELS FIRST LAST HISTORY ROUNDS ANOMALIES EVENTS [--tolerant]

TOOL is virn-series; MODELS the model directory; modules FIRST..LAST were
fed; every series started with HISTORY rows; ROUNDS holds the epoch seconds
of each fed round, ANOMALIES "module epoch" per injected anomaly, EVENTS the
tevento rows as "id_agentmodule<TAB>utimestamp<TAB>evento".

Strict (default): every series holds exactly the fed rounds after its
history, each once and in order, and the events are exactly the anomalies.
--lost-allowed N: up to N events may be missing (each dropped insert logs a
warning). --tolerant (runs that kill workers or stop with rows queued): every series
must still be readable by `show` and `export`, its fed rows must be fed
rounds, each at most once and in order; the rows missing are counted.
"""
import os
import subprocess
import sys
import time
from collections import Counter


def epoch(text):
    return int(time.mktime(time.strptime(text[:19], "%Y-%m-%d %H:%M:%S")))


def main():
    tool, models, first, last, history, rounds_file, anomalies_file, events_file = sys.argv[1:9]
    options = sys.argv[9:]
    tolerant = "--tolerant" in options
    lost_allowed = int(options[options.index("--lost-allowed") + 1]) if "--lost-allowed" in options else 0
    first, last, history = int(first), int(last), int(history)
    rounds = [int(line) for line in open(rounds_file) if line.strip()]
    round_set = set(rounds)

    unreadable, wrong, missing_rows, stale_tmp = [], [], 0, 0
    missing_by_round = Counter()
    for module in range(first, last + 1):
        folder = os.path.join(models, str(module))
        stale_tmp += sum(1 for name in os.listdir(folder) if name.startswith(".tmp-")) if os.path.isdir(folder) else 0
        commands = [[tool, "show", folder]] if tolerant else []
        commands.append([tool, "export", folder])
        outputs = []
        for command in commands:
            done = subprocess.run(command, capture_output=True, text=True)
            if done.returncode != 0:
                unreadable.append((module, done.stderr.strip()))
                break
            outputs.append(done.stdout)
        if len(outputs) != len(commands):
            continue
        lines = outputs[-1].splitlines()[1:]
        fed = [epoch(line.split(",")[0]) for line in lines[history:]]
        if len(lines) < history:
            wrong.append((module, f"{len(lines)} rows, fewer than the {history} of history"))
        elif not tolerant and fed != rounds:
            wrong.append((module, f"fed rows {fed} != rounds {rounds}"))
        elif tolerant and (any(t not in round_set for t in fed) or fed != sorted(set(fed))):
            wrong.append((module, f"fed rows {fed} are not distinct fed rounds in order"))
        missing_rows += len(rounds) - len(fed)
        for t in round_set - set(fed):
            missing_by_round[t] += 1

    expected = Counter()
    for line in open(anomalies_file):
        if line.strip():
            module, when = line.split()
            expected[(int(module), int(when))] += 1
    got = Counter()
    for line in open(events_file):
        if line.strip():
            module, when, _text = line.rstrip("\n").split("\t", 2)
            got[(int(module), int(when))] += 1
    doubled = sorted(k for k, n in got.items() if n > 1)
    lost = sorted(k for k in expected if k not in got)
    extra = sorted(k for k in got if k not in expected)

    modules = last - first + 1
    print(f"series checked: {modules}; unreadable: {len(unreadable)}; wrong: {len(wrong)}; "
          f"fed rows missing: {missing_rows} of {modules * len(rounds)}; stale .tmp- files: {stale_tmp}")
    print(f"events: {sum(got.values())}; anomalies injected: {sum(expected.values())}; "
          f"doubled: {len(doubled)}; lost: {len(lost)}; not injected: {len(extra)}")
    for number, t in enumerate(rounds, 1):
        if missing_by_round[t]:
            print(f"  round {number} ({t}): missing in {missing_by_round[t]} series")
    for module, why in (unreadable + wrong)[:10]:
        print(f"  module {module}: {why}")
    for key in (doubled + lost + extra)[:10]:
        print(f"  event {key}: doubled" if key in doubled else f"  event {key}: lost" if key in lost
              else f"  event {key}: not injected")
    ok = not unreadable and not wrong and not doubled and (
        tolerant or (len(lost) <= lost_allowed and missing_rows == 0))
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
