#!/usr/bin/env python3
"""Process-data streaming from simulated masters into the stream table, a
file and a callback: samples asked vs received, gaps, the step between
samples (mean, p99, max), CPU per sample and memory growth. The baselines of
the same run: the schedule itself (each stream's time from its start to its
stop / sample time), and bare threads that only wake to the same schedule
(the CPU one wake-up costs in this process on this machine, which every
sample of a timed stream pays before any work).

    .venv/bin/python tools/bench_stream.py [masters] [sample ms] [seconds]

Target: 8 masters at 1 ms for 10 s within 1 % of the samples asked, none
lost between reading and the outputs, at most 30 us of CPU per sample.
"""
import gc
import os
import resource
import statistics
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "examples"))
from brevant.base import Ostrel, _Mirtane, _Pelvane  # noqa: E402,F401
from sim_host import level_sensor  # noqa: E402


def rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def bare_wakeups(threads, interval, seconds):
    """CPU per wake-up of `threads` threads that sleep to start + k x interval
    and do nothing else: the floor under a timed stream's sample."""
    ticks = [0] * threads
    end = time.monotonic() + seconds

    def sleeper(n):
        start = time.monotonic()
        k = 1
        while True:
            wait = start + k * interval - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            ticks[n] += 1
            now = time.monotonic()
            if now >= end:
                return
            k = max(k + 1, int((now - start) / interval) + 1)
    workers = [threading.Thread(target=sleeper, args=(n,)) for n in range(threads)]
    cpu0 = time.process_time()
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    return (time.process_time() - cpu0) / max(sum(ticks), 1)


class CollectorPauses:
    """The garbage collector's passes while the streams run: their number,
    the longest and the time in all (a pass stops every stream)."""
    def __init__(self):
        self.passes, self.longest, self.total, self._start = 0, 0.0, 0.0, 0.0

    def __call__(self, phase, info):
        if phase == "start":
            self._start = time.perf_counter()
        else:
            took = time.perf_counter() - self._start
            self.passes += 1
            self.total += took
            self.longest = max(self.longest, took)


def main():
    masters = int(sys.argv[1]) if len(sys.argv) > 1 else 8
    sample_ms = float(sys.argv[2]) if len(sys.argv) > 2 else 1.0
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 10.0
    Ostrel.CommonDriverManager.iodd = level_sensor()
    base = _Mirtane.SimBaseDriver()
    drivers, sims = [], []
    for n in range(masters):
        address = "sim" if n == 0 else f"sim{n + 1}"
        if n:
            base.createSimMasterDriver(address, 2)
        master = base.getMaster(address, {}, connect=True)
        host = level_sensor()
        sim = _Mirtane.Sim(master, 1, host)
        host._simdrv, host._dev, host._mastercore = sim, sim.core, master.core
        sim.connect({"portMode": "operate"}, host)
        sim.setReadProcessData([(n * 100 + k).to_bytes(2, "big") for k in range(100)])
        drivers.append(master)
        sims.append(sim)

    callbacks = [0] * masters

    def counter(n):
        def callback(index, times, values):
            callbacks[n] += len(index)
        return callback

    folder = tempfile.mkdtemp(prefix="bench-stream-")
    files = [os.path.join(folder, f"m{n}.csv") for n in range(masters)]
    wake = bare_wakeups(masters, sample_ms / 1e3, min(seconds, 3.0))
    rss0 = rss_kib()
    pauses = CollectorPauses()
    gc.callbacks.append(pauses)
    cpu0, wall0 = time.process_time(), time.monotonic()
    started, stopped = [], []
    for n, master in enumerate(drivers):
        master.streamProcessDataStart(1, filename=files[n], sampleTimeMs=sample_ms,
                                      callback=counter(n))
        started.append(time.monotonic())
    time.sleep(seconds)
    for master in drivers:
        stopped.append(time.monotonic())
        master.streamProcessDataStop(1)
    cpu, wall = time.process_time() - cpu0, time.monotonic() - wall0
    gc.callbacks.remove(pauses)
    rss1 = rss_kib()

    tables = [master.getStreamTable() for master in drivers]
    received = sum(len(t) for t in tables)
    with_file = 0
    for path in files:
        with open(path) as f:
            with_file += sum(1 for _ in f) - 1      # less the header line
    steps = []
    for t in tables:
        stamps = [row[0] for row in t.rows] if hasattr(t, "rows") else []
        steps += [(b - a).total_seconds() * 1e3 for a, b in zip(stamps, stamps[1:])]
    # Each stream is asked for one sample per sample time while it runs: the
    # streams start and stop one after the other, not all at once.
    asked = sum(b - a for a, b in zip(started, stopped)) / (sample_ms / 1e3)
    gaps = sum(1 for s in steps if s > 1.5 * sample_ms)
    steps.sort()
    print(f"{masters} masters x {1e3 / sample_ms:.0f} Hz for {wall:.1f} s")
    print(f"samples asked (schedule)   {asked:10.0f}"
          f"   ({masters * seconds / (sample_ms / 1e3):.0f} for {seconds:g} s each)")
    print(f"samples received (table)   {received:10d}   ratio {received / asked:.4f}")
    print(f"  in the file / callback   {with_file:10d} / {sum(callbacks)}"
          f"   lost {received - min(with_file, sum(callbacks))}")
    if steps:
        p99 = steps[int(len(steps) * 0.99)]
        print(f"step ms mean/p99/max       {statistics.mean(steps):.3f} / {p99:.3f} / "
              f"{steps[-1]:.3f}   gaps (> 1.5 steps) {gaps}")
    print(f"CPU per sample             {cpu / max(received, 1) * 1e6:10.1f} us"
          f"   (process CPU {cpu:.1f} s over {wall:.1f} s)")
    print(f"  bare wake-up baseline    {wake * 1e6:10.1f} us"
          f"   ({masters} threads sleeping to the same schedule; ratio "
          f"{cpu / max(received, 1) / wake:.1f})")
    print(f"collector passes           {pauses.passes:10d}   longest {pauses.longest * 1e3:.1f} ms,"
          f" {pauses.total * 1e3:.0f} ms in all")
    print(f"memory growth              {(rss1 - rss0) / 1024:10.1f} MiB"
          f"   (max RSS {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f} MiB)")
    for sim in sims:
        sim.disconnect()
    for master in drivers:
        master.disconnect()
    base.close()


if __name__ == "__main__":
    main()
