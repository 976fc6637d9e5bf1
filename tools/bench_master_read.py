#!/usr/bin/env python3
"""ISDU read through the TMG-IP, IQ2-IP and REST master drivers against the
test suite's fake masters on loopback, against a bare request and answer to
the same fake in the same run: the very datagrams, frames or HTTP request the
driver sent for one read, over a plain socket (or urllib3 pool). The pauses
the drivers make after a send are set to zero through the module's own
`time` for the measurement.

    .venv/bin/python tools/bench_master_read.py [reads]
"""
import contextlib
import os
import socket
import subprocess
import sys
import textwrap
import time

TESTS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests")
sys.path[:0] = [TESTS, os.path.join(TESTS, "tmg")]

import pytest  # noqa: E402
import urllib3  # noqa: E402

from brevant.base import Ostrel  # noqa: E402
from brevant.base import _Pelvane as pv  # noqa: E402
from brevant.base import _PelvaneBase as pb  # noqa: E402
from host.talvox import Talvox  # noqa: E402
from peers.ip_families import (LOOPBACK_TABLE, FakePsutil,  # noqa: E402
                               close_driver)

VALUE = b"ACME sensor"


class Peer:
    """A fake master in a process of its own, so that its threads do not
    compete with the driver for this interpreter's lock. `setup` is run there
    and prints the first line this reads; the fake ends when the input closes."""

    def __init__(self, setup):
        code = f"import sys\nsys.path[:0] = {[TESTS]!r}\n" + textwrap.dedent(setup) + \
            "\nsys.stdout.flush()\nsys.stdin.read()\n"
        self.proc = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        self.line = self.proc.stdout.readline().strip()

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(10)


ROUNDS = 7


def per_call_us(call, reads):
    """Microseconds per call over one run of `reads` calls."""
    start = time.perf_counter()
    for _ in range(reads):
        call()
    return (time.perf_counter() - start) / reads * 1e6


def compare(driver, bare, reads):
    """Driver and bare runs taken in turn, ROUNDS of each, so that both see
    the same state of the machine; the least disturbed run of each counts.
    `driver` and `bare` are context managers giving the call to time."""
    best_driver = best_bare = float("inf")
    for _ in range(ROUNDS):
        with driver() as call:
            best_driver = min(best_driver, per_call_us(call, reads))
        with bare() as call:
            best_bare = min(best_bare, per_call_us(call, reads))
    return best_driver, best_bare


@contextlib.contextmanager
def udp_bare(address, port, datagrams):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.settimeout(2)

        def call():
            for d in datagrams:
                sock.sendto(d, (address, port))
                sock.recvfrom(2048)
        yield call


@contextlib.contextmanager
def tcp_bare(address, port, frames):
    """Each frame sent and its answer read whole: an IQ2 answer is its length
    octet and as many octets as that states, however many receives that takes."""
    with socket.create_connection((address, port), timeout=2) as sock:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

        def call():
            for f in frames:
                sock.sendall(f)
                answer = sock.recv(4096)
                while not answer or len(answer) < 1 + answer[0]:
                    piece = sock.recv(4096)
                    if not piece:
                        raise ConnectionError("the fake closed the connection")
                    answer += piece
        yield call


@contextlib.contextmanager
def one_cpu(*pids):
    """This process and the fake's (every thread of each) on one CPU, the
    quietest of those allowed, for the measurement. A request and its answer
    go back and forth between the two: on two CPUs each turn would wait for
    the other CPU to wake, and that wait (tens of microseconds here, whether
    the two happen to share a CPU or not) would be measured instead of the
    work of either side."""
    cpu = quietest_cpu(os.sched_getaffinity(0))
    saved = {}
    for pid in (os.getpid(),) + pids:
        for task in os.listdir(f"/proc/{pid}/task"):
            saved[int(task)] = os.sched_getaffinity(int(task))
            os.sched_setaffinity(int(task), {cpu})
    try:
        yield cpu
    finally:
        for task, mask in saved.items():
            with contextlib.suppress(OSError):
                os.sched_setaffinity(task, mask)


def quietest_cpu(cpus, look=0.2):
    """The CPU of `cpus` that was idle longest over `look` seconds."""
    def idle():
        with open("/proc/stat") as f:
            rows = [line.split() for line in f if line.startswith("cpu") and line[3] != " "]
        return {int(r[0][3:]): int(r[4]) + int(r[5]) for r in rows}
    before = idle()
    time.sleep(look)
    after = idle()
    return max(sorted(cpus), key=lambda c: after.get(c, 0) - before.get(c, 0))


def bench_tmg(mp, reads):
    from tmg_rig import loop_init_udp
    peer = Peer(f"""
        from peers.tmg_ip_peer import TmgIpPeers
        from peers.tmg_master import Device
        peers = TmgIpPeers()
        peers.add("127.0.0.2").peer.plug(0, Device(params={{(16, 0): {VALUE!r}}}))
        print(peers.port)
    """)
    mp.setattr(pv.TmgIpBaseDriver, "initUdp", loop_init_udp)
    base = pv.TmgIpBaseDriver(options={"timeout": 0.5})
    base._udpport = int(peer.line)
    sent = []
    master = pv.TmgIpMasterDriver(base, "127.0.0.2", connect=True)
    try:
        assert master.read(0, 16) == VALUE
        # What one read sends, seen on the driver's socket.
        sock = base._udp
        base._udp = Recorder(sock, sent)
        master.read(0, 16)
        base._udp = sock
        driver, bare = compare(
            lambda: contextlib.nullcontext(lambda: master.read(0, 16)),
            lambda: udp_bare("127.0.0.2", int(peer.line), sent), reads)
    finally:
        master.disconnect()
        close_driver(base)
        peer.close()
    return driver, bare, f"{len(sent)} datagram(s)"


class Recorder:
    """A socket that notes what is sent through it."""

    def __init__(self, sock, sent):
        self._sock, self._sent = sock, sent

    def sendto(self, data, *args):
        self._sent.append(bytes(data))
        return self._sock.sendto(data, *args)

    def send(self, data, *args):
        self._sent.append(bytes(data))
        return self._sock.send(data, *args)

    def sendall(self, data, *args):
        self._sent.append(bytes(data))
        return self._sock.sendall(data, *args)

    def __getattr__(self, name):
        return getattr(self._sock, name)


def bench_iq2(mp, reads):
    peer = Peer(f"""
        from peers.iq2_tcp import Iq2TcpMaster
        fake = Iq2TcpMaster("127.0.0.41")
        fake.master.isdu[(0x10, 0)] = {VALUE!r}
        print("ready")
    """)
    base = pv.Iq2IpBaseDriver(options={"interfaces": [
        {"addr": "127.0.0.1", "netmask": "/8", "broadcast": "127.255.255.255"}]})
    master = base.getMaster("127.0.0.41", {"general": {"tcpTimeout": 0.5}}, connect=True)
    sent = []
    try:
        assert master.read(0, 0x10) == VALUE
        owner, name = socket_of(master)
        sock = getattr(owner, name)
        setattr(owner, name, Recorder(sock, sent))
        master.read(0, 0x10)
        setattr(owner, name, sock)
        master.disconnect()

        @contextlib.contextmanager
        def connected():
            # The fake serves one connection at a time: the master holds it
            # for its runs, the bare socket for its own.
            master.connect()
            try:
                yield lambda: master.read(0, 0x10)
            finally:
                master.disconnect()
        with one_cpu(peer.proc.pid):
            driver, bare = compare(connected, lambda: tcp_bare("127.0.0.41", 10001, sent),
                                   reads)
    finally:
        if master.connected():
            master.disconnect()
        close_driver(base)
        peer.close()
    return driver, bare, f"{len(sent)} frame(s)"


def socket_of(master):
    """The object and attribute name that hold the master's TCP socket."""
    for owner in (master, getattr(master, "baseDrv", None)):
        for name, value in vars(owner or object()).items():
            if isinstance(value, socket.socket):
                return owner, name
    raise LookupError("no socket found on the master driver")


def bench_rest(mp, reads):
    peer = Peer(f"""
        from peers.rest_master import RestMaster
        fake = RestMaster()
        fake.ports[0]["params"][(16, 0)] = list({VALUE!r})
        print(fake.address)
    """)
    base = pv.RestIpBaseDriver(options={"timeout": 3})
    master = base.getMaster(peer.line, options={"activatePorts": "off"}, connect=True)
    try:
        assert master.read(0, 16) == VALUE
        pool = urllib3.PoolManager(retries=False, timeout=3)
        url = (f"http://{peer.line}/iolink/v1/devices/master1port1/parameters/16/value"
               "?format=byteArray")
        headers = {"Content-Type": "application/json"}
        with one_cpu(peer.proc.pid):
            driver, bare = compare(
                lambda: contextlib.nullcontext(lambda: master.read(0, 16)),
                lambda: contextlib.nullcontext(
                    lambda: pool.request("GET", url, headers=headers).data), reads)
        pool.clear()
    finally:
        master.disconnect(force=True)
        close_driver(base)
        peer.close()
    return driver, bare, "1 HTTP request"


def main():
    reads = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    families = [("TMG-IP", bench_tmg), ("IQ2-IP", bench_iq2), ("REST", bench_rest)]
    if len(sys.argv) > 2:
        families = [f for f in families if f[0] in sys.argv[2:]]
    print(f"{'family':8} {'driver us':>10} {'bare us':>9} {'ratio':>6}  bare exchange")
    for name, bench in families:
        with pytest.MonkeyPatch.context() as mp:
            mp.setattr(Ostrel.CommonDriverManager, "iodd", Talvox(Ostrel.Logger(0)),
                       raising=False)
            mp.setattr(pb.IoddBaseDriver, "commonDrivers", Ostrel.CommonDriverManager())
            mp.setattr(pb.IoddBaseDriver, "_masterIps", {})
            mp.setattr(pb, "psutil", FakePsutil(dict(LOOPBACK_TABLE)))
            # No pause after a send: the round trip alone is measured.
            real_sleep = pv.time.sleep
            mp.setattr(pv.time, "sleep", lambda s: real_sleep(s) if s > 0.01 else None)
            driver, bare, what = bench(mp, reads)
        print(f"{name:8} {driver:10.1f} {bare:9.1f} {driver / bare:6.2f}  {what}")
    print("target: a ratio of at most 1.3")


if __name__ == "__main__":
    main()
