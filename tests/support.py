"""Helpers the test areas share: a virtual clock, a recording host logger,
a bounded poll, a fresh interpreter to run code in, the HTTP library's errors
as our request layers report them; and the fixtures built
on them and on the recording driver manager and statistics root of
fake_master.py, which tests/conftest.py offers to every area.
"""
import signal
import subprocess
import sys
import textwrap
import threading
import time as real_time
import types

import pytest
import urllib3

from brevant.base import Ostrel
from brevant.base import _PelvaneBase as pb
from brevant.base import _Pelvane as pv
from fake_master import FakeRegistry, FakeStatistics
from host import Talvox


class Clock:
    """Stands in for the time module: time advances only by sleeps, which
    are recorded instead of slept."""

    def __init__(self):
        self.now = real_time.time()
        self.sleeps = []

    def sleep(self, seconds):
        self.sleeps.append(seconds)
        self.now += seconds

    def time(self):
        return self.now


class RecordingLogger:
    """The host's logger: every line as (level, text), formatted as the real
    logger formats it. `logLevel` is the level the product reads to decide
    whether a detailed line is worth building (11: every line)."""

    def __init__(self, logLevel=11):
        self._logLevel = logLevel
        self.lines = []

    def __getattr__(self, level):
        if level.startswith("_"):
            raise AttributeError(level)
        return lambda fmt, *args: self.lines.append((level, fmt % args))

    def texts(self, level=None):
        return [text for lv, text in list(self.lines) if level is None or lv == level]

    of = texts   # the older name, still used by the ifm tests


def wait_for(predicate, timeout=5.0, interval=0.005):
    """Poll `predicate` until it is true or the deadline passes; its last
    answer."""
    deadline = real_time.monotonic() + timeout
    while real_time.monotonic() < deadline:
        if predicate():
            return True
        real_time.sleep(interval)
    return bool(predicate())


def run_python(code, timeout=120, env=None):
    """Run `code` (dedented) in a fresh interpreter; its standard output.
    The run must succeed."""
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                         text=True, timeout=timeout, env=env)
    assert out.returncode == 0, out.stderr
    return out.stdout


def as_rest_reports(error):
    """`error` (urllib3's, or the socket's) as the REST request layer reports
    it: CommException, with `error` as its context."""
    def send(*args, **kwargs):
        raise error
    try:
        pv.RestCommDriver._getTlg("127.0.0.9", send, "/iolink/v1/gateway/identification", None)
    except Ostrel.CommException as e:
        assert e.__context__ is error
        return e
    raise AssertionError(f"{error!r} not reported as CommException")


def past_deadline():
    """An HTTP exchange past its bound as the HTTP transport reports it:
    CommException, with urllib3's read time-out as its cause."""
    error = Ostrel.CommException("HTTP exchange with 127.0.0.9 not complete within 1 s")
    error.__cause__ = urllib3.exceptions.ReadTimeoutError(None, "http://127.0.0.9/", "1 s")
    return error


@pytest.fixture
def clock(monkeypatch):
    """The base-driver module's `time`, replaced by a virtual clock."""
    c = Clock()
    monkeypatch.setattr(pb, "time", c)
    return c


@pytest.fixture
def logger(monkeypatch):
    """A registered host object whose logger records its lines."""
    rec = RecordingLogger()
    monkeypatch.setattr(Ostrel.CommonDriverManager, "iodd", Talvox(rec), raising=False)
    return rec


@pytest.fixture
def manager(monkeypatch):
    """A fresh driver manager, with no master addresses known yet."""
    mgr = Ostrel.CommonDriverManager()
    monkeypatch.setattr(pb.IoddBaseDriver, "commonDrivers", mgr)
    monkeypatch.setattr(pb.IoddBaseDriver, "_masterIps", {})
    return mgr


@pytest.fixture
def registry(monkeypatch):
    """A recording stand-in for the driver manager."""
    reg = FakeRegistry()
    monkeypatch.setattr(pb.IoddBaseDriver, "commonDrivers", reg)
    return reg


@pytest.fixture
def stats(monkeypatch):
    """A statistics root with one group per master and per port."""
    root = FakeStatistics()
    monkeypatch.setattr(pb.IoddBaseDriver, "globalStat", root)
    return root


def sigint_rig():
    """Ctrl-C for the main thread. `when(condition)` sends it from another
    thread once `condition()` holds; it interrupts only while `inside` is set
    (the test sets it around the call to interrupt) and does nothing else.
    `interrupts(condition, call)` does both for one call, which must end in
    the KeyboardInterrupt."""
    assert threading.current_thread() is threading.main_thread()
    state = types.SimpleNamespace(inside=threading.Event(), sent=threading.Event(),
                                  delivered=threading.Event(), helpers=[])

    def handler(signum, frame):
        state.delivered.set()
        if state.inside.is_set():
            state.inside.clear()
            raise KeyboardInterrupt

    def send_when(condition):
        if wait_for(condition, timeout=5):
            state.sent.set()
            signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

    def when(condition):
        helper = threading.Thread(target=send_when, args=(condition,), name="sigint")
        state.helpers.append(helper)
        helper.start()

    def interrupts(condition, call):
        when(condition)
        state.inside.set()
        with pytest.raises(KeyboardInterrupt):
            try:
                call()
            finally:
                state.inside.clear()

    state.when = when
    state.interrupts = interrupts
    previous = signal.signal(signal.SIGINT, handler)
    yield state
    state.inside.clear()
    for helper in state.helpers:
        helper.join(10)
    # A signal sent is handled before the usual handler is back.
    if state.sent.is_set():
        state.delivered.wait(5)
    signal.signal(signal.SIGINT, previous)


def handler_call_during(rig, call, started, in_handler):
    """Runs `call()` in the main thread; once `started()` holds, the rig's
    Ctrl-C reaches it, and a SIGINT handler of the user's own (installed with
    signal.signal) runs `in_handler()` there, in the middle of `call`.
    Returns what `call` returned, what `in_handler` returned or raised, and
    the seconds that took."""
    handed = []
    rigs = signal.getsignal(signal.SIGINT)

    def handler(signum, frame):
        start = real_time.monotonic()
        try:
            got = in_handler()
        except Exception as e:  # noqa: BLE001  (the caller judges it)
            got = e
        handed.append((got, real_time.monotonic() - start))
        rigs(signum, frame)  # marks the signal delivered; no interrupt
    signal.signal(signal.SIGINT, handler)
    try:
        rig.when(started)
        result = call()
    finally:
        signal.signal(signal.SIGINT, rigs)
    assert len(handed) == 1, "the handler did not run during the call"
    return (result,) + handed[0]


def handler_asks_its_busy_http_master(rig, drv, master, fake, places, asked):
    """An HTTP master on a pool of `places` connections, its fake holding
    replies: the main thread reads port 0's mode and, once `asked()` says
    that request reached the fake, a SIGINT handler of the user's own reads
    port 1's (and lets the fake answer). Returns as `handler_call_during`."""
    drv._http = None
    drv.initHttp(places)
    fake.clear()
    fake.hold.clear()

    def in_handler():
        try:
            return master.getPortMode(1)
        finally:
            fake.hold.set()
    return handler_call_during(rig, lambda: master.getPortMode(0), asked, in_handler)


class WatchedLock:
    """A threading lock that tells when the main thread begins to wait for
    it (`waiting`, an Event shared by the locks made with the same one)."""

    def __init__(self, waiting=None):
        self._lock = threading.Lock()
        self.waiting = waiting or threading.Event()

    def acquire(self, blocking=True, timeout=-1):
        if blocking and self._lock.locked() and \
                threading.current_thread() is threading.main_thread():
            self.waiting.set()
        return self._lock.acquire(blocking, timeout)

    def release(self):
        self._lock.release()

    def locked(self):
        return self._lock.locked()

    __enter__ = acquire

    def __exit__(self, *exc):
        self.release()


def watched_gates(monkeypatch, waiting):
    """The locks that _Pelvane makes from now on are WatchedLocks."""
    watched = types.SimpleNamespace(**vars(threading))
    watched.Lock = lambda: WatchedLock(waiting)
    monkeypatch.setattr(pv, "threading", watched)


def handler_call_while_waiting(holder_call, held, release, waiting, main_call, handler_call):
    """Another thread's `holder_call()` holds a master until `release()`;
    once `held()`, the main thread makes `main_call()` and waits behind it.
    Once `waiting()` shows it waits, SIGUSR1 runs a handler of the user's
    own there that makes `handler_call()`; the holder is released once the
    handler has begun. Returns what the main call returned, what the
    handler's call returned or raised, the seconds that took, and what the
    holder's call returned or raised."""
    main = threading.main_thread()
    assert threading.current_thread() is main
    seen = {}
    begun = threading.Event()

    def handler(signum, frame):
        begun.set()
        start = real_time.monotonic()
        try:
            seen["handler"] = handler_call()
        except Exception as e:  # noqa: BLE001  (the caller judges it)
            seen["handler"] = e
        seen["took"] = real_time.monotonic() - start

    def hold():
        try:
            seen["holder"] = holder_call()
        except Exception as e:  # noqa: BLE001
            seen["holder"] = e

    def signal_then_release():
        try:
            if wait_for(waiting, timeout=10):
                signal.pthread_kill(main.ident, signal.SIGUSR1)
                begun.wait(10)
        finally:
            release()

    previous = signal.signal(signal.SIGUSR1, handler)
    holder = threading.Thread(target=hold, name="holder")
    helper = threading.Thread(target=signal_then_release, name="signaller")
    try:
        holder.start()
        assert wait_for(held, timeout=10)
        helper.start()
        result = main_call()
    finally:
        release()
        for t in (helper, holder):
            if t.ident is not None:
                t.join(10)
        signal.signal(signal.SIGUSR1, previous)
    assert begun.is_set(), "the handler did not run during the call"
    return result, seen.get("handler"), seen.get("took"), seen.get("holder")
