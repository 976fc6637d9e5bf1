"""The IQ2 port device drivers: Iq2Ip on an Ethernet master over TCP to the
fake IQ2 master, and what Iq2UsbSerial refuses."""
import json

import pytest

from brevant.base import Ostrel
from brevant.base import _Pelvane as pv
from iq2_rig import FAST

PAGE = {"Vendor ID": 0x123, "Device ID": 0x4567, "Frame Capability": {"IsduSupport": True}}


@pytest.fixture
def master(base, peers, manager):
    peer = peers("127.0.0.41")
    m = base.getMaster("127.0.0.41", FAST)
    m._connect()        # the socket and the registration, without port activation
    manager.addActiveMasterDriver("127.0.0.41", m)
    m._getNumPorts()
    m.peer = peer
    m.readPage1 = lambda port, iodd=None, **k: (PAGE, 2, 1, 10.0)
    m.disconnects = []
    m._disconnectDefault = lambda *a: m.disconnects.append(a)
    return m


def test_master_not_connected(base, peers):
    peers("127.0.0.42")
    m = base.getMaster("127.0.0.42", FAST)
    with pytest.raises(Ostrel.MasterNotConnectedException, match="Master not connected"):
        pv.Iq2Ip(m, 0, None)


def test_connect_read_write_disconnect(master, manager, base):
    dev = pv.Iq2Ip(master, 0, None)
    sent = len(master.peer.master.requests)
    with pytest.raises(Ostrel.NotConnectedException, match="not connected"):
        dev.read(0x10)
    assert len(master.peer.master.requests) == sent
    assert dev.connect(iodd="host") is True and dev.connected()
    assert dev._connectediodd == "host" and dev.vendorId == 0x123
    assert dev.stat.drvConnectDuration.samples
    assert manager.getMasterDriver("127.0.0.41") is master
    master.peer.master.isdu[(0x10, 0)] = b"ACME"
    assert dev.read(0x10) == b"ACME"
    dev.write(0x18, 0, b"tag")
    assert master.peer.master.isdu[(0x18, 0)] == b"tag"
    dev.disconnect()
    assert not dev.connected() and dev._connectediodd is None
    assert master.disconnects == [(0, None, False, None)]
    with pytest.raises(Ostrel.NotConnectedException):
        dev.write(0x18, 0, b"x")


def test_disconnect_of_a_driver_never_connected(master):
    # The port disconnect runs; the registry then refuses to remove a port it
    # never held.
    with pytest.raises(Ostrel.DriverException, match="inactive 127.0.0.41"):
        pv.Iq2Ip(master, 0, None).disconnect()
    assert master.disconnects == [(0, None, False, None)]


def test_timeout_only_grows(master, base):
    dev = pv.Iq2Ip(master, 0, None)
    dev.connect()                      # 232 cycles of 10 ms
    assert base._httpTimeout == pytest.approx(2.32)
    assert master.tcpTimeout == pytest.approx(2.32)
    assert master.sock.gettimeout() == pytest.approx(2.32)
    dev._updateTimeout(1.0)
    assert base._httpTimeout == pytest.approx(2.32) and master.tcpTimeout == pytest.approx(2.32)
    chosen = list(base._addresses)
    dev._updateTimeout(3.0)
    assert base._httpTimeout == 3.0 and master.tcpTimeout == 3.0
    assert base._addresses == chosen     # the interfaces in use stay


def test_not_supported_on_both_classes(master):
    for dev in (pv.Iq2Ip(master, 0, None), pv.Iq2UsbSerial.__new__(pv.Iq2UsbSerial)):
        with pytest.raises(Ostrel.NotSupportedError, match="Not supported by this master"):
            dev.setWriteProcessDataValid(True)


def test_repr(master, monkeypatch):
    dev = pv.Iq2Ip(master, 0, None)
    master.getDeviceInfo = lambda port: {"Vendor Name": "ACME"}
    with master._threadLock:
        held = json.loads(repr(dev))["IoddDriver"]
    assert held["deviceInfo"] == "undefined" and held["port"] == 0
    assert list(held) == ["address", "port", "driverInfo", "masterInfo", "mode", "connected",
                          "deviceInfo"]
    free = json.loads(repr(dev))["IoddDriver"]
    assert free["deviceInfo"] == {"Vendor Name": "ACME"}
    assert free["masterInfo"]["Serial Number"] == "A1234"
    monkeypatch.setattr(dev, "isValid", lambda: False, raising=False)
    assert json.loads(repr(dev)) == {"IoddDriver": "invalid"}
