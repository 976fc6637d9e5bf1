"""The ifm USB master over a pseudo-terminal that speaks the framed ifm JSON
requests: connecting, the master's information, port modes, parameters and
process data, and a line that stays in step after garbled or late replies."""
import re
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
    with pytest.raises(serial.SerialTimeoutException, match="timed out"):
        m.getPortMode(0)
    assert not m.hasConnectionError()
    pty._stop.wait(0.7)        # the late reply arrives while the line is idle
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
