"""Stand-ins for what the simulated device core uses of its neighbours: the
simulation base driver and the simulated master driver with its core."""
import threading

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


def make_core(host, port=1, plugged=True, master=None):
    """A simulated device on `port` of a fake simulated master."""
    master = master or FakeSimMaster(FakeBaseDriver())
    core = M.SimCore(master, port, host)
    host._dev = core
    core._pluggedin = plugged
    return core
