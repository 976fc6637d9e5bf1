#!/usr/bin/env python3
"""An ifm master on Ethernet pushes the process data of a port at the rate of
its timer; the base driver's notification listener files each sample, and the
stream fills a table and a file. This script streams for a while (default
12 s at 50 ms, every sample distinct), counts the rows of the table and the
lines of the file, and reports lost or reordered samples. Everything runs on
loopback: the fake master listens and pushes from 127.0.0.5.

    .venv/bin/python tools/bench_ifm_stream.py [seconds] [period-ms]
"""
import os
import socket
import sys
import tempfile
import time

sys.path[:0] = [os.path.join(os.path.dirname(__file__), "..", "tests")]

from brevant.base import Ostrel  # noqa: E402
from brevant.base import _Pelvane as pv  # noqa: E402
from brevant.base import _PelvaneBase as pb  # noqa: E402
from host import Talvox  # noqa: E402
from peers.ifm_master import IfmMaster  # noqa: E402
from peers.ip_families import LOOPBACK_TABLE, FakePsutil  # noqa: E402
from support import RecordingLogger  # noqa: E402


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 12.0
    period = int(sys.argv[2]) if len(sys.argv) > 2 else 50
    count = int(seconds * 1000 / period)
    Ostrel.CommonDriverManager.iodd = Talvox(RecordingLogger(logLevel=2))
    pb.IoddBaseDriver.commonDrivers = Ostrel.CommonDriverManager()
    pb.psutil = FakePsutil(dict(LOOPBACK_TABLE))     # loopback only
    fake = IfmMaster()
    fake.count_pd = True
    drv = pv.IfmIpBaseDriver(options={"timeout": 3, "eventListenerPort": free_port()})
    try:
        md = drv.getMaster(fake.address, options={"activatePorts": "off"}, connect=True)
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "pd.tsv")
            md.streamProcessDataStart(0, path, sampleTimeMs=period)
            pushed = not md._pdTimedReading
            first = fake.values["timer[1]/counter"] + 1
            start = time.monotonic()
            fake.run_timer(1, period / 1000.0, count).join(seconds + 30)
            elapsed = time.monotonic() - start
            deadline = time.monotonic() + 5
            while len(md.getStreamTable() or []) < count and time.monotonic() < deadline:
                time.sleep(0.05)
            md.streamProcessDataStop()
            rows = [r[1] for r in md.getStreamTable().rows]
            with open(path) as f:
                lines = f.read().splitlines()[1:]
        md.disconnect()
    finally:
        drv.close()
        fake.close()
    want = [(first + i).to_bytes(2, "big") for i in range(count)]
    lost = len(set(want) - set(rows))
    print("pushed by the master's timer: %s" % pushed)
    print("period %d ms, %d samples pushed in %.2f s (%.1f samples/s)"
          % (period, count, elapsed, count / elapsed))
    print("table rows %d, file lines %d, lost %d, in order %s"
          % (len(rows), len(lines), lost, rows == want))
    return 0 if rows == want and len(lines) == count else 1


if __name__ == "__main__":
    sys.exit(main())
