"""UsbSerial: the device driver of one port of a USB master."""
import json

import pytest

from brevant.base import Ostrel
from brevant.base import _PelvaneBase as pb
from fake_usb_serial import FakeUsbDevice, Mode
from host import Talvox


@pytest.fixture
def host():
    return Talvox()


@pytest.fixture
def dev(usb_master, host):
    return FakeUsbDevice(usb_master, 1, host)


def test_new_driver(dev, usb_master, host):
    assert (dev.master, dev.port, dev.iodd, dev._devIdent) == (usb_master, 1, host, None)
    assert not dev.connected() and dev._connectediodd is None


def test_connect(dev, usb_master, manager, clock, host):
    m = usb_master
    other = Talvox()
    assert dev.connect(iodd=other) is True
    # The port already is in OPERATE: asked, not written, no pause.
    assert [c[0] for c in m.calls] == ["getPortMode", "read"]
    assert clock.sleeps == []
    assert (dev.vendorId, dev.deviceId, dev._masterCycleTimeSec) == (300, 263, 0.01)
    assert manager.getPortDriver(m.address, 1) is dev and dev._connectediodd is other
    assert dev.stat.drvConnectDuration.count == 1 and not m._threadLock.locked()
    # Connecting again disconnects first.
    m.calls.clear()
    assert dev.connect() is True
    assert manager.getPortDriver(m.address, 1) is dev and dev._connectediodd is None


@pytest.mark.parametrize("options,written", [
    ({"portMode": "preoperate"}, Mode.PREOPERATE),
    ({"activatePorts": "on", "portMode": "SIO_INPUT"}, Mode.SIO_INPUT),
    ({"activatePorts": "off", "portMode": "preoperate"}, None),
    ({"activatePorts": "On", "portMode": "preoperate"}, None),
    ({"activatePorts": True, "portMode": "preoperate"}, None),
])
def test_port_mode_on_connect(dev, usb_master, clock, options, written):
    dev.connect(options)
    writes = [c for c in usb_master.calls if c[0] == "setPortConfig"]
    if written is None:
        assert writes == [] and "getPortMode" not in usb_master.names()
        assert clock.sleeps == []
    else:
        assert writes == [("setPortConfig", 1, written, None, True, False)]
        assert clock.sleeps == [0.1]
    assert dev.connected()


def test_connect_with_an_unknown_port_mode(dev, usb_master):
    with pytest.raises(ValueError, match="Mode 'xyz' not defined"):
        dev.connect({"portMode": "xyz"})
    assert not dev.connected() and dev._connectediodd is None


def test_second_driver_on_a_port(dev, usb_master, manager, host):
    dev.connect(iodd=host)
    second = FakeUsbDevice(usb_master, 1, host)
    with pytest.raises(Ostrel.DriverException,
                       match=r"^Master %s has already active port 1\.$" % usb_master.address):
        second.connect()
    assert manager.getPortDriver(usb_master.address, 1) is dev
    assert not second.connected() and dev.connected()


def test_disconnect(dev, usb_master, manager, host):
    dev.connect(iodd=host)
    dev.disconnect({"disconnectPortMode": "inactive"})
    assert not dev.connected() and dev._connectediodd is None
    assert manager.getPorts(usb_master.address) == {}
    assert usb_master.hw[1] == Mode.INACTIVE
    usb_master.calls.clear()
    dev.disconnect()  # nothing to do
    assert usb_master.calls == []
    assert dev.connect() is True


def test_parameter_access(dev, usb_master, host):
    with pytest.raises(Ostrel.NotConnectedException, match="^not connected$"):
        dev.read(0x10)
    dev.connect()
    assert dev.read(0x10, 2) == b"\x01\x02"
    assert dev.write(0x11, 0, b"\x05", False, False) == 0
    assert usb_master.calls[-2:] == [
        ("read", 1, 0x10, 2, dev.stat, host, False),
        ("write", 1, 0x11, 0, b"\x05", dev.stat, host),
    ]
    # A master without a line: the driver is not connected, nothing is sent.
    usb_master.handle.close()
    usb_master.handle = None
    usb_master.calls.clear()
    assert not dev.connected()
    for call in (lambda: dev.read(0x10), lambda: dev.write(0x10, 0, b"")):
        with pytest.raises(Ostrel.NotConnectedException):
            call()
    assert usb_master.calls == []


def test_timeout_follows_the_slowest_device(dev, usb_master):
    m = usb_master
    m.refreshOptions({"timeout": 2.3})
    dev.connect()  # page 1: a master cycle time of 10 ms
    assert m._timeout == pytest.approx(2.32) and m.handle.timeout == pytest.approx(2.32)
    dev._updateTimeout(0.002 * 232)
    assert m._timeout == pytest.approx(2.32)


def test_text_form(dev, usb_master, host, monkeypatch):
    dev.connect()
    value = json.loads(repr(dev))["IoddDriver"]
    assert list(value) == ["address", "port", "driverInfo", "masterInfo", "mode", "connected",
                           "deviceInfo"]
    assert (value["address"], value["port"], value["mode"], value["connected"]) == \
        (usb_master.address, 1, "OPERATE", True)
    assert value["driverInfo"]["name"] == "USBFAKE"
    assert value["masterInfo"]["Serial Number"] == "T0001"
    assert value["deviceInfo"] == {"Product Name": "Level sensor"}
    assert repr(dev).startswith('{\n    "IoddDriver": {\n        "address"')

    # Never waits for a running exchange.
    with usb_master._threadLock:
        value = json.loads(repr(dev))["IoddDriver"]
    assert value["masterInfo"] == value["deviceInfo"] == "undefined"

    def failing():
        raise Ostrel.DriverException("master gone")
    monkeypatch.setattr(usb_master, "getMasterInfo", failing)
    assert json.loads(repr(dev))["IoddDriver"]["masterInfo"] == "master gone"

    usb_master.baseDrv._active = False
    assert repr(dev) == '{\n    "IoddDriver": "invalid"\n}'


class InterruptedLock:
    """The master's lock, its acquire raising `failure` once the port is
    registered, as a Ctrl-C does while the lock is busy."""

    def __init__(self, lock, failure, registered):
        self.lock, self.failure, self.registered, self.raised = lock, failure, registered, 0

    def acquire(self, *args):
        if self.registered():
            self.raised += 1
            raise self.failure
        return self.lock.acquire(*args)

    def release(self):
        self.lock.release()

    def locked(self):
        return self.lock.locked()


@pytest.mark.parametrize("failure", [RuntimeError("lock broken"), KeyboardInterrupt()],
                         ids=["exception", "interrupt"])
def test_a_connect_failing_after_registration_leaves_the_port_free(dev, usb_master, manager,
                                                                   host, failure):
    lock = usb_master._threadLock
    usb_master._threadLock = InterruptedLock(
        lock, failure, lambda: bool(manager.checkActivePorts(usb_master.address, 1)))
    try:
        with pytest.raises(type(failure)):
            dev.connect(iodd=host)
        assert usb_master._threadLock.raised == 1
    finally:
        usb_master._threadLock = lock
    assert not dev.connected() and dev._connectediodd is None
    assert not manager.checkActivePorts(usb_master.address, 1)
    assert dev.connect() is True and manager.getPortDriver(usb_master.address, 1) is dev
