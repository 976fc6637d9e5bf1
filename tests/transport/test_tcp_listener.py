"""TcpListenerBaseDriver: listener threads per listening address on
127.0.0.x, their registries, the stop text, and the stop of leftover
listeners when their driver closes and when the interpreter exits."""
import os
import socket
import sys
import threading

import pytest

from brevant.base import Ostrel
from brevant.base import _PelvaneBase as pb
from peers.ip_families import close_driver, loopback_interfaces  # noqa: F401  (fixture)
from support import run_python, wait_for


class FakeListenerBase(pb.TcpListenerBaseDriver):
    def __init__(self):
        pb.IoddBaseDriver.__init__(self)
        pb.TcpListenerBaseDriver.__init__(self, timeout=5.0)
        self.threads, self.ports, self.subscribed, self.dtMs = {}, {}, {}, {}

    @staticmethod
    def driverName():
        return "LISTENFAKE"

    def start(self, key, body, address="127.0.0.9", port=1, netAddr=None, **kw):
        netAddr = netAddr or self.netAddr
        before = self.threads.get(netAddr)
        self._startListener(address, port, netAddr, "event", self.threads, key, self.ports,
                            self.subscribed, body, **kw)
        # A new thread's body puts the socket into listening state itself.
        if self.threads.get(netAddr) is not before:
            assert body.listening.wait(5)

    def stop(self, key, address="127.0.0.9", port=1, netAddr=None, **kw):
        self._stopListener(address, port, netAddr or self.netAddr, "event", self.threads, key,
                           self.ports, self.subscribed, **kw)


class Body:
    """A thread body that keeps the rules: listens, accepts, ends on ";" or
    on its thread's stop flag. With `deaf` it ignores both until `release`
    is set."""

    def __init__(self, deaf=False):
        self.deaf = deaf
        self.release = threading.Event()
        self.listening = threading.Event()
        self.calls = []
        self.connections = 0
        self.pushed = []

    def done(self):
        flag = getattr(threading.current_thread(), "_listenerStop", None)
        return self.release.is_set() or (not self.deaf and flag.is_set())

    def __call__(self, netAddr, server):
        self.calls.append((netAddr, server.getsockname(), threading.current_thread()))
        server.listen(4)
        self.listening.set()
        server.settimeout(0.05)
        try:
            while not self.done():
                try:
                    conn, _ = server.accept()
                except socket.timeout:
                    continue
                self.connections += 1
                with conn:
                    conn.settimeout(0.05)
                    while not self.done():
                        try:
                            data = conn.recv(64)
                        except socket.timeout:
                            continue
                        if not data:
                            break
                        if b";" in data and not self.deaf:
                            return
                        self.pushed.append(data)
        finally:
            server.close()


def free_address(host="127.0.0.5"):
    s = socket.socket()
    s.bind((host, 0))
    port = s.getsockname()[1]
    s.close()
    return (host, port)


@pytest.fixture
def drv(logger, clock):
    d = FakeListenerBase()
    d.netAddr = free_address()
    bodies = []
    d.body = lambda **kw: bodies.append(Body(**kw)) or bodies[-1]
    yield d
    for b in bodies:
        b.release.set()
    for t in d.threads.values():
        t.join(5)


def test_first_start_and_full_stop(drv, logger):
    body = drv.body()
    drv.start("p1", body, dtMs=50, dtMsAdr="p1", listenerDtMs=drv.dtMs)
    thread = drv.threads[drv.netAddr]
    assert drv.ports == {drv.netAddr: ["p1"]} and drv.dtMs == {"p1": 50}
    assert drv.subscribed == {"127.0.0.9": [1]}
    assert not thread.daemon
    host, port = drv.netAddr
    assert logger.texts("debug") == [f"LISTENFAKE starting event listener at {host}:{port}"]
    drv.stop("p1", dtMsAdr="p1", listenerDtMs=drv.dtMs)
    assert not thread.is_alive() and drv.threads == {} and drv.dtMs == {}
    assert drv.ports == {drv.netAddr: []} and drv.subscribed == {"127.0.0.9": []}
    assert body.calls[0][:2] == (drv.netAddr, drv.netAddr)
    assert logger.texts("debug")[1] == f"LISTENFAKE stopping event listener at {host}:{port}"


def test_second_key_shares_the_thread(drv):
    body = drv.body()
    drv.start("p1", body)
    drv.start("p2", body, port=2, dtMs=10, dtMsAdr="p2", listenerDtMs=drv.dtMs)
    assert len(body.calls) == 1 and drv.ports[drv.netAddr] == ["p1", "p2"]
    assert drv.dtMs == {"p2": 10} and drv.subscribed == {"127.0.0.9": [1, 2]}
    drv.stop("p1")
    assert drv.threads[drv.netAddr].is_alive() and body.connections == 0
    drv.stop("p2", port=2)
    assert drv.threads == {}


def test_key_already_active(drv):
    drv.start("p1", drv.body())
    host, port = drv.netAddr
    with pytest.raises(Ostrel.DriverException,
                       match=rf"^event listener already active for 127\.0\.0\.9 port 1: "
                             rf"{host}:{port}$"):
        drv.start("p1", drv.body())
    assert drv.ports[drv.netAddr] == ["p1"] and drv.subscribed == {"127.0.0.9": [1]}
    drv.start("p1", drv.body(), shared=True)
    assert drv.ports[drv.netAddr] == ["p1", "p1"]


def test_address_that_cannot_be_bound(drv, clock, logger):
    holder = socket.socket()
    holder.bind(drv.netAddr)
    holder.listen(1)
    try:
        body = drv.body()
        with pytest.raises(Ostrel.DriverException,
                           match=r"^LISTENFAKE failed to start event listener at .*Address "
                                 r"already in use"):
            drv.start("p1", body, dtMs=5, dtMsAdr="p1", listenerDtMs=drv.dtMs)
    finally:
        holder.close()
    assert clock.sleeps == [1.0] * 4
    assert logger.texts("error")[0].startswith("LISTENFAKE failed to start event listener at ")
    assert drv.threads == {} and drv.ports == {} and body.calls == []
    assert drv.dtMs == {} and drv.subscribed == {}


def test_stop_refusals(drv):
    host, port = drv.netAddr
    with pytest.raises(Ostrel.DriverException,
                       match=rf"^event listener not started: {host}:{port}$"):
        drv.stop("p1")
    drv.start("p1", drv.body())
    with pytest.raises(Ostrel.DriverException,
                       match=rf"^event listener not active for 127\.0\.0\.9 port 1: "
                             rf"{host}:{port}$"):
        drv.stop("p2")
    assert drv.ports[drv.netAddr] == ["p1"]


def test_shared_registries_keep_the_thread(drv):
    other = {drv.netAddr: ["timer"]}
    body = drv.body()
    drv.start("p1", body)
    drv.stop("p1", shared=[drv.ports, other])
    assert drv.threads[drv.netAddr].is_alive() and body.connections == 0
    other[drv.netAddr].clear()
    drv.start("p1", body, shared=True)
    drv.stop("p1", shared=[drv.ports, {}, other])
    assert drv.threads == {}


def test_body_that_ignores_the_stop_text(drv, logger):
    body = drv.body(deaf=True)
    drv.start("p1", body)
    with pytest.raises(Ostrel.DriverException,
                       match=r"^LISTENFAKE failed to stop event listener: stop command to "):
        drv.stop("p1")
    assert body.pushed == [b";"] * 5 and drv.netAddr in drv.threads
    assert logger.texts("error")[0].startswith("LISTENFAKE failed to stop event listener: stop")


def test_nothing_accepts_on_the_address(drv, clock, logger):
    gone = threading.Thread(target=lambda: None)
    gone.start()
    gone.join()
    drv.threads[drv.netAddr] = gone
    drv.ports[drv.netAddr] = ["p1"]
    drv.subscribed["127.0.0.9"] = [1]
    host, port = drv.netAddr
    with pytest.raises(Ostrel.DriverException,
                       match=rf"^LISTENFAKE failed to stop event listener: connect to "
                             rf"{host}:{port}$"):
        drv.stop("p1")
    assert clock.sleeps == [1.0] * 4 and drv.threads == {drv.netAddr: gone}


def test_a_stop_reaches_a_body_busy_on_a_connection(drv):
    """The stop connection waits in the backlog behind a connection that
    holds the body: the stop flag ends it all the same."""
    body = drv.body()
    drv.start("p1", body)
    thread = drv.threads[drv.netAddr]
    with socket.create_connection(drv.netAddr, timeout=2) as busy:
        busy.sendall(b"push")
        assert wait_for(lambda: body.pushed == [b"push"])
        drv.stop("p1")
    assert not thread.is_alive() and drv.threads == {}


class NoConnect:
    """The socket module, its connections failing with `failure`."""

    def __init__(self, failure):
        self.failure = failure

    def __getattr__(self, name):
        return getattr(socket, name)

    def socket(self, *args):
        s = socket.socket(*args)
        failure = self.failure

        class Client:
            def __getattr__(self, name):
                return getattr(s, name)

            def connect(self, address):
                raise failure
        return Client()


def stop_cut_short(drv, key, monkeypatch):
    """A stop of `key` interrupted as it connects to send the stop text: the
    thread has its stop flag, and nothing more."""
    with monkeypatch.context() as m:
        m.setattr(pb, "socket", NoConnect(KeyboardInterrupt()))
        with pytest.raises(KeyboardInterrupt):
            drv.stop(key)


def test_a_stop_cut_short_leaves_no_stale_listener(drv, monkeypatch):
    body = drv.body()
    drv.start("p1", body)
    old = drv.threads[drv.netAddr]
    stop_cut_short(drv, "p1", monkeypatch)
    # The flag ends the old thread; the next registration gets a new one.
    other = drv.body()
    drv.start("p2", other, port=2)
    assert drv.threads[drv.netAddr] is not old
    # The new thread runs its body once it is scheduled; the old one ends on
    # its flag, on a busy machine perhaps only after the start returned.
    assert other.listening.wait(10)
    old.join(10)
    assert not old.is_alive()
    assert len(other.calls) == 1 and drv.threads[drv.netAddr].is_alive()


def test_close_stops_leftover_listeners(drv, manager):
    body = drv.body()
    drv.start("p1", body)
    thread = drv.threads[drv.netAddr]
    drv.close()
    assert not thread.is_alive()


def test_listener_stopped_at_interpreter_exit(tmp_path):
    script = """
        import socket, threading, types
        from brevant.base import Ostrel, _PelvaneBase as pb
        Ostrel.CommonDriverManager.iodd = types.SimpleNamespace(_logger=Ostrel.Logger(0))

        def body(netAddr, server):
            server.listen(1)
            server.settimeout(30)
            conn, _ = server.accept()
            conn.settimeout(30)
            while b";" not in conn.recv(16):
                pass
            conn.close()
            server.close()

        class Drv(pb.TcpListenerBaseDriver):
            @staticmethod
            def driverName():
                return "EXIT"

        probe = socket.socket()
        probe.bind(("127.0.0.6", 0))
        addr = probe.getsockname()
        probe.close()
        Drv()._startListener("127.0.0.9", 1, addr, "event", {}, "k", {}, None, body)
        print("started", flush=True)
    """
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    assert run_python(script, timeout=60, env=env) == "started\n"


def test_callback_address():
    assert pb.TcpListenerBaseDriver._initCallbackIp("127.0.0.7") == "127.0.0.1"


def test_a_start_after_an_unfinished_stop_leaves_a_live_listener(drv, clock, monkeypatch):
    """The old thread was told to stop but has not ended yet when the next
    registration comes: the registration gets a thread of its own, on the
    address the old one gives up, not the old thread about to end."""
    body = drv.body(deaf=True)
    drv.start("p1", body)
    old = drv.threads[drv.netAddr]
    stop_cut_short(drv, "p1", monkeypatch)
    assert old.is_alive()

    def old_ends(seconds):      # while the new start waits for the address
        body.release.set()
        old.join(5)
    monkeypatch.setattr(clock, "sleep", old_ends)
    other = drv.body()
    drv.start("p2", other, port=2)
    assert not old.is_alive() and drv.threads[drv.netAddr] is not old
    assert other.listening.wait(10)     # the new thread runs once scheduled
    assert len(other.calls) == 1 and drv.threads[drv.netAddr].is_alive()
    drv.stop("p2", port=2)
    assert drv.threads == {}


def test_a_start_on_a_listener_that_ended_gets_a_new_thread(drv):
    gone = threading.Thread(target=lambda: None)
    gone.start()
    gone.join()
    drv.threads[drv.netAddr] = gone
    drv.ports[drv.netAddr] = ["p1"]
    body = drv.body()
    drv.start("p2", body, port=2)
    assert drv.threads[drv.netAddr] is not gone and drv.threads[drv.netAddr].is_alive()
    assert len(body.calls) == 1 and drv.ports[drv.netAddr] == ["p1", "p2"]


def test_the_address_listens_before_the_body_runs(drv):
    """A master told to push as soon as the start returned is not refused
    while the thread has yet to run."""
    gate = threading.Event()
    body = drv.body()

    def late(netAddr, server):
        gate.wait(5)
        body(netAddr, server)
    drv._startListener("127.0.0.9", 1, drv.netAddr, "event", drv.threads, "p1", drv.ports,
                       drv.subscribed, late)
    try:
        with socket.create_connection(drv.netAddr, timeout=2) as early:
            early.sendall(b"push")
            gate.set()
            assert wait_for(lambda: body.pushed == [b"push"])
    finally:
        gate.set()
    drv.stop("p1")
    assert drv.threads == {}
