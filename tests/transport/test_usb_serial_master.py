"""UsbSerialMasterDriver: options, connecting and disconnecting a USB master
on its serial line, its master information, its state queries, the
event-check counter and the event buffer."""
import collections

import pytest
import serial

from brevant.base import Ostrel
from brevant.base import _PelvaneBase as pb
from fake_usb_serial import FakeUsbDevice, Mode, master_info
from serial_ports import TMG_PID, TMG_VID


@pytest.fixture
def master(base, plug):
    """A master driver that is not connected, on a plugged-in master."""
    peer = plug("A1")
    m = base.getMaster(peer.path, {"timeout": 1.0})
    m.peer = peer
    m.calls.clear()
    return m


class RecordingSerial(serial.Serial):
    """pyserial's line, noting how it was made and its state when it opened."""

    made = []
    lines = []

    def __init__(self, *args, **kwargs):
        RecordingSerial.made.append((args, kwargs))
        RecordingSerial.lines.append(self)
        self.opened = []
        super().__init__(*args, **kwargs)

    def open(self):
        self.opened.append(dict(port=self.port, baudrate=self.baudrate, timeout=self.timeout,
                                rts=self.rts, dtr=self.dtr))
        super().open()


@pytest.fixture
def recording_serial(monkeypatch):
    RecordingSerial.made = []
    RecordingSerial.lines = []
    monkeypatch.setattr(serial, "Serial", RecordingSerial)
    return RecordingSerial


# ---------------------------------------------------------------------------
# Construction and options


def test_new_driver(master):
    assert master.handle is None and not master.connected()
    assert (master.minEventcheckTime, master._eventCheckDisabled, master._pdStreamBuffer,
            master._hasConnErr, master._recvRetries) == (1.0, 0, [], False, 3)
    assert master._timeout == 1.0
    lock = master._commThreadLock
    assert lock.acquire(blocking=False) and not lock.acquire(blocking=False)
    lock.release()


@pytest.mark.parametrize("value,expected", [(0, 1), (-3, 1), ("4", 4), (7, 7), (None, 3)])
def test_receive_retries(master, value, expected):
    master.refreshOptions({"receiveRetries": value})
    assert master._recvRetries == expected


def test_receive_retries_not_a_number(master):
    with pytest.raises(ValueError):
        master.refreshOptions({"receiveRetries": "many"})


def test_timeout_applies_to_the_next_line_and_the_open_one(master, recording_serial):
    master.refreshOptions({"timeout": 5})
    master.connect()
    assert master.handle.timeout == 5
    master.refreshOptions({"timeout": 0.5})
    assert master._timeout == 0.5 and master.handle.timeout == 0.5
    assert not master._threadLock.locked()


# ---------------------------------------------------------------------------
# Connect


def test_connect(master, manager, recording_serial, statistics, clock):
    master.connect()
    assert master.connected() and master.nextdata == b""
    # The line: made without a port, configured, then opened.
    (args, kwargs), = recording_serial.made
    assert args == () and kwargs == {"port": None, "baudrate": 115200, "timeout": 1.0}
    assert master.handle.opened == [dict(port=master.peer.path, baudrate=115200, timeout=1.0,
                                         rts=False, dtr=False)]
    assert master.handle.is_open
    # One dictionary serves every hook when none was given.
    names = master.names()
    assert names[:1] == ["getMasterInfo"]
    assert names[-3:] == ["_getNumPorts", "_readPortModes", "_activatePorts"]
    given = [c[-1] for c in master.calls if c[0] in ("_getNumPorts", "_activatePorts")]
    assert given[0] == {} and given[0] is given[1]
    assert master.calls[-1][1] is None
    assert master._masterInfo["Serial Number"] == "A1"
    assert master._portModes == [Mode.OPERATE] * 4
    assert manager.getActiveMasterDriver(master.peer.path) is master
    assert statistics.getMasterStatistics(master).masterConnectDuration.count == 1
    assert master._eventTimer is not None and not master._threadLock.locked()
    with pytest.raises(Ostrel.DriverException,
                       match=r"^Master %s already connected\.$" % master.peer.path):
        master.connect()


def test_connect_without_activation_and_with_known_ports(master):
    master.numPorts = 2
    master.connect({"x": 1}, activatePorts=False)
    assert "_getNumPorts" not in master.names() and "_activatePorts" not in master.names()


def test_check_connect(master, manager, statistics):
    master.connect({"x": 1}, check=True)
    assert master.connected() and manager.getActiveMasterDriver(master.peer.path) is master
    assert master.names() == ["getMasterInfo"]
    assert master.numPorts == 0 and master._eventTimer is None
    assert statistics.getMasterStatistics(master).masterConnectDuration.count == 0


def test_line_that_cannot_be_opened(master, monkeypatch):
    class Refusing(serial.Serial):
        def open(self):
            raise serial.SerialException("could not open port: busy")
    monkeypatch.setattr(serial, "Serial", Refusing)
    with pytest.raises(Ostrel.CouldNotOpenMasterException, match="^could not open port: busy$"):
        master.connect()
    assert master.handle is None and not master.connected()


def test_master_without_information(base, plug, clock, manager):
    peer = plug("S1", info=None)
    with pytest.raises(Ostrel.CouldNotOpenMasterException,
                       match="^Failed to connect to %s$" % peer.path):
        base.getMaster(peer.path)
    assert clock.sleeps == [0.1] * 10
    assert peer.received.count(b"INFO") == 10
    assert not manager.checkMasterDriver(peer.path)


def test_failing_hook_closes_the_line(master, manager):
    master.fail["_activatePorts"] = RuntimeError("port activation failed")
    with pytest.raises(RuntimeError, match="port activation failed"):
        master.connect()
    assert master.handle is None and not master._connected
    assert not manager.checkActiveMasterDriver(master.peer.path)


def test_refused_registration_closes_the_line(master, manager, recording_serial):
    manager._openMasters[master.address] = object()
    with pytest.raises(Ostrel.DriverException, match="Active master already registered"):
        master.connect()
    assert master.handle is None and not recording_serial.lines[-1].is_open


# ---------------------------------------------------------------------------
# Master information


def test_usb_master_information(master, ports, base):
    assert master.getUsbMasterInfo() is None  # no line
    master.connect(check=True)
    base.discoveries.clear()
    # Known from the enumeration: no second listing.
    calls = ports.calls
    info = master.getUsbMasterInfo({"serial": "Z9", "special": {"USB VID": 1, "USB PID": 2}})
    assert ports.calls == calls and base.discoveries == []
    assert info["Serial Number"] == "Z9" and (info["USB VID"], info["USB PID"]) == (1, 2)
    assert info["Product Code"] == "USB-2"  # the master's own code stands
    # Otherwise the master is found in the listing by its address.
    info = master.getUsbMasterInfo(noLock=True)
    (found,) = base.discoveries
    assert found["address"] == master.address and found["info"] is not None
    assert info["Serial Number"] == "A1" and info["USB Manufacturer"] == "TMG"
    assert master.calls[-1] == ("getMasterInfo", True)


@pytest.mark.parametrize("vid,pid,name,code", [
    (TMG_VID, TMG_PID, "TMG IO-Link USB Master 2.0", "vid 0x2843, pid 0x0101"),
    (0x2630, 0x1060, "ifm IO-Link USB Master", "AL1060"),
])
def test_product_from_the_usb_ids(base, plug, vid, pid, name, code):
    peer = plug("A1", info=master_info("A1", productCode=""))
    m = base.getMaster(peer.path, {"timeout": 1.0, "serial": "A1",
                                   "special": {"USB VID": vid, "USB PID": pid}})
    assert (m._masterInfo["Product Name"], m._masterInfo["Product Code"]) == (name, code)


def test_master_not_among_the_usb_ports(base, peers, ports):
    """A line opened by name alone, with no USB listing for it."""
    peer = peers.add(master_info("A1"))
    m = base.getMaster(peer.path, {"timeout": 1.0})
    assert m._masterInfo["Serial Number"] is None and "USB VID" not in m._masterInfo


# ---------------------------------------------------------------------------
# Disconnect


def test_disconnect(usb_master, manager, logger):
    m = usb_master
    line = m.handle
    m.disconnect()
    assert m.handle is None and not line.is_open and not m.connected()
    assert m._eventTimer is None and not manager.checkActiveMasterDriver(m.address)
    assert manager.checkMasterDriver(m.address)  # still known
    assert m.numPorts == 4  # survives: the next connect does not read it again
    with pytest.raises(Ostrel.DriverException,
                       match=r"^Master %s already disconnected\.$" % m.address):
        m.disconnect()
    m.connect()
    assert "_getNumPorts" not in m.names() and m.connected()


def test_disconnect_with_connected_devices(usb_master, manager, logger):
    m = usb_master
    dev = FakeUsbDevice(m, 1, None)
    dev.connect()
    with pytest.raises(Ostrel.TalvoxException, match="Master has active connections"):
        m.disconnect()
    # Nothing was torn down.
    assert m.connected() and m._eventTimer is not None and dev.connected()
    m.disconnect(force=True)
    assert not m.connected() and not dev.connected()
    assert manager.getPorts(m.address) == {}


def test_disconnect_after_the_line_was_lost(usb_master, manager):
    """The line went away under the driver: the master is torn down all the same."""
    m = usb_master
    m.handle.close()
    assert not m.connected() and m._connected
    m.disconnect()
    assert m.handle is None and m._eventTimer is None and not m._connected
    assert not manager.checkActiveMasterDriver(m.address)


def test_failing_close_is_logged(usb_master, logger, monkeypatch):
    m = usb_master

    def close():
        raise OSError("gone")
    monkeypatch.setattr(m.handle, "close", close)
    m.disconnect()
    assert m.handle is None
    assert ("debug", "USBFAKE: failed to disconnect: gone") in logger.lines


def test_disconnect_port_mode(usb_master):
    usb_master.disconnect({"disconnectPortMode": "inactive"})
    assert usb_master.hw == [Mode.INACTIVE] * 4


# ---------------------------------------------------------------------------
# State queries


def test_state_queries(master):
    assert master.hasConnectionError() is False
    master._hasConnErr = True
    assert master.hasConnectionError() is True
    master._lostDevice.update({1: True, 2: False})
    master._wrongDevice.update({1: True})
    master.clearStatus(1)
    master.clearStatus(3)
    assert master._lostDevice == {1: False, 2: False} and master._wrongDevice == {1: False}
    assert master._getWrongDeviceInfo(1) is False and master._getWrongDeviceInfo(3) is None


# ---------------------------------------------------------------------------
# Event-check counter and event buffer


def test_event_check_counter(master, logger):
    master.disableEventChecking()
    master.disableEventChecking()
    master.enableEventChecking()
    assert master._eventCheckDisabled == 1
    master.enableEventChecking()
    # An enable without its disable never turns checking off.
    master.enableEventChecking()
    assert master._eventCheckDisabled == 0
    assert any("enabled without a disable" in t for t in logger.texts("debug"))


def buffer(m, *ports):
    m.eventOrder = collections.deque()
    for n, port in enumerate(ports):
        m.events.setdefault(port, collections.deque()).append(("event", port, n))
        m.eventOrder.append(port)


def test_event_buffer(master):
    assert master._readEventBuffer() == (None, None)  # nothing was ever buffered
    buffer(master, 2, 0, 2)
    assert master._readEventBuffer() == (2, ("event", 2, 0))
    assert master._readEventBuffer() == (0, ("event", 0, 1))
    assert master._readEventBuffer() == (2, ("event", 2, 2))
    assert master._readEventBuffer() == (None, None)
    # Each read polls the master first, without the lock.
    assert master.names().count("_checkUpdateEvents") == 5
    assert not master._threadLock.locked()


def test_event_buffer_of_one_port(master):
    buffer(master, 3, 3, 1)
    assert master._readEventBuffer(0) == (None, None)
    assert list(master.eventOrder) == [3, 3, 1] and len(master.events[3]) == 2
    assert master._readEventBuffer(1) == (1, ("event", 1, 2))
    assert master._readEventBuffer(3) == (3, ("event", 3, 0))
    assert list(master.eventOrder) == [3]


def test_events_filed_by_the_usb_mixin(usb_master):
    """Events the USB event mixin files come out of the buffer in order."""
    m = usb_master
    def tmg(code):  # a device event record of a TMG master
        return bytes([0, 0xC0, 0x30, 0, 0, code & 0xFF, code >> 8])
    parse = pb.CommDriver._parseTmgRawEvent
    m._processEvent(2, tmg(0x1801), None, parse)
    m._processEvent(0, tmg(0x1802), None, parse)
    port, event = m._readEventBuffer()
    assert port == 2 and event[0] == 0x1801
    assert m._readEventBuffer()[0] == 0
