"""A simulated master core with simulated devices in its ports.

The core is the real ``SimMasterCore``; what it works with stands here as
small fakes where those classes have no operations of their own yet: the
simulation base driver, the master driver that owns the core (its port count
and device attachment), and the ``Sim`` driver of each plugged device. Each
device itself is a real ``SimCore`` built from a host object of
``host.sim_device``.
"""
import types

from brevant.base import Ostrel
from brevant.base import _Mirtane as M
from brevant.base import _PelvaneBase as P

from .sim_master import FakeBaseDriver, FakeSimMaster

MD = P.IoddMasterDriver


class FakeSimBase(FakeBaseDriver):
    """The simulation base driver as a master core sees it."""

    portNumbering = 0

    @staticmethod
    def driverName():
        return "Sim"

    def _genMasterBridge(self, *args, **kwargs):
        return P.IoddBaseDriver._genMasterBridge(self, *args, **kwargs)


class FakeMasterDriver(FakeSimMaster):
    """The simulation master driver that owns a core: the devices' master."""

    def __init__(self, core):
        super().__init__(core.baseDrv, core.address, 0)
        self.core = core

    def pluggedin(self):
        return self.core.pluggedin()

    def getWriteProcessData(self, ports, stat):
        return self.core.getWriteProcessData(ports, stat)


def set_num_ports(core, numPorts):
    """The core's share of the master driver's port count: every per-port
    list grows by the entries of a new port."""
    for _ in range(core.numPorts, numPorts):
        core._iolMode.append(-1)
        core._cfgPortMode.append(MD.Mode.INACTIVE)
        core._cfgDioMode.append(MD.DioMode.INPUT)
        core._cfgDsMode.append(MD.DataStorageCfg.DISABLED)
        core._cfgIolRev.append(MD.IolVersion.IOL_11)
        core._cfgInspLevel.append(MD.InspectionLevel.NO_CHECK)
        core._cfgVid.append(0)
        core._cfgDid.append(0)
        core._cfgPdInBytes.append(32)
        core._cfgPdOutBytes.append(32)
        core._dataStorage.append(None)
        core.evPdOutStatus.append([False, True])
        core.pdOut.append(bytearray(1))
        core._digitalOutput.append(0)
        for cache in (core._portModes, core._dioModes, core._inspLevels):
            cache.append(None)
    core.numPorts = numPorts


class Rig:
    """One simulated master: its core, the driver owning it and a plug-in
    of devices that does what attaching a device does."""

    def __init__(self, numPorts=4, address="sim-master", masterEventMode="TMG", plugged=True):
        self.base = FakeSimBase()
        self.core = M.SimMasterCore(self.base, address, masterEventMode=masterEventMode)
        set_num_ports(self.core, numPorts)
        self.driver = FakeMasterDriver(self.core)
        if plugged:
            self.core.plugin()

    def plug(self, host, port):
        """Attach the device of `host` at `port`; returns its Sim driver."""
        device = M.SimCore(self.driver, port, host)
        sim = types.SimpleNamespace(port=port, master=self.driver, core=device, iodd=host)
        self.core._simDeviceDrivers[port] = sim
        self.core._simDevices[port] = host
        host._dev, host._simdrv, host._mastercore = device, sim, self.core
        device._pluggedin = True
        return sim


