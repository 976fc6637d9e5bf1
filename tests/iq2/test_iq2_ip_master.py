"""Iq2IpMasterDriver over TCP to a fake IQ2 master on 127.0.0.x:10001."""
import select
import socket
import threading
import time

import pytest

from brevant.base import Ostrel
from brevant.base import _Pelvane as pv
from iq2_rig import (FAST, InterruptedAfterWrite, accesses_side_by_side,
                     handler_reads_while_its_thread_waits)
from peers.iq2_master import frame
from support import wait_for


def test_check_connection_leaves_master_registered_and_disconnected(base, peers, manager):
    peer = peers("127.0.0.21")
    master = base.getMaster("127.0.0.21")
    assert isinstance(master, pv.Iq2IpMasterDriver)
    assert not master.connected() and master.port == 10001
    assert manager.getMasterDriver("127.0.0.21") is master
    assert master._masterInfo["Serial Number"] == "A1234"
    assert master._masterInfo["Stack Version"] == "3.10"
    assert [c for c, _ in peer.master.commands()] == [0x12, 0x12]
    assert master._commAddr == "127.0.0.21" and master.minEventcheckTime == 1.0
    assert isinstance(master.commands, pv.Iq2MasterDriver.Iq2MasterCommands)
    # The info look-up reuses the registered master instead of a second one.
    assert base.getMasterInfo("127.0.0.21", None)["Serial Number"] == "A1234"


def test_full_connection_sets_one_port(base, peers):
    peers("127.0.0.22")
    master = base.getMaster("127.0.0.22", connect=True)
    assert master.connected() and master.numPorts == 1


def test_unreachable_and_silent_masters(base, peers, manager):
    # Nothing listens: the refusal passes unchanged.
    with pytest.raises(ConnectionRefusedError):
        base.getMaster("127.0.0.29", FAST)
    peer = peers("127.0.0.23")
    peer.faults = ["silent"] * 10
    with pytest.raises(Ostrel.CouldNotOpenMasterException) as err:
        base.getMaster("127.0.0.23", FAST)
    assert "timed out" in str(err.value)
    assert not manager.checkMasterDriver("127.0.0.23")
    assert not manager.checkMasterDriver("127.0.0.29")


@pytest.fixture
def connected(base, peers):
    peer = peers("127.0.0.24")
    master = base.getMaster("127.0.0.24", FAST)
    master._connect()   # the socket alone: port activation is not under test here
    return master, peer


def status(master):
    return master._iolCmd(0x22, b"", None)


def test_answers_in_pieces_and_late_answers(connected):
    master, peer = connected
    peer.master.pdIn = b"\x11\x22\x33"
    peer.faults = ["split"]
    assert status(master)[1:] == b"\x11\x22\x33"
    # The late answer to a timed-out request is never taken for the next one.
    peer.faults = [("late", 0.5)]
    sent = peer.sent
    with pytest.raises(socket.timeout):
        master._iolCmd(0x12, b"\x05", None)
    peer.master.params[5] = b"fresh"
    deadline = time.monotonic() + 3
    while peer.sent == sent and time.monotonic() < deadline:
        time.sleep(0.02)
    assert peer.sent == sent + 1
    # Sent is not yet received: on a loaded machine loopback delivers later.
    while not select.select([master.sock], [], [], 0.02)[0] and time.monotonic() < deadline:
        pass
    assert master._readParam(5, None) == b"fresh"


# Whole answers no request awaits, right before the request's own: a
# parameter read's (a copy delivered twice, or one held past its wait) and a
# port status answer on the service channel.
STRAYS = [frame(0x40, b"\x92A1"), frame(0x40, b"\x92A1") * 2, frame(0xC0, b"\xa2\x00")]


@pytest.mark.parametrize("stray", STRAYS, ids=["read", "read twice", "service channel"])
def test_answer_no_request_awaits_is_dropped(connected, stray):
    master, peer = connected
    peer.master.pdIn = b"\x07"
    peer.faults = [("prefix", stray)]
    assert status(master) == b"\x00\x07"
    for _ in range(2):
        assert status(master) == b"\x00\x07"
    assert master._readParam(16, None) == b"\x03\x0a"


def test_stray_octets_no_request_gets_still_fail_it(connected):
    master, peer = connected
    peer.master.pdIn = b"\x07"
    garbled = bytearray(frame(0x40, b"\x92A1"))
    garbled[1] ^= 0x01
    peer.faults = [("prefix", bytes(garbled))]
    with pytest.raises(Ostrel.DriverException, match="checksum"):
        status(master)
    assert status(master) == b"\x00\x07"


def test_parameter_accesses_of_several_threads_stay_whole(connected, clock):
    master, peer = connected
    assert accesses_side_by_side(master, peer.master) == []


@pytest.mark.timeout(60)
def test_a_signal_handler_whose_thread_waits_in_line_is_refused_at_once(connected, clock,
                                                                        monkeypatch):
    master, peer = connected
    main, handed, took, other = handler_reads_while_its_thread_waits(master, peer, monkeypatch)
    assert isinstance(handed, Ostrel.CommException) and took < 5.0
    assert str(handed) == ("Master 127.0.0.24 is busy in this thread "
                           "(a call from a signal handler?)")
    assert (main, other) == (b"value of index 65", b"value of index 64")
    assert master.read(0, 0x42) == b"value of index 66"


# The follow-up requests: of the interrupted request's own kind (its answer
# cannot be told from theirs, so the master answers at once and the request
# waits for that answer before it goes), or of another kind (the master
# answers the interrupted request only after the next one is in).
FOLLOWING = [
    (lambda m: m._readParam(16, None), b"\x03\x0a", "same kind"),
    (lambda m: m._iolCmd(0x22, b"", None), b"\x00\x07", "another kind"),
    (lambda m: m.read(0, 0x12), b"index 0x12", "another kind"),
]


def answer_arrives(master, peer, sent):
    """Waits until the master's answer number `sent` + 1 has reached the
    driver's socket."""
    assert wait_for(lambda: peer.sent > sent)
    # Sent is not yet received: on a loaded machine loopback delivers later.
    assert wait_for(lambda: select.select([master.sock], [], [], 0)[0])


@pytest.mark.parametrize("ends", ["interrupted while answered", "interrupted as sent",
                                  "timed out"])
@pytest.mark.parametrize("following, expected, kind", FOLLOWING)
def test_answer_to_an_earlier_request_is_never_taken(connected, ctrl_c, ends, following,
                                                     expected, kind):
    master, peer = connected
    peer.master.pdIn = b"\x07"
    peer.master.isdu[(0x12, 0)] = b"index 0x12"
    later = "behind" if kind == "another kind" else None
    sent = peer.sent
    if ends == "interrupted while answered":
        master.refreshOptions({"tcpTimeout": 1.0})
        peer.faults = [ctrl_c.at_request(then=later)]
        with pytest.raises(KeyboardInterrupt):
            master._readParam(5, None)
    elif ends == "interrupted as sent":
        peer.faults = [later]
        master._tcpWriteNoLock = InterruptedAfterWrite(master._tcpWriteNoLock)
        with pytest.raises(KeyboardInterrupt):
            master._readParam(5, None)
    else:
        # Long enough that the answer still counts as owed when the next
        # request goes, on a loaded machine too.
        master.refreshOptions({"tcpTimeout": 0.6})
        released = threading.Event()
        peer.faults = [lambda: released.wait(5) and later]
        with pytest.raises(socket.timeout):
            master._readParam(5, None)
        released.set()
        if later is None:
            answer_arrives(master, peer, sent)
    # The master's answer "A1234" to that request is still on its way.
    for _ in range(3):
        assert following(master) == expected
    assert peer.master.commands(0x12)[0] == (0x12, b"\x05")


def test_late_fetch_of_an_interrupted_read(connected, ctrl_c):
    master, peer = connected
    master.refreshOptions({"tcpTimeout": 1.0})
    peer.master.isdu.update({(0x10, 0): b"index 0x10", (0x12, 0): b"index 0x12"})
    # Start, status, then a fetch answered only after the next request.
    peer.faults = [None, None, ctrl_c.at_request(then="behind")]
    with pytest.raises(KeyboardInterrupt):
        master.read(0, 0x10)
    assert [c for c, _ in peer.master.commands()][-3:] == [0x26, 0x22, 0x27]
    assert master.read(0, 0x12) == b"index 0x12"


@pytest.mark.parametrize("first_piece", ["within the exchange", "before the next request"])
def test_late_answer_in_pieces_is_taken_away_whole(connected, first_piece):
    # The answer "A1234" to a request that timed out comes in two pieces: 2
    # octets, then the rest only after the next request is in.
    master, peer = connected
    peer.master.pdIn = b"\x07"
    sent = peer.sent
    if first_piece == "within the exchange":
        peer.faults = [("pieces", 2)]
    else:
        released = threading.Event()
        peer.faults = [lambda: released.wait(5) and ("pieces", 2)]
    with pytest.raises(socket.timeout):
        master._readParam(5, None)
    if first_piece == "before the next request":
        released.set()
        assert wait_for(lambda: select.select([master.sock], [], [], 0)[0])
    assert peer.sent == sent
    for _ in range(3):
        assert status(master)[1:] == b"\x07"
    assert master._readParam(16, None) == b"\x03\x0a"


def test_answer_whose_length_promised_more_costs_no_later_read(connected):
    # A length octet of 16 with only 3 octets behind it: the rest never comes.
    master, peer = connected
    peer.master.pdIn = b"\x07"
    peer.faults = [("raw", b"\x10\x4b\xa2\x05")]
    with pytest.raises(socket.timeout):
        status(master)
    for _ in range(3):
        assert status(master)[1:] == b"\x07"
    assert master._readParam(16, None) == b"\x03\x0a"


def test_connection_error_flag_and_log(connected, base, logger):
    master, peer = connected
    logger.lines.clear()
    peer.faults = ["silent", "silent"]
    for _ in range(2):
        with pytest.raises(socket.timeout):
            status(master)
    assert base._hasConnErr["127.0.0.24"] is True
    assert master.hasConnectionError()
    status(master)
    status(master)
    assert base._hasConnErr["127.0.0.24"] is False
    debug = logger.texts("debug")
    assert debug.count("IQ2-IP 127.0.0.24: connection error") == 1
    assert debug.count("IQ2-IP 127.0.0.24: connection back again") == 1


@pytest.mark.parametrize("raw, error", [
    (b"\x01\x00", "Invalid message size"),
])
def test_bad_length_octets(connected, raw, error):
    master, peer = connected
    peer.faults = [("raw", raw)]
    with pytest.raises(Ostrel.DriverException, match=error):
        status(master)



class Wrapped:
    """A socket seen through another object: the exchange reads it through
    its own methods, not its descriptor."""

    def __init__(self, sock):
        self._sock = sock
        self.received = 0

    def recv(self, n):
        data = self._sock.recv(n)
        self.received += len(data)
        return data

    def __getattr__(self, name):
        return getattr(self._sock, name)


def test_socket_objects_other_than_plain_sockets(connected):
    master, peer = connected
    peer.master.pdIn = b"\x11\x22"
    master.sock = Wrapped(master.sock)
    peer.faults = ["split", ("prefix", b"\x00")]
    assert status(master)[1:] == b"\x11\x22"
    assert status(master)[1:] == b"\x11\x22"
    assert master.sock.received == 2 * 6 + 1
    peer.faults = ["silent"]
    with pytest.raises(socket.timeout):
        status(master)

class Recorder:
    def __init__(self):
        self.receiveDuration, self.receiveRepeats = [], []

    def __getattr__(self, name):
        raise AttributeError(name)


def recording_stat():
    stat = Recorder()
    for name in ("receiveDuration", "receiveRepeats"):
        samples = []
        setattr(stat, name, type("S", (), {"add": staticmethod(samples.append),
                                           "samples": samples})())
    return stat


def test_zero_length_octet_is_skipped_and_repeats_recorded(connected):
    master, peer = connected
    peer.master.pdIn = b"\x07"
    stat = recording_stat()
    assert status(master)[1:] == b"\x07"
    master._iolCmd(0x22, b"", stat)
    assert stat.receiveRepeats.samples == [0]
    peer.faults = [("prefix", b"\x00")]
    master._iolCmd(0x22, b"", stat)
    assert stat.receiveRepeats.samples == [0, 1]
    assert all(0 < d < 1 for d in stat.receiveDuration.samples)


def test_closed_connection_times_out(connected):
    master, peer = connected
    peer.faults = ["close"]
    with pytest.raises(socket.timeout, match="timed out"):
        status(master)


def test_events_go_to_the_base_drivers_standard_rules(connected, base, monkeypatch):
    master, _ = connected
    calls = []
    monkeypatch.setattr(base, "_processEvent", lambda *a: calls.append(a) or "ev", raising=False)
    assert master._iq2processEvent(0, b"raw", "127.0.0.24", "parser", store=False) == "ev"
    (port, ret, address, parser, state, store), = calls
    assert (port, ret, address, parser, store) == (0, b"raw", "127.0.0.24", "parser", False)
    assert state == base._processIpMasterStdEventsState


def test_stream_buffer(connected):
    master, _ = connected
    with pytest.raises(KeyError):
        master.getStreamBuffer()
    master.clearStreamBuffer()
    assert master._hasData() == (0, b"")
    master.getStreamBuffer().put(b"abc")
    assert master._hasData() == (3, b"abc")
    assert master.disableEventChecking() is None and master.enableEventChecking() is None
