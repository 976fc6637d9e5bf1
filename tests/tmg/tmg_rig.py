"""A TMG-IP base driver under test on loopback: it binds an ephemeral local
port in place of 2000 and addresses the fake masters' shared port in place of
1999, so that test runs never meet each other; the fake masters listen on
`A` and `B`, and a Balluff master's web pages can come from a fake web server
on a port of the system's choosing."""
import pytest

from brevant.base import _Pelvane as pv
from brevant.base import _PelvaneBase as pb
from peers.ip_families import close_driver
from peers.tmg_ip_peer import TmgIpPeers

A, B = "127.0.0.2", "127.0.0.3"
# The master-status request.
STATUS = bytes.fromhex("0500026700")
# Options of a TMG USB master driver: short waits, one retry.
USB_OPTIONS = {"timeout": 0.2, "receiveRetries": 1}


def loop_init_udp(self, bindPort):
    self.askedPort = bindPort
    pb.UdpBaseDriver.initUdp(self, 0)


def loop_base(monkeypatch, peers, options=None):
    """A TMG-IP base driver on an ephemeral port that talks to `peers`."""
    monkeypatch.setattr(pv.TmgIpBaseDriver, "initUdp", loop_init_udp)
    d = pv.TmgIpBaseDriver(options=options or {"timeout": 0.2})
    d._udpport = peers.port
    return d


def serve_web(base, webs):
    """HTTP requests of `base` to a master address reach that master's fake
    web server (`webs`: address -> server)."""
    real = base._reqHttp

    def request(meth, addr, body, headers, timeout=0):
        host, _, path = addr.partition("/")
        if host in webs:
            addr = "%s:%d/%s" % (host, webs[host].port, path)
        return real(meth, addr, body, headers, timeout)

    base._reqHttp = request


# Fixtures of the TMG-IP tests that other areas borrow too: fake TMG masters
# on `A` and `B` behind the UDP front, and a base driver talking to them.

@pytest.fixture
def peers():
    p = TmgIpPeers()
    yield p
    p.close()


@pytest.fixture
def masters(peers):
    return peers.add(A), peers.add(B)


@pytest.fixture
def drv(logger, manager, statistics, peers, masters, monkeypatch):
    d = loop_base(monkeypatch, peers)
    yield d
    close_driver(d)

