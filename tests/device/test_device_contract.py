"""One contract for the device drivers of every Ethernet and USB family: the
same table of cases runs over each family's class against a recording master
driver, the peer a device driver talks to."""
import json

import pytest

from brevant.base import Ostrel
from brevant.base import _Pelvane as pv
from brevant.base import _PelvaneBase as pb
from fake_device import PAGE, RecordingMaster, host, manager, statistics  # noqa: F401


class ContractMaster(RecordingMaster):
    """A connected master with what every family's device driver may ask."""

    def __init__(self):
        super().__init__()
        self.up = True
        self.handle = object()          # a USB master's open line
        self._timeout = 10.0            # a USB master's serial time-out
        self.tcpTimeout = 10.0          # an Ethernet master's TCP time-out
        self.sock = None
        self._masterInfo = None
        self.baseDrv._httpTimeout = 10.0
        self.baseDrv._udpTimeout = 10.0
        self.baseDrv._eventListenPort = None  # an ifm base driver collecting no events
        self.baseDrv.refreshOptions = lambda options: None
        self.baseDrv.getDriverInfo = lambda: {"name": "driver"}
        self.pages = {p: PAGE for p in range(self.numPorts)}

    def connected(self):
        return self.up

    def getDriverInfo(self):
        return {"name": "driver"}

    def write(self, port, index, subIdx, data, stat=None, iodd=None):
        self.calls.append(("write", port, index, subIdx, data, stat, iodd))
        return 0

    def _disconnectDefault(self, port=None, options=None, check=False, iodd=None):
        self.calls.append(("_disconnectDefault", port, options, check, iodd))


ETHERNET = [pv.RestIp, pv.TurckIp, pv.Iq2Ip, pv.TmgIp, pv.IfmIp]
# UsbSerial itself is abstract: the family classes carry its body.
USB = [pv.TmgUsbSerial, pv.Iq2UsbSerial, pv.IfmUsbSerial]


@pytest.fixture(params=ETHERNET + USB, ids=lambda c: c.__name__)
def family(request):
    return request.param


@pytest.fixture
def master(manager, statistics):  # noqa: F811
    m = ContractMaster()
    manager.addBaseDriver(m.baseDrv)
    manager.addMasterDriver(m.address, m)
    manager.addActiveMasterDriver(m.address, m)
    return m


@pytest.fixture
def dev(family, master, host):  # noqa: F811
    return family(master, 2, host)


def called(m, *names):
    return [c for c in m.calls if c[0] in names]


def test_connect_registers_the_port_and_times_it(dev, master, manager, host):  # noqa: F811
    assert dev._devIdent is None and not dev.connected()
    assert dev.connect(iodd=host) is True
    assert dev.connected() and dev._connectediodd is host
    assert manager.getPorts(master.address)[2] is dev
    assert (dev.vendorId, dev.deviceId) == (300, 263)
    assert dev.stat.drvConnectDuration.count == 1 and not master._threadLock.locked()


@pytest.mark.parametrize("call", [
    lambda d: d.read(0x10),
    lambda d: d.write(0x18, 0, b"x"),
], ids=["read", "write"])
def test_parameter_access_needs_a_connection(dev, master, call):
    master.calls.clear()
    with pytest.raises(Ostrel.NotConnectedException, match="not connected"):
        call(dev)
    assert called(master, "read", "write") == []


def test_parameter_access_goes_through_the_master(dev, master, host):  # noqa: F811
    dev.connect(iodd=host)
    master.calls.clear()
    master.pages[2] = b"ACME"
    assert dev.read(0x10) == b"ACME"
    assert dev.write(0x18, 1, b"tag") == 0
    assert called(master, "read", "write") == [
        ("read", 2, 0x10, 0, dev.stat, dev.iodd, False),
        ("write", 2, 0x18, 1, b"tag", dev.stat, dev.iodd)]


def test_disconnect_releases_the_port(dev, master, manager, host):  # noqa: F811
    dev.connect(iodd=host)
    dev.disconnect({"o": 1}, iodd=host)
    assert called(master, "_disconnectDefault") == [("_disconnectDefault", 2, {"o": 1}, False, host)]
    assert not dev.connected() and dev._connectediodd is None
    assert 2 not in manager.getPorts(master.address)
    with pytest.raises(Ostrel.NotConnectedException):
        dev.read(0x10)
    assert dev.connect(iodd=host) is True        # and it connects again


def test_text_form(dev, master, host):  # noqa: F811
    dev.connect(iodd=host)
    master._portModes[2] = pb.IoddMasterDriver.Mode.OPERATE
    shown = json.loads(repr(dev))["IoddDriver"]
    assert list(shown) == ["address", "port", "driverInfo", "masterInfo", "mode", "connected",
                           "deviceInfo"]
    assert (shown["address"], shown["port"], shown["mode"], shown["connected"]) == \
        (master.address, 2, "OPERATE", True)
    assert shown["driverInfo"] == {"name": "driver"}
    assert shown["masterInfo"] == "undefined" and shown["deviceInfo"] == "undefined"
    assert json.loads(str(dev)) == json.loads(repr(dev))


def test_text_form_never_waits_for_the_master(dev, master):
    master.calls.clear()
    with master._threadLock:
        shown = json.loads(repr(dev))["IoddDriver"]
    assert called(master, "getMasterInfo", "getDeviceInfo") == []
    assert shown["masterInfo"] == "undefined" and shown["mode"] == "undefined"


def test_text_form_of_an_invalid_driver(dev, master):
    master.baseDrv.valid = False
    master.calls.clear()
    assert json.loads(repr(dev)) == {"IoddDriver": "invalid"}
    assert called(master, "getMasterInfo", "getDeviceInfo") == []


@pytest.mark.parametrize("cls", ETHERNET, ids=lambda c: c.__name__)
def test_ethernet_drivers_need_a_connected_master(cls, master, host):  # noqa: F811
    master.up = False
    with pytest.raises(Ostrel.MasterNotConnectedException, match="Master not connected"):
        cls(master, 2, host)
    master.up = True
    dev = cls(master, 2, host)
    master.up = False
    with pytest.raises(Ostrel.MasterNotConnectedException):
        dev.connect()
    assert not dev.connected() and called(master, "read") == []


@pytest.mark.parametrize("cls", USB, ids=lambda c: c.__name__)
def test_usb_drivers_follow_their_line(cls, master, host):  # noqa: F811
    dev = cls(master, 2, host)
    dev.connect(iodd=host)
    master.handle = None                 # the line was lost
    assert not dev.connected()
    with pytest.raises(Ostrel.NotConnectedException):
        dev.read(0x10)


def test_connect_time_comes_from_the_module_clock(dev, family, host, monkeypatch):  # noqa: F811
    # Replacing `time` in the module whose code times the connect (the USB
    # families' body is UsbSerial's) reaches that clock.
    ticks = iter(range(0, 1000, 5))
    module = pb if issubclass(family, pb.UsbSerial) else pv
    monkeypatch.setattr(module, "time", type("Clock", (), {
        "time": staticmethod(lambda: float(next(ticks))), "sleep": staticmethod(lambda s: None)}))
    dev.connect(iodd=host)
    assert dev.stat.drvConnectDuration.max == 5.0
