"""Iq2IpMasterDriver over TCP to a fake IQ2 master on 127.0.0.x:10001."""
import select
import signal
import socket
import threading
import time

import pytest

from brevant.base import Ostrel
from brevant.base import _Pelvane as pv
from iq2_rig import FAST, accesses_side_by_side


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


def test_parameter_accesses_of_several_threads_stay_whole(connected, clock):
    master, peer = connected
    assert accesses_side_by_side(master, peer.master) == []


def interrupt_after(seconds):
    """Ctrl-C in the main thread (the test's) after `seconds`."""
    timer = threading.Timer(seconds, signal.pthread_kill,
                            (threading.main_thread().ident, signal.SIGINT))
    timer.start()
    return timer


@pytest.mark.parametrize("ends", ["interrupted", "timed out"])
@pytest.mark.parametrize("following, expected", [
    (lambda m: m._readParam(16, None), b"\x03\x0a"),      # the same kind of request
    (lambda m: m._iolCmd(0x22, b"", None), b"\x00\x07"),  # another kind
    (lambda m: m.read(0, 0x12), b"index 0x12"),
])
def test_answer_to_an_earlier_request_is_never_taken(connected, ends, following, expected):
    master, peer = connected
    peer.master.pdIn = b"\x07"
    peer.master.isdu[(0x12, 0)] = b"index 0x12"
    if ends == "interrupted":
        master.refreshOptions({"tcpTimeout": 1.0})
        peer.faults = [("late", 0.4)]
        timer = interrupt_after(0.1)
        with pytest.raises(KeyboardInterrupt):
            master._readParam(5, None)
        timer.join()
    else:
        peer.faults = [("late", 0.45)]
        with pytest.raises(socket.timeout):
            master._readParam(5, None)
    # The master's answer "A1234" to that request is still on its way.
    assert following(master) == expected
    assert peer.master.commands(0x12)[0] == (0x12, b"\x05")


def test_late_fetch_of_an_interrupted_read(connected):
    master, peer = connected
    master.refreshOptions({"tcpTimeout": 1.0})
    peer.master.isdu.update({(0x10, 0): b"index 0x10", (0x12, 0): b"index 0x12"})
    peer.faults = [None, None, ("late", 0.4)]   # start, status, then a slow fetch
    timer = interrupt_after(0.15)
    with pytest.raises(KeyboardInterrupt):
        master.read(0, 0x10)
    timer.join()
    assert [c for c, _ in peer.master.commands()][-3:] == [0x26, 0x22, 0x27]
    assert master.read(0, 0x12) == b"index 0x12"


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
