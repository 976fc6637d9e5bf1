"""Reconnection of IP masters and the shared disconnect steps.

The ICMP probe and the sleeps go through the module's `icmplib` and `time`,
which the tests replace: nothing leaves the process and nothing really sleeps.
"""
import json
import socket

import pytest
import urllib3

from brevant.base import Ostrel
from brevant.base import _PelvaneBase as pb
from fake_master import FakeMaster
from host import Talvox
from support import RecordingLogger, as_rest_reports, past_deadline

Mode = pb.IoddMasterDriver.Mode


class Reply:
    def __init__(self, alive):
        self.is_alive = alive


class Pinger:
    """Stands in for icmplib: answers each ping from a script of outcomes."""

    def __init__(self, *script):
        self.script = list(script)
        self.pings = []

    def ping(self, address, count=4, timeout=2, privileged=True, **kwargs):
        self.pings.append((address, count, timeout, privileged))
        outcome = self.script.pop(0) if len(self.script) > 1 else self.script[0]
        if isinstance(outcome, BaseException):
            raise outcome
        return Reply(outcome)


@pytest.fixture
def pinger(monkeypatch):
    def install(*script):
        p = Pinger(*script)
        monkeypatch.setattr(pb, "icmplib", p)
        return p
    return install


class TcpLike(FakeMaster):
    def tcpReconnect(self):
        self.calls.append(("tcpReconnect",))


@pytest.fixture
def tcp_master(monkeypatch, registry, stats):
    # Counted as a TCP master without the TCP transport's own set-up.
    monkeypatch.setattr(pb, "TcpMasterDriver", TcpLike)
    return TcpLike()


@pytest.fixture
def udp_master(registry, stats):
    class UdpBase(pb.UdpBaseDriver):
        pass

    return FakeMaster(baseDrv=object.__new__(UdpBase))


def test_master_that_never_answers_is_tried_five_times(tcp_master, pinger, clock):
    p = pinger(False)
    with pytest.raises(Ostrel.DriverException) as info:
        tcp_master.reconnect()
    assert info.value.message == "Master not found: 127.0.0.9 - None"
    assert p.pings == [("127.0.0.9", 1, 0.5, False)] * 5
    assert clock.sleeps == [0.3] * 5


def test_udp_master_is_tried_five_times_and_others_once(udp_master, master, pinger, clock):
    p = pinger(False)
    with pytest.raises(Ostrel.DriverException):
        udp_master.reconnect()
    assert len(p.pings) == 5
    p = pinger(False)
    master._masterInfo = {"Product Name": "Master 8", "Product Code": "M8"}
    with pytest.raises(Ostrel.DriverException) as info:
        master.reconnect()
    assert len(p.pings) == 1
    assert info.value.message == "Master not found: 127.0.0.9 - Master 8 (M8)"


def test_answer_on_second_attempt_reconnects_and_reads_info(tcp_master, pinger, clock):
    p = pinger(False, True)
    tcp_master.info = {"Product Name": "Master 8"}
    assert tcp_master.reconnect() is None
    assert len(p.pings) == 2 and clock.sleeps == [0.3]
    assert tcp_master.calls == [("tcpReconnect",), ("getMasterInfo",)]


def test_empty_master_info_fails_without_further_attempts(tcp_master, pinger, clock):
    p = pinger(True)
    tcp_master.info = {}
    with pytest.raises(Ostrel.DriverException) as info:
        tcp_master.reconnect()
    assert len(p.pings) == 1
    assert info.value.message == "Master not found: 127.0.0.9 - {}"


def test_comm_errors_are_retried_after_a_pause(tcp_master, pinger, clock):
    p = pinger(Ostrel.CommException("garbled"), True)
    tcp_master.info = {"Product Name": "M"}
    assert tcp_master.reconnect() is None
    assert len(p.pings) == 2 and clock.sleeps == [0.3]


@pytest.mark.parametrize("error", [
    OSError("unreachable"), TimeoutError(), socket.gaierror(), socket.timeout(),
    urllib3.exceptions.ConnectTimeoutError(), urllib3.exceptions.LocationValueError("x"),
    json.decoder.JSONDecodeError("bad", "", 0),
    # as a request layer reports them
    as_rest_reports(urllib3.exceptions.MaxRetryError(None, "/", "refused")),
    as_rest_reports(ConnectionRefusedError("refused")),
    past_deadline(),
])
def test_network_errors_end_the_loop_after_the_third_attempt(tcp_master, pinger, clock, error):
    p = pinger(error)
    with pytest.raises(Ostrel.DriverException, match="Master not found"):
        tcp_master.reconnect()
    assert len(p.pings) == 3 and clock.sleeps == []


def test_other_errors_pass_through(tcp_master, pinger, clock):
    pinger(KeyError("no probe"))
    with pytest.raises(KeyError):
        tcp_master.reconnect()


# ---------------------------------------------------------------------------
# _disconnectDefault


@pytest.fixture
def host():
    return Talvox(RecordingLogger())


def port_configs(m):
    return [(c[1]["port"], c[1]["pinCQ"]) for c in m.calls if c[0] == "setPortConfig"]


def test_whole_master_stops_event_timer_and_sets_disconnect_mode(master, host, clock):
    master.calls.clear()
    master._disconnectDefault(None, {"disconnectPortMode": "inactive"}, iodd=host)
    assert master.calls[0] == ("_stopEventTimer", True)
    assert port_configs(master) == [(p, Mode.INACTIVE) for p in range(4)]
    assert not master._threadLock.locked() and clock.sleeps == []


@pytest.mark.parametrize("options,check,defMode", [
    (None, False, Mode.INACTIVE), ({}, False, Mode.INACTIVE),
    ({"disconnectPortMode": "inactive"}, True, None), ({"other": 1}, False, None),
])
def test_port_modes_untouched(master, host, clock, options, check, defMode):
    master._disconnectDefault(2, options, check, host, defMode)
    assert port_configs(master) == []


def test_default_mode_when_option_absent(master, host, clock):
    master._disconnectDefault(2, {"other": 1}, defMode=Mode.SIO_INPUT, iodd=host)
    assert port_configs(master) == [(2, Mode.SIO_INPUT)]


def test_bad_mode_is_logged_and_disconnect_goes_on(master, host, clock):
    master._disconnectDefault(1, {"disconnectPortMode": "sideways"}, iodd=host)
    assert port_configs(master) == []
    assert host._logger.lines == [("info", "Mode 'sideways' not defined")]


def test_device_level_call_leaves_event_timer_and_other_streams(master, host, clock):
    master._pdTimer, master._pdPort = object(), 3
    master._disconnectDefault(1, None, iodd=host)
    assert master.calls == []
    master._disconnectDefault(3, None, iodd=host)
    assert master.calls == [("streamProcessDataStop", 3)]
    assert host._logger.lines == [
        ("warning", "127.0.0.9: Disconnecting while streaming active. Stopping it.")]


def test_host_logger_is_the_default(master, clock, monkeypatch):
    h = Talvox(RecordingLogger())
    monkeypatch.setattr(Ostrel.CommonDriverManager, "iodd", h, raising=False)
    master._pdTimer, master._pdPort = object(), 0
    master._disconnectDefault(None)
    assert h._logger.lines[0][0] == "warning"


def test_waits_for_a_running_event_check_without_holding_the_lock(master, host, clock):
    seen = []

    def tick(seconds):
        seen.append(master._threadLock.locked())
        if len(seen) == 2:
            master._eventTimerCbActive = False

    clock.sleep = tick
    master._eventTimerCbActive = True
    master._disconnectDefault(None, iodd=host)
    assert seen == [False, False]
    assert master.calls[0] == ("_stopEventTimer", True)


def test_wait_for_event_check_is_bounded(master, host, clock):
    master._eventTimerCbActive = True
    master._disconnectDefault(None, iodd=host)
    assert clock.sleeps == [0.5] * 7
    assert master.calls[0] == ("_stopEventTimer", True)


# ---------------------------------------------------------------------------
# _disconnectMaster


class Device:
    def __init__(self, log, name, connected=True, host=None):
        self.log, self.name, self._connected = log, name, connected
        self._connectediodd = host

    def connected(self):
        return self._connected

    def disconnect(self, options=None):
        self.log.append((self.name, options))


class HostDevice:
    def __init__(self, log, name):
        self.log, self.name = log, name

    def disconnect(self):
        self.log.append((self.name,))


def test_not_active_master_is_left_alone(master, registry):
    master._connected = True
    registry.ports[master.address] = {0: object()}
    assert master._disconnectMaster(force=True) is None
    assert master._connected is True and registry.removed == []


def test_devices_refuse_unless_forced(master, registry):
    registry.active.add(master.address)
    master._connected = True
    log = []
    registry.ports[master.address] = {1: Device(log, "d1")}
    for check in (False, True):
        with pytest.raises(Ostrel.TalvoxException) as info:
            master._disconnectMaster(checkOnly=check)
        assert info.value.message == ("Master has active connections to devices: 127.0.0.9. "
                                      "Use force to disconnect anyway.")
    assert master._disconnectMaster(force=True, checkOnly=True) is None
    assert log == [] and master._connected is True and registry.removed == []


def test_forced_disconnect_disconnects_devices_and_unregisters(master, registry):
    registry.active.add(master.address)
    master._connected = True
    log = []
    registry.ports[master.address] = {
        2: Device(log, "d2", host=HostDevice(log, "h2")),
        0: Device(log, "d0", connected=False)}
    master._disconnectMaster({"o": 1}, force=True)
    assert log == [("h2",), ("d2", {"o": 1})]
    assert master._connected is False and registry.removed == [("127.0.0.9", True)]


def test_remove_driver_origin_leaves_registry_to_caller(master, registry):
    registry.active.add(master.address)
    master._connected = True
    master._disconnectMaster(removeDriverOrigin=True)
    assert master._connected is False and registry.removed == []
    registry.ports[master.address] = {}
    master._disconnectMaster()
    assert registry.removed == [("127.0.0.9", False)]


def test_life_of_a_master_with_the_driver_manager(monkeypatch, stats):
    registry = Ostrel.CommonDriverManager()
    monkeypatch.setattr(pb.IoddBaseDriver, "commonDrivers", registry)

    class Base:
        _active = True

        @staticmethod
        def driverName():
            return "FAKE"

        def close(self):
            pass

    class Family(FakeMaster):
        @staticmethod
        def getBaseDriverType():
            return Base

    class Device:
        _connectediodd = None

        def connected(self):
            return True

        def disconnect(self, options=None, iodd=None):
            registry.removePort(m.address, 1, None)

    registry.addBaseDriver(Base())
    m = Family()
    registry.addMasterDriver(m.address, m)
    with pytest.raises(Ostrel.DriverException, match='already active for "127.0.0.9"'):
        Family()
    registry.addActiveMasterDriver(m.address, m)
    m._connected = True
    registry.addPort(m.address, 1, Device())
    assert (m._getPorts(True), m._getPorts(False)) == ([1], [0, 2, 3])
    with pytest.raises(Ostrel.TalvoxException, match="active connections"):
        m._disconnectMaster()
    m._disconnectMaster(force=True)
    assert m.connected() is False and not registry.checkActiveMasterDriver(m.address)
    assert registry.checkMasterDriver(m.address)  # still known
