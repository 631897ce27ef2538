#!/usr/bin/env python3
"""Figures of a soak run: what the series and tevento hold against what the
monitoring server stored.

  soak_figures.py TOOL MODELS MODULES HISTORY_START STORED EXPECTED_EVENTS EVENTS

STORED holds every row of tagente_datos as "module<TAB>local time<TAB>value"
(history and fed rounds alike); EXPECTED_EVENTS "module<TAB>local time" per
injected anomaly; EVENTS the tevento rows as "module<TAB>timestamp<TAB>evento".

Times are compared as local texts: in the hour that the autumn change
repeats, one text stands for two epoch seconds, and the series keeps both
rows. A stored value missing from its series is lost; a series row beyond the
times it is stored is recorded twice. A host clock stepped back stores some
values twice with the same time and value: the series holds such a sample
once, so stored rows count as a set. Exits 1 when any value is lost or
doubled, or an anomaly's event is lost or doubled.
"""
import subprocess
import sys
from collections import Counter, defaultdict


def value_key(text):
    return round(float(text), 6)


def main():
    tool, models, modules, _history_start, stored_file, expected_file, events_file = sys.argv[1:8]
    modules = int(modules)
    stored = defaultdict(Counter)
    for line in open(stored_file):
        module, when, value = line.rstrip("\n").split("\t")
        stored[int(module)][(when[:19], value_key(value))] = 1

    lost = doubled = held = unreadable = 0
    examples = []
    for module in range(1, modules + 1):
        done = subprocess.run([tool, "export", f"{models}/{module}"], capture_output=True, text=True)
        if done.returncode != 0:
            unreadable += 1
            examples.append(f"module {module}: {done.stderr.strip()}")
            continue
        got = Counter()
        for line in done.stdout.splitlines()[1:]:
            ds, y = line.split(",")[:2]
            got[(ds[:19], value_key(y))] += 1
        held += sum(got.values())
        want = stored[module]
        for key, count in want.items():
            if got[key] < count:
                lost += count - got[key]
                if len(examples) < 10:
                    examples.append(f"module {module}: {key} lost")
        for key, count in got.items():
            if count > want.get(key, 0):
                doubled += count - want.get(key, 0)
                if len(examples) < 10:
                    examples.append(f"module {module}: {key} held {count} times, stored {want.get(key, 0)}")

    expected = Counter()
    for line in open(expected_file):
        if line.strip():
            module, when = line.rstrip("\n").split("\t")
            expected[(int(module), when[:19])] += 1
    events = Counter()
    texts = Counter()
    for line in open(events_file):
        if line.strip():
            module, when, text = line.rstrip("\n").split("\t", 2)
            events[(int(module), when[:19])] += 1
            texts[(int(module), when[:19], text)] += 1
    events_doubled = sum(n - 1 for n in texts.values() if n > 1)
    events_lost = sum(1 for key in expected if key not in events)
    on_normal = sum(n for key, n in events.items() if key not in expected)

    fed = sum(sum(c.values()) for c in stored.values())
    print(f"values stored: {fed}; held by the series: {held}; lost: {lost}; recorded twice: {doubled}; "
          f"unreadable series: {unreadable}")
    print(f"anomalies injected: {sum(expected.values())}; events: {sum(events.values())}; lost: {events_lost}; "
          f"doubled: {events_doubled}; on normal values: {on_normal}")
    for example in examples:
        print("  " + example)
    sys.exit(0 if lost == 0 and doubled == 0 and unreadable == 0 and events_lost == 0 and events_doubled == 0 else 1)


if __name__ == "__main__":
    main()
