"""Wait events: registration, matching against read events, results, withdrawal,
the reading done by getWaitEvent without an event timer, and the commands."""
import pytest

from brevant.base import Ostrel
from brevant.base import _PelvaneBase as pb
from fake_event_master import EventHost, EventMaster, ev

P = pb.Pelvane


@pytest.fixture
def modes():
    return P.EventMode


def serve(m, port, drvev, dio=False):
    with m._threadLock:
        return m._processWaitEvent(port, drvev, dio)


def test_registration_records(evmaster):
    cmd = print
    evmaster.registerWaitEvent(1, 0x1800, 3, None, "host", cmd, [1], {"a": 2})
    assert evmaster._waitEvents[1] == ((0x1800, 3, None), (cmd, [1], {"a": 2}), "host")
    evmaster.registerWaitEvent(2, command=0)
    assert evmaster._waitEvents[2] == ((None, None, None), None, None)
    assert evmaster._getWaitEvent(1) == (0x1800, 3, None) and evmaster._getWaitEvent(3) is None


def test_pattern_matching(evmaster, modes):
    evmaster.registerWaitEvent(1, 0x1800, 3)
    serve(evmaster, 1, ev(0x1800, mode=modes.DISAPPEARED))
    serve(evmaster, 2, ev(0x1800))                       # another port never ends it
    assert evmaster._getWaitEvent(1) == (0x1800, 3, None)
    event, description = serve(evmaster, 1, ev(0x1800, mode=modes.APPEARED,
                                               source=P.EventSource.MASTER))
    assert evmaster._getWaitEvent(1) is None
    assert evmaster.getWaitEventRet(1) == (event, description)
    assert evmaster.getWaitEventRet([1, 3]) == [(event, description), None]
    assert evmaster.getWaitEventRet(1) == (event, description)    # not removed


def test_all_none_pattern_takes_the_next_event(evmaster):
    evmaster.registerWaitEvent(0)
    serve(evmaster, 0, ev(0x4242))
    assert evmaster.getWaitEventRet(0)[0][1] == 0x4242


def test_events_are_named_with_the_right_host(evmaster):
    connected = EventHost()
    own = EventHost()
    pb.IoddBaseDriver.commonDrivers.addConnectedDev(("127.0.0.8", 2), connected)
    # Not matching: the host connected on the port names the event.
    assert serve(evmaster, 2, ev(0x10))[0][0] == "Event 0x0010"
    # Matching with an own host object: that one.
    own._getEventNameDescr = lambda code: ("own name", "own text")
    evmaster.registerWaitEvent(2, iodd=own)
    event, description = serve(evmaster, 2, ev(0x10))
    assert (event[:6], description) == (
        ("own name", 0x10, "WARNING", "APPEARED", "DEVICE", 1), "own text")
    # No host anywhere: the device event has no name.
    evmaster.registerWaitEvent(3)
    assert serve(evmaster, 3, ev(0x10))[0][0] == ""


def test_failed_parse_leaves_the_wait_pending(evmaster):
    class Broken(EventHost):
        def _getEventNameDescr(self, code):
            raise Ostrel.DriverException("no IODD")
    evmaster.registerWaitEvent(1, iodd=Broken())
    with pytest.raises(Ostrel.DriverException):
        serve(evmaster, 1, ev())
    assert evmaster._getWaitEvent(1) == (None, None, None)
    assert evmaster.getWaitEventRet(1) is None


def test_registering_again_replaces_and_forgets_the_result(evmaster):
    evmaster.registerWaitEvent(2, 1)
    serve(evmaster, 2, ev(1))
    assert evmaster.getWaitEventRet(2) is not None
    evmaster.registerWaitEvent(2, 5)
    evmaster.registerWaitEvent(2, 6)
    assert evmaster.getWaitEventRet(2) is None and evmaster._getWaitEvent(2) == (6, None, None)


def test_withdrawing(evmaster):
    evmaster.registerWaitEvent(1, 7)
    evmaster.registerWaitEvent((0, 1), 8)
    assert evmaster.popWaitEvent((0, 1)) == (8, None, None)      # a tuple is one key
    assert evmaster.popWaitEvent([0, 1]) == [None, (7, None, None)]
    assert evmaster._waitEvents == {}


def test_process_wait_event_needs_the_lock(evmaster):
    with pytest.raises(Ostrel.DriverException, match="Application error"):
        evmaster._processWaitEvent(1, ev(), False)


def test_without_timer_the_wait_reads_the_ports(evmaster, event_env):
    evmaster.registerWaitEvent(1, 0x1800)
    evmaster.push(1, ev(0x1801))
    evmaster.push(2, ev(0x1800))
    assert evmaster.getWaitEvent([1, 2]) == [(0x1800, None, None), None]
    assert evmaster.reads == [(1, 0)]                  # port 2 has no wait: not read
    # The event that did not fit was logged and kept in its port's collection.
    assert event_env._logger.texts("info")[-1].startswith("127.0.0.8 port 1: Read event")
    assert evmaster.getEventCollection(1)[0][0][0] == 0x1801
    evmaster.push(1, ev(0x1800))
    assert evmaster.getWaitEvent(1) is None
    assert evmaster.getWaitEventRet(1)[0][1] == 0x1800
    assert evmaster.getWaitEvent((1, 2)) is None                  # one key, never registered


def test_with_a_timer_the_wait_only_reports(event_env):
    class Base:
        debugEventTimer = 1          # the timer stands but never ticks
    m = EventMaster(baseDrv=Base())
    m.setup()
    m.registerWaitEvent(1)
    m.push(1, ev())
    assert m.getWaitEvent([1]) == [(None, None, None)] and m.reads == []
    m.stop()


def test_commands(evmaster):
    calls = []

    def command(*args, **kwargs):
        calls.append((args, kwargs))
        return "done"

    evmaster.registerWaitEvent(1, command=command, args=[1, 2], kwargs={})
    assert evmaster.execWaitEventCommand([1, 3]) == (True, ["done", None])
    assert calls == [((1, 2), {})]
    evmaster.registerWaitEvent(1, command=command, kwargs={"k": 1})
    evmaster.execWaitEventCommand((1,))
    assert calls[-1] == ((), {"k": 1})
    assert evmaster._getWaitEvent(1) == (None, None, None)    # still pending
    evmaster.registerWaitEvent(1)
    assert evmaster.execWaitEventCommand([1, 3]) == (False, [None, None])
    with pytest.raises(TypeError):
        evmaster.execWaitEventCommand(1)


def test_command_may_call_back_into_the_driver(evmaster):
    evmaster.registerWaitEvent(1, command=lambda: evmaster.getWaitEventRet(1))
    assert evmaster.execWaitEventCommand([1]) == (True, [None])


def test_null_master_refuses_wait_events():
    null = pb.BaseMaster()
    for name, args in (("registerWaitEvent", (1,)), ("getWaitEvent", (1,)),
                       ("popWaitEvent", (1,)), ("getWaitEventRet", (1,)),
                       ("execWaitEventCommand", ([1],))):
        with pytest.raises(Ostrel.NotSupportedError):
            getattr(null, name)(*args)
