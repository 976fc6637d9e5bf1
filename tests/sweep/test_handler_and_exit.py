"""What a cut must never leave behind for the rest of the process: the
driver's own SIGINT handler in place of the user's (every later Ctrl-C
ignored), and an event's lock that a later close or the exit hook waits on
for ever."""
import _signal
import ctypes
import functools
import os
import signal
import threading
import time

import pytest
import serial

from brevant.base import Ostrel

from interrupt_sweep import run_cut, sweep
from support import run_python, wait_for
from sweep_world import Case


# C's raise(): the signal is delivered before it returns, and no Python
# line runs on the way back (os.kill and signal.raise_signal run the
# handler themselves).
_raise_signal = ctypes.CDLL(None)["raise"]
_raise_signal.argtypes = [ctypes.c_int]


class Usr1(Exception):
    pass


@pytest.fixture
def raising_usr1():
    """SIGUSR1's handler raises, as a time-out handler of the host does."""
    def handler(signum, frame):
        raise Usr1()
    old = signal.signal(signal.SIGUSR1, handler)
    yield
    signal.signal(signal.SIGUSR1, old)


@pytest.mark.parametrize("name", ["tmg-usb", "ifm-usb", "iq2-usb"])
def test_a_handler_raising_as_the_line_opens_leaves_sigint_handled(family, monkeypatch,
                                                                  raising_usr1, name):
    # The line's open sends SIGUSR1 and returns with no Python line run
    # after it: its handler runs at the driver's next step, the restore of
    # SIGINT's handler, and raises there.
    case = Case(family(name), "master-connect")
    case.prepare()
    before = signal.getsignal(signal.SIGINT)
    try:
        with monkeypatch.context() as m:
            m.setattr(serial.Serial, "open", functools.partial(_raise_signal, signal.SIGUSR1))
            with pytest.raises(Usr1):
                case.op()
        assert signal.getsignal(signal.SIGINT) is before
        assert case.state() == "before"
    finally:
        signal.signal(signal.SIGINT, before)
        case.restore()
    case.plain()


_SET = threading.Event.set.__code__


def _leaving_set(frame):
    """The line at which Event.set leaves its `with` (its flag set): an
    interrupt there keeps the event's lock held."""
    return (frame.f_code is _SET and frame.f_locals["self"]._flag and
            frame.f_lineno == _SET.co_firstlineno + 7)


def _timers():
    return [t for t in threading.enumerate() if isinstance(t, Ostrel.RepeatTimer)]


def _finishes(call, within):
    """Runs `call()` on a thread of its own: whether it returned within
    `within` seconds (the thread is left to itself otherwise)."""
    done = threading.Event()
    threading.Thread(target=lambda: (call(), done.set()), daemon=True).start()
    return done.wait(within)


@pytest.mark.parametrize("name", ["tmg-udp", "balluff", "ifm-ip", "rest"])
def test_a_close_cut_as_an_event_is_set_can_be_closed_again(family, name):
    case = Case(family(name), "close")
    case.prepare()
    base = case.base
    cutter, outcome, error = run_cut(case.op, at=_leaving_set)
    assert outcome == ("interrupted" if cutter.where else "completed"), error
    # The user closes it again; the process must still be able to exit.
    assert _finishes(case.restore, 10), "a second close hangs after a cut at %s" % cutter.stack
    assert not base._active
    # No timer is left waiting on a lock nobody gives back: the exit hook
    # would wait on it.
    assert wait_for(lambda: not _timers(), 5), _timers()
    case.plain()


def _timer_event(case):
    return case.master._eventTimer.finished


def _scan_stop(case):
    return case.base._discoveryStop


# An event a close sets: the master's event timer's, the stop of a base
# driver's address-scan workers.
HELD_EVENTS = [("tmg-udp", _timer_event), ("balluff", _timer_event), ("ifm-ip", _timer_event),
               ("rest", _scan_stop)]


@pytest.mark.parametrize("name, event", HELD_EVENTS, ids=[e[0] for e in HELD_EVENTS])
def test_a_close_waits_a_bounded_time_for_an_events_lock_held_elsewhere(family, name, event):
    # Another thread holds the event's lock, as an interrupted set leaves
    # it, for up to 20 s.
    case = Case(family(name), "close")
    case.prepare()
    held, holding, let_go = event(case), threading.Event(), threading.Event()

    def hold():
        with held._cond:
            holding.set()
            let_go.wait(20)
    holder = threading.Thread(target=hold, daemon=True)
    holder.start()
    holding.wait()
    try:
        started = time.monotonic()
        case.op()
        assert time.monotonic() - started < 5
        assert held.is_set()
    finally:
        let_go.set()
        holder.join()
    case.restore()
    case.plain()


def test_the_process_exits_with_a_timers_event_lock_held_for_good():
    # The main thread keeps the lock, as a Ctrl-C in the timer's cancel
    # could leave it: the exit hook gives up on that timer.
    started = time.monotonic()
    out = run_python("""
        from brevant.base import Ostrel
        timer = Ostrel.RepeatTimer("held", 0.05, lambda: None)
        timer.start()
        timer.finished._cond.acquire()
        print("exiting")
    """, timeout=60)
    assert out == "exiting\n"
    assert time.monotonic() - started < 30


def _noting(signum, frame):
    pass


class _SwapsSigint:
    """A call that puts a handler of its own in SIGINT's place and back with
    a library's lines run between, where a cut can come."""

    name = "swap"

    def __init__(self):
        self.registry = Ostrel.CommonDriverManager()

    def op(self):
        # The C-level swap: signal.signal's own lines would be cut too, and a
        # cut in an `except: pass` of enum's leaves the interpreter holding
        # that exception as the one being handled for the rest of the run.
        old = _signal.signal(signal.SIGINT, _noting)
        os.path.join("a", "b")
        _signal.signal(signal.SIGINT, old)

    def manager(self):
        return self.registry

    def state(self):
        return "done"

    def restore(self):
        return []

    def prepare(self):
        pass

    plain = reset = prepare


def test_the_sweep_reports_a_sigint_handler_a_cut_left_in_place():
    before = signal.getsignal(signal.SIGINT)
    report = sweep(_SwapsSigint())
    left = [index for index, where, stack, symptoms in report.failures
            if any(s.startswith("the SIGINT handler") and "_noting" in s for s in symptoms)]
    assert left and signal.getsignal(signal.SIGINT) is before, str(report)
