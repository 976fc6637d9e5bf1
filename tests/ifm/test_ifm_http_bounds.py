"""ifm over HTTP against a master that answers too slowly or too much: one
exchange ends at its bound with CommException, whatever the master sends."""
import time

import pytest
import urllib3

from brevant.base import Ostrel
from brevant.base import _Pelvane as pv
from peers.http_peer import HttpPeer, Trickle
from peers.ip_families import close_driver


@pytest.fixture
def quick(logger, manager):
    """An ifm base driver whose pool waits 0.25 s per receive."""
    d = pv.IfmIpBaseDriver(options={"timeout": 0.25})
    yield d
    close_driver(d)


@pytest.fixture
def peer():
    p = HttpPeer("127.0.0.2")
    yield p
    p.close()


REQUEST = '{"code":"request","cid":1,"adr":"/deviceinfo/serialnumber/getdata"}'


@pytest.mark.parametrize("call, bound", [
    # The pool's time-out for each of urllib3's four attempts.
    (lambda d, address: d._getTlg(address, "/deviceinfo/serialnumber/getdata", None), "1"),
    # A time-out of the request's own, as the master's communication check gives.
    (lambda d, address: d._sendRcv(address, REQUEST, None, timeout=0.5), "0.5"),
], ids=["pool-time-out", "own-time-out"])
def test_endless_reply_ends_at_the_bound(quick, peer, call, bound):
    trickle = Trickle()  # chunked, 16 KiB every 0.2 s, without end
    peer.routes["/"] = (200, trickle)
    start = time.monotonic()
    with pytest.raises(Ostrel.CommException,
                       match=rf"^HTTP exchange with {peer.address} not complete within {bound} s$"):
        call(quick, peer.address)
    assert time.monotonic() - start < float(bound) + 1
    assert trickle.ended.wait(3)


def test_reply_too_large(quick, peer):
    peer.routes["/"] = (200, Trickle(piece=b"x" * 65536, every=0))
    with pytest.raises(Ostrel.CommException, match=r"larger than 4194304 bytes$"):
        quick._sendRcv(peer.address, REQUEST, None, timeout=5)


def test_ctrl_c_after_a_reply_head_leaves_the_pool_whole(quick, peer, monkeypatch):
    # Each request is cut short by an interrupt at the driver's first look at
    # the reply head, as many as the pool has places: it still has them all.
    peer.routes["/"] = (200, '{"cid":1,"data":{"value":"A1"},"code":200}')

    def get(headers, key, *default):
        if key == "Content-Length":
            raise KeyboardInterrupt
        return real(headers, key, *default)

    real = urllib3.HTTPHeaderDict.get
    with monkeypatch.context() as m:
        m.setattr(urllib3.HTTPHeaderDict, "get", get)
        for _ in range(quick._maxConnections):
            with pytest.raises(KeyboardInterrupt):
                quick._sendRcv(peer.address, REQUEST, None, timeout=1)
    host, port = peer.address.split(":")
    assert quick._http.connection_from_host(host, int(port)).pool.qsize() == \
        quick._maxConnections
    assert "A1" in str(quick._sendRcv(peer.address, REQUEST, None, timeout=1))
