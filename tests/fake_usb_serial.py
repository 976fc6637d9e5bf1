"""A fake USB serial family for the tests of the USB serial transport.

`FakeSerialBase` is a family's base driver over `SerialBaseDriver`; its
`discover` enumerates with the family's USB IDs. `FakeUsbMaster` lists the
transport mixin first, then a vendor master (`FakeVendor`, the hooks a real
family supplies, recorded in `calls`), then the USB event mixin. Its master
information is read over the serial line from a peer of
`peers.usb_serial_peer`; port modes and parameters live in Python lists.
`FakeUsbDevice` is the family's device driver over `UsbSerial`.

The serial-port listing is a `PortList` the test fills, put in place of
`serial.tools.list_ports.comports`; the module's `time` is a virtual clock.
"""
import json
import types

import pytest
import serial
import serial.tools.list_ports

from brevant.base import Ostrel
from brevant.base import _PelvaneBase as pb
from support import Clock, RecordingLogger
from fake_device import PAGE
from host import Talvox
from peers.usb_serial_peer import UsbPeers

MD = pb.IoddMasterDriver
Mode, DioMode = MD.Mode, MD.DioMode

TMG_VID, TMG_PID = 0x2843, 0x0101


def master_info(serialNo="T0001", productCode="USB-2", **extra):
    """What a master reports about itself."""
    info = {"Vendor ID": 0x2A3, "Device ID": 0x10, "Vendor Name": "TMG",
            "Product Name": "Fake USB master", "Product Code": productCode,
            "Firmware Version": "1.2", "Serial Number": serialNo}
    info.update(extra)
    return info


def port_entry(device, vid=TMG_VID, pid=TMG_PID, serial_number="T0001",
               manufacturer=" TMG ", description="USB master", product="IO-Link USB"):
    """One entry of the serial-port listing."""
    name = device.rsplit("/", 1)[-1]
    return types.SimpleNamespace(device=device, name=name, description=description, vid=vid,
                                 pid=pid, serial_number=serial_number,
                                 manufacturer=manufacturer, product=product)


class PortList:
    """The host's serial ports; `calls` counts the listings."""

    def __init__(self):
        self.entries = []
        self.calls = 0

    def __call__(self):
        self.calls += 1
        return list(self.entries)


class FakeSerialBase(pb.SerialBaseDriver):
    VIDS = (TMG_VID,)

    def __init__(self, options=None):
        super().__init__(None, options)
        self._version, self._build, self._datum = "1.0", "1", "2024-01-01"
        self._active = True
        self.discoveries = []
        pb.IoddBaseDriver.commonDrivers.addBaseDriver(self)

    @staticmethod
    def driverName():
        return "USBFAKE"

    @staticmethod
    def getMasterDriverType():
        return FakeUsbMaster

    def discover(self, address=None, options=None, match=None, info=None, noLock=False):
        self.discoveries.append(dict(address=address, options=options, match=match,
                                     info=info, noLock=noLock))
        return self._getSerialMasters(self.VIDS, 0, address, options, match, info, noLock)


class FakeVendor(MD):
    """The vendor master: the hooks the transport calls, recorded."""

    def __init__(self, baseDrv, address, options=None):
        MD.__init__(self, baseDrv, address, options)
        self.calls = []
        self.portCount = 4
        self.hw = [Mode.OPERATE] * 4
        self.dio = [DioMode.INPUT] * 4
        self.fail = {}

    @staticmethod
    def driverName():
        return "USBFAKE"

    @staticmethod
    def getBaseDriverType():
        return FakeSerialBase

    def _call(self, name, *args):
        self.calls.append((name, *args))
        if name in self.fail:
            raise self.fail[name]

    def names(self):
        return [c[0] for c in self.calls]

    def getMasterInfo(self, noLock=False):
        self._call("getMasterInfo", noLock)
        if noLock:
            return self._askInfo()
        with self._threadLock:
            return self._askInfo()

    def _askInfo(self):
        self.handle.reset_input_buffer()
        self.handle.write(b"INFO\n")
        line = self.handle.readline()  # bounded by the line's read timeout
        return json.loads(line) if line else None

    def _getNumPorts(self, options):
        self._call("_getNumPorts", options)
        n = self.portCount
        self.numPorts = n
        self._portModes, self._dioModes, self._inspLevels = [None] * n, [None] * n, [None] * n

    def _readPortModes(self):
        self._call("_readPortModes")
        self._portModes, self._dioModes = list(self.hw), list(self.dio)

    def _activatePorts(self, ports=None, options=None, noLock=False):
        self._call("_activatePorts", ports, options)

    def getPortMode(self, port, noLock=False):
        self._call("getPortMode", port)
        return self.hw[port]

    def getPortConfig(self, port, noLock=False):
        self._call("getPortConfig", port, noLock)
        return {"modeCQ": self.hw[port], "modeDIO": self.dio[port]}

    def setPortConfig(self, port, pinCQ=None, pinDIO=None, inBytes=32, outBytes=32,
                      dsCfg=MD.DataStorageCfg.DISABLED, iolVer=MD.IolVersion.IOL_11,
                      inspLevel=MD.InspectionLevel.NO_CHECK, vid=0, did=0, lastPort=True,
                      noLock=False):
        self._call("setPortConfig", port, pinCQ, pinDIO, lastPort, noLock)
        self.hw[port] = pinCQ
        if pinDIO is not None:
            self.dio[port] = pinDIO
        self._portModes[port] = pinCQ

    def read(self, port, index, subIdx=0, stat=None, iodd=None, noLock=False):
        self._call("read", port, index, subIdx, stat, iodd, noLock)
        return PAGE if index == 0 else b"\x01\x02"

    def write(self, port, index, subIdx, data, stat, iodd=None):
        self._call("write", port, index, subIdx, data, stat, iodd)
        return 0

    def readProcessData(self, ports, stat, noLock=False):
        self._call("readProcessData", ports, stat, noLock)
        return b"\x00"

    def getDeviceInfo(self, ports=None, identIndexes=range(16, 25), logger=None):
        self._call("getDeviceInfo", ports)
        return {"Product Name": "Level sensor"}

    def _checkUpdateEvents(self, address=None):
        self._call("_checkUpdateEvents")

    # Streaming is a later layer: this master never streams.
    def isStreamingActive(self, ports=None):
        return False


class FakeUsbMaster(pb.UsbSerialMasterDriver, FakeVendor, pb.UsbCommDriver):
    """A family's USB master class; registered while it is constructed and
    holding its master information when construction returns."""

    def __init__(self, baseDrv, address, options=None, connect=False):
        FakeVendor.__init__(self, baseDrv, address, options)
        pb.UsbCommDriver.__init__(self)
        pb.UsbSerialMasterDriver.__init__(self, baseDrv, address, options, connect)
        registry = pb.IoddBaseDriver.commonDrivers
        registry.addMasterDriver(self.address, self)
        try:
            if connect:
                self.connect(options)
            else:
                self.connect(options, check=True)
                self.disconnect()
        except BaseException:
            registry.removeMasterDriver(self.address)
            raise


class FakeUsbDevice(pb.UsbSerial):
    @staticmethod
    def getBaseDriverType():
        return FakeSerialBase

    @staticmethod
    def getMasterDriverType():
        return FakeUsbMaster


@pytest.fixture
def clock(monkeypatch):
    c = Clock()
    monkeypatch.setattr(pb, "time", c)
    return c


@pytest.fixture
def logger(monkeypatch):
    rec = RecordingLogger()
    monkeypatch.setattr(Ostrel.CommonDriverManager, "iodd", Talvox(rec), raising=False)
    return rec


@pytest.fixture
def manager(monkeypatch):
    mgr = Ostrel.CommonDriverManager()
    monkeypatch.setattr(pb.IoddBaseDriver, "commonDrivers", mgr)
    return mgr


@pytest.fixture
def statistics(monkeypatch):
    root = Ostrel.Statistics([FakeUsbDevice])
    monkeypatch.setattr(pb.IoddBaseDriver, "globalStat", root)
    return root


@pytest.fixture
def ports(monkeypatch):
    listing = PortList()
    monkeypatch.setattr(serial.tools.list_ports, "comports", listing)
    return listing


@pytest.fixture
def peers():
    p = UsbPeers()
    yield p
    p.close()


@pytest.fixture
def base(clock, logger, manager, statistics, ports, peers):
    """The family's base driver; its event timers stand but never tick."""
    drv = FakeSerialBase({"debugEventTimer": 1})
    yield drv
    for master in manager.getMasterDrivers():
        if getattr(master, "handle", None) is not None:
            master.handle.close()
    # Closed now: collected later, it would close the next test's driver.
    drv._active = False


_OWN = object()


@pytest.fixture
def plug(base, peers, ports):
    """Plug in a fake master: a pty peer listed as a USB serial port. `info`
    is what it reports about itself (None: nothing)."""
    def plug(serialNo="T0001", info=_OWN, **entry):
        peer = peers.add(master_info(serialNo) if info is _OWN else info)
        ports.entries.append(port_entry(peer.path, serial_number=serialNo, **entry))
        return peer
    return plug


@pytest.fixture
def usb_master(base, plug):
    """A connected master on its pty."""
    peer = plug()
    master = base.getMaster(peer.path, {"timeout": 1.0}, True)
    master.peer = peer
    master.calls.clear()
    return master
