"""Stand-ins for the neighbours of the simulation master driver, installed
only where those have no operations of their own yet: the simulated master
core (the hardware model the driver owns), the simulated device driver
``Sim``, the simulation base driver's checks, the family names of the
simulation classes and the streaming query of the master-driver interface.

The core stand-in keeps the per-port state the driver works on (configuration,
status flags, data-storage records, device slots) and routes parameter and
process-data requests to the real simulated device core of the port's host
object. Every call that reaches it is recorded in ``calls``.
"""
import json
import threading

import pytest

from brevant.base import Ostrel
from brevant.base import _Mirtane as M
from brevant.base import _PelvaneBase as P

MD = P.IoddMasterDriver
Mode = MD.Mode


def _recorded(func):
    def wrapper(self, *args, **kwargs):
        self.calls.append((func.__name__, args, kwargs))
        return func(self, *args, **kwargs)
    wrapper.__name__ = func.__name__
    return wrapper


class FakeSimMasterCore:
    """The simulated master hardware, as far as the driver uses it."""

    def __init__(self, baseDrv, address=None, options=None, connect=False, numPorts=16,
                 masterEventMode="TMG"):
        if not isinstance(masterEventMode, str):
            raise TypeError("masterEventMode")
        if masterEventMode.upper() not in ("TMG", "STD", "IFM"):
            raise ValueError("Invalid simulation master event mode: " + masterEventMode)
        if address is None:
            raise Ostrel.TalvoxException("Missing simulation master address.")
        if not isinstance(address, str):
            raise Ostrel.TalvoxException("Simulation master address has to be a string.")
        if P.IoddBaseDriver.commonDrivers.checkMasterDriver(address):
            raise Ostrel.DriverException('Sim master already active for "%s"' % address)
        self.calls = []
        self.baseDrv, self.address = baseDrv, address
        self._commThreadLock = threading.Lock()
        self._valid = True
        self._simDeviceDrivers, self._simDevices = {}, {}
        self._masterEventMode = masterEventMode.upper()
        self.numPorts = 0
        for name in ("_iolMode", "_cfgPortMode", "_cfgDioMode", "_cfgDsMode", "_cfgIolRev",
                     "_cfgInspLevel", "_cfgVid", "_cfgDid", "_cfgPdInBytes", "_cfgPdOutBytes",
                     "_dataStorage", "evPdOutStatus", "pdOut", "_digitalOutput",
                     "_inspLevels", "_portModes", "_dioModes"):
            setattr(self, name, [])
        self._pdStreamData = None
        self._pluggedin = False
        self._connected = False

    # -- validity, plug state, information ------------------------------------

    def isValid(self):
        return self._valid and self.baseDrv.isValid()

    def checkValid(self):
        if not self._valid:
            raise Ostrel.DriverException("Simulation master instance is invalid")
        self.baseDrv.checkValid()

    @_recorded
    def plugin(self):
        self.checkValid()
        if self._pluggedin:
            raise Ostrel.TalvoxException("Simulation master already plugged in: " + self.address)
        self._pluggedin = True

    def pluggedin(self):
        return self._pluggedin

    @_recorded
    def unplug(self, force=False):
        if not self._pluggedin:
            raise Ostrel.TalvoxException("Simulation master already unplugged: " + self.address)
        if self._connected and not force:
            raise Ostrel.DriverException("Simulation master has active connection: %s. Use "
                                         "force to unplug anyway." % self.address)
        self._pluggedin = False

    def hasConnectionError(self):
        return not self._pluggedin

    def hasIolink(self, port):
        return self._iolMode[port]

    def getMasterInfo(self):
        return {"Address": self.address, "Product Name": "Simulator",
                "Product Code": "Dovrane", "Number Of Ports": self.numPorts,
                "Event Mode": self._masterEventMode}

    def getCachedMasterInfo(self):
        return self.getMasterInfo()

    @_recorded
    def getDeviceInfo(self, ports=None, identIndexes=range(16, 25)):
        return {"ports": ports}

    @_recorded
    def getDevices(self, maxNum=0, ports=None, options=None):
        return [("device", maxNum, ports, options)]

    def getIoddMasterBridge(self):
        return ("bridge", self.address)

    def _getInfo(self, name):
        return json.dumps({name: {"address": self.address, "ports": self.numPorts}}, indent=4)

    # -- port configuration -------------------------------------------------------

    @_recorded
    def setPortConfig(self, port, pinCQ=None, pinDIO=None, inBytes=32, outBytes=32,
                      dsCfg=MD.DataStorageCfg.DISABLED, iolVer=MD.IolVersion.IOL_11,
                      inspLevel=MD.InspectionLevel.NO_CHECK, vid=0, did=0, lastPort=True,
                      noLock=False):
        self.checkValid()
        port = int(port)
        if port >= self.numPorts:
            raise IndexError("list index out of range")
        stored = {"_cfgPortMode": pinCQ, "_cfgDioMode": pinDIO, "_cfgPdInBytes": inBytes,
                  "_cfgPdOutBytes": outBytes, "_cfgDsMode": dsCfg, "_cfgIolRev": iolVer,
                  "_cfgInspLevel": inspLevel, "_cfgVid": vid, "_cfgDid": did}
        before = self._iolMode[port]
        for name, value in stored.items():
            if value is not None:
                getattr(self, name)[port] = value
        mode = self._cfgPortMode[port]
        self._portModes[port] = mode
        self._iolMode[port] = MD._hasIolink(mode)
        insp, vid, did = self._cfgInspLevel[port], self._cfgVid[port], self._cfgDid[port]
        code = None
        dev = self._simDevices.get(port)
        if dev is not None and self._iolMode[port] > 0 and before <= 0 and insp:
            tmg = self._masterEventMode == "TMG"
            if dev._dev.vendorId != vid:
                code = 67 if tmg else 0x1802
            elif dev._dev.deviceId != did:
                code = 68 if tmg else 0x1803
        return code, port, insp, vid, did

    def getPortConfig(self, port):
        port = int(port)
        if port >= self.numPorts:
            return {}
        return {"modeCQ": self._cfgPortMode[port], "inspLevel": self._cfgInspLevel[port],
                "vid": self._cfgVid[port], "did": self._cfgDid[port]}

    def getPortMode(self, port, noLock=False):
        return self._cfgPortMode[int(port)]

    def getPortModes(self, ports=None):
        return MD.getPortModes(self, ports)

    def _parsePorts(self, ports, data=None):
        return MD._parsePorts(self, ports, data)

    isSinglePortRet = staticmethod(MD.isSinglePortRet)

    # -- status, data storage -------------------------------------------------------

    def getStatusEventAvailable(self, port=None):
        if port is None:
            return [s[0] for s in self.evPdOutStatus]
        return self.evPdOutStatus[port][0]

    def getStatusPdInvalid(self, port):
        return self._simDevices[port]._dev.getStatusPdInvalid()

    def _getDsConfig(self, port):
        return self._cfgDsMode[int(port)]

    def _isDsEnabled(self, port):
        return int(self._getDsConfig(port)) > 0

    def _isDsInvalid(self, dsCfg, port):
        if not dsCfg.hasUpOrDownload():
            return False
        return self._dataStorage[port] is None

    def getDataStorage(self, port, iodd=None):
        self.checkValid()
        return self._dataStorage[port] or (0, 0, 0, [], {}, 0)

    def setDataStorage(self, port, vid, did, chksum, indexList, dsdata, ds0, iodd=None):
        self.checkValid()
        self._dataStorage[port] = (vid, did, chksum, indexList, dsdata, ds0)

    # -- requests routed to the simulated device ---------------------------------

    def _device(self, port):
        dev = self._simDevices.get(port)
        if dev is None:
            raise Ostrel.DriverException("No simulation device available at port %s" % port)
        return dev._dev

    @_recorded
    def read(self, port, index, subIdx=0, stat=None, iodd=None, noLock=False):
        if self._iolMode[port] <= 0:
            raise Ostrel.IOLinkException(1, iodd)
        return self._device(port).read(index, subIdx)

    @_recorded
    def write(self, port, index, subIdx, data, stat, iodd=None):
        if self._iolMode[port] <= 0:
            raise Ostrel.IOLinkException(1, iodd)
        return self._device(port).write(index, subIdx, data)

    def _one(self, ports, values):
        return values[0] if MD.isSinglePortRet(values, ports) else values

    @_recorded
    def readProcessData(self, ports, stat, noLock=False):
        return self._one(ports, [self._device(p).readProcessData()
                                 for p in self._parsePorts(ports)])

    @_recorded
    def writeProcessData(self, ports, pdOut, stat):
        for p in self._parsePorts(ports):
            self._device(p).writeProcessData(pdOut)
        return 0

    @_recorded
    def readDigitalInput(self, ports, stat):
        return self._one(ports, [self._device(p).readDigitalInput()
                                 for p in self._parsePorts(ports)])

    @_recorded
    def writeDigitalOutput(self, ports, value, stat):
        for p in self._parsePorts(ports):
            self._digitalOutput[p] = value
        return 0

    # -- device slots ------------------------------------------------------------------

    def _unplugSimDevice(self, sim):
        port = sim.port
        if port not in self._simDeviceDrivers:
            raise Ostrel.DriverException("No simulation device available at port %s" % port)
        del self._simDeviceDrivers[port]
        del self._simDevices[port]
        self.pdOut[port] = bytearray(1)
        self._digitalOutput[port] = 0
        sim.master = None
        sim.core.master = None
        sim.core._pluggedin = False

    def getSimDevicePorts(self, onlyConnected=None):
        return sorted(self._simDeviceDrivers)

    def getSimDevices(self, ports=None, onlyConnected=None, onlyActive=None, unlist=True,
                      raiseException=True):
        return list(self._simDevices.values())

    def getSimNewPort(self):
        for p in range(self.numPorts):
            if p not in self._simDeviceDrivers:
                return p
        raise Ostrel.DriverException("Maximum number of ports exceeded: %s" % self.numPorts)

    # Streaming and the other pass-through operations: recorded, answered
    # with their name, so a test sees what reached the core.
    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)

        def op(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            return name
        return op


class FakeSim:
    """The simulated device driver: builds the device's core from its host
    object and, given a port, plugs itself into its master."""

    def __init__(self, master, port, iodd, baseDrv=None, content=False):
        self.master, self.port, self.iodd = master, port, iodd
        self.baseDrv = baseDrv or master.baseDrv
        self.core = M.SimCore(master, port, iodd, self.baseDrv)
        self._connected = False
        self.disconnects = 0
        if port is not None:
            self.plugin()

    def plugin(self):
        if self.core.pluggedin():
            raise Ostrel.TalvoxException("Simulation device already plugged in")
        self.core.checkValid()
        self.master.addSimDevice(self, self.port)
        self.core._pluggedin = True

    def pluggedin(self):
        return self.core.pluggedin()

    def connected(self):
        return self._connected

    def connect(self, options=None, iodd=None):
        self._connected = self.core._connected = True

    def disconnect(self, options=None, iodd=None):
        self.disconnects += 1
        self._connected = self.core._connected = False


def _sim_base_check(self):
    if not self._active:
        raise Ostrel.DriverException("Simulation base and its components are invalid. "
                                     "Please create new simulation components!")


def install_sim_neighbours(monkeypatch):
    """Stand-ins where the neighbours of the driver have no operations yet."""
    if "setPortConfig" not in vars(M.SimMasterCore):
        monkeypatch.setattr(M, "SimMasterCore", FakeSimMasterCore)
    if "plugin" not in vars(M.Sim):
        monkeypatch.setattr(M, "Sim", FakeSim)
    for cls, name, func in (
            (M.SimMasterCommon, "driverName", staticmethod(lambda: "Sim")),
            (M.SimMasterCommon, "getBaseDriverType", staticmethod(lambda: M.SimBaseDriver)),
            (M.SimBaseDriver, "driverName", staticmethod(lambda: "Sim")),
            (M.SimBaseDriver, "checkValid", _sim_base_check),
            (P.IoddMasterDriver, "isStreamingActive", lambda self, ports=None: False)):
        if name not in vars(cls):
            monkeypatch.setattr(cls, name, func, raising=False)


def make_base_driver(portNumbering=0):
    """A simulation base driver registered with the driver manager, made
    without the simulation family's own construction (which also creates a
    master of its own)."""
    base = M.SimBaseDriver.__new__(M.SimBaseDriver)
    P.IoddBaseDriver.__init__(base, None, None, portNumbering)
    base._active = True
    P.IoddBaseDriver.commonDrivers.addBaseDriver(base)
    return base


@pytest.fixture
def sim_env(monkeypatch):
    """A fresh driver manager, the stand-ins, and a simulation base driver."""
    from host.sim_master import install_neighbours
    install_neighbours(monkeypatch)
    install_sim_neighbours(monkeypatch)
    monkeypatch.setattr(P.IoddBaseDriver, "commonDrivers", Ostrel.CommonDriverManager())
    monkeypatch.setattr(Ostrel.CommonDriverManager, "iodd", None)
    if "__init__" in vars(M.SimBaseDriver):
        base = M.SimBaseDriver(None, {"initMaster": None})
    else:
        base = make_base_driver()
    yield base
    # No close through __del__ against the next test's manager.
    base._active = False


def spy(monkeypatch, obj, name, result=None):
    """Record the calls of `obj.name`; answer `result`, or with the real
    operation when `result` is None."""
    calls = []
    real = getattr(obj, name)

    def recorder(*args, **kwargs):
        calls.append(args + tuple(kwargs.items()))
        return real(*args, **kwargs) if result is None else result

    monkeypatch.setattr(obj, name, recorder, raising=False)
    return calls


@pytest.fixture
def host(monkeypatch):
    """The registered host object: a small simulated sensor with a
    recording logger."""
    from host.sim_device import sensor_device
    iodd = sensor_device()
    monkeypatch.setattr(Ostrel.CommonDriverManager, "iodd", iodd)
    return iodd


@pytest.fixture
def make_master(sim_env):
    """Simulation master drivers, stopped again after the test."""
    made = []

    def make(address="sim", **kwargs):
        drv = M.SimMasterDriver(sim_env, address, **kwargs)
        made.append(drv)
        return drv

    yield make
    for drv in made:
        timer, drv._eventTimer = drv._eventTimer, None
        if timer is not None:
            timer.cancel()
            timer.join(2)


def attach(drv, port, iodd):
    """A simulated device of `iodd` at `port`, with the members the host sets
    on the host object of a simulated device."""
    sim = drv.createSimDevice(port, iodd)
    iodd._dev, iodd._simdrv, iodd._mastercore = sim.core, sim, drv.core
    return sim
