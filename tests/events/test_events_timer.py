"""The event timer: one tick (reads, read failures and their classification,
delivery to wait events, log, collections and callbacks, callback shapes) and
the timer thread itself, which serves on through errors and never calls a host
callback while the driver's lock is held."""
import socket
import threading

import pytest
import urllib3

from brevant.base import Ostrel
from brevant.base import _PelvaneBase as pb
from fake_event_master import EventHost, EventMaster, ev
from support import as_rest_reports, past_deadline, wait_for

FAILED = "Failed to read event: "


def tick(m):
    m._eventTimerCallback()
    assert m._eventTimerCbActive is False
    assert not m._threadLock.locked()


def test_master_not_connected_reads_nothing(evmaster, event_env):
    evmaster._connected = False
    evmaster.push(1, ev())
    tick(evmaster)
    assert evmaster.reads == []
    assert event_env._logger.lines == [("debugPeriodic", "Event callback triggered: 127.0.0.8")]


def test_first_read_waits_two_seconds_and_resets_the_error_count(evmaster):
    evmaster._nConnErr = 2
    tick(evmaster)
    assert evmaster.reads == [(None, 2.0)] and evmaster._nConnErr == 0
    assert evmaster.getEventCollection() == []


@pytest.mark.parametrize("level,traced", [(3, False), (9, True)])
def test_repeated_read_failures_become_a_warning(evmaster, event_env, level, traced):
    event_env._logger._logLevel = level
    for _ in range(4):
        evmaster.pushError(Ostrel.CommException("gone"))
        tick(evmaster)
    lines = [(lv, t) for lv, t in event_env._logger.lines if lv != "debugPeriodic"]
    assert lines[:3] == [("debug", FAILED + "gone")] * 3
    assert lines[3][0] == "warning" and lines[3][1].startswith(FAILED + "gone")
    assert ("Traceback (most recent call last):" in lines[3][1]) is traced
    assert evmaster._nConnErr == 3
    # One good read and the next failure is a debug message again.
    tick(evmaster)
    evmaster.pushError(Ostrel.CommException("gone"))
    tick(evmaster)
    assert event_env._logger.lines[-1] == ("debug", FAILED + "gone")


@pytest.mark.parametrize("error", [
    socket.timeout("timed out"),
    urllib3.exceptions.ReadTimeoutError(None, "/", "read timed out"),
    urllib3.exceptions.ConnectTimeoutError("connect timed out"),
    # as a request layer reports them
    as_rest_reports(urllib3.exceptions.ReadTimeoutError(None, "/", "read timed out")),
    as_rest_reports(socket.timeout("timed out")),
    past_deadline(),
], ids=["socket", "read", "connect", "ours-read", "ours-socket", "ours-past-deadline"])
def test_timeouts_stay_debug_messages(evmaster, event_env, error):
    for _ in range(5):
        evmaster.pushError(error)
        tick(evmaster)
    assert event_env._logger.texts("warning") == []
    assert len(event_env._logger.texts("debug")) == 5 and evmaster._nConnErr == 0


@pytest.mark.parametrize("error", [
    urllib3.exceptions.MaxRetryError(None, "/", "refused"),
    as_rest_reports(urllib3.exceptions.MaxRetryError(None, "/", "refused")),
    as_rest_reports(urllib3.exceptions.ProtocolError("broken off")),
], ids=["retries-used-up", "ours-retries-used-up", "ours-protocol-error"])
def test_other_failed_reads_are_counted(evmaster, error):
    evmaster.pushError(error)
    tick(evmaster)
    assert evmaster._nConnErr == 1


def test_connection_error_keeps_failures_quiet(evmaster, event_env):
    evmaster.connErr = True
    for _ in range(5):
        evmaster.pushError(Ostrel.CommException("gone"))
        tick(evmaster)
    assert event_env._logger.texts("warning") == [] and evmaster._nConnErr == 5


def test_delivery_order_and_callback_shapes(evmaster, event_env):
    seen = []
    host = EventHost(event_env._logger)

    def six(a, b, c, d, e, f):
        seen.append(("six", (a, b, c, d, e, f)))

    def many(*args):
        seen.append(("many", args))

    evmaster.registerWaitEvent(2, 0x1800)
    evmaster.setEventCallback(None, six, host)
    evmaster.setEventCallback(2, many, host)
    drvev = ev(0x1800)
    evmaster.push(2, drvev)
    tick(evmaster)

    # The wait event was served and the event logged and collected.
    assert evmaster.getWaitEvent(2) is None and evmaster.getWaitEventRet(2) is not None
    assert event_env._logger.texts("info")[-1].startswith("127.0.0.8 port 2: Read event")
    assert evmaster.getEventCollection(2) == [(drvev, False)]
    # The callback for all ports first, in the shape each declares.
    full = ("host", 0x1800, "WARNING", "APPEARED", "DEVICE", 1, "time")
    assert seen == [("six", full[:6]), ("many", full)]
    assert host.narg == [6, 1]


def test_callback_of_a_disconnected_host_is_skipped(evmaster, event_env):
    seen = []
    evmaster.setEventCallback(None, lambda *a: seen.append("all"), EventHost(connected=False))
    evmaster.setEventCallback(1, lambda *a: seen.append("port"), EventHost())
    evmaster.push(1, ev())
    tick(evmaster)
    assert seen == ["port"]


def test_callback_without_host_gets_the_parsed_event(evmaster):
    seen = []
    evmaster.setEventCallback(3, lambda *a: seen.append(a))
    evmaster.push(3, ev(16, source=pb.Pelvane.EventSource.MASTER, time=1.5))
    tick(evmaster)
    (event,) = seen
    assert event[:6] == ("Device has been disconnected: line break", 16, "WARNING",
                         "APPEARED", "MASTER", 1)


def test_event_that_is_not_a_tuple_is_one_argument(evmaster):
    seen = []

    class Host(EventHost):
        def _parseEvent(self, drvev, port, dioEvent, narg):
            return ("just text", "")
    evmaster.setEventCallback(0, lambda *a: seen.append(a), Host())
    evmaster.push(0, ev())
    tick(evmaster)
    assert seen == [("just text",)]


def test_size_zero_still_logs_and_calls_back(evmaster, event_env):
    seen = []
    evmaster.setEventCollectionSize(None, 0)
    evmaster.setEventCallback(1, lambda *a: seen.append(a), EventHost())
    evmaster.push(1, ev())
    tick(evmaster)
    assert evmaster.getEventCollection() == [] and len(seen) == 1
    assert event_env._logger.texts("info")[-1].startswith("127.0.0.8 port 1: Read event")


def test_slow_master_takes_one_event_per_tick(evmaster):
    evmaster.slow = True
    for i in range(3):
        evmaster.push(0, ev(i))
    tick(evmaster)
    assert len(evmaster.getEventCollection(0)) == 1
    evmaster.slow = False
    tick(evmaster)
    assert len(evmaster.getEventCollection(0)) == 3


def test_failed_later_read_ends_the_tick_with_a_warning(evmaster, event_env):
    evmaster.push(0, ev(1))
    evmaster.pushError(Ostrel.CommException("broken"))
    tick(evmaster)
    assert event_env._logger.texts("warning") == [FAILED + "broken"]
    assert len(evmaster.getEventCollection(0)) == 1


def test_faulty_events_and_callbacks_are_logged_and_the_tick_goes_on(event_env):
    m = EventMaster(numPorts=8)
    seen = []
    m.setEventCallback(None, lambda *a: 1 / 0, EventHost())
    m.setEventCallback(1, lambda *a: seen.append(a), EventHost())
    m.push(8, ev(1))
    m.push(1, ev(2))
    tick(m)
    errors = event_env._logger.texts("error")
    assert errors[0].startswith("127.0.0.8 port 8: event delivery failed: Event out of range: "
                                "127.0.0.8, port 8, event (")
    assert errors[1].startswith("127.0.0.8 port 1: event callback failed: division by zero")
    assert len(seen) == 1 and len(m.getEventCollection(1)) == 1
    m.stop()


def test_timer_serves_through_errors_and_callbacks_may_reenter(evmaster, event_env):
    """The real timer thread: a failing tick is logged and the next tick runs;
    a callback that calls back into the driver neither deadlocks nor waits."""
    done = threading.Event()
    got = []

    def callback(*event):
        # Each of these takes the driver's lock.
        got.append((len(evmaster.getEventCollection()), evmaster.popEventFifo(1)[1]))
        evmaster.setEventCallback(None, lambda *a: None)
        done.set()

    evmaster.setEventCallback(1, callback, EventHost())
    evmaster.eventCheckPeriod = 0.1
    timer = evmaster._eventTimer
    assert timer.name == "EventTimer (EVT: 127.0.0.8)"
    evmaster.pushError(ZeroDivisionError("not an event"))
    evmaster.pushError(RuntimeError("still not"))
    assert wait_for(lambda: len(evmaster.reads) >= 2)
    drvev = ev(7)
    evmaster.push(1, drvev)
    assert done.wait(5), "the callback did not run: the timer stopped or deadlocked"
    assert got == [(1, drvev)]
    assert timer.is_alive() and evmaster._eventTimer is timer


def test_missing_host_logger_does_not_end_the_timer(evmaster, monkeypatch):
    reports = []
    monkeypatch.setattr(Ostrel.CommonDriverManager, "iodd", None)
    monkeypatch.setattr("sys.unraisablehook", lambda u: reports.append(u.exc_value))
    tick(evmaster)
    assert len(reports) == 1 and isinstance(reports[0], AttributeError)


@pytest.mark.parametrize("stop, text", [(SystemExit(), "SystemExit"), (SystemExit(3), "3"),
                                        (KeyboardInterrupt(), "KeyboardInterrupt")],
                         ids=["sys.exit()", "sys.exit(3)", "KeyboardInterrupt"])
def test_a_callback_that_raises_a_stop_does_not_end_event_delivery(evmaster, event_env,
                                                                   stop, text):
    """What a callback raises on the timer's thread is its failure: logged as
    any callback error, and the events after it are delivered."""
    seen = []

    def callback(*event):
        seen.append(event)
        if len(seen) == 1:
            raise stop
    evmaster.setEventCallback(1, callback, EventHost())
    evmaster.eventCheckPeriod = 0.1
    timer = evmaster._eventTimer
    for n in range(3):
        evmaster.push(1, ev(n))
    assert wait_for(lambda: len(seen) == 3), "event delivery ended"
    assert timer.is_alive() and evmaster._eventTimer is timer
    assert event_env._logger.texts("error") == [
        "127.0.0.8 port 1: event callback failed: " + text]


def test_an_ended_event_timer_is_replaced_by_the_next_setup(evmaster, monkeypatch):
    monkeypatch.setattr(threading, "excepthook", lambda args: None)
    ended = Ostrel.RepeatTimer("ended", 0.01, lambda: 1 / 0)
    ended.start()
    ended.join(5)
    evmaster.eventCheckPeriod = 0.1
    running, evmaster._eventTimer = evmaster._eventTimer, ended
    if running is not None:
        running.cancel()
        running.join(5)
    seen = threading.Event()
    evmaster.setEventCallback(1, lambda *event: seen.set(), EventHost())
    evmaster.push(1, ev(1))
    assert seen.wait(5) and evmaster._eventTimer is not ended
