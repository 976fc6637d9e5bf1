"""Iq2IpBaseDriver: construction, options, the discovery on UDP port 30718
against fake IQ2 masters on loopback, master creation and the blink request
against a loopback HTTP fake."""
import select
import socket
import threading

import pytest

from brevant.base import Ostrel
from brevant.base import _Pelvane as pv
from iq2_rig import LOOPBACK
from peers.http_peer import HttpPeer

REQUEST = b"\x00\x01\x00\xf6"
MAC = bytes.fromhex("001a2b3c4d5e")


def iq2_reply(mac=MAC, length=30):
    return (bytes(range(24)) + mac + b"\xee" * 10)[:length]


class Iq2UdpMasters:
    """IQ2 masters on 127.0.0.x:30718; one socket on the loopback broadcast
    address takes the broadcasts for all of them. Port reuse on every socket,
    as the driver's own socket on the same port has it."""

    def __init__(self):
        self.masters = {}       # address -> [socket, replies, requests]
        self.broadcasts = []
        self._bcast = self._socket("127.255.255.255")
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    @staticmethod
    def _socket(address):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        s.settimeout(1.0)
        s.bind((address, 30718))
        return s

    def add(self, address, replies=None):
        entry = [self._socket(address), [iq2_reply()] if replies is None else replies, []]
        with self._lock:
            self.masters[address] = entry
        return entry[2]

    def _answer(self, entry, data, sender):
        entry[2].append(data)
        if data == REQUEST:
            for datagram in entry[1]:
                entry[0].sendto(datagram, sender)

    def _serve(self):
        while not self._stop.is_set():
            with self._lock:
                socks = {e[0]: e for e in self.masters.values()}
            ready, _, _ = select.select([self._bcast, *socks], [], [], 0.05)
            for s in ready:
                data, sender = s.recvfrom(2048)
                if s is self._bcast:
                    self.broadcasts.append(data)
                    with self._lock:
                        entries = list(self.masters.values())
                    for e in entries:
                        self._answer(e, data, sender)
                else:
                    self._answer(socks[s], data, sender)

    def close(self):
        self._stop.set()
        self._thread.join(5)
        for e in self.masters.values():
            e[0].close()
        self._bcast.close()


@pytest.fixture
def udp():
    m = Iq2UdpMasters()
    yield m
    m.close()


def quick(drv, seconds=0.3):
    drv._udpTimeout = seconds
    drv._udp.settimeout(seconds)


def test_construction(base, manager):
    assert base.getDriverInfo() == {"name": "IQ2-IP", "version": "1.7.1", "build": "0001",
                                    "date": "2025/05/05"}
    assert base._udp.getsockname() == ("0.0.0.0", 30718)
    assert base._udpport == 30718 and base._udpTimeout == 2.3 and base._discoverRetries == 3
    assert base._hasConnErr == {} and base._pdStreamBuffer == {} and base.eventOrder == {}
    assert manager.checkBaseDriverActive(pv.Iq2IpBaseDriver)
    assert not hasattr(base, "_httpTimeout")
    with pytest.raises(Ostrel.DriverException, match="IQ2-IP already active."):
        pv.Iq2IpBaseDriver(options={"interfaces": [LOOPBACK]})
    assert base._checkUpdateEvents() is None and base._checkAndStopStreaming(1) is None


def test_refresh_options_timeout(base):
    addresses = list(base._addresses)
    base.refreshOptions({"timeout": 5.0, "interfaces": [LOOPBACK]})
    assert base._httpTimeout == 5.0 and base._addresses == addresses
    assert base._udpTimeout == 2.3 and base._discoverRetries == 3


@pytest.mark.parametrize("data, result", [
    (iq2_reply(), ("00:1a:2b:3c:4d:5e", None, 576, 0, None, "IQ2", "iqInterface", None)),
    (iq2_reply(length=29), None),
    (iq2_reply(mac=b"\xff" * 6, length=31)[:30], ("ff:ff:ff:ff:ff:ff", None, 576, 0, None,
                                                  "IQ2", "iqInterface", None)),
])
def test_reply_hooks(base, data, result):
    assert base._processDiscoverRet(data, "127.0.0.9") == (data, len(data) > 29)
    assert base._processDiscoverData(data, "127.0.0.9") == result


def test_discover_one_address(base, udp, logger):
    quick(base)
    asked = udp.add("127.0.0.31", [iq2_reply(), iq2_reply()])
    other = udp.add("127.0.0.32")
    found = base.discover("127.0.0.31")
    records = found if isinstance(found, list) else [found]
    assert len(records) == 1
    r = records[0]
    assert (r.address, r.mac, r.vendorId, r.deviceId, r.vendor, r.productName, r.serial,
            r.name, r.productCode, r.fwVersion) == (
        "127.0.0.31", "00:1a:2b:3c:4d:5e", 576, 0, "IQ2", "iqInterface", "unknown",
        None, None, None)
    assert asked == [REQUEST] and other == [] and udp.broadcasts == []


def test_discover_by_broadcast(base, udp, logger):
    quick(base)
    udp.add("127.0.0.33", [iq2_reply(), iq2_reply()])
    udp.add("127.0.0.34", [iq2_reply(length=29)])
    records = base.discover()
    assert [r.address for r in records] == ["127.0.0.33"]
    # The loopback network answered in the first attempt: no second one.
    assert udp.broadcasts == [REQUEST]
    assert logger.texts("debug").count(
        "IQ2-IP discover again: 127.0.0.33, IQ2 iqInterface (None), fw None (ignoring it)") == 1


def test_silent_address_is_asked_three_times(base, udp):
    quick(base, 0.2)
    asked = udp.add("127.0.0.35", [])
    assert base.discover(["127.0.0.35"]) == []
    assert asked == [REQUEST] * 3


def test_get_master_errors(base, monkeypatch, manager):
    def fail(exc):
        def make(*a, **k):
            raise exc
        monkeypatch.setattr(pv, "Iq2IpMasterDriver", make)
    fail(socket.timeout("timed out"))
    with pytest.raises(Ostrel.CouldNotOpenMasterException, match="timed out"):
        base.getMaster("127.0.0.36")
    fail(Ostrel.DriverException("IQ2-IP master not found at 127.0.0.36"))
    with pytest.raises(Ostrel.DriverException, match="not found"):
        base.getMaster("127.0.0.36")


@pytest.fixture
def http():
    p = HttpPeer("127.0.0.37")
    yield p
    p.close()


def test_blink(base, http, monkeypatch, statistics):
    monkeypatch.setattr(pv.Iq2IpBaseDriver, "_httpPort", http.port)
    http.routes["/firmware/signal"] = (200, "")
    assert base.discoveryBlink("127.0.0.37") is None
    assert [(r["method"], r["path"]) for r in http.requests] == [("GET", "/firmware/signal")]
    assert statistics.devices[("127.0.0.37", -1)].receiveDuration.samples
    http.routes["/firmware/signal"] = (404, "no")
    with pytest.raises(Ostrel.DriverException, match="HTTP 404"):
        base.discoveryBlink("127.0.0.37")
    # Only an address goes into the URL.
    with pytest.raises(Ostrel.DriverException, match="not an IPv4 address"):
        base.discoveryBlink("127.0.0.37/../x")
    monkeypatch.setattr(pv.Iq2IpBaseDriver, "_httpPort", 9)
    with pytest.raises(Ostrel.DriverException, match="failed"):
        base.discoveryBlink("127.0.0.38")
