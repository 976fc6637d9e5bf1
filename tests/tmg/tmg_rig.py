"""A TMG-IP base driver under test on loopback: it binds an ephemeral local
port in place of 2000 and addresses the fake masters' shared port in place of
1999, so that test runs never meet each other; the fake masters listen on
`A` and `B`, and a Balluff master's web pages can come from a fake web server
on a port of the system's choosing."""
from brevant.base import _Pelvane as pv
from brevant.base import _PelvaneBase as pb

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
