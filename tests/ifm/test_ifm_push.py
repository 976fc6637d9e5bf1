"""Pushed notifications of ifm masters over loopback: the fake master posts
IO-Link events and timer data to the base driver's notification listener from
its own address, and hostile peers try to disturb the listener."""
import os
import select
import socket
import sys
import threading
import time

import pytest

from brevant.base import _Pelvane as pv
from brevant.base import _PelvaneBase as pb
from brevant.base import Ostrel
from peers.ifm_master import IfmMaster, push_body, push_message
from peers.ip_families import close_driver
from support import run_python

EVENT_NODE = "iolinkmaster/port[%d]/iolinkdevice/iolinkevent"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, what, limit=5.0):
    deadline = time.monotonic() + limit
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(what)
        time.sleep(0.01)


def raw_event(code):
    """A device event record, appeared warning, with `code`."""
    return "00C0040000" + "%02X%02X" % (code & 0xFF, code >> 8)


def listener_threads():
    return [t for t in threading.enumerate()
            if getattr(t, "_listenerNetAddr", None) is not None and t.is_alive()]


@pytest.fixture
def pdrv(logger, manager):
    d = pv.IfmIpBaseDriver(options={"timeout": 3, "eventListenerPort": free_port()})
    yield d
    close_driver(d)


@pytest.fixture
def pmaster(pdrv, fake):
    md = pdrv.getMaster(fake.address, options={"activatePorts": "off",
                                               "checkDevSetPortRepeats": 0}, connect=True)
    yield md
    if md.connected():
        md.disconnect(force=True)


@pytest.fixture
def devices(pmaster):
    """Device drivers on ports 0 and 2, their events subscribed."""
    devs = [pv.IfmIp(pmaster, p, None) for p in (0, 2)]
    for d in devs:
        d.connect()
    yield devs
    for d in devs:
        d.disconnect()


def url_of(md):
    return md._getSubscriptionCallback(None)


def test_pushed_events_reach_the_callbacks_in_order_per_port(pmaster, devices, fake):
    assert fake.subscribers(EVENT_NODE % 1) and fake.subscribers(EVENT_NODE % 3)
    assert pmaster._hasEventListener(0) and len(listener_threads()) == 1
    seen = {0: [], 2: []}
    for port in seen:
        pmaster.setEventCallback(port, lambda *a, port=port: seen[port].append(a[1]))
    for code in (0x1800, 0x1801, 0x1802):
        fake.push_event(1, raw_event(code))
    fake.push_event(3, raw_event(0x1900))
    wait_until(lambda: len(seen[0]) == 3 and len(seen[2]) == 1, "events not delivered")
    assert seen == {0: [0x1800, 0x1801, 0x1802], 2: [0x1900]}


def test_timer_data_fills_the_stream_buffer(pmaster, fake, logger):
    pmaster.clearStreamBuffer()
    fake.values["iolinkmaster/port[3]/iolinkdevice/pdin"] = "A0b1"
    adrs = pmaster._getPdInAdrs([0, 2])
    assert pmaster._addTimerListener(1, adrs, 100, pmaster._getEventCallbackAddr())
    counter = fake.tick_timer(1)
    q = pmaster.getStreamBuffer()
    wait_until(lambda: not q.empty(), "no sample")
    assert q.get_nowait() == (1, counter, {0: b"\x0a\x1b", 2: b"\xa0\xb1"})
    # A master that registered no buffer gets nothing, with a warning.
    del pmaster.baseDrv._pdStreamBuffer[pmaster.address]
    fake.tick_timer(1)
    wait_until(lambda: any("not registered" in t for t in logger.texts("warning")), "no warning")


def test_split_receives_and_messages_back_to_back(pmaster, devices, fake):
    seen = []
    pmaster.setEventCallback(0, lambda *a: seen.append(a[1]))
    url = url_of(pmaster)

    def message(code, extra):
        return push_message({"code": extra, "cid": 7317, "adr": "/talvox", "data": {
            "eventno": "1", "srcurl": "src/" + EVENT_NODE % 1,
            "payload": {"/" + EVENT_NODE % 1: {"code": 200, "data": raw_event(code)}}}},
            chunk=16)

    one = message(0x1810, "é")      # a two-byte character in the text
    cut = one.index("é".encode()) + 1
    crlf = one.index(b"\r\n", one.index(b"chunked")) + 1
    # Cut inside CR LF, inside a UTF-8 character, and two messages in one write.
    fake.send_push(url, [one[:crlf], one[crlf:cut], one[cut:] + message(0x1811, "x")],
                   pause=0.05)
    wait_until(lambda: len(seen) == 2, "split messages not read")
    assert seen == [0x1810, 0x1811]


def test_hostile_pushes_leave_the_listener_serving(pmaster, devices, fake, logger):
    seen = []
    pmaster.setEventCallback(0, lambda *a: seen.append(a[1]))
    url = url_of(pmaster)
    host, port = pmaster._getEventCallbackAddr()

    def event(code, cid=7317):
        return push_message({"code": "event", "cid": cid, "adr": "/talvox", "data": {
            "eventno": "1", "srcurl": "src/" + EVENT_NODE % 1,
            "payload": {"/" + EVENT_NODE % 1: {"code": 200, "data": raw_event(code)}}}})

    # A silent connection holds the listener only for a bounded time.
    silent = socket.create_connection((host, port), timeout=2)
    try:
        # Another sender than the master: dropped unread.
        stranger = IfmMaster(host="127.0.0.77", serve=False)
        stranger.send_push(url, event(0x1820))
        fake.send_push(url, b";\r\n")                       # stop text of a peer
        fake.send_push(url, push_body(b'{"cid": 7317, no json}}}}'))
        fake.send_push(url, event(0x1821, cid=1))          # not our subscription
        fake.send_push(url, b"POST / HTTP/1.1\r\nContent-Type: application/json\r\n"
                            b"Transfer-Encoding: chunked\r\n\r\n" + b"40000\r\n" + b"{" * 0x40000
                       + b"\r\n" + b"x" * 0x10000)         # a body without end
        fake.send_push(url, event(0x1822))
        wait_until(lambda: seen == [0x1822], "listener stopped serving")
    finally:
        silent.close()
    assert len(listener_threads()) == 1
    assert any("foreign event discarded" in t for t in logger.texts("debugPeriodic"))
    assert any("unknown sender dropped" in t for t in logger.texts("debugPeriodic"))
    assert any("stop text ignored" in t for t in logger.texts("debugPeriodic"))
    assert any("message too long" in t for t in logger.texts("warning"))
    assert any("failed to process received event" in t for t in logger.texts("error"))


def test_silent_strangers_do_not_hold_up_a_master(pmaster, devices, fake):
    """Connections of a host that is no master are closed at accept: a
    master's event behind five silent ones is processed at once."""
    seen = []
    pmaster.setEventCallback(0, lambda *a: seen.append(a[1]))
    host, port = pmaster._getEventCallbackAddr()
    strangers = []
    try:
        for _ in range(5):
            s = socket.socket()
            s.settimeout(2)
            s.bind(("127.0.0.66", 0))
            s.connect((host, port))
            strangers.append(s)
        pusher = threading.Thread(target=fake.push_event, args=(1, raw_event(0x1830)))
        pusher.start()
        wait_until(lambda: seen == [0x1830], "event held up by strangers", limit=2.0)
        pusher.join(5)
    finally:
        for s in strangers:
            s.close()


class NoPause:
    """The time module without the pauses between retries."""

    def __getattr__(self, name):
        return getattr(time, name)

    @staticmethod
    def sleep(seconds):
        pass


def test_bind_failure_leaves_the_port_polled(pmaster, fake, monkeypatch, logger):
    # Someone else holds the callback port: the master is not told to push
    # there, nothing is left registered, and the next connect tries again.
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen(1)
        pmaster._netport = busy.getsockname()[1]
        dev = pv.IfmIp(pmaster, 1, None)
        with monkeypatch.context() as m:
            m.setattr(pb, "time", NoPause())
            dev.connect()
        try:
            assert not fake.subscribers(EVENT_NODE % 2)
            assert not pmaster._hasEventListener(1)
            assert not pmaster.baseDrv._getEventListenerAddrPorts(pmaster._getEventCallbackAddr())
            assert not listener_threads()
            assert any("failed to start event listener" in t for t in logger.texts("error"))
        finally:
            dev.disconnect()
    dev.connect()
    try:
        assert pmaster._hasEventListener(1) and len(listener_threads()) == 1
        assert fake.subscribers(EVENT_NODE % 2)
    finally:
        dev.disconnect()


def test_listener_ends_with_its_last_registration(pdrv, pmaster, devices, fake):
    netAddr = pmaster._getEventCallbackAddr()
    assert len(listener_threads()) == 1
    for d in devices:
        d.disconnect()
    assert not fake.subscribers(EVENT_NODE % 1)
    wait_until(lambda: not listener_threads(), "listener still runs")
    assert pdrv._getEventListenerAddrPorts(netAddr) == []
    with pytest.raises(Ostrel.DriverException, match="event listener not started"):
        pdrv._stopEventListener(pmaster.address, 0, netAddr)


def test_listener_ends_when_the_driver_closes(pdrv, pmaster, devices):
    assert len(listener_threads()) == 1
    pdrv.close()
    wait_until(lambda: not listener_threads(), "listener outlives its driver")


def test_a_master_pushing_over_one_connection_lets_the_driver_close(pdrv, pmaster, devices,
                                                                    fake):
    seen = []
    pmaster.setEventCallback(0, lambda *a: seen.append(a[1]))
    pusher = fake.keep_pushing(1, raw_event(0x1840), 0.2)
    try:
        wait_until(lambda: len(seen) >= 3, "pushes not read")
        assert pusher.connections == 1          # several messages on one connection
        threads = listener_threads()
        started = time.monotonic()
        pdrv.close()
        assert time.monotonic() - started < 5
        assert threads and not any(t.is_alive() for t in threads)
    finally:
        pusher.stop()


@pytest.fixture
def second(pdrv):
    """A second fake master on 127.0.0.6 and its connected master driver."""
    other = IfmMaster(host="127.0.0.6")
    md = pdrv.getMaster(other.address, options={"activatePorts": "off",
                                                "checkDevSetPortRepeats": 0}, connect=True)
    yield other, md
    if md.connected():
        md.disconnect(force=True)
    other.close()


def timer_samples(md):
    """Subscribes timer 1 of `md` with the process data of port 0; returns a
    function that gives the counters of the samples filed so far."""
    md.clearStreamBuffer()
    assert md._addTimerListener(1, md._getPdInAdrs([0]), 100, md._getEventCallbackAddr())
    q, seen = md.getStreamBuffer(), []

    def samples():
        while not q.empty():
            seen.append(q.get_nowait()[1])
        return seen
    return samples


@pytest.mark.parametrize("how", [{}, {"split": 40}, {"check_close": False}],
                         ids=["whole writes", "writes across messages",
                              "close seen only when a write fails"])
def test_a_busy_connection_neither_keeps_another_master_waiting_nor_loses_pushes(
        pmaster, second, fake, how):
    """One master pushes over a kept-open connection while another opens a
    connection per push: the other is heard each time, the busy master keeps
    its connection, and every push it wrote is filed."""
    other, md = second
    busy, heard = timer_samples(pmaster), timer_samples(md)
    pusher = fake.keep_ticking(1, 0.03, **how)
    try:
        wait_until(lambda: len(busy()) >= 3, "pushes not read")
        for n in range(1, 4):
            count = len(busy())
            other.tick_timer(1)
            wait_until(lambda: len(heard()) == n, "the other master is not heard", limit=8)
            wait_until(lambda: len(busy()) > count + 3, "the busy master is not heard again")
    finally:
        pusher.stop()
    wait_until(lambda: len(busy()) >= pusher.sent, "pushes lost")
    assert busy() == sorted(set(busy())) and len(busy()) == pusher.sent
    assert pusher.connections == 1


def test_idle_connections_make_room_for_a_waiting_master(logger, manager, fake):
    """At the cap of connections, one that has been idle for a while is
    closed for a master waiting to push; nothing is closed below the cap."""
    d = pv.IfmIpBaseDriver(options={"timeout": 3, "eventListenerPort": free_port(),
                                    "eventListenerMaxConnections": 2})
    idle = []
    try:
        md = d.getMaster(fake.address, options={"activatePorts": "off",
                                                "checkDevSetPortRepeats": 0}, connect=True)
        samples = timer_samples(md)
        host, port = md._getEventCallbackAddr()
        for _ in range(2):
            idle.append(socket.create_connection((host, port), timeout=3,
                                                 source_address=(fake.host, 0)))
        fake.tick_timer(1)
        wait_until(lambda: len(samples()) == 1, "the waiting master is not heard")
        closed = [s for s in idle if select.select([s], [], [], 0)[0] and s.recv(1) == b""]
        assert len(closed) == 1
        assert any("idle connection closed" in t for t in logger.texts("debugPeriodic"))
        md.disconnect(force=True)
    finally:
        for s in idle:
            s.close()
        close_driver(d)


class ThreadClock:
    """The time module of the driver modules: sleeps recorded with their
    thread instead of waited."""

    def __init__(self):
        self.slept = []

    def sleep(self, seconds):
        self.slept.append((threading.current_thread(), seconds))

    def __getattr__(self, name):
        return getattr(time, name)


@pytest.mark.parametrize("action", ["disconnect", "close"])
def test_a_callback_that_ends_its_master_does_not_wait_for_itself(pdrv, pmaster, devices, fake,
                                                                  monkeypatch, action):
    """An event callback disconnects its own master (both ports subscribed)
    or closes the base driver: nothing on its thread waits for the callback
    that is running there."""
    clock = ThreadClock()
    monkeypatch.setattr(pv, "time", clock)
    monkeypatch.setattr(pb, "time", clock)
    done, where = threading.Event(), []

    def callback(*a):
        where.append(threading.current_thread())
        try:
            if action == "disconnect":
                pmaster.disconnect(force=True)
            else:
                pdrv.close()
        finally:
            done.set()
    pmaster.setEventCallback(0, callback)
    fake.push_event(1, raw_event(0x1860))
    assert done.wait(30)
    assert not pmaster.connected() and not fake.subscribers(EVENT_NODE % 1)
    assert [s for t, s in clock.slept if t is where[0]] == []
    wait_until(lambda: not listener_threads(), "listener still runs")


def test_a_disconnect_waits_for_a_callback_on_another_thread_only_until_it_ends(
        pmaster, devices, fake, monkeypatch):
    """A device disconnects while an event callback runs on the event timer:
    the wait lets the event check finish (it needs the master's lock to end)
    and goes on as soon as it has."""
    entered, release = threading.Event(), threading.Event()

    def callback(*a):
        entered.set()
        release.wait(10)
    pmaster.setEventCallback(0, callback)
    fake.push_event(1, raw_event(0x1870))
    assert entered.wait(10)
    clock = ThreadClock()

    def sleep(seconds):     # the callback ends during the first pause
        clock.slept.append((threading.current_thread(), seconds))
        release.set()
        deadline = time.monotonic() + 1
        while pmaster._eventTimerCbActive and time.monotonic() < deadline:
            time.sleep(0.01)
    clock.sleep = sleep
    monkeypatch.setattr(pv, "time", clock)
    monkeypatch.setattr(pb, "time", clock)
    devices[1].disconnect()
    assert [s for t, s in clock.slept if t is threading.current_thread()] == [0.5]
    assert not fake.subscribers(EVENT_NODE % 3)


def test_a_program_ending_while_a_master_pushes_exits():
    script = """
        import socket, threading, types
        from brevant.base import Ostrel, _Pelvane as pv, _PelvaneBase as pb
        from peers.ifm_master import IfmMaster
        from peers.ip_families import LOOPBACK_TABLE, FakePsutil
        Ostrel.CommonDriverManager.iodd = types.SimpleNamespace(_logger=Ostrel.Logger(0))
        pb.psutil = FakePsutil(dict(LOOPBACK_TABLE))

        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
        probe.close()
        fake = IfmMaster()
        drv = pv.IfmIpBaseDriver(options={"timeout": 3, "eventListenerPort": port})
        md = drv.getMaster(fake.address, options={"activatePorts": "off",
                                                  "checkDevSetPortRepeats": 0}, connect=True)
        pv.IfmIp(md, 0, None).connect()
        seen = threading.Event()
        md.setEventCallback(0, lambda *a: seen.set())
        pusher = fake.keep_pushing(1, "00C00400001018", 0.2)
        assert seen.wait(10)
        fake.close()
        print("pushing", flush=True)
    """
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    assert run_python(script, timeout=30, env=env) == "pushing\n"


@pytest.fixture
def capped(logger, manager):
    """make(cap, n): a base driver whose listener takes `cap` connections and
    `n` fake masters (127.0.0.5 on), each connected with timer 1 subscribed:
    the driver and a list of (fake, master driver, samples)."""
    made = []

    def make(cap, n):
        d = pv.IfmIpBaseDriver(options={"timeout": 3, "eventListenerPort": free_port(),
                                        "eventListenerMaxConnections": cap})
        made.append(d)
        masters = []
        for i in range(n):
            f = IfmMaster(host="127.0.0.%d" % (5 + i))
            made.append(f)
            md = d.getMaster(f.address, options={"activatePorts": "off",
                                                 "checkDevSetPortRepeats": 0}, connect=True)
            masters.append((f, md, timer_samples(md)))
        return d, masters
    yield make
    for thing in reversed(made):
        if isinstance(thing, IfmMaster):
            thing.close()
        else:
            close_driver(thing)


def callback_of(fake):
    return fake.subscribers("timer[1]/counter")[0]["callback"]


def test_a_connection_with_a_push_waiting_is_not_closed_for_room(capped):
    """At the cap, a master's next push arrives while the listener files
    another's and a third master waits: the push is filed, the third master
    is heard, and the connection that makes room is still read until its
    master closes it."""
    d, ((a, _, a_samples), (x, x_md, x_samples), (b, _, b_samples)) = capped(2, 3)
    conns = [a.connect_to(callback_of(a)), x.connect_to(callback_of(x))]
    try:
        conns[0].sendall(a.timer_message(1))
        conns[1].sendall(x.timer_message(1))
        wait_until(lambda: len(a_samples()) == 1 and len(x_samples()) == 1, "first pushes lost")
        # Both connections pass the listener's idle turn (1 s of its clock).
        time.sleep(1.2)
        entered, release = threading.Event(), threading.Event()
        file_push = d._timerPush

        def slow(addr, *rest):
            if addr == x_md.address and not release.is_set():
                entered.set()
                release.wait(5)
            return file_push(addr, *rest)
        d._timerPush = slow
        conns[1].sendall(x.timer_message(1))
        assert entered.wait(5)
        conns[0].sendall(a.timer_message(1))
        conns.append(b.connect_to(callback_of(b)))
        conns[2].sendall(b.timer_message(1))
        release.set()
        wait_until(lambda: len(a_samples()) == 2, "a waiting push was closed away")
        wait_until(lambda: len(b_samples()) == 1, "the waiting master is not heard")
        # x's connection (idle the longest) made room: closed for writing
        # first; a push its master writes before it looks is still filed.
        assert conns[1].recv(1) == b""
        conns[1].sendall(x.timer_message(1))
        wait_until(lambda: len(x_samples()) == 3, "a push before the master's close lost")
    finally:
        for s in conns:
            s.close()
    assert (a_samples(), x_samples(), b_samples()) == ([1, 2], [1, 2, 3], [1])


def test_masters_over_the_cap_lose_no_push(capped):
    """8 masters push every 1.2 s over kept-open connections to a listener
    that takes 4: connections make room in turn and every push written is
    filed."""
    d, masters = capped(4, 8)
    pushers = [f.keep_ticking(1, 1.2) for f, _, _ in masters]
    try:
        wait_until(lambda: all(p.sent >= 5 for p in pushers), "pushes not written", limit=30)
    finally:
        for p in pushers:
            p.stop()
    for p, (_, _, samples) in zip(pushers, masters):
        wait_until(lambda: len(samples()) >= p.sent, "pushes lost")
        assert samples() == list(range(1, p.sent + 1))
    assert sum(p.connections for p in pushers) > len(pushers)     # room was made


def test_a_listener_with_descriptors_above_1024_makes_room():
    """The listening socket's descriptor is above 1024: at the cap a waiting
    master is still heard."""
    script = """
        import os, queue, resource, threading, types
        from brevant.base import Ostrel, _Pelvane as pv, _PelvaneBase as pb
        from peers.ifm_master import IfmMaster
        from peers.ip_families import LOOPBACK_TABLE, FakePsutil
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        want = 1400 if hard == resource.RLIM_INFINITY else min(hard, 1400)
        if soft < want:
            resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
        fillers = [os.open(os.devnull, os.O_RDONLY) for _ in range(1100)]
        Ostrel.CommonDriverManager.iodd = types.SimpleNamespace(_logger=Ostrel.Logger(0))
        pb.psutil = FakePsutil(dict(LOOPBACK_TABLE))
        fake = IfmMaster()
        drv = pv.IfmIpBaseDriver(options={"timeout": 3, "eventListenerPort": %d,
                                          "eventListenerMaxConnections": 1})
        conns = []
        try:
            md = drv.getMaster(fake.address, options={"activatePorts": "off",
                                                      "checkDevSetPortRepeats": 0}, connect=True)
            md.clearStreamBuffer()
            assert md._addTimerListener(1, md._getPdInAdrs([0]), 100,
                                        md._getEventCallbackAddr())
            url = fake.subscribers("timer[1]/counter")[0]["callback"]
            q = md.getStreamBuffer()
            for _ in range(2):
                conns.append(fake.connect_to(url))
                conns[-1].sendall(fake.timer_message(1))
            assert conns[0].fileno() > 1024
            got = []
            try:
                for _ in range(2):
                    got.append(q.get(timeout=5)[1])
            except queue.Empty:
                pass
            print(got, any(hasattr(t, "_listenerNetAddr") for t in threading.enumerate()))
        finally:
            for s in conns:
                s.close()
            drv.close()
            fake.close()
    """ % free_port()
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    assert run_python(script, timeout=30, env=env) == "[1, 2] True\n"


def test_a_failure_in_the_listener_loop_is_logged_and_serving_goes_on(logger, manager, fake,
                                                                    monkeypatch):
    import selectors

    class Flaky(selectors.DefaultSelector):
        failed = False

        def select(self, timeout=None):
            if not Flaky.failed:
                Flaky.failed = True
                raise OSError(9, "selector broken")
            return super().select(timeout)
    monkeypatch.setattr(selectors, "DefaultSelector", Flaky)
    d = pv.IfmIpBaseDriver(options={"timeout": 3, "eventListenerPort": free_port()})
    try:
        md = d.getMaster(fake.address, options={"activatePorts": "off",
                                                "checkDevSetPortRepeats": 0}, connect=True)
        samples = timer_samples(md)
        wait_until(lambda: Flaky.failed, "the listener did not run")
        fake.tick_timer(1)
        wait_until(lambda: samples() == [1], "the listener stopped serving")
        assert any("selector broken" in t for t in logger.texts("error"))
        md.disconnect(force=True)
    finally:
        close_driver(d)
