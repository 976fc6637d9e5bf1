"""HttpBaseDriver: the pool manager, the connected-master list and `_sendRcv`
against fake masters that speak HTTP on loopback addresses."""
import io
import os
import signal
import sys
import threading
import time

import pytest
import urllib3

from brevant.base import Ostrel
from brevant.base import _PelvaneBase as pb
from peers.http_peer import HttpPeer, RawHttpPeer, Trickle
from support import run_python, wait_for
from peers.ip_families import (  # noqa: F401  (fixtures)
    FakeHttpBase, close_driver, loopback_interfaces)

ReqMode = pb.HttpBaseDriver.ReqMode


@pytest.fixture
def drv(logger, manager):
    d = FakeHttpBase({"interfaces": "127.0.0.1"})
    logger.lines.clear()
    yield d
    close_driver(d)


@pytest.fixture
def peer():
    p = HttpPeer("127.0.0.2", info={"Product Name": "fake"})
    yield p
    p.close()


def test_new_driver(logger, manager):
    d = FakeHttpBase({"interfaces": "127.0.0.1"})
    assert (d._connected, d._hasConnErr, d._firstPing, d._httpTimeout,
            d._maxNumParallelDiscoveries) == ([], {}, True, 2.0, 32)
    assert pb.HttpBaseDriver.__mro__[1:] == (pb.EthBaseDriver, pb.IoddBaseDriver, object)
    assert [(m.name, m.value) for m in ReqMode] == [("REQ_GET", 0), ("REQ_POST", 1),
                                                     ("REQ_DELETE", 2)]
    first = d._http
    d.initHttp(10)
    assert d._http is first
    close_driver(d)


def test_close_clears_the_pool_and_ends_the_driver(logger, manager):
    d = FakeHttpBase({"interfaces": "127.0.0.1"})
    cleared = []
    d._http.clear = lambda: cleared.append(True)
    d.close()
    assert cleared == [True] and not d._active
    assert not manager.checkBaseDriverActive(FakeHttpBase)
    # Without a pool, only the root's part.
    d2 = FakeHttpBase({"interfaces": "127.0.0.1"})
    d2._http = None
    d2.close()
    assert not manager.checkBaseDriverActive(FakeHttpBase)


def test_connected_list(drv):
    drv.addConnected("127.0.0.2")
    assert drv.isConnected("127.0.0.2") and not drv.isConnected("127.0.0.3")
    with pytest.raises(Ostrel.DriverException, match="^Internal error. Please contact support$"):
        drv.addConnected("127.0.0.2")
    drv.removeConnected("127.0.0.2")
    with pytest.raises(Ostrel.DriverException, match="^Internal error. Please contact support$"):
        drv.removeConnected("127.0.0.2")
    assert drv._connected == []


@pytest.mark.parametrize("data,req,auth,method,body,authorised", [
    ('{"a":1}', None, None, "POST", b'{"a":1}', False),
    ('{"a":1}', ReqMode.REQ_DELETE, "Basic eA==", "POST", b'{"a":1}', True),
    ("", ReqMode.REQ_POST, "Basic eA==", "POST", b"", True),
    (None, 2, "Basic eA==", "DELETE", b"", True),
    ("", ReqMode.REQ_DELETE, "", "DELETE", b"", False),
    ("", None, "Basic eA==", "GET", b"", False),
    (None, ReqMode.REQ_GET, "Basic eA==", "GET", b"", False),
])
def test_request_kind(drv, peer, data, req, auth, method, body, authorised):
    assert drv._sendRcv(peer.address, "/x", data, auth=auth, req=req) == '{"Product Name": "fake"}'
    sent = peer.requests[-1]
    assert (sent["method"], sent["path"], sent["body"]) == (method, "/x", body)
    assert sent["headers"]["Content-Type"] == "application/json"
    assert sent["headers"].get("Authorization") == (auth if authorised else None)


@pytest.mark.parametrize("status,body,answer", [
    (200, "ok", "ok"), (201, "", ""), (202, "a", "a"), (203, "b", "b"), (204, None, ""),
    (404, '{"code": 7, "message": "no"}', '{"code": 7, "message": "no"}'),
    (205, "late", None), (500, "{}", None), (400, ' {"code": 1}', None), (302, "", None),
])
def test_status(drv, peer, status, body, answer):
    peer.routes["/s"] = (status, body)
    if answer is None:
        with pytest.raises(Ostrel.DriverException,
                           match=rf"^Failed to read request for {peer.address}: {status}$"):
            drv._sendRcv(peer.address, "/s", "")
    else:
        assert drv._sendRcv(peer.address, "/s", "") == answer
    assert drv._hasConnErr[peer.address] is False


def test_traffic_is_logged_with_secrets_masked(drv, peer, logger):
    peer.routes["/login"] = (200, '{"token": "T0PS3CRET", "user": "admin"}')
    drv._sendRcv(peer.address, "/login", '{"user": "admin", "password": "hunter2"}',
                 auth="Basic c2VjcmV0")
    drv._sendRcv(peer.address, "/form", "user=admin&passwd=hunter2")
    drv._sendRcv(peer.address, "/info", "")
    lines = [text for _, text in logger.lines]
    assert lines[:2] == [
        f'HTTPFAKE {peer.address}: send {{"user": "admin", "password": "***"}}',
        f'HTTPFAKE {peer.address}: recv {{"token": "***", "user": "admin"}}']
    assert lines[2] == f"HTTPFAKE {peer.address}: send user=admin&passwd=***"
    assert lines[4] == f"HTTPFAKE {peer.address}: req"
    assert not any(s in line for line in lines for s in ("hunter2", "T0PS3CRET", "c2VjcmV0"))
    assert [lv for lv, _ in logger.lines] == ["debugSendRecv"] * 6


def test_connection_error_and_back_again(drv, peer, logger):
    drv.addConnected(peer.address)
    peer.hold.clear()
    for _ in range(3):
        with pytest.raises(urllib3.exceptions.ReadTimeoutError):
            drv._sendRcv(peer.address, "/info", "", timeout=0.2)
        assert drv._hasConnErr[peer.address] is True
    peer.release()
    drv._sendRcv(peer.address, "/info", "")
    assert drv._hasConnErr[peer.address] is False
    assert logger.texts("debug") == [f"HTTPFAKE {peer.address}: connection error",
                                  f"HTTPFAKE {peer.address}: connection back again"]


def test_time_out_of_a_master_not_connected(drv, peer, logger):
    peer.hold.clear()
    with pytest.raises(urllib3.exceptions.ReadTimeoutError):
        drv._sendRcv(peer.address, "/info", "", timeout=0.2)
    assert peer.address not in drv._hasConnErr and logger.texts("debug") == []
    # A refused connection without retries is the library's connect error.
    with pytest.raises(urllib3.exceptions.ConnectTimeoutError):
        drv._sendRcv("127.0.0.2:1", "/info", "", timeout=0.5)


def test_request_time_is_noted_per_address(drv, peer):
    drv._sendRcv(peer.address, "/info", "")
    with pytest.raises(urllib3.exceptions.HTTPError):
        drv._sendRcv("127.0.0.2:1", "/info", "", timeout=0.5)
    assert set(drv._lastEventCheckTime) == {peer.address, "127.0.0.2:1"}
    # A family that keeps a single poll time under the name keeps it.
    drv._lastEventCheckTime = 12.5
    drv._sendRcv(peer.address, "/info", "")
    assert drv._lastEventCheckTime == 12.5


def test_one_exchange_per_master_at_a_time(drv):
    peers = [HttpPeer("127.0.0.3"), HttpPeer("127.0.0.4")]
    try:
        for p in peers:
            p.delay = 0.2
        threads = [threading.Thread(target=drv._sendRcv, args=(p.address, "/info", ""))
                   for p in peers for _ in range(3)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(10)
        assert [p.most for p in peers] == [1, 1]
        assert [len(p.requests) for p in peers] == [3, 3]
        locks = drv._masterThreadLocks
        assert set(locks) == {p.address for p in peers}
        assert locks[peers[0].address] is not locks[peers[1].address]
    finally:
        for p in peers:
            p.close()


class RecordingPool:
    def __init__(self):
        self.calls = []

    def request(self, method, url, **kwargs):
        self.calls.append((method, url, kwargs))
        return urllib3.HTTPResponse(io.BytesIO(b"answer"), status=200, preload_content=False)

    def clear(self):
        pass


@pytest.mark.parametrize("timeout,extra", [(0, {}), (None, {}),
                                           (2.0, {"timeout": 2.0, "retries": False})])
def test_request_time_out_and_retries(drv, timeout, extra):
    drv._http = RecordingPool()
    response = drv.postHttp("127.0.0.2:8080/p", "b", {"h": "1"}, timeout)
    assert (response.status, response.data) == (200, b"answer")
    # The body is read here, within the bounds of one exchange.
    assert drv._http.calls == [("POST", "http://127.0.0.2:8080/p",
                                dict(body="b", headers={"h": "1"}, preload_content=False,
                                     **extra))]


@pytest.mark.parametrize("address", ["127.0.0.2@example.org", "example.org/x?y@127.0.0.2",
                                     "127.0.0.2 /x", "", "127.0.0.2:80:80"])
def test_master_address_cannot_change_the_url(drv, address):
    drv._http = RecordingPool()
    with pytest.raises(Ostrel.DriverException, match="^Invalid master address in request"):
        drv._sendRcv(address, "/info", "")
    assert drv._http.calls == []


# ---------------------------------------------------------------------------
# Bounds of one exchange: its time and the size of its reply

MAX_REPLY = 4 * 1024 * 1024


@pytest.mark.parametrize("trickle", [
    Trickle(),  # an endless chunked body, 16 KiB every 0.2 s
    Trickle(piece=b"x", every=0.05, length=100000),  # an announced body, byte by byte
], ids=["endless-chunked", "byte-trickle"])
def test_slow_reply_ends_at_the_exchange_bound(drv, peer, trickle):
    peer.routes["/slow"] = (200, trickle)
    start = time.monotonic()
    with pytest.raises(Ostrel.CommException,
                       match=rf"^HTTP exchange with {peer.address} not complete within 0.5 s$"):
        drv._sendRcv(peer.address, "/slow", "", timeout=0.5)
    assert time.monotonic() - start < 1.5
    assert trickle.ended.wait(3)  # the connection was dropped, not drained


def test_exchange_bound_of_the_pool_time_out(drv, peer):
    # Without a time-out of its own a request has the pool's time-out for
    # each of the four attempts of urllib3's default retry policy.
    drv._httpTimeout = 0.2
    drv._http = None
    drv.initHttp()
    peer.routes["/slow"] = (200, Trickle(every=0.05))
    start = time.monotonic()
    with pytest.raises(Ostrel.CommException, match=r"not complete within 0.8 s$"):
        drv._sendRcv(peer.address, "/slow", "")
    assert time.monotonic() - start < 2


@pytest.mark.parametrize("trickle", [
    Trickle(piece=b"x" * 65536, every=0),  # endless, as fast as the line goes
    Trickle(piece=b"x" * 65536, every=0, length=100 * 1024 * 1024),  # announced too large
], ids=["chunked", "announced"])
def test_reply_size_is_bounded(drv, peer, trickle):
    peer.routes["/big"] = (200, trickle)
    # More rounds than the pool has connections: each one is given back.
    for _ in range(4):
        with pytest.raises(Ostrel.CommException,
                           match=rf"^HTTP reply of {peer.address} larger than {MAX_REPLY} bytes$"):
            drv._sendRcv(peer.address, "/big", "", timeout=5)
    assert drv._sendRcv(peer.address, "/info", "") == '{"Product Name": "fake"}'
    peer.routes["/fits"] = (200, "y" * (MAX_REPLY - 10))
    assert len(drv._sendRcv(peer.address, "/fits", "", timeout=5)) == MAX_REPLY - 10


def test_exchange_bound_is_a_connection_error(drv, peer, logger):
    drv.addConnected(peer.address)
    peer.routes["/slow"] = (200, Trickle(every=0.05))
    with pytest.raises(Ostrel.CommException) as e:
        drv._sendRcv(peer.address, "/slow", "", timeout=0.3)
    assert isinstance(e.value.__cause__, urllib3.exceptions.ReadTimeoutError)
    assert drv._hasConnErr[peer.address] is True
    assert drv._sendRcv(peer.address, "/info", "")
    assert drv._hasConnErr[peer.address] is False
    # A reply too large is the master's fault, not a lost connection.
    peer.routes["/big"] = (200, Trickle(piece=b"x" * 65536, every=0))
    with pytest.raises(Ostrel.CommException, match="larger than"):
        drv._sendRcv(peer.address, "/big", "", timeout=5)
    assert drv._hasConnErr[peer.address] is False
    assert logger.texts("debug") == [f"HTTPFAKE {peer.address}: connection error",
                                  f"HTTPFAKE {peer.address}: connection back again"]


def test_a_late_exchange_ends_only_its_own_socket(drv, peer):
    # Exchanges past their deadline in one thread, while another makes short
    # exchanges with deadlines of their own on the same pool: only the late
    # ones are cut off.
    peer.routes["/slow"] = (200, Trickle(every=0.05))
    late = []

    def slow():
        for _ in range(3):
            with pytest.raises(Ostrel.CommException, match="not complete within 0.3 s$"):
                drv.getHttp(f"{peer.address}/slow", None, 0.3)
            late.append(True)

    worker = threading.Thread(target=slow)
    worker.start()
    answers = []
    while worker.is_alive() or not answers:
        answers.append(drv.getHttp(f"{peer.address}/info", None, 0.3).data)
    worker.join(5)
    assert late == [True] * 3
    assert set(answers) == {b'{"Product Name": "fake"}'}


@pytest.fixture
def raw_peer():
    peers = []

    def make(reply, **kw):
        peers.append(RawHttpPeer("127.0.0.3", reply, **kw))
        return peers[-1]
    yield make
    for p in peers:
        p.close()


def chunked(body, size=65536):
    return b"".join(b"%x\r\n%s\r\n" % (len(body[i:i + size]), body[i:i + size])
                    for i in range(0, len(body), size)) + b"0\r\n\r\n"


# Heads whose length the HTTP library does not go by: it reads such a body
# to the end of the connection, or by its chunks.
UNCOUNTED = {
    "negative-length": (b"Content-Length: -1\r\nConnection: close\r\n", lambda b: b),
    "length-beside-chunked": (b"Content-Length: 10\r\nTransfer-Encoding: chunked\r\n", chunked),
}


@pytest.mark.parametrize("head,encode", UNCOUNTED.values(), ids=UNCOUNTED.keys())
def test_a_length_the_library_ignores_does_not_lift_the_cap(drv, raw_peer, head, encode):
    small = raw_peer(b"HTTP/1.1 200 OK\r\n" + head + b"\r\n" + encode(b'{"a": 1}'))
    assert drv._sendRcv(small.address, "/x", "", timeout=5) == '{"a": 1}'
    big = raw_peer(b"HTTP/1.1 200 OK\r\n" + head + b"\r\n" + encode(b"x" * (MAX_REPLY + 65536)),
                   piece=65536)
    with pytest.raises(Ostrel.CommException,
                       match=rf"^HTTP reply of {big.address} larger than {MAX_REPLY} bytes$"):
        drv._sendRcv(big.address, "/x", "", timeout=5)


@pytest.mark.parametrize("timeout,pool_timeout,every", [(1.0, 2.0, 0.3), (0, 0.25, 0.1)],
                         ids=["own-time-out", "pool-time-out"])
def test_the_bound_covers_the_status_line_and_headers(drv, raw_peer, timeout, pool_timeout,
                                                      every):
    # Each byte of the head comes before a receive's time-out runs out; the
    # exchange as a whole still ends at its bound (1 s both times).
    drv._httpTimeout = pool_timeout
    drv._http = None
    drv.initHttp()
    dripping = raw_peer(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Pad: " + b"a" * 100 +
                        b"\r\n\r\nok", piece=1, every=every, limit=5)
    start = time.monotonic()
    with pytest.raises(Ostrel.CommException,
                       match=rf"^HTTP exchange with {dripping.address} not complete within 1 s$"):
        drv.getHttp(f"{dripping.address}/x", None, timeout)
    assert time.monotonic() - start < 2.5
    assert dripping.ended.wait(3)


@pytest.mark.parametrize("where", ["request", "pool"])
def test_a_time_out_too_large_for_the_clock_refuses_no_answer(drv, peer, where):
    if where == "pool":
        drv._httpTimeout = threading.TIMEOUT_MAX
        drv._http = None
        drv.initHttp()
        timeout = 0
    else:
        timeout = threading.TIMEOUT_MAX
    for _ in range(2):
        assert drv.getHttp(f"{peer.address}/info", None, timeout).data == \
            b'{"Product Name": "fake"}'


# ---------------------------------------------------------------------------
# Processes made by fork

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# A driver with only the request layer, a fake master, and `finish(pid)`: the
# exit status of a child made by os.fork, or "hung" (it is killed then).
FORK_SETUP = f"""
    import os, signal, sys, threading, time
    sys.path.insert(0, {TESTS!r})
    from brevant.base import _PelvaneBase as pb
    from peers.http_peer import HttpPeer, Trickle

    drv = pb.HttpBaseDriver.__new__(pb.HttpBaseDriver)
    drv._http, drv._httpTimeout = None, 2.0
    peer = HttpPeer("127.0.0.2", info={{"Product Name": "fake"}})
    url = peer.address + "/info"
    ANSWER = b'{{"Product Name": "fake"}}'

    def finish(pid, bound=20):
        end = time.monotonic() + bound
        while time.monotonic() < end:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                return os.waitstatus_to_exitcode(status)
            time.sleep(0.02)
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        return "hung"
"""


@pytest.mark.parametrize("how", ["os.fork", "multiprocessing"])
def test_a_forked_child_makes_exchanges_of_its_own(how):
    # The parent's watcher waits for its next wake-up when the child is
    # made; the child's shorter deadlines each need a wake-up of their own.
    out = run_python(FORK_SETUP + f"""
    def child():
        for _ in range(10):
            assert drv.getHttp(url, None, 0.5).data == ANSWER
        os._exit(0)

    assert drv.getHttp(url, None, 2.0).data == ANSWER
    if {how!r} == "os.fork":
        pid = os.fork()
        if pid == 0:
            try:
                child()
            finally:
                os._exit(1)
        print(finish(pid))
    else:
        import multiprocessing
        worker = multiprocessing.get_context("fork").Process(target=child)
        worker.start()
        worker.join(20)
        if worker.is_alive():
            worker.kill()
            worker.join()
            print("hung")
        else:
            print(worker.exitcode)
    assert drv.getHttp(url, None, 0.5).data == ANSWER
    peer.close()
    """, timeout=60)
    assert out.split() == ["0"]


def test_a_child_never_shares_its_parents_idle_connection():
    # One place, its connection idle in the pool when the child is made;
    # then parent and child ask at the same time, each answer tagged with
    # its request: a shared socket shows as answers swapped between them.
    out = run_python(FORK_SETUP + """
    drv.initHttp(1)
    tags = [f"{who}{n}" for who in "pc" for n in range(30)]
    for tag in tags:
        peer.routes["/" + tag] = (200, tag)
    assert drv.getHttp(url, None, 2.0).data == ANSWER
    gate, go = os.pipe()

    def calls(who):
        os.read(gate, 1)
        wrong = []
        for n in range(30):
            try:
                got = drv.getHttp(f"{peer.address}/{who}{n}", None, 2.0).data.decode()
            except Exception as e:
                got = repr(e)
            if got != f"{who}{n}":
                wrong.append(got)
        return wrong

    pid = os.fork()
    if pid == 0:
        try:
            os._exit(len(calls("c")))
        finally:
            os._exit(99)
    os.write(go, b"xx")
    print(calls("p"), finish(pid))
    peer.close()
    """, timeout=60)
    assert out.split() == ["[]", "0"]


def test_a_child_forked_during_a_reply_leaves_the_parents_socket_alone():
    # The child inherits the watch of the reply the parent reads. It makes
    # an exchange of its own and lives past the parent's deadline, while the
    # parent's next request waits on the same pooled connection.
    out = run_python(FORK_SETUP + """
    trickle = Trickle(piece=b"x" * 100, every=0.03, length=1000, keep=True)
    peer.routes["/slow"] = (200, trickle)
    deadline = time.monotonic() + 0.6
    replies = []
    reader = threading.Thread(
        target=lambda: replies.append(drv.getHttp(peer.address + "/slow", None, 0.6).data))
    reader.start()
    while not trickle.sent and time.monotonic() < deadline:
        time.sleep(0.005)
    gate, stay = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(stay)
            drv.getHttp(url, None, 5.0)
            os.read(gate, 1)  # until the parent is done
        finally:
            os._exit(0)
    reader.join(5)
    peer.hold.clear()
    second = []
    def ask():
        try:
            second.append(drv.getHttp(url, None, 5.0).data)
        except Exception as e:
            second.append(repr(e))
    asker = threading.Thread(target=ask)
    asker.start()
    # Past the deadline of the first reply, and past the shutdown the
    # child's watcher would make of it, the request still waits.
    time.sleep(max(0.0, deadline + 0.5 - time.monotonic()))
    peer.release()
    asker.join(5)
    os.close(stay)
    print(finish(pid), replies == [b"x" * 1000], second == [ANSWER],
          drv._http.connection_from_host(peer.host, peer.port).num_connections)
    peer.close()
    """, timeout=60)
    assert out.split() == ["0", "True", "True", "1"]


# ---------------------------------------------------------------------------
# The places of a pool: the wait for a connection, and places given back

ANSWER = b'{"Product Name": "fake"}'


def small_pool(drv, places):
    drv._http = None
    drv.initHttp(places)


def places_of(drv, peer):
    return drv._http.connection_from_host(peer.host, peer.port).pool


def test_the_bound_starts_when_the_exchange_has_its_connection(drv, peer):
    # The only connection is busy for longer than the next request's whole
    # bound; that request still gets all of it once the connection is free.
    small_pool(drv, 1)
    peer.delays["/slow"] = 0.6
    first = threading.Thread(target=drv.getHttp, args=(f"{peer.address}/slow", None, 5))
    first.start()
    assert wait_for(lambda: peer.requests)
    assert drv.getHttp(f"{peer.address}/info", None, 0.2).data == ANSWER
    first.join(5)
    assert [r["path"] for r in peer.requests] == ["/slow", "/info"]


def test_many_threads_share_a_small_pool_without_failing(drv, peer):
    # More threads than places, each call bounded well below the time the
    # others hold the pool's connections: first come, first served, each
    # call is sent and answered.
    small_pool(drv, 2)
    peer.delay = 0.05
    failures, answers = [], []

    def calls():
        for _ in range(4):
            try:
                answers.append(drv.getHttp(f"{peer.address}/info", None, 0.3).data)
            except Exception as e:  # noqa: BLE001  (shown below)
                failures.append(repr(e))

    threads = [threading.Thread(target=calls) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert failures == [] and answers == [ANSWER] * 32
    assert places_of(drv, peer).qsize() == 2


def test_a_wait_for_a_connection_is_bounded(drv, peer, monkeypatch):
    # A place held past its exchange's bound (here, by a step that does not
    # return) holds up the next request only as long as that exchange may
    # last; it fails without sending, and the pool keeps its places.
    small_pool(drv, 1)
    inside, leave = threading.Event(), threading.Event()
    read = urllib3.HTTPResponse.read

    def stuck(self, *args, **kwargs):
        if threading.current_thread().name == "holder":
            inside.set()
            leave.wait(10)
        return read(self, *args, **kwargs)

    monkeypatch.setattr(urllib3.HTTPResponse, "read", stuck)

    def hold():
        with pytest.raises(Ostrel.CommException, match="not complete within 0.2 s"):
            drv.getHttp(f"{peer.address}/stuck", None, 0.2)
    holder = threading.Thread(target=hold, name="holder")
    holder.start()
    assert inside.wait(5)
    start = time.monotonic()
    with pytest.raises(Ostrel.CommException,
                       match=rf"^HTTP exchange with {peer.address} found no free connection "
                             r"of its pool within 1\.[0-2] s$") as e:
        drv.getHttp(f"{peer.address}/info", None, 0.2)
    assert isinstance(e.value.__cause__, urllib3.exceptions.EmptyPoolError)
    assert time.monotonic() - start < 3
    leave.set()
    holder.join(5)
    assert [r["path"] for r in peer.requests] == ["/stuck"]
    assert drv.getHttp(f"{peer.address}/info", None, 0.2).data == ANSWER


def blocked(ident):
    """Whether the thread `ident` waits for a place of a pool: on a lock of
    the threading module, inside urllib3's step that takes a connection."""
    frame = sys._current_frames().get(ident)
    if frame is None or frame.f_code.co_name != "wait" or \
            frame.f_code.co_filename != threading.__file__:
        return False
    while frame is not None and frame.f_code.co_name != "_get_conn":
        frame = frame.f_back
    return frame is not None


@pytest.fixture
def ctrl_c():
    """`ctrl_c()`: Ctrl-C for the main thread once it waits on a lock."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    main = threading.main_thread().ident
    senders = []

    def when_blocked():
        def send():
            if wait_for(lambda: blocked(main)):
                signal.pthread_kill(main, signal.SIGINT)
        senders.append(threading.Thread(target=send))
        senders[-1].start()
    yield when_blocked
    for t in senders:
        t.join(5)
    signal.signal(signal.SIGINT, previous)


def interrupt_at(monkeypatch, cls, name, when=lambda *a, **kw: True):
    """KeyboardInterrupt from `cls.name` while `when(*args)` holds."""
    real = getattr(cls, name)

    def step(*args, **kwargs):
        if when(*args, **kwargs):
            raise KeyboardInterrupt
        return real(*args, **kwargs)
    monkeypatch.setattr(cls, name, step)


# The class of a reply's head (a name of its own in urllib3 2 only).
HeaderDict = type(urllib3.HTTPResponse(headers={"Content-Length": "0"}).headers)

# Steps of one exchange, each cut short by an interrupt.
STEPS = {
    # urllib3's own look at the reply head, before the driver holds it
    "redirect-check": (urllib3.HTTPResponse, "get_redirect_location", "/info"),
    # the driver's first look at the head
    "head": (HeaderDict, "get", "/info", lambda self, key, *a: key == "Content-Length"),
    "body": (urllib3.HTTPResponse, "read", "/info"),
    # a reply too large whose connection is being dropped
    "drop": (urllib3.HTTPResponse, "close", "/big"),
    # a connection being made, after the place was taken
    "new-connection": (urllib3.HTTPConnectionPool, "_new_conn", "/info"),
    # urllib3's first step, before it asks for a place: its clean-up gives
    # back a place the exchange never took
    "before-the-place": (urllib3.HTTPConnectionPool, "_get_timeout", "/info"),
}


@pytest.mark.parametrize("step", STEPS.values(), ids=STEPS.keys())
def test_an_interrupted_exchange_gives_its_place_back(drv, peer, monkeypatch, step):
    small_pool(drv, 2)
    peer.routes["/big"] = (200, Trickle(piece=b"x" * 65536, every=0, length=MAX_REPLY + 1))
    cls, name, path, *when = step
    with monkeypatch.context() as m:
        interrupt_at(m, cls, name, *when)
        for _ in range(2):
            with pytest.raises(KeyboardInterrupt):
                drv.getHttp(f"{peer.address}{path}", None, 2)
    assert places_of(drv, peer).qsize() == 2
    assert drv.getHttp(f"{peer.address}/info", None, 2).data == ANSWER


def test_ctrl_c_while_waiting_for_a_connection(drv, peer, ctrl_c):
    # The request that holds the only connection is answered after the
    # interrupt: the pool has its one place back, with the connection, and
    # the holder its answer.
    small_pool(drv, 1)
    peer.hold.clear()
    holder_answer = []
    holder = threading.Thread(
        target=lambda: holder_answer.append(drv.getHttp(f"{peer.address}/info", None, 5).data))
    holder.start()
    assert wait_for(lambda: peer.requests)
    ctrl_c()
    with pytest.raises(KeyboardInterrupt):
        drv.getHttp(f"{peer.address}/info", None, 5)
    peer.release()
    holder.join(5)
    assert holder_answer == [ANSWER]
    assert places_of(drv, peer).qsize() == 1
    assert drv.getHttp(f"{peer.address}/info", None, 2).data == ANSWER
    assert len(peer.requests) == 2


@pytest.mark.parametrize("then", [None, KeyboardInterrupt], ids=["returns", "interrupts"])
def test_a_signal_handler_asks_while_its_thread_waits_for_a_connection(drv, peer, then):
    # The main thread waits for the only connection when a signal handler of
    # its own makes a request on the same pool: the handler's request goes
    # first, then the one it interrupted, if the handler lets it go on.
    small_pool(drv, 1)
    peer.hold.clear()
    main = threading.main_thread().ident
    answers = []
    holder = threading.Thread(
        target=lambda: answers.append(drv.getHttp(f"{peer.address}/first", None, 2).data))
    holder.start()
    assert wait_for(lambda: peer.requests)

    def handler(signum, frame):
        answers.append(drv.getHttp(f"{peer.address}/handler", None, 2).data)
        if then:
            raise then

    def send_then_release():
        if wait_for(lambda: blocked(main)):
            signal.pthread_kill(main, signal.SIGUSR1)
            # The handler's request waits in line in its turn.
            if wait_for(lambda: blocked(main) and
                        "handler" in [f.f_code.co_name for f in frames(main)]):
                peer.release()

    previous = signal.signal(signal.SIGUSR1, handler)
    try:
        helper = threading.Thread(target=send_then_release)
        helper.start()
        if then:
            with pytest.raises(then):
                drv.getHttp(f"{peer.address}/main", None, 2)
        else:
            answers.append(drv.getHttp(f"{peer.address}/main", None, 2).data)
        helper.join(5)
    finally:
        signal.signal(signal.SIGUSR1, previous)
    holder.join(5)
    asked = ["/first", "/handler"] + ([] if then else ["/main"])
    assert answers == [ANSWER] * len(asked)
    assert [r["path"] for r in peer.requests] == asked
    assert places_of(drv, peer).qsize() == 1
    assert drv.getHttp(f"{peer.address}/info", None, 2).data == ANSWER


def frames(ident):
    frame = sys._current_frames().get(ident)
    while frame is not None:
        yield frame
        frame = frame.f_back


def close_the_pool(drv, peer):
    drv._http.connection_from_host(peer.host, peer.port).close()


def close_the_driver(drv, peer):
    drv.close()


def close_the_driver_after_newer_pools(drv, peer):
    # The manager keeps its newest pools only: the one in use is pushed out.
    for port in range(1, drv._http.pools._maxsize + 1):
        drv._http.connection_from_host("127.0.0.3", port)
    assert all(key.key_host == "127.0.0.3" for key in drv._http.pools.keys())
    drv.close()


@pytest.mark.parametrize("close", [close_the_pool, close_the_driver,
                                   close_the_driver_after_newer_pools])
def test_closing_sends_those_in_line_away(drv, peer, close):
    # Closed while a request holds its only connection and another waits
    # for it: the one waiting leaves at once, the other gets its answer.
    small_pool(drv, 1)
    peer.hold.clear()
    answers, failed = [], []

    def ask():
        try:
            answers.append(drv.getHttp(f"{peer.address}/info", None, 5).data)
        except Exception as e:  # noqa: BLE001  (shown below)
            failed.append(e)

    holder = threading.Thread(target=ask)
    holder.start()
    assert wait_for(lambda: peer.requests)
    waiter = threading.Thread(target=ask)
    waiter.start()
    assert wait_for(lambda: blocked(waiter.ident))
    close(drv, peer)
    waiter.join(1)
    assert [(type(e), type(e.__cause__)) for e in failed] == \
        [(Ostrel.CommException, urllib3.exceptions.ClosedPoolError)]
    assert str(failed[0]) == \
        f"HTTP exchange with {peer.address} not made: its connection pool was closed"
    peer.release()
    holder.join(5)
    assert answers == [ANSWER] and len(peer.requests) == 1
    # Forgotten by the manager, the pool gives way to a new one.
    drv._http.clear()
    assert drv.getHttp(f"{peer.address}/info", None, 2).data == ANSWER
