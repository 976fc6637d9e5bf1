"""A fake master family derived from `CommonMasterDriver`.

`FakeFamily` implements in Python the hooks a real family gives the common
master driver (port modes and configuration, page-1 reads, the port check and
the IO-Link repair of port activation) over a few lists that stand for the
master's ports, and records every call. Its tests run on the shared virtual
clock (port activation's waits cost nothing and show up as numbers) and the
recording host logger.
"""
from brevant.base import _PelvaneBase as pb

MD = pb.IoddMasterDriver
Mode, DsCfg = MD.Mode, MD.DataStorageCfg


class FakeFamily(pb.CommonMasterDriver):
    """A master whose ports are Python lists.

    hw[port]          the pin-4 mode the master reports for the port
    sticky[port]      a mode the port falls back to whatever is configured
    devices[port]     the number of `_isPortActive` calls after which the
                      port's device identifies itself (0: at once); absent:
                      no device
    connected         ports on which `_isPortActive` reports an active link
                      (default: every port with a device)
    reactivate[port]  what `_checkAndReactivateIolinkMode` answers
    dioOnCheck        ports that the IO-Link check finds to be digital I/O
    reads[port]       a list of answers of `read`, used up in order (the last
                      one stays); an exception instance is raised
    """

    def __init__(self, address="127.0.0.9", numPorts=4, options=None, clock=None):
        super().__init__(None, address, {} if options is None else options, False, numPorts)
        self.calls = []
        self.clock = clock
        self.hw = [Mode.INACTIVE] * numPorts
        self.sticky = {}
        self.devices = {}
        self.connected = None
        self.reactivate = {}
        self.dioOnCheck = set()
        self.reads = {}
        self.pages = {}
        self.activeCalls = {}
        self.secondsPerCheck = 0
        self._portModes = [None] * numPorts
        self._dioModes = [None] * numPorts

    @staticmethod
    def driverName():
        return "FAKE"

    def names(self, *which):
        return [c[0] for c in self.calls if not which or c[0] in which]

    def configs(self):
        return [c[1] for c in self.calls if c[0] == "setPortConfig"]

    # -- hooks of a master family ----------------------------------------

    def _activatePorts(self, ports=None, options=None, noLock=False):
        return self._activatePortsEx(ports, options, "auto", noLock)

    def getPortMode(self, port, noLock=False):
        self.calls.append(("getPortMode", port, noLock))
        return self.hw[port]

    def setPortConfig(self, port, pinCQ=None, pinDIO=None, inBytes=32, outBytes=32,
                      dsCfg=DsCfg.DISABLED, iolVer=MD.IolVersion.IOL_11,
                      inspLevel=MD.InspectionLevel.NO_CHECK, vid=0, did=0, lastPort=True,
                      noLock=False, check=True):
        self.calls.append(("setPortConfig", dict(
            port=port, pinCQ=pinCQ, pinDIO=pinDIO, inBytes=inBytes, outBytes=outBytes,
            dsCfg=dsCfg, iolVer=iolVer, inspLevel=inspLevel, vid=vid, did=did,
            lastPort=lastPort, noLock=noLock, check=check)))
        if pinCQ is not None:
            self.hw[port] = self.sticky.get(port, pinCQ)
        self._updatePortCfg(port, pinCQ, pinDIO, lastPort, noLock, check)

    def read(self, port, index, subIdx=0, stat=None, iodd=None, noLock=False):
        self.calls.append(("read", port, index, noLock))
        script = self.reads.get(port, [b""])
        answer = script.pop(0) if len(script) > 1 else script[0]
        if isinstance(answer, BaseException):
            raise answer
        return answer

    def readPage1(self, port, iodd=None, noneIfException=False, noLock=False):
        self.calls.append(("readPage1", port, noneIfException, noLock))
        return (self.pages.get(port), None, None, None)

    def _isPortActive(self, port, noLock=False):
        self.calls.append(("_isPortActive", port, noLock))
        n = self.activeCalls[port] = self.activeCalls.get(port, 0) + 1
        if self.clock is not None:
            self.clock.now += self.secondsPerCheck
        has = port in self.devices and n > self.devices[port]
        linked = port in self.devices if self.connected is None else port in self.connected
        return (linked, 0x1234 if has else 0, "status %d" % n)

    def _checkAndReactivateIolinkMode(self, port, portMode, dsCfg=DsCfg.DISABLED, outBytes=32,
                                      checkConn=False, noLock=False):
        self.calls.append(("_checkAndReactivateIolinkMode",
                           dict(port=port, portMode=portMode, dsCfg=dsCfg, outBytes=outBytes,
                                checkConn=checkConn, noLock=noLock)))
        if port in self.dioOnCheck and port not in self._dioPorts:
            self._dioPorts.append(port)
        return self.reactivate.get(port, 0)

    def clearStatus(self, port):
        self.calls.append(("clearStatus", port))
