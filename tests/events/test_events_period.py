"""Event checking switch and period: the eventCheckPeriod property, the period
check, the condition for the event timer, its set-up and stop, the lock check
and updateEventSettings."""
import threading

import pytest

from brevant.base import Ostrel
from brevant.base import _PelvaneBase as pb
from fake_event_master import EventMaster
from support import wait_for

MD = pb.IoddMasterDriver
STARTED = "Starting event checking timer: 127.0.0.8"
STOPPED = "Stopped event checking timer: 127.0.0.8"


class NoEvents(EventMaster):
    @staticmethod
    def getMinEventCheckPeriod():
        return 0


def timer_lines(host):
    return [t for t in host._logger.texts("info") if "event checking timer" in t]


def test_base_values_and_abstract_pair(evmaster):
    assert (MD.getDefaultEventCheckPeriod(), MD.getMinEventCheckPeriod()) == (0.5, 0.1)
    assert evmaster.eventCheckPeriod == 0.5
    assert MD._startEventCallback(evmaster) is None
    assert MD._stopEventCallback(evmaster, True) is None
    for name in ("disableEventChecking", "enableEventChecking"):
        with pytest.raises(Ostrel.NotImplementedAbstract):
            getattr(MD, name)(evmaster)


@pytest.mark.parametrize("value,stored,warned", [
    (0.05, 0.1, True),
    (0.1, 0.1, False),
    (2, 2, False),
    (0, 0, False),
    (-1, -1, False),
])
def test_assigning_the_period(evmaster, event_env, value, stored, warned):
    evmaster.eventCheckPeriod = value
    assert evmaster.eventCheckPeriod == stored
    warnings = event_env._logger.texts("warning")
    assert warnings == (["Increasing event check period 0.05 to 0.1s."] if warned else [])
    running = evmaster._eventTimer
    assert (running is not None) == (stored > 0)
    if running is not None:
        assert running.interval == stored
        assert running.name == "EventTimer (EVT: 127.0.0.8)"
        assert wait_for(running.is_alive)


def test_same_period_restarts_the_timer(evmaster, event_env):
    evmaster.setup()
    first = evmaster._eventTimer
    evmaster.eventCheckPeriod = 0.5
    assert evmaster._eventTimer is not first
    assert wait_for(lambda: not first.is_alive())
    assert timer_lines(event_env) == [STARTED, STOPPED, STARTED]
    assert evmaster.hooks == ["start", ("stop", False), "start"]


def test_master_without_events_refuses_every_period(event_env):
    m = NoEvents()
    assert m.eventCheckPeriod == 0
    for value in (0, 0.5):
        with pytest.raises(Ostrel.DriverException, match="Events not supported by this master"):
            m.eventCheckPeriod = value
        with pytest.raises(Ostrel.DriverException, match="Events not supported by this master"):
            m.updateEventSettings(None, value, None, None, None)
    assert m.eventCheckPeriod == 0 and m._eventTimer is None


def test_period_on_a_master_not_connected_waits_for_the_connect(evmaster):
    evmaster._connected = False
    evmaster.eventCheckPeriod = 0.2
    assert evmaster._eventCheckPeriod == 0.2 and evmaster._eventTimer is None
    evmaster._connected = True
    evmaster.setup()
    assert evmaster._eventTimer.interval == 0.2


@pytest.mark.parametrize("connected,period,sizes,callbacks,enabled", [
    (True, 0.5, 10, None, True),
    (False, 0.5, 10, None, False),
    (True, 0, 10, None, False),
    (True, -1, 10, None, False),
    (True, 0.5, 0, None, False),
    (True, 0.5, [0, 0, 0, 0], None, False),
    (True, 0.5, [0, 0, 3, 0], None, True),
    (True, 0.5, [0, 0, 0, 0], [None, None, None, None], False),
    (True, 0.5, [0, 0, 0, 0], [None, (print, None), None, None], True),
])
def test_when_the_timer_is_needed(evmaster, connected, period, sizes, callbacks, enabled):
    evmaster._connected = connected
    evmaster._eventCheckPeriod = period
    evmaster._eventCollectionSizes = sizes
    evmaster._eventCallbacks = callbacks
    evmaster._eventCallback = (print, None)   # the callback for all ports never counts
    assert evmaster._isEventCollectionEnabled() is enabled


def test_consumers_start_and_stop_the_timer(evmaster, event_env):
    evmaster.setEventCollectionSize(None, [0, 0, 0, 0])
    assert evmaster._eventTimer is None
    evmaster.setEventCallback(None, print)
    assert evmaster._eventTimer is None
    evmaster.setEventCallback(2, print)
    assert evmaster._eventTimer is not None
    evmaster.setEventCallback(2, None)
    assert evmaster._eventTimer is None
    assert timer_lines(event_env) == [STARTED, STOPPED]


def test_set_up_twice_and_stop_without_timer_do_nothing(evmaster, event_env):
    evmaster.stop()
    assert timer_lines(event_env) == [] and evmaster.hooks == []
    evmaster.setup()
    timer = evmaster._eventTimer
    evmaster.setup()
    assert evmaster._eventTimer is timer
    assert timer_lines(event_env) == [STARTED] and evmaster.hooks == ["start"]


def test_disconnect_stops_with_the_disconnect_flag(evmaster):
    evmaster.setup()
    evmaster._disconnectDefault(None)
    assert evmaster._eventTimer is None
    assert evmaster.hooks == ["start", ("stop", True)]


def test_debug_event_timer_makes_but_does_not_start(event_env):
    class Base:
        debugEventTimer = 1
    m = EventMaster(baseDrv=Base())
    m.setup()
    assert m._eventTimer is not None and not m._eventTimer.is_alive()
    assert m.hooks == ["start"] and timer_lines(event_env) == [STARTED]
    m.stop()


def test_lock_check(evmaster):
    with pytest.raises(Ostrel.DriverException,
                       match="Application error. Please send report to support team."):
        evmaster._checkLock()
    for op in (evmaster._setupEventTimer, evmaster._stopEventTimer):
        with pytest.raises(Ostrel.DriverException, match="Application error"):
            op()
    with evmaster._threadLock:
        assert evmaster._checkLock() is None
    # Only that the lock is held counts, not by whom.
    held, release = threading.Event(), threading.Event()

    def hold():
        with evmaster._threadLock:
            held.set()
            release.wait(5)
    t = threading.Thread(target=hold)
    t.start()
    try:
        assert held.wait(5)
        assert evmaster._checkLock() is None
    finally:
        release.set()
        t.join(5)


def test_update_event_settings(evmaster, event_env):
    assert evmaster.updateEventSettings(None, None, None, None, None) is None
    assert event_env._logger.lines == [] and evmaster._eventTimer is None

    cb = lambda *a: None  # noqa: E731
    evmaster.updateEventSettings(1, 0.05, 3, cb, event_env)
    assert evmaster._eventCheckPeriod == 0.1
    assert evmaster._eventCollectionSizes == [10, 3, 10, 10]
    assert evmaster._eventCallbacks[1] == (cb, event_env)
    assert evmaster._eventTimer.interval == 0.1
    timer = evmaster._eventTimer
    # A size alone keeps the running timer.
    evmaster.updateEventSettings(None, None, 5, None, None)
    assert evmaster._eventTimer is timer
    evmaster.updateEventSettings(None, 0, None, None, None)
    assert evmaster._eventTimer is None


def test_refused_setting_leaves_event_checking_running(evmaster, event_env):
    evmaster.setup()
    with pytest.raises(TypeError, match="Not a callable"):
        evmaster.updateEventSettings(1, 0.2, None, 42, None)
    # The new period stands, and the timer runs with it.
    assert evmaster._eventCheckPeriod == 0.2
    assert evmaster._eventTimer is not None and evmaster._eventTimer.interval == 0.2
    assert not evmaster._threadLock.locked()


def test_null_master_refuses_the_period():
    null = pb.BaseMaster()
    with pytest.raises(Ostrel.NotSupportedError):
        null.eventCheckPeriod
    with pytest.raises(Ostrel.NotSupportedError):
        null.eventCheckPeriod = 1


def _event_timers():
    return [t for t in threading.enumerate()
            if t.name.startswith("EventTimer (EVT") and t.is_alive()]


def _in_threading(function):
    return lambda f: (f.f_code.co_name == function and
                      f.f_code.co_filename == threading.__file__)


# Ctrl-C where a change of the period stops the running timer (its
# cancel) and where it makes the next one (the thread object's set-up).
@pytest.mark.parametrize("where", ["notify", "__init__"])
@pytest.mark.parametrize("change", [
    lambda m: m.updateEventSettings(None, 0.2, None, None, None),
    lambda m: setattr(m, "eventCheckPeriod", 0.2),
], ids=["updateEventSettings", "eventCheckPeriod"])
def test_a_period_change_cut_short_leaves_one_timer_running(evmaster, change, where):
    from interrupt_sweep import run_cut
    evmaster.eventCheckPeriod = 0.5
    assert wait_for(lambda: len(_event_timers()) == 1)
    cutter, outcome, error = run_cut(lambda: change(evmaster), at=_in_threading(where))
    assert cutter.where is not None and outcome == "interrupted", error
    # The old timer ends; the new period or the old one runs, in one timer.
    assert wait_for(lambda: len(_event_timers()) == 1), [t.name for t in _event_timers()]
    running = evmaster._eventTimer
    assert running is not None and running.is_alive() and running.interval in (0.5, 0.2)
    evmaster.eventCheckPeriod = 0.3
    assert wait_for(lambda: len(_event_timers()) == 1)
    assert evmaster._eventTimer.interval == 0.3
