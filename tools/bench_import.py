#!/usr/bin/env python3
"""Import time of the four extension modules against an empty interpreter,
both measured in this run as whole processes (median of several runs,
alternating so that a busy machine weighs on both alike).

    .venv/bin/python tools/bench_import.py [runs]
"""
import statistics
import subprocess
import sys
import time

IMPORT = "import brevant.base._Pelvane"


def seconds(code):
    start = time.perf_counter()
    subprocess.run([sys.executable, "-c", code], check=True)
    return time.perf_counter() - start


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 9
    seconds(IMPORT)                 # warm the file cache
    empty, full = [], []
    for _ in range(runs):
        empty.append(seconds("pass"))
        full.append(seconds(IMPORT))
    e, f = statistics.median(empty), statistics.median(full)
    print(f"import of the four modules: {f * 1e3:7.1f} ms  (median of {runs})")
    print(f"empty interpreter:          {e * 1e3:7.1f} ms")
    print(f"ratio:                      {f / e:7.2f}   (import alone {(f - e) * 1e3:.1f} ms)")
    for name in ("numpy", "matplotlib.pyplot"):
        out = subprocess.run([sys.executable, "-c", f"{IMPORT}; import sys; "
                              f"print({name!r} in sys.modules)"], capture_output=True, text=True)
        print(f"{name} loaded by the import: {out.stdout.strip()}")


if __name__ == "__main__":
    main()
