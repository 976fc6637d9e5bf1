"""TurckIp: the device driver of one port of a Turck master."""
import json

import pytest

from brevant.base import Ostrel
from brevant.base import _Pelvane as pv
from brevant.base import _PelvaneBase as pb
from fake_device import PAGE, RecordingMaster, host, registered, statistics  # noqa: F401

Mode = pb.IoddMasterDriver.Mode


class TurckFake(RecordingMaster):
    """A connected master with what the device driver asks of a Turck master."""

    def __init__(self):
        super().__init__()
        self.up = True
        self.preop = False
        self.tcpTimeout = 2.0
        self.sock = None
        self._masterInfo = None
        self.baseDrv.getDriverInfo = lambda: {"name": "Turck-IP"}

    def connected(self):
        return self.up

    def write(self, port, index, subIdx, data, stat=None, iodd=None):
        self.calls.append(("write", port, index, subIdx, data, stat, iodd))
        return 0

    def _readStatisticsStatusPreop(self, port):
        self.calls.append(("_readStatisticsStatusPreop", port))
        return self.preop

    def getMasterInfo(self):
        self.calls.append(("getMasterInfo",))
        self._masterInfo = {"Product Name": "TBEN"}
        return self._masterInfo


@pytest.fixture
def tmaster(manager, statistics):
    return registered(TurckFake(), manager)


@pytest.fixture
def dev(tmaster, host):
    return pv.TurckIp(tmaster, 1, host)


def names(m):
    return [c[0] for c in m.calls]


def test_master_must_be_connected(tmaster, host):
    tmaster.up = False
    with pytest.raises(Ostrel.MasterNotConnectedException, match="Master not connected"):
        pv.TurckIp(tmaster, 1, host)
    tmaster.up = True
    d = pv.TurckIp(tmaster, 1, host)
    tmaster.up = False
    with pytest.raises(Ostrel.MasterNotConnectedException):
        d.connect()
    assert d.connected() is False


def test_connect_and_disconnect(dev, tmaster, manager, host):
    assert dev._devIdent is None and dev.baseDrv is tmaster.baseDrv
    assert dev.connect({"ignored": 1}, iodd=host) is True
    assert dev.connected() and dev._connectediodd is host
    assert (dev.vendorId, dev.deviceId) == (300, 263)
    assert manager.getPortDriver(tmaster.address, 1) is dev
    assert dev.stat.drvConnectDuration.count == 1 and not tmaster._threadLock.locked()
    # A second driver on the same port is refused after its page 1 was read.
    other = pv.TurckIp(tmaster, 1, host)
    with pytest.raises(Ostrel.DriverException):
        other.connect()
    assert other.connected() is False
    assert dev.disconnect() is None
    assert not dev.connected() and dev._connectediodd is None
    with pytest.raises(Ostrel.DriverException):
        dev.disconnect()


def test_failed_page_read_leaves_the_port_free(dev, tmaster, manager):
    tmaster.pages[1] = Ostrel.CommException("no reply")
    with pytest.raises(Ostrel.DriverException, match="no reply"):
        dev.connect()
    assert not dev.connected()
    tmaster.pages[1] = PAGE
    assert dev.connect() is True          # the port was not taken


def test_parameter_access(dev, tmaster, host):
    for call in (lambda: dev.read(0x10), lambda: dev.write(0x10, 0, b"x")):
        with pytest.raises(Ostrel.NotConnectedException, match="not connected"):
            call()
    dev.connect(iodd=host)
    tmaster.calls.clear()
    tmaster.pages[1] = b"\x01\x02"
    assert dev.read(0x10) == b"\x01\x02"
    assert tmaster.calls[-1] == ("read", 1, 0x10, 0, dev.stat, host, False)
    assert dev.write(0x11, 2, b"\xaa", False, False) == 0
    assert tmaster.calls[-1] == ("write", 1, 0x11, 2, b"\xaa", dev.stat, host)


@pytest.mark.parametrize("value", [True, False])
def test_write_process_data_valid_is_not_supported(dev, value):
    with pytest.raises(Ostrel.NotSupportedError, match="Not supported by this master"):
        dev.setWriteProcessDataValid(value)


def test_has_iolink(dev, tmaster, host):
    assert dev.hasIolink() == -1
    assert dev.hasIolink(True) == -1
    assert "_readStatisticsStatusPreop" not in names(tmaster)   # not connected: not asked
    dev.connect(iodd=host)
    tmaster._portModes[1] = Mode.OPERATE
    assert dev.hasIolink() == 2
    tmaster.preop = True
    assert dev.hasIolink() == 2 and dev.hasIolink(True) == 1
    tmaster.preop = False
    assert dev.hasIolink(True) == 2


def test_timeout_follows_the_slowest_device(dev, tmaster):
    import socket
    dev._updateTimeout(2.0)
    assert tmaster.tcpTimeout == 2.0
    tmaster.sock = socket.socket()
    try:
        tmaster.sock.settimeout(2.0)
        dev._updateTimeout(3.5)
        assert tmaster.tcpTimeout == 3.5 and tmaster.sock.gettimeout() == 3.5
        dev._updateTimeout(1.0)
        assert tmaster.tcpTimeout == 3.5
    finally:
        tmaster.sock.close()


def test_text_form(dev, tmaster, host):
    tmaster._portModes[1] = Mode.OPERATE
    tmaster.answers["getDeviceInfo"] = {"vendorId": 300}
    text = json.loads(repr(dev))["IoddDriver"]
    assert list(text) == ["address", "port", "driverInfo", "masterInfo", "mode", "connected",
                          "deviceInfo"]
    assert text["masterInfo"] == {"Product Name": "TBEN"}
    assert text["deviceInfo"] == {"vendorId": 300} and text["connected"] is False
    assert text["mode"] == str(Mode.OPERATE)


def test_text_form_while_the_master_is_busy(dev, tmaster):
    tmaster._threadLock.acquire()
    try:
        text = json.loads(repr(dev))["IoddDriver"]
    finally:
        tmaster._threadLock.release()
    assert text["masterInfo"] == "undefined" and text["deviceInfo"] == "undefined"
    assert "getMasterInfo" not in names(tmaster) and "getDeviceInfo" not in names(tmaster)


def test_types():
    assert pv.TurckIp.getBaseDriverType() is pv.TurckIpBaseDriver
    assert pv.TurckIp.getMasterDriverType() is pv.TurckIpMasterDriver
    assert pv.TurckIp.__doc__ == "Turck IP driver."
