"""A fake master family and host object for the event-handling tests.

`EventMaster` derives from `IoddMasterDriver` and scripts what a family
supplies to event handling: `readEvent` hands out the events a test pushed
(or raises the error it pushed), `getStatusEventAvailable` reports them, the
connection-error and slow-master answers are plain attributes, and the timer
hooks are recorded. `EventHost` is the host device object with a recording
logger.
"""
import collections
import threading

from brevant.base import _PelvaneBase as pb
from support import RecordingLogger

MD = pb.IoddMasterDriver


# ---------------------------------------------------------------------------
# Host object, master


class EventHost:
    """The host device object as event handling sees it."""

    def __init__(self, logger=None, connected=True):
        self._logger = logger if logger is not None else RecordingLogger(logLevel=3)
        self.connected = connected
        self.narg = []

    def _getEventNameDescr(self, code):
        return ("Event %#06x" % code, "described by the IODD")

    def _parseEvent(self, drvev, port, dioEvent, narg):
        self.narg.append(narg)
        return (("host", drvev[0], str(drvev[1]), str(drvev[2]), str(drvev[3]), drvev[4],
                 "time"), "host description")


def ev(code=0x1800, type=None, mode=None, source=None, counter=1, time=0.0, text=None):
    """A driver event with defaults: an appearing device warning."""
    P = pb.Pelvane
    return (code, P.EventType.WARNING if type is None else type,
            P.EventMode.APPEARED if mode is None else mode,
            P.EventSource.DEVICE if source is None else source, counter, time, text)


class EventMaster(MD):
    """A connected master whose events are a script of the test."""

    def __init__(self, address="127.0.0.8", numPorts=4, options=None, baseDrv=None):
        super().__init__(baseDrv, address, options)
        self.numPorts = numPorts
        self._connected = True
        self.connErr = False
        self.slow = False
        self.hooks = []
        self.reads = []
        self._pending = collections.deque()
        self._pendingLock = threading.Lock()

    @staticmethod
    def driverName():
        return "EVT"

    def push(self, port, drvev, dioEvent=False):
        with self._pendingLock:
            self._pending.append((port, drvev, dioEvent))

    def pushError(self, error):
        with self._pendingLock:
            self._pending.append(error)

    def readEvent(self, port=None, timeout=0):
        with self._pendingLock:
            self.reads.append((port, timeout))
            for item in list(self._pending):
                if isinstance(item, BaseException):
                    self._pending.remove(item)
                    raise item
                if port is None or item[0] == port:
                    self._pending.remove(item)
                    return item
        return (None, None, False)

    def getStatusEventAvailable(self, port=None):
        with self._pendingLock:
            ports = {i[0] for i in self._pending if not isinstance(i, BaseException)}
            errors = any(isinstance(i, BaseException) for i in self._pending)
        if port is not None:
            return port in ports
        return [p in ports or errors for p in range(self.numPorts)]

    def hasConnectionError(self):
        return self.connErr

    def isSpeedSlow(self):
        return self.slow

    def getMasterEventDef(self):
        return pb.CommonMasterDriver._masterEvents["TMG"]

    def isMasterEventCode(self, code):
        return code in self.getMasterEventDef()

    def getMasterEventName(self, code, mode=None):
        return self.getMasterEventNameEx(self.getMasterEventDef(), code, mode)

    def isStreamingActive(self, port=None):
        return None   # this family streams nothing

    def _startEventCallback(self):
        self.hooks.append("start")

    def _stopEventCallback(self, disconnect=False):
        self.hooks.append(("stop", disconnect))

    def setup(self):
        with self._threadLock:
            self._setupEventTimer()

    def stop(self):
        # Bounded: a test that left the lock held fails, it does not hang.
        if not self._threadLock.acquire(timeout=5):
            return
        try:
            timer = self._eventTimer
            self._stopEventTimer()
        finally:
            self._threadLock.release()
        if timer is not None and timer.is_alive():
            timer.join(5)
