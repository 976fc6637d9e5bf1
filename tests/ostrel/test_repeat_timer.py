"""RepeatTimer: periodic calls, cancel, overrun warnings and thread ending."""
import threading
import types

import pytest

from brevant.base import Ostrel as O
from support import run_python

JOIN = 10   # seconds: a bound for every wait on a timer thread


def fake_clock(monkeypatch, *durations):
    """Make each call seem to last the given durations, in turn."""
    now = [100.0]
    readings = []
    for d in durations:
        readings += [None, d]

    def monotonic():
        step = readings.pop(0) if readings else None
        if step:
            now[0] += step
        return now[0]
    monkeypatch.setattr(O, "time", types.SimpleNamespace(monotonic=monotonic))


def run_until(timer, calls, limit):
    """Cancel `timer` from within its function at the `limit`-th call."""
    def stop_at_limit():
        if len(calls) == limit:
            timer.cancel()
    return stop_at_limit


def test_class_and_construction():
    assert issubclass(O.RepeatTimer, threading.Timer)
    assert O.RepeatTimer.__doc__ == "Repeat timer class."
    assert O.RepeatTimer.run.__doc__ == "Run method calling callback repeatedly"
    f = print
    t = O.RepeatTimer("EventTimer (Sim: m1)", 0.5, f, None, 1, 2, key=3)
    assert (t.name, t.interval, t.function, t.args, t.kwargs) == \
        ("EventTimer (Sim: m1)", 0.5, f, (1, 2), {"key": 3})
    assert t.cancelled is False and t._logger is None and not t.finished.is_set()
    # Daemon also when made by the main thread: timers never hold up exit.
    assert threading.current_thread() is threading.main_thread() and t.daemon
    for name in ("", None):
        assert O.RepeatTimer(name, 1, f).name.startswith("Thread-")


def test_calls_repeat_with_their_arguments_until_cancelled_from_within():
    calls = []
    timer = O.RepeatTimer("T", 0.01, lambda *a, **k: (calls.append((a, k)), stop()), None,
                          "a", x=1)
    stop = run_until(timer, calls, 3)
    timer.start()
    timer.join(JOIN)
    assert not timer.is_alive() and timer.cancelled
    assert calls == [(("a",), {"x": 1})] * 3


def test_cancel_before_start_calls_nothing():
    called = threading.Event()
    timer = O.RepeatTimer("T", 0, called.set)
    timer.cancel()
    timer.start()
    timer.join(JOIN)
    assert not timer.is_alive() and not called.is_set()


def test_cancel_during_a_call_lets_it_finish():
    inside, release, done = threading.Event(), threading.Event(), []

    def work():
        inside.set()
        release.wait(JOIN)
        done.append(1)
    timer = O.RepeatTimer("T", 0, work)
    timer.start()
    assert inside.wait(JOIN)
    timer.cancel()          # returns at once, the call still runs
    assert timer.is_alive()
    release.set()
    timer.join(JOIN)
    assert done == [1] and not timer.is_alive()


@pytest.mark.parametrize("interval, durations, warnings", [
    (0.05, [0.2], ["per 0.05s, dt 0.2000s"]),
    (0.05, [0.05], []),                     # exactly the period: no overrun
    (0, [0.001, 0.0], ["per 0s, dt 0.0010s"]),
])
def test_overrun_warning(monkeypatch, capsys, interval, durations, warnings):
    fake_clock(monkeypatch, *durations)
    calls = []
    timer = O.RepeatTimer("T", interval, lambda: (calls.append(1), stop()), O.Logger(10))
    stop = run_until(timer, calls, len(durations))
    timer.start()
    timer.join(JOIN)
    lines = [line.split("] ", 1)[1] for line in capsys.readouterr().out.splitlines()]
    assert lines == ["DEBUG: WARNING: T callback took longer than timer period: " + w
                     for w in warnings]


def test_no_logger_no_report(monkeypatch, capsys):
    fake_clock(monkeypatch, 5.0)
    calls = []
    timer = O.RepeatTimer("T", 0.01, lambda: (calls.append(1), timer.cancel()))
    timer.start()
    timer.join(JOIN)
    assert calls == [1] and capsys.readouterr().out == ""


def test_error_ends_only_the_timer_thread(monkeypatch):
    reported = []
    monkeypatch.setattr(threading, "excepthook", lambda args: reported.append(
        (args.exc_type, args.thread.name)))

    def fail():
        raise RuntimeError("boom")
    timer = O.RepeatTimer("StreamTimer (Sim: m1 port 1)", 0, fail)
    timer.start()
    timer.join(JOIN)
    assert not timer.is_alive() and timer.cancelled is False
    assert reported == [(RuntimeError, "StreamTimer (Sim: m1 port 1)")]


def test_interval_is_read_after_each_call():
    calls = []

    def work():
        calls.append(1)
        timer.interval = 0
        if len(calls) == 3:
            timer.cancel()
    timer = O.RepeatTimer("T", 3600, work)
    timer.finished.wait = lambda t, real=timer.finished.wait: real(0 if t == 3600 else t)
    timer.start()
    timer.join(JOIN)
    assert calls == [1, 1, 1]


def test_fixed_schedule_keeps_the_rate_and_skips_calls_already_past(monkeypatch):
    """Call k is due at start + k x interval: late wake-ups and the calls' own
    time do not add up, and a long call skips the calls whose time has passed."""
    clock = types.SimpleNamespace(now=100.0)
    clock.monotonic = lambda: clock.now
    monkeypatch.setattr(O, "time", clock)
    work = iter([0.3, 0.3, 2.6, 0.3, 0.3])      # seconds each call takes
    starts = []

    def call():
        starts.append(round(clock.now - 100.0, 6))
        clock.now += next(work)
        if len(starts) == 5:
            timer.cancel()
    timer = O.RepeatTimer("T", 1.0, call, O.Logger(10))
    timer._fixedSchedule = True
    real = timer.finished

    class LateWakeUp:                           # every wake-up comes 50 ms late
        def wait(self, t):
            assert t >= 0
            clock.now += t + 0.05

        is_set, set = real.is_set, real.set
    timer.finished = LateWakeUp()
    timer.run()                                 # in this thread, on the fake clock
    assert starts == [1.05, 2.05, 3.05, 6.05, 7.05]


def test_fast_fixed_schedules_tick_at_phases_spread_over_the_interval(monkeypatch):
    """Timers of a few milliseconds keep their rate at phases set apart by the
    golden ratio of the interval, so that streams started together do not
    all tick at once."""
    clock = types.SimpleNamespace(now=100.0)
    clock.monotonic = lambda: clock.now
    monkeypatch.setattr(O, "time", clock)

    class Waits:                                # every wait is exact
        def __init__(self, real):
            self.is_set, self.set = real.is_set, real.set

        def wait(self, t):
            clock.now += t

    def ticks(n):
        starts = []

        def call():
            starts.append(clock.now)
            if len(starts) == n:
                timer.cancel()
        timer = O.RepeatTimer("T", 0.01, call)
        timer._fixedSchedule = True
        timer.finished = Waits(timer.finished)
        clock.now = 100.0
        timer.run()
        return starts
    first, second = ticks(3), ticks(3)
    for starts in (first, second):
        assert 100.0 <= starts[0] < 100.02
        assert [round(b - a, 9) for a, b in zip(starts, starts[1:])] == [0.01, 0.01]
    assert (second[0] - first[0]) % 0.01 == pytest.approx(0.618034 * 0.01 % 0.01, abs=1e-9)


def test_fast_fixed_schedule_ends_soon_after_cancel():
    """Short waits are slept out of the event; a cancel still ends the timer
    within a wait."""
    calls = []
    running = threading.Event()

    def call():
        calls.append(1)
        if len(calls) == 20:
            running.set()
    timer = O.RepeatTimer("StreamTimer (Sim: m1 port 1)", 0.002, call)
    timer._fixedSchedule = True
    timer.start()
    try:
        assert running.wait(JOIN)
    finally:
        timer.cancel()
        timer.join(JOIN)
    assert not timer.is_alive()


def test_process_exits_with_a_running_timer():
    code = """
        from brevant.base import Ostrel
        t = Ostrel.RepeatTimer('EventTimer', 0.01, lambda: None)
        t.start()
        print('started')
    """
    # Exiting with a timer inside its loop once crashed now and then: run a few.
    for _ in range(5):
        assert run_python(code, timeout=60) == "started\n"
