"""TurckIpMasterDriver: events read from the master's event history, through
the driver and through the common event layer's timer."""
import datetime
import threading

import pytest

from brevant.base import _Pelvane as pv
from brevant.base import _PelvaneBase as pb
from peers.turck_master import ACTIVE_EVENTS, CLOCK, HISTORY
from support import wait_for
from turck_rig import general

TMD = pv.TurckIpMasterDriver
ES = pb.Pelvane.EventSource


def codes(results):
    return [r[1][0] for r in results]


def read_all(master, port=None, limit=40):
    out = []
    for _ in range(limit):
        r = master.readEvent(port)
        if r[1] is None:
            return out
        out.append(r)
    raise AssertionError("events never ran out")


def test_events_are_handed_out_oldest_first_and_once(master, fake):
    for code in (0x1800, 0x1801, 0x1802):
        fake.add_event(1, 0xF4, code)
    reads = len(fake.requests_of(HISTORY))
    first = master.readEvent(1)
    assert first[0] == 1 and first[2] is False
    code, etype, mode, source, counter, when, text = first[1]
    assert (code, source, counter, text) == (0x1800, ES.DEVICE, 1, None)
    assert isinstance(when, datetime.datetime)
    # The rest come from the store, without reading the history again.
    assert codes([master.readEvent(1), master.readEvent(1)]) == [0x1801, 0x1802]
    assert len(fake.requests_of(HISTORY)) == reads + 1
    assert master.readEvent(1) == (None, None, False)


def test_status_query_and_read_do_not_deliver_twice(master, fake):
    fake.add_event(0, 0x52, 0x4000)
    fake.add_event(2, 0xF8, 0xFF22)
    assert master.getStatusEventAvailable() == [True, False, True, False]
    assert master.getStatusEventAvailable(2) is True
    got = read_all(master)
    assert sorted((r[0], r[1][0], r[1][4]) for r in got) == [(0, 0x4000, 1), (2, 0xFF22, 1)]
    # The master event marked the device on port 2 as lost.
    assert master.getLostDeviceInfo(2) is True


@pytest.mark.parametrize("change", ["wrap", "restart", "flags"])
def test_no_event_comes_again(master, fake, change):
    for i in range(5):
        fake.add_event(0, 0x52, 0x1000 + i)
    assert len(read_all(master, 0)) == 5
    if change == "wrap":
        # More events than the ring holds: the one seen last is written over.
        for i in range(20):
            fake.add_event(0, 0x52, 0x2000 + i)
        assert codes(read_all(master, 0)) == [0x2000 + i for i in range(4, 20)]
    elif change == "restart":
        fake.restart()
        fake.add_event(0, 0x52, 0x3000)
        assert codes(read_all(master, 0)) == [0x3000]
    else:
        # The same entries, no longer on the master's present clock.
        fake.current = 0
        assert read_all(master, 0) == []
    assert read_all(master, 0) == []


def test_events_reach_the_common_event_layer(base, fake):
    master = base.getMaster(fake.host, general(eventCheckPeriod=0.1), connect=True)
    got = []
    master.setEventCallback(callback=lambda *event: got.append(event))
    fake.add_event(3, 0xF8, 0xFF21)
    assert wait_for(lambda: got)
    assert master.getEventCollection(3)
    # Paused, the timer reads no history; resumed, it polls again.
    master.disableEventChecking()
    master.disableEventChecking()
    master.enableEventChecking()
    # A poll that began before the pause may still end; none begins after it.
    assert wait_for(lambda: not master._eventTimerCbActive)
    reads = len(fake.requests_of(HISTORY))
    fake.add_event(3, 0xF8, 0xFF22)
    assert not wait_for(lambda: len(fake.requests_of(HISTORY)) > reads, timeout=0.4)
    master.enableEventChecking()
    assert wait_for(lambda: len(got) == 2)
    master.disconnect()


def test_master_event_names(master):
    assert [master.isMasterEventCode(c) for c in (0xC123, 0xDFFF, 0xFF22, 16, 0xE000, 0xFF26)] \
        == [True, True, True, True, False, False]
    assert master.getMasterEventName(0xC123) == "ISDU write error with index 291"
    assert master.getMasterEventName(0xD00A) == "ISDU read error with index 10"
    assert master.getMasterEventName(0xFF22) == "Device communication lost - connect device"
    assert TMD.getMasterEventDef() is TMD._masterEventsOwn[0]
    lost = {}
    TMD._processMasterEventsState(None, 0xFF22, 0, "a", 0, {}, lost)
    TMD._processMasterEventsState(None, 0xFF23, 0, "a", 1, {}, lost)
    assert lost == {0: True}


def test_history_decoding():
    ring = bytearray(4 + 8 * 4)
    ring[0:4] = bytes([2, 0, 1, 0])      # oldest in slot 2, one current entry
    for slot, port in enumerate([1, 2, 0, 1]):
        ring[4 + 8 * slot:12 + 8 * slot] = (slot * 1000).to_bytes(4, "little") + \
            bytes([port + 1, 0x52]) + bytes([0x18, slot])
    ring[4 + 8 * 2 + 4] = 0              # a slot without a port
    now = datetime.datetime.fromtimestamp(100)
    offset, hist = TMD._parseEventHist(now, (90000).to_bytes(4, "little"), bytes(ring))
    assert offset == 10000
    assert [e[1][-1] for e in hist[1]] == [3, 0]          # slots 3 then 0, oldest first
    assert [e[0] for e in hist[1]] == [False, False] and hist[-1][0][0] is False
    assert hist[2] == [(True, bytes([0xE8, 3, 0, 0, 0x52, 0x18, 1]))]
    counters = {}
    event, instance, master_bit, port = TMD._parseRawEvent(hist[2][0] and (2000, True, hist[2][0][1]),
                                                           2, "a", counters)
    assert (event[0], instance, master_bit, port, counters) == (0x1801, 2, False, 2, {2: 1})
    assert event[5] == datetime.datetime.fromtimestamp(3.0)
    assert TMD._parseRawEvent((0, False, b"\x10\x27\x00\x00\xF8\x18\x00"), 0, "a", {})[0][5] == \
        datetime.timedelta(seconds=10)


@pytest.mark.parametrize("clock", [b"\xFF" * 8, bytes(7) + b"\x80"])
def test_event_time_on_a_master_clock_far_from_now(master, fake, clock):
    # No date lies that far from the host's clock: the entry keeps its time
    # stamp as a duration, as an entry off the present clock does.
    fake.raw_objects[CLOCK] = clock
    fake.add_event(1, 0xF4, 0x1800, stamp=10000)
    port, event, _ = master.readEvent(1)
    assert (port, event[0], event[5]) == (1, 0x1800, datetime.timedelta(seconds=10))
    assert TMD._parseRawEvent((-2 ** 64, True, b"\x10\x27\x00\x00\xF8\x18\x00"), 0, "a",
                              {})[0][5] == datetime.timedelta(seconds=10)


def test_active_events(master, fake):
    fake.active = [(1, 0xF8, 0xFF22), (2, 0x52, 0x1800)]
    assert master._readEventsActive() == [1, 0, 1, 3, 3, 0xFF22, 2, 2, 0, 1, 1, 0x1800]


@pytest.mark.parametrize("tail, last", [
    (b"\xF8\x01", [1, 0, 1, 3, 3, 0]),           # no code bytes: code 0
    (b"\xF8\x01\x18", [1, 0, 1, 3, 3, 0x18]),    # one code byte
    (b"\xF8", []),                               # no port byte: no entry
])
def test_active_events_last_entry_cut_short(master, fake, tail, last):
    fake.raw_objects[ACTIVE_EVENTS] = b"\x00\x00" + bytes([0x52, 2, 0x18, 0x00]) + tail
    assert master._readEventsActive() == [2, 2, 0, 1, 1, 0x1800] + last


def test_concurrent_readers_get_each_event_once(master, fake):
    for i in range(12):
        fake.add_event(0, 0x52, 0x5000 + i)
    got = []

    def reader():
        got.extend(codes(read_all(master, 0)))
    threads = [threading.Thread(target=reader) for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(20)
    assert sorted(got) == [0x5000 + i for i in range(12)]


@pytest.mark.parametrize("new", [1, 3])
def test_an_event_interrupted_while_handed_on_comes_again(master, fake, monkeypatch, new):
    # Ctrl-C while the oldest new event is processed, the first step after
    # the history was read: nothing is lost, the next reads hand on all.
    for i in range(new):
        fake.add_event(1, 0xF4, 0x1800 + i)
    process = master.baseDrv._processEvent
    calls = []

    def interrupted(*args, **kwargs):
        calls.append(args)
        if len(calls) == 1:
            raise KeyboardInterrupt
        return process(*args, **kwargs)
    monkeypatch.setattr(master.baseDrv, "_processEvent", interrupted)
    with pytest.raises(KeyboardInterrupt):
        master.readEvent(1)
    assert codes(read_all(master, 1)) == [0x1800 + i for i in range(new)]
