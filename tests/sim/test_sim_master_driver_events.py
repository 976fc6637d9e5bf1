"""Simulated events: recording, reading, the wrong-device and lost-device
state, the master event tables, and delivery through the event timer."""
import threading
import time

import pytest

from brevant.base import Ostrel
from brevant.base import _PelvaneBase as P
from support import wait_for

EvType, EvMode, EvSource = P.Pelvane.EventType, P.Pelvane.EventMode, P.Pelvane.EventSource


@pytest.fixture
def master(make_master, host):
    drv = make_master("sim", numPorts=4)
    drv.connect(check=True)
    return drv


def test_first_event_of_a_port(master):
    before = time.time()
    master.triggerEvent(1, 0x1800, EvType.WARNING, EvMode.APPEARED, EvSource.DEVICE)
    assert master.eventCounters[1] == 1 and len(master.events[1]) == 1
    assert master.getStatusEventAvailable() == [False, True, False, False]
    assert (master._wrongDevice, master._lostDevice) == ({}, {})
    port, record, dio = master.readEvent()
    assert (port, record[:5], record[6], dio) == (
        1, (0x1800, EvType.WARNING, EvMode.APPEARED, EvSource.DEVICE, 1), None, False)
    assert before <= record[5] <= time.time()
    assert master.getStatusEventAvailable(1) is False
    assert master.readEvent(timeout=5) == (None, None, False)


@pytest.mark.parametrize("eventMode, code, mode, wrong, lost", [
    ("STD", 0x1800, EvMode.APPEARED, None, True),
    ("STD", 0x1800, EvMode.DISAPPEARED, False, False),
    ("IFM", 0x1802, EvMode.APPEARED, True, False),
    ("TMG", 0x1802, EvMode.APPEARED, None, None),
    ("TMG", 67, EvMode.APPEARED, True, False),
    ("TMG", 36, EvMode.SINGLE_SHOT, False, False),
    ("TMG", 16, EvMode.APPEARED, None, True),
])
def test_master_events_set_the_device_state(make_master, host, eventMode, code, mode, wrong,
                                            lost):
    drv = make_master("sim", numPorts=2, masterEventMode=eventMode)
    drv.triggerEvent(1, code, EvType.ERROR, mode)
    assert (drv._getWrongDeviceInfo(1), drv._lostDevice.get(1)) == (wrong, lost)
    assert drv.getLostDeviceInfo(1) is bool(lost)


def test_full_queue_drops_the_oldest_event_with_its_order_entry(master, host):
    for _ in range(11):
        master.triggerEvent(2, 16, EvType.ERROR, EvMode.APPEARED, EvSource.DEVICE)
    master.triggerEvent(3, 17, EvType.ERROR, EvMode.APPEARED, EvSource.DEVICE)
    assert len(master.events[2]) == 10 and master.eventCounters[2] == 11
    reads = [master.readEvent() for _ in range(11)]
    # No stale entry: port 3's event comes right after port 2's ten.
    assert [(p, r[4]) for p, r, _ in reads] == [(2, n) for n in range(2, 12)] + [(3, 1)]
    assert master.readEvent() == (None, None, False)
    assert host._logger.texts("warning") == ["sim port 2: event queue full, oldest event dropped"]


def test_reading_by_port_and_in_recording_order(master):
    master.triggerEvent(1, 1, EvType.ERROR, EvMode.APPEARED)
    master.triggerEvent(2, 2, EvType.ERROR, EvMode.APPEARED)
    master.triggerEvent(1, 3, EvType.ERROR, EvMode.APPEARED)
    assert master.readEvent(3) == (None, None, False)
    assert master.readEvent(1)[1][0] == 1
    assert [master.readEvent()[1][0] for _ in range(2)] == [2, 3]


def test_events_wait_while_the_master_is_disconnected(master):
    master.disconnect()
    master.triggerEvent(0, 5, EvType.ERROR, EvMode.APPEARED)
    for call in (master.readEvent, master.getStatusEventAvailable):
        with pytest.raises(Ostrel.MasterNotConnectedException):
            call()
    master.disableEventChecking()
    master.connect(check=True)
    assert master.readEvent()[1][0] == 5


def test_recording_refusals(master):
    master.core._valid = False
    with pytest.raises(Ostrel.DriverException, match="Simulation master instance is invalid"):
        master.triggerEvent(1, 5, EvType.ERROR, EvMode.APPEARED)
    master.core._valid = True
    with pytest.raises(IndexError):
        master.triggerEvent(9, 5, EvType.ERROR, EvMode.APPEARED)
    assert master.eventCounters == [0] * 4 and not master._threadLock.locked()


def test_delayed_event(master):
    start = time.monotonic()
    master.triggerEvent(1, 5, EvType.ERROR, EvMode.APPEARED, delay=0.3)
    assert master.readEvent() == (None, None, False)
    assert wait_for(lambda: master.eventCounters[1] == 1)
    assert time.monotonic() - start >= 0.3
    assert master.readEvent()[1][0] == 5
    for thread in threading.enumerate():
        if thread.name == "SimEvent (Sim: sim port 1)":
            thread.join(2)


@pytest.mark.parametrize("eventMode, code, known", [
    ("TMG", 51, True), ("TMG", 0xFF27, False), ("STD", 0xFF27, True), ("IFM", 0x1802, None)])
def test_master_event_tables(make_master, eventMode, code, known):
    drv = make_master("sim", numPorts=1, masterEventMode=eventMode)
    table = P.CommonMasterDriver._masterEvents[eventMode]
    assert drv.getMasterEventDef() is table
    if known is None:
        known = code in table
    assert drv.isMasterEventCode(code) is known
    assert drv.getMasterEventName(code, None) == \
        P.IoddMasterDriver.getMasterEventNameEx(table, code, None)


def test_event_timer_delivers_simulated_events(make_master, host):
    drv = make_master("sim", numPorts=3, options={"eventCheckPeriod": 0.1})
    drv.connect()
    seen = []
    got = threading.Event()

    def callback(*event):
        seen.append(event)
        got.set()

    drv.setEventCallback(2, callback)
    drv.triggerEvent(0, 51, EvType.NOTIFICATION, EvMode.SINGLE_SHOT)
    drv.triggerEvent(2, 16, EvType.ERROR, EvMode.APPEARED)
    assert got.wait(5)
    assert wait_for(lambda: drv.getEventCollection(0) and drv.getEventCollection(2))
    assert drv.getStatusEventAvailable() == [False, False, False]
    assert drv._lostDevice == {2: True}
    assert seen[0][:2] == ("Device has been disconnected: line break", 16)
    drv.disconnect()
    assert drv._eventTimer is None


@pytest.mark.parametrize("stop", [SystemExit, KeyboardInterrupt])
def test_a_callback_that_raises_a_stop_leaves_the_timer_serving(make_master, host, stop):
    drv = make_master("sim", numPorts=3, options={"eventCheckPeriod": 0.1})
    drv.connect()
    seen = []

    def callback(*event):
        seen.append(event[1])
        if len(seen) == 1:
            raise stop()
    drv.setEventCallback(2, callback)
    timer = drv._eventTimer
    for code in (16, 17, 18):
        drv.triggerEvent(2, code, EvType.ERROR, EvMode.APPEARED)
    assert wait_for(lambda: len(seen) == 3), "event delivery ended"
    assert seen == [16, 17, 18] and timer.is_alive()
    assert any("event callback failed: " + stop.__name__ in text
               for text in host._logger.texts("error"))
    drv.disconnect()
