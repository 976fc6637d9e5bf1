"""The IQ2 USB base and master drivers over a pseudo-terminal that serves the
fake IQ2 master's telegrams."""
import os
import signal
import threading
import time

import pytest
import serial
import serial.tools.list_ports

from brevant.base import Ostrel
from brevant.base import _Pelvane as pv
from fake_master import StatRecord
from iq2_rig import (InterruptedAfterWrite, accesses_side_by_side,
                     handler_reads_while_its_thread_waits)
from serial_ports import PortList, port_entry
from support import wait_for
from usb_line_cuts import cut_connect_or_disconnect, lines_hold_only_their_own, open_descriptors
from peers.iq2_master import Iq2Pty, checksum6, frame


@pytest.fixture
def pty():
    p = Iq2Pty()
    yield p
    p.close()


@pytest.fixture
def ports(monkeypatch, pty):
    listing = PortList()
    listing.entries = [port_entry("/dev/none-tmg", vid=0x2843, pid=1),
                       port_entry("/dev/none-ifm", vid=0x2630, pid=2),
                       port_entry("/dev/none-plain", vid=None, pid=None),
                       port_entry(pty.path, vid=0x1234, pid=0x77, serial_number="Q1")]
    monkeypatch.setattr(serial.tools.list_ports, "comports", listing)
    return listing


@pytest.fixture
def base(logger, manager, statistics, ports):  # noqa: F811
    drv = pv.Iq2UsbSerialBaseDriver()
    yield drv
    for master in list(manager.getMasterDrivers()):
        if master.connected():
            master.disconnect()
    if drv._active:
        drv.close()


FAST = {"timeout": 0.2}


def test_base_driver(base, manager):
    assert pv.Iq2UsbSerialBaseDriver.driverName() == "IQ2-USB"
    assert base.getDriverInfo()["version"] == "1.7.1"
    assert manager.checkBaseDriverActive(pv.Iq2UsbSerialBaseDriver)
    with pytest.raises(Ostrel.DriverException, match="IQ2-USB already active."):
        pv.Iq2UsbSerialBaseDriver()
    with pytest.raises(Ostrel.NotSupportedError, match="Not supported by this master"):
        base.discoveryBlink("/dev/x")


def test_discovery_skips_other_families_and_ports_without_ids(base, pty):
    records = base.discover(options=FAST)
    assert [r.address for r in records] == [pty.path]
    assert records[0].serial == "Q1"


def test_master_check_connection(base, pty, manager):
    master = base.getMaster(pty.path, FAST)
    assert isinstance(master, pv.Iq2UsbSerialMasterDriver)
    assert not master.connected() and manager.getMasterDriver(pty.path) is master
    assert master._masterInfo["Stack Version"] == "3.10"
    assert master._commAddr == pty.path
    assert master.getLostDeviceInfo(0) is False
    assert master._checkUpdateEvents() is None
    # A second driver for the port is refused before the port is opened.
    sent = len(pty.telegrams)
    with pytest.raises(Ostrel.DriverException, match="already active"):
        pv.Iq2UsbSerialMasterDriver(base, pty.path, FAST)
    assert len(pty.telegrams) == sent


@pytest.mark.parametrize("open_master", [
    lambda base, path: base.getMaster(path),
    lambda base, path: base.getMasterInfo(path),
    lambda base, path: pv.Iq2UsbSerialMasterDriver(base, path),
])
def test_default_options(base, pty, open_master):
    assert open_master(base, pty.path) is not None


@pytest.fixture
def line(base, pty):
    master = base.getMaster(pty.path, FAST)
    master.connect(FAST, check=True)
    return master, pty


def test_exchange(line):
    master, pty = line
    pty.master.pdIn = b"\x42"
    stat = StatRecord("receiveDuration", "receiveRepeats")
    assert master._iolCmd(0x22, b"", stat)[1:] == b"\x42"
    assert stat.receiveRepeats.samples == [0] and 0 < stat.receiveDuration.samples[0] < 1
    # A zero length octet counts as no answer: the telegram goes out again.
    pty.faults = [("raw", b"\x00")]
    sent = len(pty.telegrams)
    assert master._iolCmd(0x22, b"", stat)[1:] == b"\x42"
    assert stat.receiveRepeats.samples == [0, 1] and len(pty.telegrams) == sent + 2


def test_silent_master_and_missing_rest(line):
    master, pty = line
    pty.faults = ["silent"] * 3
    sent = len(pty.telegrams)
    with pytest.raises(Ostrel.DriverException, match="Invalid message size"):
        master._iolCmd(0x22, b"")
    assert len(pty.telegrams) == sent + 3
    pty.faults = [("raw", b"\x05")] + ["silent"] * 2
    with pytest.raises(serial.SerialTimeoutException, match="timed out"):
        master._iolCmd(0x22, b"")
    # The line is in step again for the next request.
    pty.faults = []
    assert master._iolCmd(0x22, b"")[0] == 0


def test_short_answer_is_returned_as_it_came(line):
    master, pty = line
    short = frame(0x40, b"\x92" + b"hello")[:4]
    assert short[1] & 0x3F != checksum6(short)
    pty.faults = [("raw", short)]
    stat = StatRecord("receiveDuration", "receiveRepeats")
    sent = len(pty.telegrams)
    # Sent once: the master may already be carrying the command out.
    with pytest.raises(Ostrel.DriverException, match="^IQI telegram response checksum error$"):
        master._readParam(5, stat)
    assert len(pty.telegrams) == sent + 1 and stat.receiveRepeats.samples == [0]


def test_late_answer_is_discarded(line):
    master, pty = line
    master.refreshOptions({"receiveRetries": 1})
    pty.faults = [("late", 0.4)]
    written = pty.written
    with pytest.raises(Ostrel.DriverException, match="Invalid message size"):
        master._readParam(5, None)
    deadline = time.monotonic() + 3
    while pty.written == written and time.monotonic() < deadline:
        time.sleep(0.02)
    assert pty.written == written + 1
    pty.master.params[5] = b"again"
    assert master._readParam(5, None) == b"again"


def test_parameter_accesses_of_several_threads_stay_whole(line, clock):
    master, pty = line
    assert accesses_side_by_side(master, pty.master, rounds=10) == []


@pytest.mark.timeout(60)
def test_a_signal_handler_whose_thread_waits_in_line_is_refused_at_once(line, clock,
                                                                        monkeypatch):
    master, pty = line
    main, handed, took, other = handler_reads_while_its_thread_waits(master, pty, monkeypatch)
    assert isinstance(handed, Ostrel.CommException) and took < 5.0
    assert str(handed).endswith(" is busy in this thread (a call from a signal handler?)")
    assert (main, other) == (b"value of index 65", b"value of index 64")
    assert master.read(0, 0x42) == b"value of index 66"


class LineWrittenThenInterrupted:
    """The master's serial line, except that its next write raises
    KeyboardInterrupt after the bytes went."""

    def __init__(self, line):
        self._line = line
        self.write = InterruptedAfterWrite(line.write)

    def __getattr__(self, name):
        return getattr(self._line, name)


@pytest.mark.parametrize("ends", ["interrupted while answered", "interrupted as sent",
                                  "timed out"])
@pytest.mark.parametrize("following, expected, kind", [
    (lambda m: m._readParam(16, None), b"\x03\x0a", "same kind"),
    (lambda m: m._iolCmd(0x22, b"", None), b"\x00\x07", "another kind"),
])
def test_answer_to_an_earlier_request_is_never_taken(line, ctrl_c, ends, following, expected,
                                                     kind):
    master, pty = line
    pty.master.pdIn = b"\x07"
    # The same kind: the master answers at once and the next request waits
    # for that answer before it goes. Another kind: the master answers only
    # after the next request is in.
    later = "behind" if kind == "another kind" else None
    if ends == "interrupted while answered":
        master.refreshOptions({"timeout": 1.0, "receiveRetries": 1})
        pty.faults = [ctrl_c.at_request(then=later)]
        with pytest.raises(KeyboardInterrupt):
            master._readParam(5, None)
    elif ends == "interrupted as sent":
        master.refreshOptions({"timeout": 1.0, "receiveRetries": 1})
        pty.faults = [later]
        master.handle = LineWrittenThenInterrupted(master.handle)
        with pytest.raises(KeyboardInterrupt):
            master._readParam(5, None)
    else:
        master.refreshOptions({"timeout": 0.6, "receiveRetries": 1})
        released = threading.Event()
        pty.faults = [lambda: released.wait(5) and later]
        with pytest.raises(Ostrel.DriverException, match="Invalid message size"):
            master._readParam(5, None)
        released.set()
    # The master's answer "A1234" to that request is still on its way.
    for _ in range(3):
        assert following(master) == expected


@pytest.mark.parametrize("first_piece", ["within the exchange", "before the next request"])
def test_late_answer_in_pieces_is_taken_away_whole(line, first_piece):
    # The answer "A1234" to a request that got no whole answer comes in two
    # pieces: 2 octets, then the rest only after the next request is in.
    master, pty = line
    pty.master.pdIn = b"\x07"
    master.refreshOptions({"timeout": 0.3, "receiveRetries": 1})
    if first_piece == "within the exchange":
        pty.faults = [("pieces", 2)]
        with pytest.raises(Ostrel.DriverException, match="too short"):
            master._readParam(5, None)
    else:
        released = threading.Event()
        pty.faults = [lambda: released.wait(5) and ("pieces", 2)]
        with pytest.raises(Ostrel.DriverException, match="Invalid message size"):
            master._readParam(5, None)
        released.set()
        assert wait_for(lambda: master.handle.in_waiting == 2)
    for _ in range(3):
        assert master._iolCmd(0x22, b"", None) == b"\x00\x07"
    assert master._readParam(16, None) == b"\x03\x0a"


# A length octet of 16 with only 3 octets behind it: the rest never comes.
# Whole answers no request awaits, right before the request's own: a
# parameter read's (a copy delivered twice) and a port status answer on the
# service channel.
@pytest.mark.parametrize("stray", [frame(0x40, b"\x92A1"), frame(0x40, b"\x92A1") * 2,
                                   frame(0xC0, b"\xa2\x00")],
                         ids=["read", "read twice", "service channel"])
def test_answer_no_request_awaits_is_dropped(line, stray):
    master, pty = line
    pty.master.pdIn = b"\x07"
    pty.faults = [("prefix", stray)]
    assert master._iolCmd(0x22, b"", None) == b"\x00\x07"
    for _ in range(2):
        assert master._iolCmd(0x22, b"", None) == b"\x00\x07"
    assert master._readParam(16, None) == b"\x03\x0a"


CORRUPT_LENGTH = b"\x10\x4b\xa2\x05"


def test_answer_whose_length_promised_more_costs_no_later_read(line):
    master, pty = line
    pty.master.pdIn = b"\x07"
    pty.faults = [("raw", CORRUPT_LENGTH)]
    with pytest.raises((Ostrel.DriverException, serial.SerialTimeoutException)):
        master._iolCmd(0x22, b"", None)
    for _ in range(3):
        assert master._iolCmd(0x22, b"", None) == b"\x00\x07"
    assert master._readParam(16, None) == b"\x03\x0a"


class LineCutWithinAnswer:
    """The master's serial line, except that the read of an answer's body
    takes two of its octets and raises KeyboardInterrupt: a Ctrl-C between
    the reply's length octet and its rest, within pyserial's read."""

    def __init__(self, line):
        self._line = line
        self.armed = True

    def read(self, n=1):
        if self.armed and n > 1:
            self.armed = False
            self._line.read(2)
            raise KeyboardInterrupt
        return self._line.read(n)

    def __getattr__(self, name):
        return getattr(self._line, name)


def test_ctrl_c_between_head_and_body_costs_no_later_read(line):
    master, pty = line
    pty.master.params[5] = b"a longer parameter value"
    pty.master.pdIn = b"\x07"
    real = master.handle
    master.handle = LineCutWithinAnswer(real)
    with pytest.raises(KeyboardInterrupt):
        master._readParam(5, None)
    master.handle = real
    for _ in range(3):
        assert master._iolCmd(0x22, b"", None) == b"\x00\x07"
    assert master._readParam(16, None) == b"\x03\x0a"


def test_an_answer_owed_when_the_line_closed_is_not_the_next_connects(base, pty, ctrl_c):
    # A status read interrupted while the master answers; its answer comes
    # only once the next request is in: the first one on the line the next
    # connect opens.
    options = dict(FAST, timeout=1.0, receiveRetries=1)
    master = base.getMaster(pty.path, options)
    master.connect(options, check=True)
    pty.faults = [ctrl_c.at_request(then="behind")]
    with pytest.raises(KeyboardInterrupt):
        master._iolCmd(0x22, b"", None)
    master.disconnect()
    asked, written = len(pty.telegrams), pty.written
    master.connect(options, check=True)
    assert (len(pty.telegrams) - asked, pty.written - written) == (2, 3)
    assert master._readParam(16, None) == b"\x03\x0a"


def test_write_error_sets_connection_error(line, monkeypatch):
    master, _ = line

    class Broken:
        def reset_input_buffer(self):
            pass

        def write(self, data):
            raise serial.SerialException("gone")
    real = master.handle
    master.handle = Broken()
    with pytest.raises(serial.SerialException, match="gone"):
        master._iolCmd(0x22, b"")
    assert master._hasConnErr is True
    master.handle = real
    master._iolCmd(0x22, b"")
    assert master._hasConnErr is False


def test_events_use_the_standard_rules(line, monkeypatch):
    master, _ = line
    calls = []
    monkeypatch.setattr(pv.UsbCommDriver, "_processEvent", lambda *a: calls.append(a) or "ev")
    assert master._iq2processEvent(0, b"raw", "x", "parser", False) == "ev"
    assert calls[0][1:5] == (0, b"raw", "x", "parser")
    assert calls[0][5] == master._processUsbMasterStdEventsState and calls[0][6] is False


def reads_through_a_line_of_its_own(master, pty, closed):
    """A plain connect, read and disconnect after the cuts: the value read
    is the master's, and no descriptor is left beyond `closed`."""
    pty.master.pdIn = b"\x07"
    master.connect(FAST)
    assert master._iolCmd(0x22, b"", None) == b"\x00\x07"
    master.disconnect()
    assert open_descriptors() == closed


@pytest.mark.parametrize("step", ["connect", "disconnect"])
def test_line_opened_and_closed_whole_at_every_cut(base, pty, manager, step):
    master = base.getMaster(pty.path, FAST)
    closed = open_descriptors()
    cuts = cut_connect_or_disconnect(master, manager, step, lambda: master.connect(FAST))
    assert cuts > 0 if step == "connect" else cuts >= 0
    if master.connected():
        master.disconnect()
    lines_hold_only_their_own()
    assert open_descriptors() == closed
    reads_through_a_line_of_its_own(master, pty, closed)


class CtrlCAsItReturns:
    """pyserial's `os`, except that one call of `name` is followed by a
    SIGINT before it returns: Ctrl-C as the descriptor comes back, before
    pyserial has stored it. Only the calling thread's call: a line that
    another thread opens meanwhile (a master of an earlier test trying to
    get its line back) is left alone."""

    def __init__(self, name):
        self.name = name
        self.thread = threading.get_ident()

    def __getattr__(self, name):
        real = getattr(os, name)
        if name != self.name or threading.get_ident() != self.thread:
            return real

        def then_ctrl_c(*args):
            self.name = None
            got = real(*args)
            signal.raise_signal(signal.SIGINT)
            return got
        return then_ctrl_c


@pytest.mark.parametrize("call", ["open", "pipe"])
def test_ctrl_c_as_a_descriptor_comes_back_leaves_nothing_open(base, pty, monkeypatch, call):
    # Ctrl-C as Python sets it up, also in a process started with SIGINT
    # ignored (a command run in the background by a shell).
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        ctrl_c_as_a_descriptor_comes_back(base, pty, monkeypatch, call)
    finally:
        signal.signal(signal.SIGINT, previous)


def ctrl_c_as_a_descriptor_comes_back(base, pty, monkeypatch, call):
    master = base.getMaster(pty.path, FAST)
    closed = open_descriptors()
    monkeypatch.setattr(serial.serialposix, "os", CtrlCAsItReturns(call))
    with pytest.raises(KeyboardInterrupt):
        master.connect(FAST)
    assert not master.connected() and master.handle is None
    assert open_descriptors() == closed
    reads_through_a_line_of_its_own(master, pty, closed)
