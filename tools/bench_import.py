#!/usr/bin/env python3
"""Import time of the four extension modules against an empty interpreter,
both measured in this run as whole processes, alternating so that a busy
machine weighs on both alike: wall time (median and least disturbed run) and
the CPU time of the process (user + system, median), which a busy machine
disturbs least.

    .venv/bin/python tools/bench_import.py [runs]
"""
import os
import statistics
import subprocess
import sys
import time

IMPORT = "import brevant.base._Pelvane"


def seconds(code):
    """Wall and CPU seconds of one interpreter running `code`."""
    start = time.perf_counter()
    proc = subprocess.Popen([sys.executable, "-c", code])
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode:
        raise SystemExit(f"{code!r} failed with {proc.returncode}")
    return wall, usage.ru_utime + usage.ru_stime


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 9
    seconds(IMPORT)                 # warm the file cache
    empty, full = [], []
    for _ in range(runs):
        empty.append(seconds("pass"))
        full.append(seconds(IMPORT))
    print(f"{'':28}{'wall median':>12}{'wall least':>12}{'CPU median':>12}   (ms, {runs} runs)")
    rows = []
    for name, runs_of in (("import of the four modules", full), ("empty interpreter", empty)):
        walls, cpus = [w for w, _ in runs_of], [c for _, c in runs_of]
        row = (statistics.median(walls), min(walls), statistics.median(cpus))
        rows.append(row)
        print(f"{name:28}" + "".join(f"{v * 1e3:12.1f}" for v in row))
    print(f"{'ratio':28}" + "".join(f"{f / e:12.2f}" for f, e in zip(*rows)))
    print(f"{'import alone':28}" + "".join(f"{(f - e) * 1e3:12.1f}" for f, e in zip(*rows)))
    print("target: the four modules in at most 150 ms")
    for name in ("numpy", "matplotlib.pyplot"):
        out = subprocess.run([sys.executable, "-c", f"{IMPORT}; import sys; "
                              f"print({name!r} in sys.modules)"], capture_output=True, text=True)
        print(f"{name} loaded by the import: {out.stdout.strip()}")


if __name__ == "__main__":
    main()
