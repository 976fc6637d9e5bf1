#!/usr/bin/env python3
"""Several ifm masters on Ethernet push timer data to the base driver's
notification listener at once, each as fast as it can over one kept-open
connection (opening a new one only when it sees the listener closed the
last). The script counts the samples the listener files into the masters'
stream buffers and reports pushed samples per second; the writers run in a
process of their own, connected before the clock starts. The same writers then
push the same messages to a bare reader (one selector, one buffer per
connection, the chunked bodies joined and decoded as JSON) in the same run,
and the ratio of the two rates is printed. Everything runs on loopback: the
fake masters listen and push from 127.0.0.5 and up.

    .venv/bin/python tools/bench_ifm_push.py [masters] [messages-per-master]
"""
import json
import os
import pickle
import queue
import selectors
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path[:0] = [os.path.join(os.path.dirname(__file__), "..", "tests")]

from brevant.base import Ostrel  # noqa: E402
from brevant.base import _Pelvane as pv  # noqa: E402
from brevant.base import _PelvaneBase as pb  # noqa: E402
from host import Talvox  # noqa: E402
from peers.ifm_master import IfmMaster, closed_by_peer, push_message, split_url  # noqa: E402
from peers.ip_families import LOOPBACK_TABLE, FakePsutil  # noqa: E402
from support import RecordingLogger  # noqa: E402

TIMER = "timer[1]/counter"
LIMIT = 60.0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def messages(sub, count):
    _, _, path = split_url(sub["callback"])
    out = []
    for i in range(1, count + 1):
        doc = {"code": "event", "cid": sub.get("_cid"), "adr": path,
               "data": {"eventno": str(i), "srcurl": "src/" + TIMER,
                        "payload": {"/" + TIMER: {"code": 200, "data": i},
                                    "/iolinkmaster/port[1]/iolinkdevice/pdin":
                                        {"code": 200, "data": "%04X" % (i & 0xFFFF)}}}}
        out.append(push_message(doc, path))
    return out


def write_all(host, target, msgs, counts, idx):
    s = None
    for m in msgs:
        for _ in range(3):
            try:
                if s is not None and closed_by_peer(s):
                    s.close()
                    s = None
                if s is None:
                    s = socket.socket()
                    s.settimeout(10)
                    s.bind((host, 0))
                    s.connect(target)
                s.sendall(m)
                counts[idx] += 1
                break
            except OSError:
                if s is not None:
                    s.close()
                s = None
    if s is not None:
        s.close()


def writer_process(hosts, target, all_msgs):
    """The masters' writers in a process of their own (its own interpreter
    lock), started and connected before the clock starts: `go()` sets them
    writing, `finish()` waits for them and gives the counts written."""
    fd, path = tempfile.mkstemp()
    with os.fdopen(fd, "wb") as f:
        pickle.dump((hosts, target, all_msgs), f)
    child = subprocess.Popen([sys.executable, __file__, "--write", path],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert child.stdout.readline().strip() == "ready"

    def go():
        child.stdin.write("go\n")
        child.stdin.flush()

    def finish():
        out = child.stdout.readline()
        child.wait(LIMIT)
        os.unlink(path)
        return [int(x) for x in out.split()]
    return go, finish


def writer_main(path):
    with open(path, "rb") as f:
        hosts, target, all_msgs = pickle.load(f)
    counts = [0] * len(hosts)
    start = threading.Event()

    def run(i):
        start.wait()
        write_all(hosts[i], tuple(target), all_msgs[i], counts, i)
    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(hosts))]
    for t in threads:
        t.start()
    print("ready", flush=True)
    sys.stdin.readline()
    start.set()
    for t in threads:
        t.join()
    print(" ".join(map(str, counts)), flush=True)


def wait_for(total, got):
    deadline = time.monotonic() + LIMIT
    while got() < total and time.monotonic() < deadline:
        time.sleep(0.002)
    return got()


def decode(buf):
    """Complete messages at the start of `buf`: (bodies, bytes used)."""
    bodies, used = [], 0
    while True:
        head = buf.find(b"\r\n\r\n", used)
        if head < 0:
            return bodies, used
        pos, body = head + 4, b""
        while True:
            eol = buf.find(b"\r\n", pos)
            if eol < 0:
                return bodies, used
            size = int(buf[pos:eol], 16)
            if len(buf) < eol + 2 + size + 2:
                return bodies, used
            body += buf[eol + 2:eol + 2 + size]
            pos = eol + 2 + size + 2
            if size == 0:
                break
        bodies.append(body)
        used = pos


def bare_reader(server, sink, stop):
    sel = selectors.DefaultSelector()
    server.setblocking(False)
    sel.register(server, selectors.EVENT_READ, None)
    bufs = {}
    while not stop.is_set():
        for key, _ in sel.select(0.2):
            if key.data is None:
                conn, _ = server.accept()
                conn.setblocking(False)
                bufs[conn] = b""
                sel.register(conn, selectors.EVENT_READ, conn)
                continue
            conn = key.data
            data = conn.recv(65536)
            if not data:
                sel.unregister(conn)
                conn.close()
                continue
            bodies, used = decode(bufs[conn] + data)
            bufs[conn] = (bufs[conn] + data)[used:]
            for b in bodies:
                sink.put(json.loads(b.decode("utf-8")))
    for conn in bufs:
        conn.close()
    sel.close()


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 4
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
    Ostrel.CommonDriverManager.iodd = Talvox(RecordingLogger(logLevel=2))
    pb.IoddBaseDriver.commonDrivers = Ostrel.CommonDriverManager()
    pb.psutil = FakePsutil(dict(LOOPBACK_TABLE))     # loopback only
    fakes = [IfmMaster(host="127.0.0.%d" % (5 + i)) for i in range(n)]
    drv = pv.IfmIpBaseDriver(options={"timeout": 3, "eventListenerPort": free_port()})
    try:
        masters, all_msgs = [], []
        for f in fakes:
            md = drv.getMaster(f.address, options={"activatePorts": "off",
                                                   "checkDevSetPortRepeats": 0}, connect=True)
            md.clearStreamBuffer()
            assert md._addTimerListener(1, md._getPdInAdrs([0]), 100,
                                        md._getEventCallbackAddr())
            masters.append(md)
            all_msgs.append(messages(f.subscribers(TIMER)[0], count))
        target = split_url(fakes[0].subscribers(TIMER)[0]["callback"])[:2]
        hosts = [f.host for f in fakes]
        total = n * count

        go, finish = writer_process(hosts, target, all_msgs)
        start = time.monotonic()
        go()
        got = wait_for(total, lambda: sum(m.getStreamBuffer().qsize() for m in masters))
        elapsed = time.monotonic() - start
        written = finish()

        sink, stop = queue.Queue(), threading.Event()
        server = socket.socket()
        server.bind(("127.0.0.1", 0))
        server.listen(20)
        reader = threading.Thread(target=bare_reader, args=(server, sink, stop))
        reader.start()
        go, finish = writer_process(hosts, server.getsockname(), all_msgs)
        bare_start = time.monotonic()
        go()
        bare_got = wait_for(total, sink.qsize)
        bare_elapsed = time.monotonic() - bare_start
        finish()
        stop.set()
        reader.join(5)
        server.close()
        for md in masters:
            md.disconnect(force=True)
    finally:
        drv.close()
        for f in fakes:
            f.close()
    rate, bare_rate = got / elapsed, bare_got / bare_elapsed
    print("%d masters x %d pushes, each over one kept-open connection" % (n, count))
    print("listener: %d of %d filed (%d written) in %.2f s: %.0f pushes/s"
          % (got, total, sum(written), elapsed, rate))
    print("bare selector reader: %d of %d in %.2f s: %.0f pushes/s"
          % (bare_got, total, bare_elapsed, bare_rate))
    print("ratio listener time / bare reader time: %.2fx" % (elapsed / bare_elapsed))
    return 0 if got == total else 1


if __name__ == "__main__":
    if sys.argv[1:2] == ["--write"]:
        writer_main(sys.argv[2])
        sys.exit(0)
    sys.exit(main())
