"""Event collections, their order and pop positions, collection sizes, event
callbacks, the arrival order of the driver's own buffer and the log line of an
event."""
import pytest

from brevant.base import Ostrel
from brevant.base import _PelvaneBase as pb
from fake_event_master import EventMaster, ev

MD = pb.IoddMasterDriver


def deliver(m, *events):
    """One tick of the event timer over the given (port, drvev, dioEvent)."""
    for port, drvev, dio in events:
        m.push(port, drvev, dio)
    m._eventTimerCallback()


@pytest.fixture
def three(evmaster):
    """e1 (port 1), e2 (port 2), e3 (port 1), stored in that order."""
    e1, e2, e3 = ev(1), ev(2), ev(3)
    deliver(evmaster, (1, e1, "d1"), (2, e2, "d2"), (1, e3, "d3"))
    return evmaster, e1, e2, e3


def test_empty_store(evmaster):
    assert evmaster.getEventCollection() == evmaster.getEventCollection(2) == []
    assert evmaster.popEventFifo() == evmaster.popEventFifo(2) == (None, None, None)
    evmaster.clearEventCollection()
    evmaster.clearEventCollection(1)


def test_collections_and_fifo_order(three):
    m, e1, e2, e3 = three
    assert m.getEventCollection() == [(1, e1, "d1"), (2, e2, "d2"), (1, e3, "d3")]
    assert m.getEventCollection(1) == [(e1, "d1"), (e3, "d3")]
    assert m.getEventCollection(0) == []
    # By port: the port whose oldest stored event came first, then its next.
    assert m.popEventFifo() == (1, e1, "d1")
    assert m.popEventFifo() == (1, e3, "d3")
    assert m.popEventFifo() == (2, e2, "d2")
    assert m.popEventFifo() == (None, None, None)
    assert m.popEventFifo(2) == (2, None, None)
    # Handed-out events stay stored.
    assert len(m.getEventCollection()) == 3


def test_pop_one_port_first(three):
    m, e1, e2, e3 = three
    assert m.popEventFifo(2) == (2, e2, "d2")
    assert m.popEventFifo() == (1, e1, "d1")


def test_collections_handed_out_are_copies(three):
    m, e1, e2, e3 = three
    m.getEventCollection(1).clear()
    m.getEventCollectionSize()
    assert m.getEventCollection(1) == [(e1, "d1"), (e3, "d3")]


def test_full_collection_drops_oldest_and_lowers_pop_position(evmaster):
    evmaster.setEventCollectionSize(1, 2)
    e1, e2, e3 = ev(1), ev(2), ev(3)
    deliver(evmaster, (1, e1, False), (1, e2, False))
    assert evmaster.popEventFifo(1)[1] == e1 and evmaster.popEventFifo(1)[1] == e2
    deliver(evmaster, (1, e3, False))
    assert evmaster.getEventCollection(1) == [(e2, False), (e3, False)]
    assert list(evmaster.eventCollectionOrder) == [1, 1]
    assert evmaster.eventCollectionFifo[1] == 1
    assert evmaster.popEventFifo(1) == (1, e3, False)


def test_default_size_keeps_ten(evmaster):
    deliver(evmaster, *[(3, ev(i), False) for i in range(11)])
    assert [e[0] for e, _ in evmaster.getEventCollection(3)] == list(range(1, 11))
    assert list(evmaster.eventCollectionOrder) == [3] * 10


def test_resizing_trims_the_store(evmaster):
    deliver(evmaster, *[(1, ev(i), False) for i in range(4)], (2, ev(9), False))
    for _ in range(3):
        evmaster.popEventFifo(1)
    evmaster.setEventCollectionSize(1, 2)
    assert [e[0] for e, _ in evmaster.getEventCollection(1)] == [2, 3]
    assert list(evmaster.eventCollectionOrder) == [1, 1, 2]
    assert evmaster.eventCollectionFifo[1] == 1
    evmaster.setEventCollectionSize(1, 0)
    assert evmaster.getEventCollection(1) == [] and evmaster.eventCollectionFifo[1] == 0
    deliver(evmaster, (1, ev(5), False))
    assert evmaster.getEventCollection(1) == []
    assert [p for p, *_ in evmaster.getEventCollection()] == [2]


def test_size_rules(evmaster):
    assert (evmaster._getEventCollectionSize(), evmaster._getEventCollectionSize(2)) == (10, 10)
    evmaster.setEventCollectionSize(1, 4)
    assert evmaster.getEventCollectionSize() == [10, 4, 10, 10]
    evmaster.setEventCollectionSize(None, 10)
    evmaster.setEventCollectionSize(1, 10)
    assert evmaster.getEventCollectionSize() == 10
    evmaster.setEventCollectionSize(None, [4, 2.9, "7", True])
    assert evmaster.getEventCollectionSize() == [4, 2, 7, 1]
    assert evmaster.getEventCollectionSize(1) == 2
    evmaster.setEventCollectionSize(None, 5)
    assert evmaster.getEventCollectionSize() == 5


def test_size_list_drops_a_port(evmaster):
    deliver(evmaster, (2, ev(1), False), (3, ev(2), False))
    evmaster.setEventCollectionSize(None, [3, 3, 0, 10])
    assert evmaster.getEventCollectionSize(2) == 0
    assert evmaster.getEventCollection(2) == []
    assert list(evmaster.eventCollectionOrder) == [3]


@pytest.mark.parametrize("port,size,error", [
    (2, [1, 2], TypeError),                       # a list with a port
    (None, [1, 2], Ostrel.DriverException),       # fewer sizes than ports
    (1, -1, Ostrel.DriverException),
    (None, "x", ValueError),
    (7, 3, IndexError),
    (-1, 3, IndexError),
])
def test_bad_sizes_change_nothing(evmaster, port, size, error):
    evmaster.setEventCollectionSize(1, 4)
    with pytest.raises(error):
        evmaster.setEventCollectionSize(port, size)
    assert evmaster.getEventCollectionSize() == [10, 4, 10, 10]
    assert not evmaster._threadLock.locked()


def test_port_size_before_the_ports_are_known(event_env):
    m = EventMaster(numPorts=0)
    with pytest.raises(IndexError):
        m.setEventCollectionSize(1, 3)
    # The size for all ports still stands, so events are still collected later.
    assert m.getEventCollectionSize() == 10


def test_clearing(three):
    m, e1, e2, e3 = three
    m.popEventFifo(2)
    m.clearEventCollection(1)
    assert m.getEventCollection() == [(2, e2, "d2")]
    assert m.eventCollectionFifo == [0, 0, 1, 0]
    with pytest.raises(IndexError):
        m.clearEventCollection(9)
    m.clearEventCollection()
    assert m.popEventFifo() == (None, None, None) and m.getEventCollection() == []
    assert m._eventCollections is None and m.eventCollectionFifo is None
    assert m.getEventCollectionSize() == 10


def test_callbacks(evmaster, event_env):
    f, g = (lambda *a: None), (lambda *a: None)
    assert evmaster.getEventCallback() is None and evmaster.getEventCallback(2) is None
    evmaster.setEventCallback(2, f, event_env)
    assert evmaster._eventCallbacks == [None, None, (f, event_env), None]
    assert (evmaster.getEventCallback(2), evmaster.getEventCallback(),
            evmaster.getEventCallback(1)) == (f, None, None)
    evmaster.setEventCallback(None, g)
    assert evmaster.getEventCallback() is g and evmaster.getEventCallback(2) is f
    with pytest.raises(TypeError, match="Not a callable"):
        evmaster.setEventCallback(2, 42)
    assert evmaster.getEventCallback(2) is f
    with pytest.raises(IndexError):
        evmaster.getEventCallback(4)
    evmaster.setEventCallback(2)
    evmaster.setEventCallback()
    assert evmaster.getEventCallback(2) is None and evmaster.getEventCallback() is None
    # The entry for all ports is stored as it is given.
    evmaster._setEventCallback(None, 5, None)
    assert evmaster._eventCallback == (5, None)


def test_event_order_of_the_driver_buffer(evmaster):
    for p in (2, 0, 2):
        evmaster._addEventOrder(p)
    assert evmaster._removeEventOrder(2) == 2
    assert list(evmaster.eventOrder) == [0, 2]
    assert evmaster._removeEventOrder() == 0
    with pytest.raises(ValueError):
        evmaster._removeEventOrder(3)


@pytest.mark.parametrize("event,description,shown", [
    (("Lost", 16, "ERROR", "APPEARED", "MASTER", 3, "12:00:00.000"), "Device lost",
     "('Lost', 16, 'ERROR', 'APPEARED', 'MASTER', 3): Device lost"),
    ("plain text", None, "plain text"),
])
def test_log_line(evmaster, event_env, event, description, shown):
    evmaster.logEvent(1, event, description)
    assert event_env._logger.lines == [("info", "127.0.0.8 port 1: Read event " + shown)]


def test_log_line_of_a_driver_event_names_members(evmaster, event_env):
    P = pb.Pelvane
    event = (16, P.EventType.ERROR, P.EventMode.APPEARED, P.EventSource.MASTER, 3, 1.5)
    evmaster.logEvent(1, event)
    assert event_env._logger.texts() == [
        "127.0.0.8 port 1: Read event (16, 'ERROR', 'APPEARED', 'MASTER', 3)"]


def test_abstract_reads(evmaster):
    for name, args in (("readEvent", ()), ("getStatusEventAvailable", ()),
                       ("getStatusPdInvalid", (1,))):
        with pytest.raises(Ostrel.NotImplementedAbstract):
            getattr(MD, name)(evmaster, *args)
