#!/usr/bin/env python3
"""Streaming appends one row per sample to a ProcessDataStreamTable and counts
the rows to stop at a requested number. Counting must not copy the rows, so the
cost of a stream grows linearly with its length: this script times streams of
growing length and prints the cost per sample, which should stay flat.

    .venv/bin/python tools/bench_stream_table.py [samples]
"""
import datetime
import sys
import time

from brevant.base import Ostrel


def stream(samples):
    """Seconds to append and count `samples` rows the way streaming does."""
    table = Ostrel.ProcessDataStreamTable(["time", "PD (bytes)"])
    stamp = datetime.datetime.now()
    start = time.perf_counter()
    while len(table) < samples:
        table.add_row([stamp, "01 02 03 04"])
    return time.perf_counter() - start, table


def main():
    largest = int(sys.argv[1]) if len(sys.argv) > 1 else 100000
    sizes = [largest // 8, largest // 4, largest // 2, largest]
    print("%10s %10s %14s" % ("samples", "seconds", "us per sample"))
    for n in sizes:
        seconds, table = stream(n)
        assert table.count == len(table) == n
        print("%10d %10.3f %14.2f" % (n, seconds, seconds / n * 1e6))


if __name__ == "__main__":
    main()
