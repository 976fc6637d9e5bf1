#!/usr/bin/env python3
"""ISDU read and write and a process-data read through the simulation master
driver, in microseconds per call, against a bare baseline of the same run: a
Python method call that hands back the stored value (the least any read
through the interpreter costs).

    .venv/bin/python tools/bench_sim_master.py [calls]
"""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "examples"))
from brevant.base import Ostrel, _Mirtane, _Pelvane  # noqa: E402,F401
from sim_host import SWITCH_POINT, level_sensor  # noqa: E402

TARGET_US = 10.0       # a stored-parameter read


def per_call_us(call, calls):
    best = float("inf")
    for _ in range(5):                      # best of five: the least disturbed run
        start = time.perf_counter()
        for _ in range(calls):
            call()
        best = min(best, time.perf_counter() - start)
    return best / calls * 1e6


class Bare:
    def __init__(self, data):
        self.data = data

    def read(self, port, index, subindex, stat):
        return self.data.get(index)


def main():
    calls = int(sys.argv[1]) if len(sys.argv) > 1 else 20000
    host = level_sensor()
    Ostrel.CommonDriverManager.iodd = host
    base = _Mirtane.SimBaseDriver()
    master = base.getMaster(base.discover("sim"), {}, connect=True)
    sim = _Mirtane.Sim(master, 1, host)
    host._simdrv, host._dev, host._mastercore = sim, sim.core, master.core
    sim.connect({"portMode": "operate"}, host)
    stat = sim.stat
    value = (450).to_bytes(2, "big")
    master.write(1, SWITCH_POINT, 0, value, stat)
    sim.setReadProcessData([(812).to_bytes(2, "big")])
    bare = Bare({SWITCH_POINT: value})

    baseline = per_call_us(lambda: bare.read(1, SWITCH_POINT, 0, stat), calls)
    rows = [
        ("ISDU read, stored parameter", lambda: master.read(1, SWITCH_POINT, 0, stat)),
        ("ISDU read, default-filled", lambda: master.read(1, 65, 0, stat)),
        ("ISDU write", lambda: master.write(1, SWITCH_POINT, 0, value, stat)),
        ("process-data read", lambda: master.readProcessData(1, stat)),
    ]
    print(f"{'call':32} {'us/call':>9} {'ratio':>7}")
    print(f"{'bare baseline (method + dict)':32} {baseline:9.2f} {1:7.2f}")
    for name, call in rows:
        us = per_call_us(call, calls)
        print(f"{name:32} {us:9.2f} {us / baseline:7.2f}")
    print(f"target for a stored-parameter read: {TARGET_US:.0f} us")
    sim.disconnect()
    master.disconnect()
    base.close()


if __name__ == "__main__":
    main()
