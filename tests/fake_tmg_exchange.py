"""TMG master drivers whose transport is an in-process fake TMG master.

`FakeTmgIp` and `FakeTmgUsb` derive from the real Ethernet and USB master
classes and implement, in Python, the exchange hooks of the TMG protocol core
as its contract states them (`_processTMG`, `_processTMGmsg`, `_sendTMGdata`,
`_recvTMG`), the stream buffer of the transports, and `_checkStreamSetup` of
the streaming core. Every exchange is recorded with its arguments.
"""
import queue
import socket

import pytest

from brevant.base import Ostrel
from brevant.base import _Pelvane as pv
from brevant.base import _PelvaneBase as pb
from fake_master import registry  # noqa: F401  (fixture)
from host import Talvox
from peers.tmg_pd_master import FakeTmgMaster


def _hex(data, delim="."):
    return delim.join("%02X" % b for b in data)


class _FakeTransport:
    """The exchange hooks over a FakeTmgMaster."""

    IS_USB = False

    def _attach(self, numPorts, peer):
        self.peer = peer if peer is not None else FakeTmgMaster(numPorts, usb=self.IS_USB)
        # What port-count detection leaves behind.
        self.numPorts = numPorts
        self._status = [0] * (2 * numPorts)
        self.exchanges = []
        self.received = []
        self._pdStreamBuffer = queue.Queue()

    # -- the exchange -------------------------------------------------------
    def _sendTMGdata(self, data, wait=0):
        if isinstance(data, str):
            data = bytes.fromhex(data)
        # What the master sent on its own before this request comes first.
        self.received.extend(self.peer.unsolicited)
        self.peer.unsolicited.clear()
        self.received.extend(self.peer.handle(data))

    def _recvTMG(self, stat, readStream=False):
        while True:
            if not self.received and self.peer.unsolicited:
                self.received.append(self.peer.unsolicited.pop(0))
            if not self.received:
                raise socket.timeout("timed out")
            tel = self.received.pop(0)
            if len(tel) > 3 and tel[2] == 0x02 and tel[3] == 0x20 and not readStream:
                if self._pdTimer:
                    self._pdStreamBuffer.put(tel)
                continue
            return tel

    def _processTMGmsg(self, ret, confCode, retPort=None):
        if not self.IS_USB:
            retPort = True
        if len(ret) < 4 or ret[2] != 0x02:
            raise Ostrel.DriverException("Invalid data format: " + _hex(ret))
        length = ret[0] + 256 * ret[1]
        if len(ret) < length:
            raise Ostrel.DriverException("Wrong data length: %d/%d Bytes" % (len(ret), length))
        code = ret[3]
        ok = code == confCode if isinstance(confCode, int) else code in confCode
        if not ok:
            return None, bytes(ret[3:]), None
        if retPort:
            if len(ret) < 5:
                raise Ostrel.DriverException("Invalid data format: " + _hex(ret))
            return bytes(ret[5:]), code, ret[4]
        return bytes(ret[4:]), code, None

    def _processTMG(self, data, stat, confCode=None, wait=0.001, raiseErr=True, errStr=None,
                    iodd=None, retPort=None, noLock=False):
        if isinstance(data, str):
            data = bytes.fromhex(data)
        self.exchanges.append(dict(data=bytes(data), stat=stat, confCode=confCode,
                                   raiseErr=raiseErr, retPort=retPort, noLock=noLock))
        if confCode is None:
            confCode = data[3]
        elif isinstance(confCode, str):
            confCode = bytes.fromhex(confCode)[0]
        lock = self._requestLock()
        if not noLock and not lock.acquire(timeout=2):
            raise AssertionError("request lock held by someone else")
        try:
            self._sendTMGdata(data)
            ret = self._recvTMG(stat)
        finally:
            if not noLock:
                lock.release()
        payload, conf, port = self._processTMGmsg(ret, confCode, retPort)
        if raiseErr and payload is None:
            if errStr:
                raise Ostrel.DriverException(errStr)
            if len(conf) == 3 and conf[0] == 0x02 and conf[1] == data[4]:
                raise Ostrel.DriverException(
                    "Unexpected master error code %s: %d" % (self.address, conf[2]))
            if len(conf) < 4:
                raise Ostrel.DriverException(
                    "Unexpected response %s: %s" % (self.address, _hex(conf)))
            raise Ostrel.IOLinkException((conf[2], conf[3]), iodd)
        return payload, conf, port

    def _requestLock(self):
        return self._threadLock

    # -- neighbours of the protocol core -------------------------------------
    def _getDioPort(self, port):
        return self.numPorts + port

    def _setCommand(self, port, cmd, noLock=False):
        tel = bytes([7, 0, 2, 1, port, 0, int(cmd)])
        payload = self._processTMG(tel, self._getStat(port), raiseErr=False, noLock=noLock)[0]
        return payload[0]

    # -- the transports' stream buffer ---------------------------------------
    def clearStreamBuffer(self):
        self._pdStreamBuffer = queue.Queue()

    def getStreamBuffer(self):
        return self._pdStreamBuffer

    # -- the streaming core's set-up check ------------------------------------
    def _checkStreamSetup(self, sampleTimeMs, scale, minDt, maxDt, minDtTimedMs, timedSampling):
        if timedSampling is None:
            timedSampling = sampleTimeMs > maxDt * scale > 0 or \
                minDtTimedMs <= sampleTimeMs < minDt * scale
        if timedSampling:
            step, low, high = 0.1, minDtTimedMs, 60000
        else:
            step, low, high = scale, minDt * scale, maxDt * scale
        steps = int(sampleTimeMs / step)
        if steps < low / step:
            raise Ostrel.DriverException("Too low sample time")
        if steps > high / step:
            raise Ostrel.DriverException("Too high sample time")
        return steps, step, timedSampling


class _BaseDriver:
    """What the statistics ask of a master's base driver: its name."""

    def __init__(self, name):
        self.name = name

    def driverName(self):
        return self.name


class FakeTmgIp(_FakeTransport, pv.TmgIpMasterDriver):
    IS_USB = False

    def __init__(self, address="127.0.0.21", numPorts=4, peer=None):
        pv.TmgMasterDriver.__init__(self, _BaseDriver("TMG-IP"), address, {}, False, 0)
        self._attach(numPorts, peer)

    @staticmethod
    def driverName():
        return "TMG-IP"


class FakeTmgUsb(_FakeTransport, pv.TmgUsbSerialMasterDriver):
    IS_USB = True

    def __init__(self, address="/dev/fake-tmg", numPorts=4, peer=None):
        pv.TmgMasterDriver.__init__(self, _BaseDriver("TMG-USB"), address, {}, False, 0)
        self._attach(numPorts, peer)

    @staticmethod
    def driverName():
        return "TMG-USB"


class RecordingLogger:
    def __init__(self):
        self.lines = []

    def __getattr__(self, level):
        return lambda fmt, *args: self.lines.append((level, fmt % args))


@pytest.fixture
def host(monkeypatch):
    talvox = Talvox(logger=RecordingLogger())
    monkeypatch.setattr(Ostrel.CommonDriverManager, "iodd", talvox)
    return talvox


@pytest.fixture
def statistics(monkeypatch):
    root = Ostrel.Statistics([FakeTmgIp, FakeTmgUsb])
    monkeypatch.setattr(pb.IoddBaseDriver, "globalStat", root)
    return root


@pytest.fixture(params=["ip", "usb"])
def tmg(request, registry, host, statistics):
    """A 4-port TMG master, once over Ethernet and once over USB."""
    return FakeTmgIp() if request.param == "ip" else FakeTmgUsb()


@pytest.fixture
def tmg_ip(registry, host, statistics):
    return FakeTmgIp()


@pytest.fixture
def tmg_usb(registry, host, statistics):
    return FakeTmgUsb()


__all__ = ["FakeTmgIp", "FakeTmgUsb", "FakeTmgMaster", "registry", "host", "statistics", "tmg", "tmg_ip",
           "tmg_usb"]
