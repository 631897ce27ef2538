#!/usr/bin/env python3
"""Queue length over time and end-to-end throughput from a daemon log.

  queue_figures.py LOG

Reads the producer's debug lines
  <time> [ProducerConsumer] Queued <n> rows; <m> rows wait in the queue.
Rows queued so far P is the sum of n; rows taken by consumers is P - m.
Prints the queue's length over time (about 25 samples), the rate at which
consumers took rows while the queue was never empty, and the rows per second
from the first row queued until the queue was empty.
"""
import re
import sys
from datetime import datetime

LINE = re.compile(r"^(\S+ \S+) \[ProducerConsumer\] Queued (\d+) rows; (-?\d+) rows wait in the queue\.$")


def main():
    samples = []
    produced = 0
    for line in open(sys.argv[1], errors="replace"):
        match = LINE.match(line.rstrip("\n"))
        if not match:
            continue
        when = datetime.strptime(match.group(1), "%Y-%m-%d %H:%M:%S,%f").timestamp()
        produced += int(match.group(2))
        samples.append((when, produced, int(match.group(3))))
    if not samples:
        print("no queue lines in the log (was VIRN_DEBUG set?)")
        return
    t0 = samples[0][0]
    print("queue length over time (s since the first batch; rows queued so far; rows waiting; rows taken):")
    step = max(1, len(samples) // 25)
    shown = samples[::step] + ([samples[-1]] if (len(samples) - 1) % step else [])
    for when, p, waiting in shown:
        print(f"  {when - t0:8.1f} s  queued {p:7d}  waiting {waiting:7d}  taken {p - waiting:7d}")
    peak = max(samples, key=lambda s: s[2])
    print(f"peak queue length: {peak[2]} rows at {peak[0] - t0:.1f} s")

    busy = [s for s in samples if s[2] > 0]
    rate = None
    if len(busy) >= 2 and busy[-1][0] > busy[0][0]:
        taken = (busy[-1][1] - busy[-1][2]) - (busy[0][1] - busy[0][2])
        span = busy[-1][0] - busy[0][0]
        rate = taken / span
        print(f"consumers while the queue was never empty: {taken} rows in {span:.1f} s = {rate:.1f} rows/s")
    last = samples[-1]
    # The queue empties between the last line and the next poll; at the
    # measured rate the rows still waiting at the last line take this long.
    end = last[0] + (last[2] / rate if rate else 0.0)
    if end > t0:
        print(f"end to end: {last[1]} rows from the first batch to an empty queue in {end - t0:.1f} s "
              f"= {last[1] / (end - t0):.1f} rows/s")


if __name__ == "__main__":
    main()
