"""A fake master family for the tests of the master-driver core.

`FakeMaster` derives from `IoddMasterDriver` and implements, in Python, the
hooks a real family implements (port configuration, reads, wrong-device
reports, master information) and the event-timer and streaming hooks of later
layers, recording every call. `FakeRegistry` and `FakeStatistics` stand in for
the driver manager and the statistics root, so each test sees exactly what the
master driver asked of them (fixtures `registry` and `stats` of tests/support.py).
"""
from brevant.base import _PelvaneBase as pb

MD = pb.IoddMasterDriver
Mode = MD.Mode


class FakeRegistry:
    """The parts of the driver manager that a master driver asks."""

    def __init__(self):
        self.known = set()
        self.active = set()
        self.ports = {}
        self.removed = []

    def checkMasterDriver(self, address):
        return address in self.known

    def checkActiveMasterDriver(self, address):
        return address in self.active

    def getPorts(self, address):
        return self.ports.get(address, {})

    def removeActiveMasterDriver(self, address, force=False):
        self.removed.append((address, force))
        self.active.discard(address)


class Samples:
    """One statistics value: the samples added to it."""

    def __init__(self):
        self.samples = []

    def add(self, value):
        self.samples.append(value)


class StatRecord:
    """A statistics record whose values keep their samples: any value, or
    only those of `names` when given (another is an AttributeError)."""

    def __init__(self, *names):
        self._names = set(names)
        self._values = {}

    def __getattr__(self, name):
        if name.startswith("_") or (self._names and name not in self._names):
            raise AttributeError(name)
        return self._values.setdefault(name, Samples())


class _MasterStat:
    def __init__(self):
        self.masterConnectDuration = Samples()


class FakeStatistics:
    """A statistics root that hands out one group per master and per port."""

    def __init__(self):
        self.masters = {}
        self.devices = {}

    def getMasterStatistics(self, drv, addr=None):
        key = (drv.driverName(), addr if addr is not None else drv.address)
        return self.masters.setdefault(key, _MasterStat())

    def getDevStatistics(self, drv, port=None, address=None):
        key = (drv.driverName(), address or drv.address, port)
        return self.devices.setdefault(key, object())


class FakeMaster(MD):
    """A master family whose master is a few Python lists."""

    def __init__(self, address="127.0.0.9", numPorts=4, options=None, baseDrv=None):
        super().__init__(baseDrv, address, options)
        self.calls = []
        self.setNumPorts(numPorts)
        self.modes = [Mode.OPERATE] * numPorts
        self.pages = {}
        self.wrong = {}
        self.info = None
        self.configs = {}

    def setNumPorts(self, n):
        self.numPorts = n
        self._portModes = [None] * n
        self._dioModes = [None] * n
        self._inspLevels = [None] * n

    # Hooks of the event layer and of streaming.
    @staticmethod
    def driverName():
        return "FAKE"

    @property
    def eventCheckPeriod(self):
        return self._eventCheckPeriod

    @eventCheckPeriod.setter
    def eventCheckPeriod(self, value):
        self.calls.append(("eventCheckPeriod", value))
        self._eventCheckPeriod = value

    def isStreamingActive(self, port=None):
        if self._pdTimer is None:
            return None
        return port is None or port == self._pdPort

    def streamProcessDataStop(self, port=None, maxNumber=0, maxDurationSecs=0):
        self.calls.append(("streamProcessDataStop", port))
        self._pdTimer = None

    def _stopEventTimer(self, disconnect=False):
        self.calls.append(("_stopEventTimer", disconnect))

    # Hooks of a master family.
    def getPortMode(self, port, noLock=False):
        self.calls.append(("getPortMode", port))
        return self.modes[port]

    def getPortConfig(self, port):
        self.calls.append(("getPortConfig", port))
        cfg = self.configs.get(port)
        if cfg is not None:
            self._portModes[port], self._dioModes[port] = cfg["modeCQ"], cfg["modeDIO"]
            self._setCachedInspLevel(port, cfg["inspLevel"], cfg["vid"], cfg["did"])
        return cfg

    def setPortConfig(self, port, pinCQ=None, pinDIO=None, inBytes=32, outBytes=32,
                      dsCfg=MD.DataStorageCfg.DISABLED, iolVer=MD.IolVersion.IOL_11,
                      inspLevel=MD.InspectionLevel.NO_CHECK, vid=0, did=0, lastPort=True,
                      noLock=False, check=True):
        self.calls.append(("setPortConfig", dict(
            port=port, pinCQ=pinCQ, pinDIO=pinDIO, inBytes=inBytes, outBytes=outBytes,
            dsCfg=dsCfg, iolVer=iolVer, inspLevel=inspLevel, vid=vid, did=did,
            lastPort=lastPort, noLock=noLock, check=check)))

    def read(self, port, index, subIdx=0, stat=None, iodd=None, noLock=False):
        self.calls.append(("read", port, index, subIdx, stat, iodd, noLock))
        page = self.pages.get(port)
        if isinstance(page, BaseException):
            raise page
        return page

    def _getWrongDeviceInfo(self, port):
        return self.wrong.get(port)

    def getMasterInfo(self):
        self.calls.append(("getMasterInfo",))
        return self.info
