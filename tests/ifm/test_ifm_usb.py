"""The ifm USB master over a pseudo-terminal that speaks the framed ifm JSON
requests: connecting, the master's information, port modes, parameters and
process data, and a line that stays in step after garbled or late replies."""
import re
import threading
import time

import pytest
import serial
import serial.tools.list_ports

from brevant.base import Ostrel
from brevant.base import _Pelvane as pv
from brevant.base import _PelvaneBase as pb
from peers.ifm_usb_pty import MASK, IfmUsbPty
from peers.ip_families import logger, manager, statistics  # noqa: F401  (fixtures)
from serial_ports import PortList, port_entry
from support import sigint_rig, wait_for
from usb_line_cuts import cut_connect_or_disconnect, lines_hold_only_their_own, open_descriptors
from test_ifm_push import raw_event

Mode = pb.IoddMasterDriver.Mode
FAST = {"timeout": 0.2, "receiveRetries": 2, "activatePorts": "off", "eventCheckPeriod": 0}


@pytest.fixture
def pty():
    p = IfmUsbPty()
    yield p
    p.close()


@pytest.fixture
def usb(logger, manager, statistics):
    drv = pv.IfmUsbSerialBaseDriver()
    yield drv
    for m in list(manager.getMasterDrivers()):
        if m.connected():
            m.disconnect()
    if drv._active:
        drv.close()


@pytest.fixture
def line(usb, pty):
    m = usb.getMaster(pty.path, FAST, connect=True)
    pty.frames.clear()
    return m, pty


@pytest.fixture
def sigint():
    yield from sigint_rig()


@pytest.fixture
def first_read(monkeypatch):
    """`first_read(master)` gives an Event that is set at the master's first
    read of its line from then on: a reply held by the fake until then comes
    while the next exchange waits on the line."""
    def arm(master):
        seen = threading.Event()
        read = type(master.handle).read

        def watched(self, size=1):
            seen.set()
            return read(self, size)
        monkeypatch.setattr(type(master.handle), "read", watched)
        return seen
    return arm


def test_base_driver(usb):
    assert pv.IfmUsbSerialBaseDriver.driverName() == "ifm-USB"
    assert pv.IfmUsbSerialMasterDriver.driverName() == "ifm-USB"
    info = usb.getDriverInfo()
    assert (info["version"], info["build"]) == ("1.6.13", "0004")
    with pytest.raises(Ostrel.DriverException, match="ifm-USB already active."):
        pv.IfmUsbSerialBaseDriver()
    with pytest.raises(Ostrel.NotSupportedError, match="Not supported by this master"):
        usb.discoveryBlink("/dev/x")


def test_master_reads_and_writes_over_the_line(line):
    m, pty = line
    assert m.connected() and m.numPorts == 4
    assert m.getMasterInfo()["Product Code"] == "AL1350"
    # Every request is one frame: 01 01, the length digits, the JSON text.
    f = pty.frames[-1]
    assert f[:2] == b"\x01\x01" and int(f[2:12], 16) ^ MASK == len(f) - 12
    m.setPortConfig(2, Mode.SIO_INPUT)
    assert pty.master.values["iolinkmaster/port[3]/mode"] == 1
    assert m.getPortMode(2) == Mode.SIO_INPUT
    pty.master.params[(2, 0x10, 0)] = b"ACME"
    assert m.read(1, 0x10) == b"ACME"
    m.write(1, 0x18, 0, b"tag")
    assert pty.master.params[(2, 0x18, 0)] == b"tag"
    pty.master.values["iolinkmaster/port[1]/iolinkdevice/pdin"] = "0102"
    assert m.readProcessData([0], None) == [b"\x01\x02"]
    m.writeProcessData([0], [b"\x05\x06"], None)
    assert pty.master.values["iolinkmaster/port[1]/iolinkdevice/pdout"].upper() == "0506"


@pytest.mark.parametrize("fault, error", [
    (("raw", b'{"cid":1,"code":200,"data":{"value":"x"}}'),
     "Invalid header received: 7b.22.63.69.64.22.3a.31.2c.22.63.6f"),
    (("raw", b"\x01\x0110"), "Incomplete header received: 01.01.31.30"),
    (("raw", b"\x01\x01zz00000000{}"), "Invalid length received"),
    (("raw", b"\x01\x01%X" % ((5 << 20) ^ MASK)),
     "reply of 5242880 octets announced, more than 4194304"),
])
def test_line_stays_in_step_after_a_garbled_reply(line, fault, error):
    m, pty = line
    pty.faults = [fault]
    with pytest.raises(Ostrel.DriverException, match=error):
        m.getPortMode(1)
    assert m.getPortMode(1) == Mode.OPERATE and m.getPortMode(2) == Mode.OPERATE


def test_late_reply_is_not_taken_for_the_next_one(line):
    m, pty = line
    pty.master.values["iolinkmaster/port[2]/mode"] = 1
    pty.faults = [("late", 0.6)]
    written = pty.written
    with pytest.raises(serial.SerialTimeoutException, match="timed out"):
        m.getPortMode(0)
    assert not m.hasConnectionError()
    assert wait_for(lambda: pty.written > written)   # the late reply came while the line was idle
    assert m.getPortMode(1) == Mode.SIO_INPUT


@pytest.mark.parametrize("end", ["timed out", "interrupted", "interrupted as it went"])
def test_a_reply_after_its_exchange_ended_is_never_the_next_ones(usb, pty, first_read, sigint,
                                                                 monkeypatch, end):
    # The reply to a read that timed out or was interrupted (while the master
    # answers, or just as the request's octets went out) comes while the next
    # request is due: every later read gets its own value all the same.
    # An interrupt comes long before the line's time-out.
    timeout = 0.5 if end == "timed out" else 3.0
    m = usb.getMaster(pty.path, dict(FAST, timeout=timeout, receiveRetries=1), connect=True)
    for p, mode in enumerate([3, 1, 2, 0]):
        pty.master.values[f"iolinkmaster/port[{p + 1}]/mode"] = mode
        pty.master.params[(p + 1, 0x40, 0)] = bytes([0x40, p])
        pty.master.params[(p + 1, 0x42, 0)] = bytes([0x42, p])
    modes = [m.getPortMode(p) for p in range(4)]
    assert len(set(modes)) == 4
    release = threading.Event()
    pty.faults = [("hold", release)]
    asked = len(pty.frames)
    if end == "timed out":
        with pytest.raises(serial.SerialTimeoutException, match="timed out"):
            m.read(0, 0x40)
    elif end == "interrupted":
        sigint.interrupts(lambda: len(pty.frames) > asked, lambda: m.read(0, 0x40))
    else:
        write = type(m.handle).write

        def written_then_interrupted(self, data):
            monkeypatch.setattr(type(m.handle), "write", write)
            write(self, data)
            raise KeyboardInterrupt
        monkeypatch.setattr(type(m.handle), "write", written_then_interrupted)
        with pytest.raises(KeyboardInterrupt):
            m.read(0, 0x40)
    seen = first_read(m)
    threading.Thread(target=lambda: seen.wait(10) and release.set(), daemon=True).start()
    assert [m.read(p, 0x42) for p in (1, 2, 3, 0)] == [bytes([0x42, p]) for p in (1, 2, 3, 0)]
    assert [m.getPortMode(p) for p in range(4)] == modes
    assert m.read(0, 0x40) == bytes([0x40, 0])


def test_a_reply_owed_when_the_line_closed_is_not_the_next_connects(usb, pty, sigint,
                                                                    monkeypatch):
    # A read interrupted while the master answers, then the master is
    # disconnected and connected again: the reply comes once the new line is
    # read, and is no answer to the connect nor to the reads after it.
    m = usb.getMaster(pty.path, dict(FAST, timeout=3.0, receiveRetries=1), connect=True)
    pty.master.params[(1, 0x40, 0)] = b"\x40\x00"
    pty.master.params[(2, 0x42, 0)] = b"\x42\x01"
    release = threading.Event()
    pty.faults = [("hold", release)]
    asked = len(pty.frames)
    sigint.interrupts(lambda: len(pty.frames) > asked, lambda: m.read(0, 0x40))
    m.disconnect()
    seen = threading.Event()
    read = serial.Serial.read
    monkeypatch.setattr(serial.Serial, "read", lambda self, size=1: seen.set() or read(self, size))
    threading.Thread(target=lambda: seen.wait(10) and release.set(), daemon=True).start()
    m.connect(dict(FAST, timeout=3.0, receiveRetries=1))
    assert release.is_set()
    assert m.read(1, 0x42) == b"\x42\x01"
    assert m.read(0, 0x40) == b"\x40\x00"


@pytest.mark.parametrize("step", ["connect", "disconnect"])
def test_line_opened_and_closed_whole_at_every_cut(usb, pty, manager, step):
    m = usb.getMaster(pty.path, FAST)
    closed = open_descriptors()
    cuts = cut_connect_or_disconnect(m, manager, step, lambda: m.connect(FAST))
    if step == "connect":
        assert cuts > 0
    else:
        m.connect(FAST)
    pty.master.values["iolinkmaster/port[2]/mode"] = 1
    assert m.getPortMode(1) == Mode.SIO_INPUT
    m.disconnect()
    lines_hold_only_their_own()
    assert open_descriptors() == closed


def test_a_reply_that_never_comes_is_waited_for_within_a_bound(line):
    # Time-out 0.2 s, two receive retries: a reply lost is awaited 0.7 s
    # from its send, then the next request goes out and gets its own.
    m, pty = line
    pty.master.values["iolinkmaster/port[2]/mode"] = 1
    pty.faults = ["silent"]
    with pytest.raises(serial.SerialTimeoutException, match="timed out"):
        m.getPortMode(0)
    start = time.monotonic()
    assert m.getPortMode(1) == Mode.SIO_INPUT
    assert time.monotonic() - start < 2.0
    assert m.getPortMode(1) == Mode.SIO_INPUT


def test_a_trickling_reply_ends_within_the_exchange_bound(line):
    m, pty = line
    # 100 000 octets announced, then one octet every 0.1 s.
    pty.faults = [("trickle", b"\x01\x01%X" % (100000 ^ MASK) + b"x" * 40, 0.1)]
    start = time.monotonic()
    # Time-out 0.2 s and two receive retries: 0.6 s, and one read more at most.
    with pytest.raises(serial.SerialTimeoutException,
                       match=re.escape(f"ifm-USB {pty.path}: timed out, no whole reply within 0.6 s")):
        m.getPortMode(0)
    assert time.monotonic() - start < 1.2


def test_events_raised_after_the_connect_are_reported(usb, pty):
    event = "iolinkmaster/port[%d]/iolinkdevice/iolinkevent"
    pty.master.values[event % 1] = raw_event(0x17FF)       # from before the connect
    m = usb.getMaster(pty.path, FAST, connect=True)
    pty.master.values[event % 2] = raw_event(0x1800)
    assert m.readEvent(1)[1][0] == 0x1800
    assert m.readEvent(0) == (None, None, False)


def test_no_lock_requests_and_masked_log(line, logger):
    m, pty = line
    with m._threadLock:
        # A caller that holds the lock passes noLock and does not wait on itself.
        assert b'"code":200' in m._sendRcv(m.address, '{"code":"request","cid":1,'
                                           '"adr":"/deviceinfo/serialnumber/getdata"}',
                                           None, None, True).replace(b" ", b"")
    m._getTlg("/deviceinfo/serialnumber/getdata", None, auth=("admin", "pw-secret"))
    sends = [t for t in logger.texts("debugSendRecv") if "send" in t]
    assert sends and not any("cHctc2VjcmV0" in t or "pw-secret" in t for t in sends)
    assert pty.requests()[-1]["auth"]["passwd"] == "cHctc2VjcmV0"


def test_discovery_by_usb_ids(usb, pty, monkeypatch):
    listing = PortList()
    listing.entries = [port_entry("/dev/none-tmg", vid=0x2843, pid=1),
                       port_entry("/dev/none-ifm", vid=0x2630, pid=2),
                       port_entry(pty.path, vid=0x2630, pid=0x1060, serial_number="S1")]
    monkeypatch.setattr(serial.tools.list_ports, "comports", listing)
    records = usb.discover(options=FAST)
    assert [r.address for r in records] == [pty.path]


def test_idle_line_gets_a_keep_alive(usb, pty):
    m = usb.getMaster(pty.path, dict(FAST, eventCheckPeriod=0.15), connect=True)
    keep_alive = "/deviceinfo/serialnumber/getdata"

    def reads():
        return [r for r in pty.requests() if r.get("adr") == keep_alive]
    deadline = time.monotonic() + 5
    while not reads():
        assert time.monotonic() < deadline, "no keep-alive"
        time.sleep(0.02)
    m.disableEventChecking()
    pty.frames.clear()
    m._lastEventCheckTime = 0        # long idle, but checking is off
    m.readEvent()
    assert not reads()
    m.enableEventChecking()
    m.readEvent()
    assert reads()
