"""The event mixins: CommDriver and its event handling, the USB mixin that
buffers one master's events by port, and the IP mixin that buffers the events
of all masters of a family by address; reading the buffers back."""
import threading

import pytest

from brevant.base import Ostrel
from brevant.base import _PelvaneBase as pb
from fake_event_master import EventMaster

CD = pb.CommDriver
parseTmg = CD._parseTmgRawEvent
A, B = "127.0.0.31", "127.0.0.32"


def tmg(code, mode=0xC0, type_=0x30, master=True, instance=0):
    """A TMG raw event record (the payload of an event telegram)."""
    return bytes([instance, mode, type_, 0, 1 if master else 0, code & 0xFF, code >> 8])


class UsbMaster(pb.UsbCommDriver, EventMaster):
    """A USB master: the mixin's constructor first, then the master's."""

    def __init__(self, numPorts=4):
        pb.UsbCommDriver.__init__(self)
        EventMaster.__init__(self, numPorts=numPorts)
        self.updates = 0

    def _checkUpdateEvents(self, address=None):
        self.updates += 1


class Registry:
    """The registry of known masters, as the IP mixin asks it."""

    def __init__(self):
        self.masters = {}
        self.removed = []

    def checkMasterDriver(self, address):
        return address in self.masters

    def getMasterDriver(self, address):
        return self.masters[address]

    def removeMasterDriver(self, address, force=False):
        self.removed.append(address)
        del self.masters[address]

    def getConnectedDev(self, key):
        return None


class IpBase(pb.IpCommDriver):
    """An Ethernet base driver serving the masters of one family."""

    def __init__(self):
        super().__init__()
        self._threadLock = threading.Lock()
        self.updates = []
        self.made = []

    def _checkUpdateEvents(self, address=None):
        self.updates.append(address)

    def getMaster(self, target, options=None, connect=False):
        self.made.append(target)
        return self.make(target)


class Info:
    def __init__(self, info, connected=False):
        self.info = info
        self._connected = connected

    def getCachedMasterInfo(self):
        return self.info

    def connected(self):
        return self._connected


@pytest.fixture
def usb(event_env):
    return UsbMaster()


@pytest.fixture
def registry(event_env, monkeypatch):
    reg = Registry()
    reg.masters = {A: Info({}), B: Info({})}
    monkeypatch.setattr(pb.IoddBaseDriver, "commonDrivers", reg)
    return reg


@pytest.fixture
def ip(registry):
    return IpBase()


# ---------------------------------------------------------------------------
# CommDriver


def test_comm_driver_alone(event_env):
    drv = CD()
    assert (drv.events, drv.eventCounters, drv.eventOrder, drv._eventBufferSize,
            drv._wrongDevice, drv._lostDevice) == ({}, {}, None, 10, {}, {})
    for call in (lambda: drv._processEvent(1, b"", None, parseTmg),
                 lambda: drv._processEventTmg(bytes(12)),
                 lambda: drv._checkUpdateEvents(),
                 lambda: drv._processMasterEventsState(3, 16, 0, None, 1)):
        with pytest.raises(Ostrel.NotImplementedAbstract):
            call()
    with pytest.raises(IndexError):
        drv._processEventTmg(bytes(4))


def test_process_event_ex(event_env):
    events, order, counters, calls = {}, [], {}, []

    def processor(*args):
        calls.append(args)
    P = pb.Pelvane
    drvev = CD._processEventEx(1, tmg(16), A, events, order, counters, 10, parseTmg,
                               processor, False)
    assert events == {} and order == [] and counters == {1: 1}
    assert calls == [(P.EventMode.APPEARED, 16, 0, A, 1)]
    CD._processEventEx(1, tmg(16, master=False), A, events, order, counters, 10, parseTmg,
                       processor, True)
    assert len(calls) == 1 and order == [1] and events[1][0][4] == 2
    with pytest.raises(ValueError):
        CD._processEventEx(1, b"", A, events, order, counters, 10,
                           lambda *a: (drvev, 0, False), processor, True)


# ---------------------------------------------------------------------------
# USB mixin


def test_usb_master_buffers_by_port_in_its_own_order(usb):
    assert usb.eventOrder is not None and len(usb.eventOrder) == 0
    usb._processEventTmg(bytes([0, 0, 0, 0, 2]) + tmg(0x1234, master=False))
    assert list(usb.eventOrder) == [2] and usb.events[2][0][0] == 0x1234
    # The master driver's own order operations work on the same deque.
    assert usb._removeEventOrder() == 2


def test_usb_order_appears_only_when_storing(event_env):
    drv = pb.UsbCommDriver()
    drv._processEvent(1, tmg(5), None, parseTmg, store=False)
    assert drv.eventOrder is None and drv.events == {} and drv.eventCounters == {1: 1}
    drv._processEvent(1, tmg(5), None, parseTmg)
    assert list(drv.eventOrder) == [1] and drv.events[1][0][4] == 2


def test_full_buffer_keeps_the_order_in_step(usb):
    for code in range(11):
        usb._processEvent(3, tmg(code, master=False), None, parseTmg)
    assert [e[0] for e in usb.events[3]] == list(range(1, 11))
    # The dropped event takes its order entry with it.
    assert list(usb.eventOrder) == [3] * 10


@pytest.mark.parametrize("code,mode,wrong,lost", [
    (16, 0xC0, None, True),
    (16, 0x80, False, False),
    (36, 0x40, False, False),
    (64, 0xC0, True, False),
    (73, 0xC0, None, None),
    (0x1800, 0xC0, None, None),        # a standard code means nothing to the TMG table
])
def test_usb_tmg_master_events_set_the_flags(usb, code, mode, wrong, lost):
    usb._processEvent(1, tmg(code, mode), None, parseTmg)
    assert (usb._wrongDevice.get(1), usb._lostDevice.get(1)) == (wrong, lost)


def test_usb_standard_processor(usb):
    usb._processEvent(1, tmg(0x1800), None, parseTmg, usb._processUsbMasterStdEventsState)
    assert usb._lostDevice == {1: True}


def test_failed_processor_counts_but_stores_nothing(usb):
    def broken(*args):
        raise KeyError("no flags")
    with pytest.raises(KeyError):
        usb._processEvent(1, tmg(16), None, parseTmg, broken)
    assert usb.eventCounters == {1: 1} and usb.events == {} and len(usb.eventOrder) == 0


def test_usb_event_available(usb):
    usb._processEvent(2, tmg(1, master=False), None, parseTmg)
    assert usb._getStatusEventAvailableFromBuffer() == [False, False, True, False]
    assert usb._getStatusEventAvailableFromBuffer(2) is True
    assert usb.updates == 2 and len(usb.events[2]) == 1


# ---------------------------------------------------------------------------
# IP mixin


def test_ip_containers_per_address(ip):
    assert ip.eventOrder == {} and ip.hasConnectionError() == {}
    assert ip.hasConnectionError(A) is False
    ip._hasConnErr[A] = True
    assert ip.hasConnectionError(A) is True and ip.hasConnectionError() is ip._hasConnErr
    ip._processEvent(0, tmg(1, master=False), A, parseTmg)
    ip._processEvent(0, tmg(2, master=False), B, parseTmg)
    assert ip.events[A][0][0][4] == ip.events[B][0][0][4] == 1
    assert list(ip.eventOrder[A]) == [0] and list(ip.eventOrder[B]) == [0]


def test_ip_event_not_stored_creates_counters_and_flags_only(ip):
    ip._processEvent(1, tmg(16), A, parseTmg, store=False)
    assert A not in ip.events and A not in ip.eventOrder
    assert ip.eventCounters[A] == {1: 1}
    assert ip._lostDevice[A] == {1: True} and ip._wrongDevice[A] == {}


def test_events_of_unknown_masters_are_dropped(ip, event_env):
    assert ip._processEvent(1, tmg(16), "127.0.0.99", parseTmg) is None
    ip._processEventTmg(bytes([0, 0, 0, 0, 1]) + tmg(16), "127.0.0.99")
    assert ip.events == ip.eventCounters == ip._lostDevice == ip._wrongDevice == {}
    assert ip.eventOrder == {}


def test_ip_device_flags(ip):
    ip._processEvent(1, tmg(16), A, parseTmg)           # lost on port 1
    assert ip.getLostDeviceInfo(A, 1) is True
    assert (ip.getLostDeviceInfo(A, 2), ip.getLostDeviceInfo(B, 1)) == (False, False)
    assert (ip._getWrongDeviceInfo(A, 1), ip._getWrongDeviceInfo(B, 1)) == (None, None)
    ip.clearStatus(A, 1)
    assert ip._lostDevice[A] == {1: False} and ip._wrongDevice[A] == {}
    ip.clearStatus(B, 3)
    ip._processEvent(2, tmg(0x1802), A, parseTmg, ip._processIpMasterStdEventsState)
    assert ip._getWrongDeviceInfo(A, 2) is True
    with pytest.raises(KeyError):
        ip._processIpMasterTmgEventsState(3, 16, 0, "127.0.0.77", 1)


def test_read_event_buffer(ip):
    for port, code in ((3, 1), (1, 2), (3, 3)):
        ip._processEvent(port, tmg(code, master=False), A, parseTmg)
    assert ip._readEventBuffer(A, 1)[1][0] == 2
    assert list(ip.eventOrder[A]) == [3, 3]
    assert ip._readEventBuffer(A, 2) == (None, None)          # not in the order
    assert [ip._readEventBuffer(A)[1][0] for _ in range(2)] == [1, 3]
    assert ip._readEventBuffer(A) == (None, None)
    assert ip._readEventBuffer("127.0.0.50") == ip._readEventBuffer("127.0.0.50", 1) == (None, None)
    assert ip.updates[:2] == [A, A]


def test_read_event_buffer_after_overflow(ip):
    for code in range(12):
        ip._processEvent(0, tmg(code, master=False), A, parseTmg)
    assert len(ip.eventOrder[A]) == 10
    assert [ip._readEventBuffer(A)[1][0] for _ in range(10)] == list(range(2, 12))
    assert ip._readEventBuffer(A) == (None, None)


def test_read_with_failing_update_changes_nothing(ip):
    ip._processEvent(0, tmg(1, master=False), A, parseTmg)

    def fail(address=None):
        raise Ostrel.CommException("status request failed")
    ip._checkUpdateEvents = fail
    for read in (lambda: ip._readEventBuffer(A), lambda: ip._getStatusEventAvailableFromBuffer(A)):
        with pytest.raises(Ostrel.CommException):
            read()
    assert len(ip.events[A][0]) == 1 and not ip._threadLock.locked()


def test_ip_event_available(ip):
    assert ip._getStatusEventAvailableFromBuffer(A) == []
    ip._processEvent(1, tmg(1, master=False), A, parseTmg)
    assert ip._getStatusEventAvailableFromBuffer(A, None, 4) == [False, True, False, False]
    assert ip._getStatusEventAvailableFromBuffer(A, 1) is True
    ip._readEventBuffer(A)
    assert ip._getStatusEventAvailableFromBuffer(A, None, 4) == [False] * 4


def test_firmware_version_of_a_known_master(ip, registry, event_env):
    registry.masters[A] = Info({"Firmware Version": "1.2.3"})
    assert ip._tryGetFwVer(A) == "1.2.3"
    assert event_env._logger.lines == [] and ip.made == []


@pytest.mark.parametrize("text,result", [
    ("", "Error: failed to read master"),
    ("no answer", "Error: failed to read master (no answer)"),
])
def test_firmware_version_failure_is_text(ip, event_env, text, result):
    def make(target):
        raise Ostrel.CouldNotOpenMasterException(text)
    ip.make = make
    assert ip._tryGetFwVer("127.0.0.40") == result
    assert event_env._logger.texts("warning") == ["127.0.0.40: " + result[len("Error: "):]]


def test_master_made_only_to_ask_is_not_left_registered(ip, registry):
    def make(target):
        registry.masters[target] = Info({"Firmware Version": "2.0"})
        return registry.masters[target]
    ip.make = make
    assert ip._tryGetFwVer("127.0.0.41") == "2.0"
    assert registry.removed == ["127.0.0.41"] and "127.0.0.41" not in registry.masters
    ip.make = lambda target: Info({})
    with pytest.raises(KeyError):
        ip._tryGetFwVer("127.0.0.42")


def test_timer_reads_an_ip_family_end_to_end(ip, registry, event_env):
    """A master of an IP family reads its base driver's buffers; the timer
    delivers what the receive path stored."""
    class IpMaster(EventMaster):
        def readEvent(self, port=None, timeout=0):
            port, drvev = self.baseDrv._readEventBuffer(self.address, port)
            return (port, drvev, False) if drvev else (None, None, False)

        def getStatusEventAvailable(self, port=None):
            return self.baseDrv._getStatusEventAvailableFromBuffer(self.address, port,
                                                                   self.numPorts)
    del registry.masters[A]
    m = IpMaster(address=A, baseDrv=ip)
    registry.masters[A] = m
    ip._processEventTmg(bytes([0, 0, 0, 0, 2]) + tmg(0x1234, master=False), A)
    ip._processEventTmg(bytes([0, 0, 0, 0, 1]) + tmg(16), A)
    m._eventTimerCallback()
    got = m.getEventCollection()
    assert [(p, e[0]) for p, e, _ in got] == [(2, 0x1234), (1, 16)]
    assert ip.getLostDeviceInfo(A, 1) is True
