"""UDP discovery of the TMG, Turck and IQ2 families among many masters, with
datagrams that are no reply arriving meanwhile: an empty datagram, a master
that streams, stream telegrams sent before the replies. Every master is found
once, under its own address, within the bound of the attempts."""
import heapq
import select
import socket
import threading
import time

import pytest

from brevant.base import _Pelvane as pv
from brevant.base import _PelvaneBase as pb
from peers.ip_families import close_driver
from peers.tmg_ip_peer import discovery_reply as tmg_reply
from peers.tmg_master import telegram
from peers.turck_master import discovery_reply as turck_reply

LOOPBACK = {"addr": "127.0.0.1", "netmask": "/8", "broadcast": "127.255.255.255"}
MASTERS = ["127.0.0.%d" % (10 + i) for i in range(30)]
TIMEOUT = 0.4          # the driver's socket time-out: one attempt's quiet wait


def mac_of(address):
    return bytes([0, 7, 0x46, 0, 0, int(address.rsplit(".", 1)[1])])


def mac_text(address, sep=":"):
    return sep.join("%02x" % b for b in mac_of(address))


def udp_socket(address, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    s.settimeout(1.0)
    s.bind((address, port))
    return s


class Crowd:
    """Masters on 127.0.0.x:`port`. A request broadcast to them (taken by one
    socket on the loopback broadcast address) makes each master send its
    `plan`: (seconds after the request, datagram) pairs, from its own address
    to the requester. `stream(to)` makes the first master send a stream
    telegram every 5 ms to `to` until closed."""

    def __init__(self, port, plans):
        self.port = port
        self.socks = {a: udp_socket(a, port) for a in plans}
        self.plans = plans
        self.requests = 0
        self._bcast = udp_socket("127.255.255.255", port)
        self._due = []
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._threads = [threading.Thread(target=self._listen, daemon=True),
                         threading.Thread(target=self._send, daemon=True)]
        for t in self._threads:
            t.start()

    def _listen(self):
        while not self._stop.is_set():
            ready, _, _ = select.select([self._bcast], [], [], 0.05)
            if not ready:
                continue
            data, sender = self._bcast.recvfrom(2048)
            if sender[1] == self.port and sender[0] in self.socks:
                continue
            now = time.monotonic()
            with self._lock:
                self.requests += 1
                for address, plan in self.plans.items():
                    for seconds, datagram in plan:
                        heapq.heappush(self._due, (now + seconds, id(datagram), address,
                                                   datagram, sender))

    def _send(self):
        while not self._stop.wait(0.002):
            now = time.monotonic()
            with self._lock:
                while self._due and self._due[0][0] <= now:
                    _, _, address, datagram, to = heapq.heappop(self._due)
                    self.socks[address].sendto(datagram, to)

    def stream(self, datagram, to):
        def run():
            sock = self.socks[MASTERS[0]]
            while not self._stop.wait(0.005):
                sock.sendto(datagram, to)
        t = threading.Thread(target=run, daemon=True)
        self._threads.append(t)
        t.start()

    def close(self):
        self._stop.set()
        for t in self._threads:
            t.join(5)
        for s in [self._bcast, *self.socks.values()]:
            s.close()


def tmg_driver(monkeypatch, port):
    def own_port(self, bindPort):
        pb.UdpBaseDriver.initUdp(self, 0)
    monkeypatch.setattr(pv.TmgIpBaseDriver, "initUdp", own_port)
    d = pv.TmgIpBaseDriver(options={"timeout": TIMEOUT, "interfaces": [LOOPBACK]})
    d._udpport = port
    return d


def turck_driver(monkeypatch, port):
    d = pv.TurckIpBaseDriver(None, {"interfaces": [LOOPBACK], "udpTimeout": TIMEOUT})
    d._tryGetFwVer = lambda address: "1.0"
    return d


def iq2_driver(monkeypatch, port):
    return pv.Iq2IpBaseDriver(options={"interfaces": [LOOPBACK]})


def iq2_reply(address):
    return bytes(range(24)) + mac_of(address) + b"\xee" * 10


# family: (port of the masters, driver, reply of a master, a stream telegram,
# what a record names to show whose reply it is)
FAMILIES = {
    "TMG": (None, tmg_driver, lambda a: tmg_reply(mac=mac_of(a), name=a.encode()),
            telegram(0x20, b"\x02\x00\x00\x00"), lambda r: r.name),
    "Turck": (58553, turck_driver, lambda a: turck_reply(a, mac_of(a), name=a),
              b"\xAA\x47\x09", lambda r: r.name),
    "IQ2": (30718, iq2_driver, iq2_reply, b"\x10\x4B\xA2\x05",
            lambda r: "127.0.0.%d" % int(r.mac.rsplit(":", 1)[1], 16)),
}


def plans(family, stream_first):
    _, _, reply, stream, _ = FAMILIES[family]
    out = {}
    for i, address in enumerate(MASTERS):
        at = 0.1 + 0.2 * i / len(MASTERS)
        plan = [(at, reply(address))]
        if stream_first:
            # A stream telegram of the next master just before each reply.
            plan.insert(0, (at - 0.002, stream))
        out[address] = plan
    return out


@pytest.fixture
def family_rig(logger, manager, monkeypatch, request):
    made = []

    def make(family, stream_first=False):
        port, driver, *_ = FAMILIES[family]
        if port is None:
            probe = udp_socket("127.255.255.255", 0)
            port = probe.getsockname()[1]
            probe.close()
        crowd = Crowd(port, plans(family, stream_first))
        drv = driver(monkeypatch, port)
        drv._discoverRetries = 1
        # Streams met are stopped after the discovery (TMG): not timed here.
        drv.stops = []
        drv._checkAndStopStreaming = drv.stops.append
        drv._udpTimeout = TIMEOUT
        drv._udp.settimeout(TIMEOUT)
        made.append((crowd, drv))
        return crowd, drv
    yield make
    for crowd, drv in made:
        close_driver(drv)
        crowd.close()


def empty_datagram_at(drv, seconds, source):
    def send():
        time.sleep(seconds)
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((source, 0))
        s.sendto(b"", ("127.0.0.1", drv._udp.getsockname()[1]))
        s.close()
    t = threading.Thread(target=send, daemon=True)
    t.start()
    return t


@pytest.mark.parametrize("family", FAMILIES)
@pytest.mark.parametrize("trouble", ["empty-from-stranger", "empty-from-a-master",
                                     "streaming-master", "stream-before-replies"])
def test_every_master_is_found_once_under_its_own_address(family_rig, family, trouble):
    crowd, drv = family_rig(family, stream_first=trouble == "stream-before-replies")
    _, _, _, stream, whose = FAMILIES[family]
    own = ("127.0.0.1", drv._udp.getsockname()[1])
    helper = None
    if trouble == "streaming-master":
        crowd.stream(stream, own)
    elif trouble.startswith("empty"):
        source = "127.0.0.200" if trouble == "empty-from-stranger" else MASTERS[3]
        if trouble == "empty-from-a-master":
            # From the master's own socket, after the request.
            def send():
                deadline = time.monotonic() + 5
                while not crowd.requests and time.monotonic() < deadline:
                    time.sleep(0.002)
                time.sleep(0.05)
                crowd.socks[source].sendto(b"", own)
            helper = threading.Thread(target=send, daemon=True)
            helper.start()
        else:
            helper = empty_datagram_at(drv, 0.05, source)
    start = time.monotonic()
    found = drv.discover()
    took = time.monotonic() - start
    if helper:
        helper.join(5)
    records = found if isinstance(found, list) else [found]
    assert sorted(r.address for r in records) == sorted(MASTERS)
    assert all(whose(r) == r.address for r in records)
    if family == "TMG" and trouble.startswith("stream"):
        # Each stream is noted under its own sender.
        streaming = MASTERS[:1] if trouble == "streaming-master" else MASTERS
        assert sorted(drv._pdUnknownStreams) == sorted(streaming)
    # One attempt: the last reply comes 0.3 s after the request, the attempt
    # ends one time-out after it (the machine may be slow: some slack).
    assert took < 0.3 + TIMEOUT + 1.0
