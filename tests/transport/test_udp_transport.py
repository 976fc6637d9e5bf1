"""UdpBaseDriver: the socket, the drain, and discovery by loopback broadcast
(127.255.255.255) or by requests to fake masters on 127.0.0.x."""
import socket
import threading
import time

import pytest

from brevant.base import Ostrel
from brevant.base import _PelvaneBase as pb
from peers.ip_families import (  # noqa: F401  (fixtures)
    FakeUdpBase, close_driver, loopback_interfaces, statistics)
from peers.udp_peer import REQUEST, UdpPeers, reply, values

LOOPBACK = {"addr": "127.0.0.1", "netmask": "/8", "broadcast": "127.255.255.255"}


@pytest.fixture
def peers():
    p = UdpPeers()
    yield p
    p.close()


@pytest.fixture
def drv(logger, manager, statistics, peers):
    d = FakeUdpBase(peers.port, {"interfaces": [LOOPBACK]})
    logger.lines.clear()
    yield d
    close_driver(d)


def own_port(drv):
    return drv._udp.getsockname()[1]


def send_to_driver(drv, datagrams, source="127.0.0.9"):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(1.0)
    s.bind((source, 0))
    for d in datagrams:
        s.sendto(d, ("127.0.0.1", own_port(drv)))
    s.close()


def test_new_socket(drv, peers):
    assert drv._udpport == peers.port
    assert drv._udp.gettimeout() == drv._udpTimeout == 0.3
    assert drv._udp.getsockname()[0] == "0.0.0.0"
    if hasattr(socket, "SO_REUSEPORT"):
        assert drv._udp.getsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT) == 1


def test_clear_buffer(drv, logger):
    drv._clearBuffer()
    assert logger.lines == [] and drv._udp.gettimeout() == 0.3
    send_to_driver(drv, [b"a", b"b", b"c"])
    drv._clearBuffer()
    assert logger.lines == [("warning",
                             "UDPFAKE: clear buffer 3 messages received from {'127.0.0.9'}")]


def test_drain_of_a_stream_that_never_pauses_ends(drv):
    stop = threading.Event()

    def stream():
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.settimeout(1.0)
        s.bind(("127.0.0.9", 0))
        while not stop.wait(0.02):
            s.sendto(b"E", ("127.0.0.1", own_port(drv)))
        s.close()
    t = threading.Thread(target=stream)
    t.start()
    try:
        start = time.monotonic()
        drv._clearBuffer()
        assert time.monotonic() - start < 5
    finally:
        stop.set()
        t.join(5)


def test_init_again_and_close(drv, logger):
    first = drv._udp
    drv.initUdp(0)
    assert first.fileno() == -1 and drv._udp is not first
    assert logger.texts("debug") == [f"UDPFAKE: Using UDP socket {drv._udp.fileno()}"]
    fd = drv._udp.fileno()
    drv.close()
    assert drv._udp is None and not drv._active
    assert logger.texts("debug")[1:] == [f"UDPFAKE: Closing UDP socket {fd}",
                                      'Closed base driver "UDPFAKE".']


def test_close_without_socket_or_host(drv, logger, manager, monkeypatch):
    drv._udp.close()
    drv._udp = None
    drv.close()
    assert logger.texts("debug") == ['Closed base driver "UDPFAKE".']
    assert not manager.checkBaseDriverActive(FakeUdpBase)
    d = FakeUdpBase(0, {"interfaces": [LOOPBACK]})
    monkeypatch.setattr(Ostrel.CommonDriverManager, "iodd", None)
    sock = d._udp
    d.close()
    assert sock.fileno() == -1


def fields(record):
    return (record.address, record.mac, record.fwVersion, record.vendorId, record.deviceId,
            record.name, record.vendor, record.productName, record.productCode, record.serial)


def test_one_address(drv, peers, statistics, logger):
    master = peers.add("127.0.0.2")
    drv._udpTimeout = 2.0
    drv._udp.settimeout(2.0)
    start = time.monotonic()
    record = drv._udpDiscover(REQUEST, "127.0.0.2")
    assert time.monotonic() - start < 1.5      # no wait for the time-out
    assert fields(record) == ("127.0.0.2", *values("127.0.0.2"), "unknown")
    assert master.received == [REQUEST] and peers.broadcasts == []
    assert statistics.masters["127.0.0.2"].discoveryAddrRepeats.samples == [0]
    assert logger.texts("debug") == ["UDPFAKE 127.0.0.2: send discovery request",
                                  "UDPFAKE discover: 127.0.0.2, Acme Gateway (GW-4), fw 1.0"]
    assert drv.stops == [None]


def test_nobody_answers(drv, peers):
    silent = peers.add("127.0.0.2", replies=[])
    assert drv._udpDiscover(REQUEST, "127.0.0.2") == []
    assert silent.received == [REQUEST, REQUEST]         # one per attempt


def test_two_addresses(drv, peers):
    a = peers.add("127.0.0.2")
    b = peers.add("127.0.0.3")
    found = drv._udpDiscover(REQUEST, ["127.0.0.3", "127.0.0.2"])
    assert sorted(r.address for r in found) == ["127.0.0.2", "127.0.0.3"]
    assert a.received == b.received == [REQUEST]           # not asked again


def test_broadcast(drv, peers, statistics, logger):
    peers.add("127.0.0.2")
    peers.add("127.0.0.3")
    found = drv._udpDiscover(REQUEST)
    assert sorted(r.address for r in found) == ["127.0.0.2", "127.0.0.3"]
    # The interface was answered: the second attempt broadcasts no more.
    assert peers.broadcasts == [REQUEST]
    assert logger.texts("debug")[0] == "UDPFAKE 127.255.255.255: send discovery broadcast"
    assert statistics.masters["127.0.0.3"].discoveryAllRepeats.samples == [0]
    assert drv._udp.getsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST) == 0


def test_broadcast_with_one_master_gives_a_list(drv, peers):
    peers.add("127.0.0.2")
    found = drv._udpDiscover(REQUEST, [LOOPBACK])
    assert [r.address for r in found] == ["127.0.0.2"]


def test_no_interface(drv):
    drv._addresses = []
    start = time.monotonic()
    assert drv._udpDiscover(REQUEST) == []
    assert time.monotonic() - start < 0.25 and drv.stops == [None]


@pytest.mark.parametrize("address,options,sent", [
    ("master-1", None, False), ("master-1", {"addrCheck": True}, False),
    ("localhost", {"addrCheck": False}, True),
])
def test_address_check(drv, peers, address, options, sent):
    master = peers.add("127.0.0.1")
    found = drv._udpDiscover(REQUEST, address, options)
    assert bool(master.received) is sent
    assert drv.stops == [None]
    if sent:
        assert found.address == "127.0.0.1"         # one address: the record itself
    else:
        assert found == []


def test_no_attempt(drv, peers):
    master = peers.add("127.0.0.2")
    drv._discoverRetries = 0
    assert drv._udpDiscover(REQUEST, "127.0.0.2") == []
    assert master.received == [] and drv.stops == [None]


def test_same_sender_twice(drv, peers, statistics, logger):
    peers.add("127.0.0.2", replies=[reply(values("127.0.0.2"))] * 2)
    found = drv._udpDiscover(REQUEST, [LOOPBACK])
    assert [r.address for r in found] == ["127.0.0.2"]
    assert ("UDPFAKE discover again: 127.0.0.2, Acme Gateway (GW-4), fw 1.0 (ignoring it)"
            in logger.texts("debug"))
    assert statistics.masters["127.0.0.2"].discoveryAllRepeats.samples == [0, 0]


def test_reply_from_a_sender_not_asked(drv, peers, logger):
    peers.add("127.0.0.2", replies=[])
    rogue = peers.add("127.0.0.3", broadcast=False)
    real = peers.masters[0].answer

    def and_rogue(data, sender):
        real(data, sender)
        rogue.sock.sendto(reply(values("127.0.0.3")), sender)
    peers.masters[0].answer = and_rogue
    assert drv._udpDiscover(REQUEST, "127.0.0.2") == []
    assert ("UDPFAKE 127.0.0.3: discovery reply from a sender not asked (ignoring it)"
            in logger.texts("debug"))


def test_datagrams_that_are_not_replies(drv, peers):
    drv._discoverRetries = 1
    peers.add("127.0.0.2", replies=[b"E"] * 20 + [reply(values("127.0.0.2"))])
    assert [r.address for r in drv._udpDiscover(REQUEST, [LOOPBACK])] == ["127.0.0.2"]


def test_an_attempt_ends_while_other_datagrams_keep_coming(drv, peers):
    """Datagrams that are no reply (events, streams of masters) do not hold
    an attempt, nor the lock, beyond its time-out."""
    peers.add("127.0.0.2", replies=[])
    stop = threading.Event()
    # Far longer than the whole discovery.
    pushing_for = 50 * drv._discoverRetries * drv._udpTimeout

    def push():
        end = time.monotonic() + pushing_for
        while not stop.wait(drv._udpTimeout / 4) and time.monotonic() < end:
            send_to_driver(drv, [b"N"])
    pusher = threading.Thread(target=push)
    pusher.start()
    try:
        assert drv._udpDiscover(REQUEST, "127.0.0.2") == []
        assert pusher.is_alive()
    finally:
        stop.set()
        pusher.join(5)
    assert drv._udp.gettimeout() == drv._udpTimeout


def test_datagrams_not_accepted_are_skipped(drv, peers):
    peers.add("127.0.0.2", replies=[b"N"] * 8 + [reply(values("127.0.0.2"))])
    assert [r.address for r in drv._udpDiscover(REQUEST, [LOOPBACK])] == ["127.0.0.2"]


@pytest.mark.parametrize("datagram", [b"Z", b""], ids=["empty-payload", "empty-datagram"])
def test_an_empty_datagram_is_skipped(drv, peers, datagram):
    drv._discoverRetries = 1
    peers.add("127.0.0.2", replies=[datagram, reply(values("127.0.0.2"))])
    assert drv._udpDiscover(REQUEST, "127.0.0.2").address == "127.0.0.2"


def test_reply_decoded_to_nothing_is_skipped(drv, peers):
    peers.add("127.0.0.2", replies=[b"R[]", reply(values("127.0.0.2"))])
    assert drv._udpDiscover(REQUEST, "127.0.0.2").address == "127.0.0.2"


def test_reply_with_seven_values_ends_the_discovery(drv, peers):
    peers.add("127.0.0.2", replies=[reply(values("127.0.0.2")[:7])])
    with pytest.raises(Ostrel.DriverException, match="7 values, not 8"):
        drv._udpDiscover(REQUEST, "127.0.0.2")
    assert drv._threadLock.acquire(blocking=False)
    drv._threadLock.release()


class FailingSocket:
    """The driver's socket, with sends to `refused` destinations failing."""

    def __init__(self, real, refused):
        self.real, self.refused, self.sent = real, refused, []

    def sendto(self, data, dest):
        self.sent.append(dest[0])
        if dest[0] in self.refused:
            raise self.refused[dest[0]]
        return self.real.sendto(data, dest)

    def __getattr__(self, name):
        return getattr(self.real, name)


def test_failed_broadcast_is_tried_again(drv, peers, logger):
    peers.add("127.0.0.2")
    drv._udp = FailingSocket(drv._udp, {"127.0.1.255": OSError(101, "Network is unreachable")})
    other = {"addr": "127.0.1.1", "netmask": "/24", "broadcast": "127.0.1.255"}
    found = drv._udpDiscover(REQUEST, [other, LOOPBACK])
    assert [r.address for r in found] == ["127.0.0.2"]
    assert drv._udp.sent == ["127.0.1.255", "127.255.255.255", "127.0.1.255"]
    assert ("UDPFAKE 127.0.1.255: send discovery broadcast failed: Network is unreachable "
            "(Error [Errno 101] Network is unreachable)") in logger.texts("debug")


def test_nothing_sent_ends_at_once(drv):
    drv._udp = FailingSocket(drv._udp, {"127.255.255.255": OSError(101, "unreachable")})
    start = time.monotonic()
    assert drv._udpDiscover(REQUEST) == []
    assert time.monotonic() - start < 0.25 and drv._udp.sent == ["127.255.255.255"]


def test_failed_send_to_an_address_is_not_repeated(drv, peers, logger):
    peers.add("127.0.0.3", replies=[])
    drv._udp = FailingSocket(drv._udp, {"127.0.0.2": OSError(22, "Invalid argument")})
    assert drv._udpDiscover(REQUEST, ["127.0.0.2", "127.0.0.3"]) == []
    assert drv._udp.sent == ["127.0.0.2", "127.0.0.3", "127.0.0.3"]
    assert logger.texts("debug").count(
        "UDPFAKE 127.0.0.2: send discovery failed: [Errno 22] Invalid argument") == 1
