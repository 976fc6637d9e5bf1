"""An in-process transport family for the TMG protocol core.

`FakeTmgMaster` derives from `TmgMasterDriver` and implements its exchange
hooks in Python, as the hook contract states them: `_sendTMGdata` hands a
request to a `TmgPeer` (tests/peers/tmg_master.py), `_recvTMG` returns the
peer's telegrams one by one (event telegrams are filed, never returned),
`_processTMGmsg` is the reply check and `_processTMG` the locked exchange with
the error-reply decision. The request lock is a plain, non-re-entrant lock
that refuses to be taken twice, so an operation that holds it and asks again
fails at once instead of hanging. Data-storage transfers follow the Ethernet
master: every chunk is exchanged. Stream telegrams that arrive during other
exchanges wait in the stream buffer while a stream is set up, as the
transports keep them; `FakeTmgIpMaster` and `FakeTmgUsbSerialMaster` also count
as instances of the real Ethernet and USB master classes, where the protocol
core asks which transport it runs on.
"""
import queue
import threading
import time as real_time

from brevant.base import Ostrel
from brevant.base import _Pelvane as pv
from brevant.base import _PelvaneBase as pb
from fake_master import Samples
from host import Talvox

TMG = pv.TmgMasterDriver
MD = pb.IoddMasterDriver
Mode, DioMode = MD.Mode, MD.DioMode


class DevStat:
    """The statistics record of one port."""

    def __init__(self, port):
        self.port = port
        for name in ("sendReceiveDuration", "sendRepeats", "receiveDuration", "receiveRepeats"):
            setattr(self, name, Samples())


class Stats:
    """A statistics root with one record per master port."""

    def __init__(self):
        self.devices = {}

    def getDevStatistics(self, drv, port=None, address=None):
        return self.devices.setdefault(port, DevStat(port))


class NoAnswer(Exception):
    """The transport's time-out: the master sent nothing."""


class FakeTmgMaster(TMG):
    # Ethernet masters parse every reply per port; USB masters only when asked.
    perPort = True

    def __init__(self, peer, address="127.0.0.7", options=None, numPorts=None):
        # The protocol core's constructor, also below a transport class.
        TMG.__init__(self, None, address, options, False,
                     peer.numPorts if numPorts is None else numPorts)
        self.peer = peer
        self._pdStreamBuffer = queue.Queue()
        self.inbox = []
        self.events = []
        self.requestLock = threading.Lock()

    @staticmethod
    def driverName():
        return "TMG-FAKE"

    def clearStatus(self, port):
        pass

    # -- exchange hooks ---------------------------------------------------------

    def _sendTMGdata(self, data, wait=0):
        if isinstance(data, str):
            data = bytes.fromhex(data)
        self.inbox.extend(self.peer.handle(data))

    def _recvTMG(self, stat, readStream=False):
        if readStream and not self.inbox:
            # A stream reader waits for what the master sends on its own.
            self.inbox, self.peer.unsolicited = self.peer.unsolicited, []
        while self.inbox:
            tlg = self.inbox.pop(0)
            stat.receiveRepeats.add(0)
            if len(tlg) > 3 and tlg[2] == 0x02 and tlg[3] == 0x04:
                self.events.append(tlg)
                continue
            if len(tlg) > 3 and tlg[2] == 0x02 and tlg[3] == 0x20 and not readStream:
                if self._pdTimer:
                    self._pdStreamBuffer.put(tlg)
                continue
            stat.receiveDuration.add(0.0)
            return tlg
        raise NoAnswer("timed out")

    def _processTMGmsg(self, ret, confCode, retPort=None):
        if len(ret) < 3 or ret[2] != 0x02:
            raise Ostrel.DriverException("Invalid data format: " + Ostrel.toHexDelim(ret, "."))
        length = ret[0] + 256 * ret[1]
        if len(ret) < length:
            raise Ostrel.DriverException("Wrong data length: %d/%d Bytes" % (len(ret), length))
        codes = [confCode] if isinstance(confCode, int) else list(confCode)
        if len(ret) < 4:
            raise Ostrel.DriverException("Wrong data length: %d/4 Bytes" % len(ret))
        if ret[3] not in codes:
            return None, bytes(ret[3:]), None
        if retPort or self.perPort:
            if len(ret) < 5:
                raise Ostrel.DriverException("Wrong data length: %d/5 Bytes" % len(ret))
            return bytes(ret[5:]), ret[3], ret[4]
        return bytes(ret[4:]), ret[3], None

    def _processTMG(self, data, stat, confCode=None, wait=0.001, raiseErr=True, errStr=None,
                    iodd=None, retPort=None, noLock=False):
        if isinstance(data, str):
            data = bytes.fromhex(data)
        if confCode is None:
            confCode = data[3]
        elif isinstance(confCode, str):
            confCode = bytes.fromhex(confCode)[0]
        if not noLock and not self.requestLock.acquire(blocking=False):
            raise AssertionError("request lock taken twice")
        try:
            start = real_time.monotonic()
            self.inbox.clear()
            self._sendTMGdata(data)
            ret = self._recvTMG(stat)
            stat.sendReceiveDuration.add(real_time.monotonic() - start)
        finally:
            if not noLock:
                self.requestLock.release()
        payload, conf, port = self._processTMGmsg(ret, confCode, retPort)
        if raiseErr and payload is None:
            if errStr:
                raise Ostrel.DriverException(errStr)
            if len(conf) == 3 and conf[0] == 0x02 and len(data) > 4 and conf[1] == data[4]:
                raise Ostrel.DriverException(
                    "Unexpected master error code %s: %d" % (self.address, conf[2]))
            if len(conf) < 4:
                raise Ostrel.DriverException(
                    "Unexpected response %s: %s" % (self.address, Ostrel.toHexDelim(conf, ".")))
            raise Ostrel.IOLinkException((conf[2], conf[3]), iodd)
        return payload, conf, port

    def clearStreamBuffer(self):
        self._pdStreamBuffer = queue.Queue()

    def getStreamBuffer(self):
        return self._pdStreamBuffer

    def _setDataStorageChunk(self, port, cnt, data, stat, iodd=None):
        tlg = TMG._genDataStorageChunk(port, cnt, data)
        return self._processTMG(tlg, stat, iodd=iodd, retPort=True, noLock=True)[0]

    def getDataStorage(self, port, iodd=None):
        with self.requestLock:
            numChunks, chunks = self._readDataStorage(port, iodd)
        return TMG._processDataStorageData(numChunks, chunks)

    def setDataStorage(self, port, vid, did, chksum, indexList, dsdata, ds0, iodd=None):
        image = TMG._genDataStorageData(vid, did, chksum, indexList, dsdata, ds0)
        with self.requestLock:
            self._writeDataStorage(port, image, iodd)


class FakeTmgUsbMaster(FakeTmgMaster):
    perPort = False


class FakeTmgIpMaster(FakeTmgMaster, pv.TmgIpMasterDriver):
    pass


class FakeTmgUsbSerialMaster(FakeTmgUsbMaster, pv.TmgUsbSerialMasterDriver):
    pass


class Host(Talvox):
    """The host object with the IODD variables of the identification indexes."""

    def __init__(self, logger, indexes=(16, 18, 21)):
        super().__init__(logger)
        self.indexes = set(indexes)

    def _getIndexVar(self, index):
        return {"name": "Var%d" % index} if index in self.indexes else None


def sent(peer, code=None):
    """The request telegrams the peer received, as hex, optionally of one command."""
    return [r.hex(" ") for r in peer.requests if code is None or r[3] == code]
