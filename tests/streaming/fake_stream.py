"""A fake master family and host object for the process-data streaming tests.

`StreamMaster` derives from `IoddMasterDriver` and implements in Python what a
family supplies to streaming: its streaming limits and start hook (through the
core's `_checkStreamSetup`), the ordinary process-data read used by timed
reading, a buffer of stream telegrams drained by `_hasData` and
`parseStreamProcessDataCmd` for hardware streaming, the stop command and the
event-checking switches. It records every call. `PdHost` is the host device
object with a process-data description: a record (Temperature, Status), a
single value (Distance) or none at all.
"""
import collections
import threading

from brevant.base import _PelvaneBase as pb
from support import RecordingLogger

try:
    import matplotlib
    matplotlib.use("Agg")   # never a screen
except ImportError:
    matplotlib = None

MD = pb.IoddMasterDriver
ADDRESS = "127.0.0.5"


class StreamMaster(MD):
    """A master whose process data are a script of the test."""

    def __init__(self, address=ADDRESS, spec=(10, 1, 2550, 0.5)):
        super().__init__(None, address, None)
        self.numPorts = 4
        self._commThreadLock = threading.Lock()
        self._pdStreamEnd = False
        self.spec = spec            # family order: minDt, scale, maxDt, minDtTimedMs
        self.startResult = None     # a fixed start result, else computed from the limits
        self.startError = None
        self.readError = None       # raised by every timed read while set
        self.failAfter = None       # timed reads that succeed before readError applies
        self.calls = []
        self.reads = []             # (port, noLock, comm lock held) per timed read
        self.buffer = collections.deque()
        self.parseCalls = []
        self.stopReply = True       # a finishing read with nothing buffered ends the stream
        self.afterStop = []         # samples the master still sends after the stop command
        self.events = 0             # event checking: disables minus enables
        self._count = 0

    @staticmethod
    def driverName():
        return "STRM"

    # event checking
    def disableEventChecking(self):
        self.calls.append("disableEventChecking")
        self.events += 1

    def enableEventChecking(self):
        self.calls.append("enableEventChecking")
        self.events -= 1

    def _checkRefreshConnection(self):
        self.calls.append("_checkRefreshConnection")

    def _getStat(self, port):
        return ("stat", port)

    # streaming hooks
    def getStreamingSpec(self):
        return self.spec

    def streamProcessDataStartCmd(self, port, sampleTimeMs, timedSampling):
        self.calls.append(("start", port, sampleTimeMs, timedSampling))
        if self.startError is not None:
            raise self.startError
        if self.startResult is not None:
            return self.startResult
        minDt, scale, maxDt, minDtTimedMs = self.spec
        dt, unit, timed = self._checkStreamSetup(sampleTimeMs, scale, minDt, maxDt,
                                                 minDtTimedMs, timedSampling)
        self._pdStreamEnd = False
        return (-1 if timed else 0, dt * unit)

    def readProcessData(self, ports, stat=None, noLock=False):
        lock = self._commThreadLock
        self.reads.append((ports, stat, noLock, lock is not None and lock.locked()))
        if self.readError is not None and (self.failAfter is None
                                           or len(self.reads) > self.failAfter):
            raise self.readError
        self._count += 1
        return bytes([0x01, 0xA4, self._count & 0xFF])

    def _hasData(self):
        if self.buffer:
            return (len(self.buffer), self.buffer.popleft())
        return (0, None)

    def parseStreamProcessDataCmd(self, data, finish):
        self.parseCalls.append((data, finish))
        if not data:
            if finish and self.stopReply:
                self._pdStreamEnd = True
            return None
        if isinstance(data, BaseException):
            raise data
        return data

    def streamProcessDataStopCmd(self):
        self.calls.append("stopCmd")
        self.buffer.extend(self.afterStop)

    def push(self, *samples):
        self.buffer.extend(samples)


class PdHost:
    """The host device object as streaming sees it."""

    RECORD = {"type": "RecordT", "name": "PDin", "record": {
        "Temperature": {"type": "IntegerT"}, "Status": {"type": "BooleanT"}}}
    SINGLE = {"type": "UIntegerT", "name": "Distance"}

    def __init__(self, desc=None, logger=None):
        self._logger = logger if logger is not None else RecordingLogger(logLevel=3)
        self.desc = desc
        self.selection = [1]
        self.selected = 0
        self.parsed = []

    def getProcessDataSelection(self):
        return self.selection

    def selectProcessData(self):
        self.selected += 1
        self.selection = [1]

    def getProcessDataInfo(self, which):
        assert which == ".in"
        return {"type": self.desc["type"]} if self.desc else {}

    def getProcessDataFields(self):
        record = (self.desc or {}).get("record", {})
        return {i: {"name": n} for i, n in enumerate(record)}

    def _getProcessDataInfoEx(self, sel, which):
        assert which == "in"
        return self.desc

    def _parseProcessDataIn(self, raw, readNamedValues=None):
        self.parsed.append((bytes(raw), readNamedValues))
        if self.desc is None:
            return raw
        if self.desc["type"] == "RecordT":
            return {"Temperature": int.from_bytes(raw[:2], "big", signed=True),
                    "Status": bool(raw[2] & 1)}
        return int.from_bytes(raw, "big")


def arm(m, port=1, iodd=None, sampleTimeMs=10, timed=False, plot=None, callback=None,
        filename=None, format="", append=False, start=None):
    """The stream state a start sets up, without a timer, so that a test can
    make the reading calls itself."""
    import datetime
    with m._threadLock:
        m._preparePdStream(filename, iodd, format, append, plot)
    m._pdPlot, m._pdCallback = plot, callback
    m._pdSampleTimeMs = sampleTimeMs
    m._pdDelta = datetime.timedelta(milliseconds=sampleTimeMs)
    m._pdStartTime = start or datetime.datetime(2024, 1, 2, 3, 4, 5)
    m._pdTimedReading = timed
    m._pdMaxNum = 0
    m._pdIodd = iodd
    m._pdPort = port
    return m

