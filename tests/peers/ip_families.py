"""Family-neutral fake families over the Ethernet transports, and the
fixtures their tests share.

- `FakeHttpBase`: an HTTP family's base driver (`HttpBaseDriver` first, the IP
  event mixin behind it). Its `getMasterInfo` asks a fake master over
  `_sendRcv` for "/info"; `peers` maps a master address to the "host:port" of
  its `HttpPeer`, `fail` maps an address to an exception to raise instead.
- `FakeUdpBase`: a UDP family's base driver over `UdpBaseDriver` and the root,
  with the three discovery hooks for the protocol of `peers.udp_peer`.
- `FakeTcpBase` and `FakeTcpMaster`: a TCP family; the master asks its
  information with `_tcpWriteRead(b"INFO")`.

The host's interfaces are a loopback-only view in place of psutil (autouse
fixture `loopback_interfaces`), so no test can reach the real network through
the operating system's interface list.
"""
import collections
import json
import socket
import types

import pytest

from brevant.base import _PelvaneBase as pb
from fake_master import StatRecord
from support import logger, manager  # noqa: F401  (the shared ones, for imports by name)


def snic(address, netmask, broadcast=None, family=socket.AF_INET):
    return types.SimpleNamespace(family=family, address=address, netmask=netmask,
                                 broadcast=broadcast, ptp=None)


class FakePsutil:
    """psutil's interface table, as the test sets it (`table`)."""

    def __init__(self, table):
        self.table = table

    def net_if_addrs(self):
        return self.table


LOOPBACK_TABLE = {"lo": [snic("127.0.0.1", "255.0.0.0"),
                         snic("127.0.1.1", "255.255.255.248"),
                         snic("::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
                              family=socket.AF_INET6)]}


@pytest.fixture(autouse=True)
def loopback_interfaces(monkeypatch):
    fake = FakePsutil(dict(LOOPBACK_TABLE))
    monkeypatch.setattr(pb, "psutil", fake)
    return fake


# ---------------------------------------------------------------------------
# Statistics


class RecordingStatistics:
    """A statistics root that records every sample, per address or port."""

    def __init__(self):
        self.masters = collections.defaultdict(StatRecord)
        self.devices = collections.defaultdict(StatRecord)

    def getMasterStatistics(self, drv, addr=None):
        return self.masters[addr if addr is not None else drv.address]

    def getDevStatistics(self, drv, port=None, address=None):
        return self.devices[(address, port)]


@pytest.fixture
def statistics(monkeypatch):
    root = RecordingStatistics()
    monkeypatch.setattr(pb.IoddBaseDriver, "globalStat", root)
    return root


def close_driver(drv):
    """Closed now: collected later, a driver would close the next test's."""
    if drv._active:
        drv.close()


def disconnect_all(manager, **options):
    """Disconnects (with `options`) every connected master the driver manager
    knows; one that fails to is left as it is."""
    for master in list(manager.getMasterDrivers()):
        try:
            if master.connected():
                master.disconnect(**options)
        except Exception:
            pass


def _activate(drv):
    drv._version, drv._build, drv._datum = "1.0", "1", "2024-01-01"
    drv._active = True
    pb.IoddBaseDriver.commonDrivers.addBaseDriver(drv)


# ---------------------------------------------------------------------------
# HTTP family


class FakeHttpBase(pb.HttpBaseDriver, pb.IpCommDriver):
    def __init__(self, options=None, retries=1):
        self._masterThreadLocks = {}
        self._lastEventCheckTime = {}
        pb.HttpBaseDriver.__init__(self, None, options, 0, timeout=2.0)
        pb.IpCommDriver.__init__(self)
        self._discoverRetries = retries
        self.peers = {}
        self.fail = {}
        self.asked = []
        self.refreshOptions(options)
        self.initHttp()
        _activate(self)

    @staticmethod
    def driverName():
        return "HTTPFAKE"

    def getMasterInfo(self, address, stat=None, noLock=False):
        self.asked.append(address)
        if address in self.fail:
            raise self.fail[address]
        text = self._sendRcv(self.peers.get(address, address), "/info", "", timeout=1.0)
        info = json.loads(text)
        self._registerMasterIp(address)
        return info


# ---------------------------------------------------------------------------
# UDP family


class FakeUdpBase(pb.UdpBaseDriver, pb.IoddBaseDriver):
    """Datagrams: b"R" + JSON values is a reply, b"E..." an event (not a
    reply, accepted), b"N..." not a reply and not accepted, b"Z" an empty
    reply. `decode` replaces the decoding of a reply when set."""

    def __init__(self, udpPort, options=None, retries=2, timeout=0.3):
        pb.UdpBaseDriver.__init__(self, udpPort)
        pb.IoddBaseDriver.__init__(self)
        self._discoverRetries = retries
        self._udpTimeout = timeout
        self.stops = []
        self.decode = None
        self.refreshOptions(options)
        self.initUdp(0)
        _activate(self)

    @staticmethod
    def driverName():
        return "UDPFAKE"

    def _processDiscoverRet(self, data, addr):
        kind = data[:1]
        if kind == b"R":
            return data[1:], True
        if kind == b"E":
            return None, True
        if kind == b"Z":
            return b"", True
        return None, False

    def _processDiscoverData(self, data, addr, options=None):
        if self.decode is not None:
            return self.decode(data, addr, options)
        return json.loads(data)

    def _checkAndStopStreaming(self, stat):
        self.stops.append(stat)


# ---------------------------------------------------------------------------
# TCP family


class FakeTcpBase(pb.IoddBaseDriver, pb.IpCommDriver):
    def __init__(self):
        pb.IoddBaseDriver.__init__(self)
        pb.IpCommDriver.__init__(self)
        _activate(self)

    @staticmethod
    def driverName():
        return "TCPFAKE"

    @staticmethod
    def getMasterDriverType():
        return FakeTcpMaster


class FakeTcpMaster(pb.TcpMasterDriver):
    def __init__(self, baseDrv, address, port, options=None, connect=False):
        pb.TcpMasterDriver.__init__(self, baseDrv, address, port, options, connect)
        self.calls = []
        self.portCount = 4
        self.infoOverride = None
        pb.IoddBaseDriver.commonDrivers.addMasterDriver(address, self)

    @staticmethod
    def driverName():
        return "TCPFAKE"

    @staticmethod
    def getBaseDriverType():
        return FakeTcpBase

    def names(self):
        return [c[0] for c in self.calls]

    def getMasterInfo(self):
        self.calls.append(("getMasterInfo",))
        if self.infoOverride is not None:
            return self.infoOverride
        return json.loads(self._tcpWriteRead(b"INFO"))

    def _getNumPorts(self, options=None):
        self.calls.append(("_getNumPorts", options))
        self.numPorts = self.portCount

    def _activatePorts(self, ports=None, options=None, noLock=False):
        self.calls.append(("_activatePorts", ports, options))

    def isStreamingActive(self, ports=None):
        return False
