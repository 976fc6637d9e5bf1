"""Stand-ins for what the simulated device core uses of its neighbours: the
simulation base driver, the simulated master driver and its core, and the
device-driver base operations, installed where those classes do not have
them yet."""
import threading
import types

import pytest

from brevant.base import Ostrel
from brevant.base import _Mirtane as M
from brevant.base import _PelvaneBase as P

DSCfg = P.IoddMasterDriver.DataStorageCfg


class FakeBaseDriver:
    """The simulation base driver as a device sees it."""

    def __init__(self):
        self._active = True
        self._threadLock = threading.Lock()

    def isValid(self):
        return self._active

    def checkValid(self):
        if not self._active:
            raise Ostrel.DriverException("Simulation base and its components are invalid. "
                                         "Please create new simulation components!")

    def getDriverInfo(self):
        return {"name": "Sim", "version": "1.2.3", "build": "7", "date": "2024-05-01"}

    def getDriverVersion(self):
        return self.getDriverInfo()["version"]


class FakeMasterCore:
    """Per-port buffers of the simulated master hardware."""

    def __init__(self, numPorts):
        self.pdOut = [bytearray(1) for _ in range(numPorts)]
        self.evPdOutStatus = [[False, True] for _ in range(numPorts)]
        self.dsConfig = [DSCfg.DISABLED] * numPorts
        self.dsData = [None] * numPorts

    def _getDsConfig(self, port):
        return self.dsConfig[port]

    def _isDsInvalid(self, dsCfg, port):
        return bool(dsCfg.hasUpOrDownload()) and self.dsData[port] is None

    def getStatusEventAvailable(self, port=None):
        flags = [s[0] for s in self.evPdOutStatus]
        return flags if port is None else flags[port]


class FakeSimMaster:
    """The simulated master driver of a device's port: events and
    data-storage requests are recorded."""

    def __init__(self, baseDrv, address="sim", numPorts=4):
        self.baseDrv = baseDrv
        self.address = address
        self.core = FakeMasterCore(numPorts)
        self._pluggedin = True
        self.events = []
        self.dsCommands = []

    def pluggedin(self):
        return self._pluggedin

    def triggerEvent(self, port, code, evtype, mode, source, delay=0):
        self.events.append((port, code, evtype, mode, source, delay))
        self.core.evPdOutStatus[port][0] = True

    def getStatusEventAvailable(self, port=None):
        return self.core.getStatusEventAvailable(port)

    def getWriteProcessData(self, ports, stat):
        return self.core.pdOut[ports]

    def dataStorageCommand(self, port, cmd, iodd):
        self.dsCommands.append((port, cmd, iodd))

    def getMasterInfo(self):
        return {"Vendor": "brevant UG", "Product": "Simulated master"}


# -- device-driver base and master-core helpers, until their own work lands --

def _pelvane_init(self, master, port, iodd, baseDrv=None):
    self.baseDrv = master.baseDrv if baseDrv is None else baseDrv
    self.master, self.port, self.iodd = master, port, iodd
    self._connectediodd = None
    self._connected = False
    for name in ("_isduSupport", "_masterCycleTimeSec", "vendorId", "deviceId",
                 "pdInByteLength", "pdOutByteLength", "varPdStatus", "_devIdent", "_page1"):
        setattr(self, name, None)
    self.stat = types.SimpleNamespace(receiveDuration=Ostrel.StatSec())


def _encodePdLength(pdLen, single=False):
    if pdLen == 0:
        return 0
    code = pdLen if pdLen <= 16 else 128 + pdLen // 8 - 1
    return code + 64 if single else code


def _getMasterInfo(self):
    return self.master.getMasterInfo() if self.master else None


def _intVal(val):
    return val if isinstance(val, int) else int(val)


def _intBytesVal(val):
    return _intVal(val).to_bytes(1, "big")


def install_neighbours(monkeypatch):
    """Give the neighbour classes the operations the device core calls,
    where they have none of their own yet."""
    for cls, name, func in ((P.Pelvane, "__init__", _pelvane_init),
                            (P.Pelvane, "encodePdLength", staticmethod(_encodePdLength)),
                            (P.Pelvane, "getMasterInfo", _getMasterInfo),
                            (M.SimMasterCore, "_intVal", staticmethod(_intVal)),
                            (M.SimMasterCore, "_intBytesVal", staticmethod(_intBytesVal)),
                            (M.SimBaseDriver, "driverName", staticmethod(lambda: "Sim"))):
        if name not in vars(cls):
            monkeypatch.setattr(cls, name, func, raising=False)
    # A statistics root of the test's own, also once the vendor module has set
    # the process-wide one.
    monkeypatch.setattr(P.IoddBaseDriver, "globalStat", Ostrel.Statistics([]))


def make_core(host, port=1, plugged=True, master=None):
    """A simulated device on `port` of a fake simulated master."""
    master = master or FakeSimMaster(FakeBaseDriver())
    core = M.SimCore(master, port, host)
    host._dev = core
    core._pluggedin = plugged
    return core


@pytest.fixture(autouse=True)
def sim_neighbours(monkeypatch):
    """Autouse fixture of the simulator tests (import it into the test module)."""
    install_neighbours(monkeypatch)
