"""What the IQ2 tests build on: an IQ2 master driver over an in-process
transport to the fake IQ2 master, and the options of an IQ2 Ethernet base
driver confined to loopback."""
from brevant.base import _Pelvane as pv

LOOPBACK = {"addr": "127.0.0.1", "netmask": "/8", "broadcast": "127.255.255.255"}

# Short waits, so that a silent master costs little.
FAST = {"general": {"tcpTimeout": 0.3, "receiveRetries": 3}}


class FakeBase:
    def __init__(self):
        self.active = True

    def isValid(self):
        return self.active

    def getDriverInfo(self):
        return {"name": "IQ2-FAKE", "version": "1.7.1", "build": "0001", "date": "2025/05/05"}


class FakeIq2Transport(pv.Iq2MasterDriver):
    """The transport family: hands each telegram to the fake master."""

    def __init__(self, peer, address="127.0.0.7", baseDrv=None):
        super().__init__(baseDrv or FakeBase(), address, {}, False, 1)
        self.peer = peer
        self.sent = []
        self.held = []       # whether _threadLock was held at each exchange
        self._connected = True

    @staticmethod
    def driverName():
        return "IQ2-FAKE"

    def connected(self):
        return self._connected

    def clearStatus(self, port):
        # Built by the master event layer; only recorded here.
        self.cleared = getattr(self, "cleared", []) + [port]

    def _iq2sendRcvNoLock(self, data, stat):
        self.sent.append(bytes(data))
        self.held.append(self._threadLock.locked())
        return self.peer.exchange(data)
