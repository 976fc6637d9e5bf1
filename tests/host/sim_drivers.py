"""The setting in which the simulation base driver and the simulated device
driver are tested: a fresh driver registry, a host object with a recording
logger, the statistics root, and the simulated master driver.

Where the simulated master driver and its core do not have their own
operations yet, a stand-in written from their interface takes their place in
the module (``_Mirtane.SimMasterDriver``), so that the drivers under test find
it by name as they find the real one."""
import types

import pytest

from brevant.base import Ostrel
from brevant.base import _Mirtane as M
from brevant.base import _PelvaneBase as P

from .sim_device import RecordingLogger, sensor_device

MD = P.IoddMasterDriver
Mode = MD.Mode


def check_master_event_mode(mode):
    if mode.upper() not in ("IFM", "TMG", "STD"):
        raise ValueError("Invalid simulation master event mode: " + mode)


class FakeMasterCore:
    """The simulated master hardware: per-port configuration and devices."""

    def __init__(self, baseDrv, address, numPorts, masterEventMode):
        if address is None:
            raise Ostrel.TalvoxException("Missing simulation master address.")
        if not isinstance(address, str):
            raise Ostrel.TalvoxException("Simulation master address has to be a string.")
        check_master_event_mode(masterEventMode)
        M.SimBaseDriver._masterSerial += 1
        self.serial = "%.8d" % M.SimBaseDriver._masterSerial
        self.baseDrv, self.address = baseDrv, address
        self.eventMode = masterEventMode.upper()
        self._pluggedin = self._connected = False
        self._valid = True
        self._simDeviceDrivers = {}
        self.numPorts = numPorts
        n = numPorts
        self._iolMode = [-1] * n
        self._cfgPortMode = [Mode.INACTIVE] * n
        self._cfgDioMode = [MD.DioMode.INPUT] * n
        self._cfgDsMode = [MD.DataStorageCfg.DISABLED] * n
        self._cfgIolRev = [MD.IolVersion.IOL_11] * n
        self._cfgInspLevel = [MD.InspectionLevel.NO_CHECK] * n
        self._cfgVid, self._cfgDid = [0] * n, [0] * n
        self._cfgPdInBytes, self._cfgPdOutBytes = [32] * n, [32] * n
        self._dataStorage = [None] * n
        self.evPdOutStatus = [[False, True] for _ in range(n)]
        self.pdOut = [bytearray(1) for _ in range(n)]
        self._digitalOutput = [0] * n

    def checkValid(self):
        if not self._valid:
            raise Ostrel.DriverException("Simulation master instance is invalid")
        self.baseDrv.checkValid()

    def pluggedin(self):
        return self._pluggedin

    def unplug(self, force=False):
        if not self._pluggedin:
            raise Ostrel.TalvoxException("Simulation master already unplugged: " + self.address)
        if self._connected and not force:
            raise Ostrel.DriverException("Simulation master has active connection: "
                                         + self.address + ". Use force to unplug anyway.")
        self._pluggedin = False

    def getMasterInfo(self):
        return {"Address": self.address, "Name": "Simulation", "Vendor ID": 65000,
                "Device ID": 1, "Vendor": "brevant", "Product Name": "Simulator",
                "Firmware Version": "1.8.0", "Product Code": "Dovrane",
                "Serial Number": self.serial, "Number Of Ports": self.numPorts,
                "Event Mode": self.eventMode}

    def getSimNewPort(self):
        taken = P.IoddBaseDriver.commonDrivers.getPorts(self.address)
        for port in range(self.numPorts):
            if port not in self._simDeviceDrivers and port not in taken:
                return port
        raise Ostrel.DriverException("Maximum number of ports exceeded: " + str(self.numPorts))

    def _useTmgEvents(self):
        return self.eventMode == "TMG"

    def _unplugSimDevice(self, sim):
        if sim.port not in self._simDeviceDrivers:
            raise Ostrel.DriverException("No simulation device available at port "
                                         + str(sim.port))
        del self._simDeviceDrivers[sim.port]
        self.pdOut[sim.port] = bytearray(1)
        self._digitalOutput[sim.port] = 0
        sim.master = sim.core.master = None
        sim.core._pluggedin = False


class FakeSimMasterDriver(MD):
    """IODD simulation master."""

    def __init__(self, baseDrv, address=None, options=None, connect=False, numPorts=16,
                 masterEventMode="TMG"):
        self.core = FakeMasterCore(baseDrv, address, numPorts, masterEventMode)
        self.events, self.eventCounters = [], []
        MD.__init__(self, baseDrv, address, options, connect)
        self.numPorts = numPorts
        self.core._pluggedin = True
        if connect:
            self.connect(options)
        P.IoddBaseDriver.commonDrivers.addMasterDriver(address, self)

    @staticmethod
    def getBaseDriverType():
        return M.SimBaseDriver

    @staticmethod
    def driverName():
        return "Sim"

    # -- state ---------------------------------------------------------------

    def checkValid(self):
        self.core.checkValid()

    def isValid(self):
        return self.core._valid and self.baseDrv.isValid()

    def pluggedin(self):
        return self.core.pluggedin()

    def unplug(self, force=False):
        self.core.unplug(force)

    def isStreamingActive(self, ports=None):
        return False

    def _checkComm(self):
        if not self._connected:
            raise Ostrel.MasterNotConnectedException()
        if not self.pluggedin():
            raise Ostrel.CommunicationFailedError()

    def connect(self, options=None, check=False, activatePorts=True):
        self.checkValid()
        if not self.core._pluggedin:
            raise Ostrel.SimNotPluggedinException()
        if self.core._connected:
            raise Ostrel.DriverException("Master already connected: " + self.address)
        options = options or {}
        self._connected = self.core._connected = True
        try:
            if options.get("activatePorts", "on") != "off":
                mode = Mode.fromStr(options.get("portMode", "operate"))
                for port in range(self.numPorts):
                    if not self.core._cfgPortMode[port].activated():
                        self.setPortConfig(port, mode)
            P.IoddBaseDriver.commonDrivers.addActiveMasterDriver(self.address, self)
        except Exception:
            self._connected = self.core._connected = False
            raise

    def disconnect(self, options=None, force=False, removeDriverOrigin=False, check=False):
        self._disconnectDefault(None, options, check)
        self._disconnectMaster(options, force, removeDriverOrigin)
        self._connected = self.core._connected = False
        self.core._iolMode[:] = [-1] * self.numPorts

    # -- ports and data ------------------------------------------------------

    def getPortMode(self, port):
        self._checkComm()
        return self.core._cfgPortMode[port]

    def setPortConfig(self, port, pinCQ=None, pinDIO=None, inBytes=32, outBytes=32,
                      dsCfg=MD.DataStorageCfg.DISABLED, iolVer=MD.IolVersion.IOL_11,
                      inspLevel=MD.InspectionLevel.NO_CHECK, vid=0, did=0, lastPort=True,
                      noLock=False):
        self._checkComm()
        core = self.core
        core._cfgPortMode[port] = pinCQ
        core._iolMode[port] = MD._hasIolink(pinCQ)
        if pinDIO is not None:
            core._cfgDioMode[port] = pinDIO
        if inBytes is not None:
            core._cfgPdInBytes[port] = inBytes
        if outBytes is not None:
            core._cfgPdOutBytes[port] = outBytes
        core._cfgDsMode[port], core._cfgIolRev[port] = dsCfg, iolVer
        core._cfgInspLevel[port], core._cfgVid[port], core._cfgDid[port] = inspLevel, vid, did
        sim = core._simDeviceDrivers.get(port)
        if pinCQ.activated() and sim is not None:
            core._cfgPdInBytes[port] = sim.core.pdInByteLength
            core._cfgPdOutBytes[port] = sim.core.pdOutByteLength

    def read(self, port, index, subIdx=0, stat=None, iodd=None, noLock=False):
        self._checkComm()
        if self.core._iolMode[port] <= 0:
            raise Ostrel.IOLinkException(1, iodd)
        return self.core._simDeviceDrivers[port].core.read(index, subIdx)

    def getWriteProcessData(self, ports, stat=None):
        self._checkComm()
        return self.core.pdOut[ports]

    def getStatusEventAvailable(self, port):
        self._checkComm()
        return self.core.evPdOutStatus[port][0]

    def getMasterInfo(self):
        if not self._connected:
            return None
        if not self.pluggedin():
            raise Ostrel.CommunicationFailedError()
        return self.core.getMasterInfo()

    def getIoddMasterBridge(self):
        info = self.core.getMasterInfo()
        return self.baseDrv._genMasterBridge(
            self.address, None, info["Vendor ID"], info["Device ID"], info["Name"],
            info["Vendor"], info["Product Name"], info["Product Code"],
            info["Firmware Version"], info["Serial Number"], None, self)

    # -- simulated devices -----------------------------------------------------

    def addSimDevice(self, simdrv, port=None):
        self.checkValid()
        port = simdrv.port if port is None else port
        if port in self.core._simDeviceDrivers:
            raise Ostrel.DriverException("Simulation device at port %s already connected" % port)
        if not 0 <= port < self.numPorts:
            first = self.baseDrv.portNumbering
            raise Ostrel.DriverException("Port out of range: %s (valid: %s..%s)"
                                         % (port + first, first, first + self.numPorts - 1))
        self.core._simDeviceDrivers[port] = simdrv
        simdrv.master = simdrv.core.master = self
        simdrv.port = simdrv.core.port = port

    def getSimNewPort(self):
        return self.core.getSimNewPort()

    def getSimDevices(self):
        return [sim.iodd for sim in self.core._simDeviceDrivers.values()]

    def removeSimDevice(self, simdrv, force=False):
        self.checkValid()
        if not simdrv.pluggedin() or simdrv.master is not self:
            raise Ostrel.TalvoxException("Simulation device is not attached to this master")
        simdrv.core._checkActiveConnection(force)
        if simdrv.connected():
            dev = P.IoddBaseDriver.commonDrivers.getConnectedDev((self.address, simdrv.port))
            if dev:
                dev.disconnect()
            if simdrv.connected():
                simdrv.disconnect()
        self.core._unplugSimDevice(simdrv)
        simdrv.core._valid = False

    def triggerEvent(self, port, code, evtype, mode, source=P.Pelvane.EventSource.MASTER,
                     delay=0):
        self.events.append((port, code, evtype, mode))
        self.core.evPdOutStatus[port][0] = True


def real_master_stands():
    ops = vars(M.SimMasterDriver)
    return all(name in ops for name in ("__init__", "connect", "addSimDevice",
                                        "removeSimDevice", "triggerEvent", "getSimDevices"))


def make_host(factory=sensor_device, options=None, **overrides):
    """A simulated device's host object, with its driver options; it holds
    its device driver once the test has made one, and disconnects through it."""
    host = factory(**overrides)
    host.driverOptions = options or {}
    host._simdrv = None
    host.disconnects = 0

    def disconnect():
        host.disconnects += 1
        if host._simdrv is not None and host._simdrv.connected():
            host._simdrv.disconnect()

    host.disconnect = disconnect
    return host


def spy_events(master):
    """Record the events raised at `master` as (port, code, type, mode), and
    still raise them."""
    raised, trigger = [], master.triggerEvent

    def recording(port, code, evtype, mode, *args, **kwargs):
        raised.append((port, code, evtype, mode))
        return trigger(port, code, evtype, mode, *args, **kwargs)

    master.triggerEvent = recording
    return raised


@pytest.fixture
def sim_world(monkeypatch):
    """A fresh registry, a host with a recording logger, the statistics root
    and the simulated master driver (a stand-in where the real one lacks its
    operations)."""
    monkeypatch.setattr(P.IoddBaseDriver, "commonDrivers", Ostrel.CommonDriverManager())
    world = types.SimpleNamespace(logger=RecordingLogger())
    world.host = types.SimpleNamespace(_logger=world.logger)
    monkeypatch.setattr(Ostrel.CommonDriverManager, "iodd", world.host)
    monkeypatch.setattr(P.IoddBaseDriver, "globalStat", Ostrel.Statistics([]))
    monkeypatch.setattr(M.SimBaseDriver, "_masterSerial", 0)
    if not real_master_stands():
        monkeypatch.setattr(M, "SimMasterDriver", FakeSimMasterDriver)
    # Disconnecting asks whether a stream runs, before streaming stands.
    if "isStreamingActive" not in vars(MD):
        monkeypatch.setattr(MD, "isStreamingActive", lambda self, ports=None: False,
                            raising=False)
    if "checkMasterEventMode" not in vars(M.SimMasterCore):
        monkeypatch.setattr(M.SimMasterCore, "checkMasterEventMode",
                            staticmethod(check_master_event_mode), raising=False)
    world.bases = []

    def new_base(**options):
        base = M.SimBaseDriver(options=options or None)
        world.bases.append(base)
        return base

    def new_sim(master, port, host=None, **kwargs):
        host = host or make_host()
        sim = M.Sim(master, port, host, **kwargs)
        host._simdrv, host._dev = sim, sim.core
        return sim

    world.new_base, world.new_sim = new_base, new_sim
    yield world
    for base in world.bases:
        if base._active:
            base.close()
