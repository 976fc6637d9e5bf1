"""The simulation master driver as an object: construction, the
communication check, connecting, disconnecting and reconnecting, port modes and
configuration, and the number of ports."""
import json

import pytest

from brevant.base import Ostrel
from brevant.base import _Mirtane as M
from brevant.base import _PelvaneBase as P
from host.sim_drivers import attach, spy

MD = P.IoddMasterDriver
Mode = MD.Mode
Insp = MD.InspectionLevel
EvType, EvMode = P.Pelvane.EventType, P.Pelvane.EventMode


def registry():
    return P.IoddBaseDriver.commonDrivers


# -- construction -------------------------------------------------------------


def test_new_master_is_plugged_in_registered_and_not_connected(make_master, host):
    drv = make_master("sim")
    assert (drv.numPorts, drv.core.numPorts, drv.connected(), drv.pluggedin()) == \
        (16, 16, False, True)
    assert drv.core._masterEventMode == "TMG"
    assert registry().getMasterDriver("sim") is drv
    assert drv._commThreadLock is drv.core._commThreadLock
    for cache in ("_inspLevels", "_portModes", "_dioModes"):
        assert getattr(drv, cache) is getattr(drv.core, cache)
    assert drv.commands is MD._emptyCommands
    assert (drv.events, drv.eventCounters) == ([None] * 16, [0] * 16)
    assert host._logger.texts("info")[0] == 'Created simulation master "sim".'
    assert repr(drv) == drv.core._getInfo("SimMasterDriver")
    assert list(json.loads(repr(drv))) == ["SimMasterDriver"]


def test_state_queries_before_connecting(make_master):
    drv = make_master("sim", numPorts=4)
    with pytest.raises(Ostrel.MasterNotConnectedException, match="Master not connected"):
        drv.getDevices()
    assert drv.getMasterInfo() is None and drv.getDeviceInfo(logger=object()) is None


def test_second_master_at_an_address_fails_and_leaves_the_first(make_master):
    first = make_master("sim", numPorts=2)
    with pytest.raises(Ostrel.DriverException, match='master already active for "sim"'):
        M.SimMasterDriver(first.baseDrv, "sim")
    assert registry().getMasterDriver("sim") is first and first.numPorts == 2


@pytest.mark.parametrize("kwargs, error", [
    (dict(address=None), Ostrel.TalvoxException),
    (dict(address="s2", numPorts=1025), Ostrel.TalvoxException),
    (dict(address="s3", masterEventMode="ABC"), ValueError),
])
def test_failed_construction_registers_nothing(sim_env, kwargs, error):
    with pytest.raises(error):
        M.SimMasterDriver(sim_env, **kwargs)
    assert registry().getMasterAddresses() == []


def test_construction_without_host_logs_nothing_and_succeeds(make_master):
    assert Ostrel.CommonDriverManager.iodd is None
    assert make_master("quiet", numPorts=1).pluggedin() is True


def test_connect_at_construction(make_master, host):
    drv = make_master("sim", numPorts=2, connect=True)
    assert drv.connected() and registry().checkActiveMasterDriver("sim")
    assert drv.getPortModes() == [Mode.OPERATE, Mode.OPERATE]


# -- connecting -------------------------------------------------------------------


def test_connect_activates_registers_measures_and_starts_the_timer(make_master, host):
    drv = make_master("sim", numPorts=3)
    drv.connect()
    assert (drv.connected(), drv.core._connected) == (True, True)
    assert drv.getPortModes() == [Mode.OPERATE] * 3
    assert drv._inspLevels == [()] * 3
    assert registry().getActiveMasterDriver("sim") is drv
    assert drv.stat.masterConnectDuration.count == 1
    assert drv._eventTimer is not None and drv._eventTimer.name == "EventTimer (Sim: sim)"
    assert drv.getMasterInfo()["Product Code"] == "Dovrane"


@pytest.mark.parametrize("options, check, activate, modes", [
    ({"activatePorts": "off"}, False, True, [Mode.INACTIVE, Mode.OPERATE]),
    ({"activatePorts": "OFF"}, False, True, [Mode.OPERATE, Mode.OPERATE]),
    ({"activatePorts": False}, False, True, [Mode.OPERATE, Mode.OPERATE]),
    ({"portMode": "PreOperate"}, False, True, [Mode.PREOPERATE, Mode.OPERATE]),
    (None, True, True, [Mode.OPERATE, Mode.OPERATE]),
    (None, False, False, [Mode.INACTIVE, Mode.OPERATE]),
])
def test_connect_options(make_master, host, options, check, activate, modes):
    drv = make_master("sim", numPorts=2)
    # Port 1 already in OPERATE, with a configuration that must stay.
    drv.connect({"activatePorts": "off"}, check=True)
    drv.setPortConfig(1, Mode.OPERATE, inBytes=4)
    drv.disconnect()
    drv.connect(options, check, activate)
    assert drv.getPortModes() == modes
    assert drv.core._cfgPdInBytes[1] == 4
    assert registry().checkActiveMasterDriver("sim")
    assert (drv._eventTimer is None) == check


@pytest.mark.parametrize("prepare, error, text", [
    (lambda d: d.connect(check=True), Ostrel.DriverException, "Master already connected: sim"),
    (lambda d: d.unplug(), Ostrel.SimNotPluggedinException,
     "Simulation device or master not plugged in"),
    (lambda d: setattr(d.core, "_valid", False), Ostrel.DriverException,
     "Simulation master instance is invalid"),
])
def test_connect_refused(make_master, host, prepare, error, text):
    drv = make_master("sim", numPorts=2)
    prepare(drv)
    connected = drv.connected()
    with pytest.raises(error, match=text):
        drv.connect()
    assert drv.connected() == connected


@pytest.mark.parametrize("options, error", [
    ({"portMode": "sideways"}, ValueError),
])
def test_failed_activation_leaves_the_master_disconnected(make_master, host, options, error):
    drv = make_master("sim", numPorts=2)
    with pytest.raises(error):
        drv.connect(options)
    assert (drv.connected(), drv.core._connected) == (False, False)
    assert not registry().checkActiveMasterDriver("sim")


def test_address_active_elsewhere_leaves_the_master_disconnected(make_master, host):
    drv = make_master("sim", numPorts=1)
    registry().addActiveMasterDriver("sim", make_master("other", numPorts=1))
    with pytest.raises(Ostrel.DriverException,
                       match="Active master already registered for sim."):
        drv.connect()
    assert (drv.connected(), drv.core._connected) == (False, False)


def test_failed_statistics_undo_the_connection(make_master, host, monkeypatch):
    drv = make_master("sim", numPorts=1)
    monkeypatch.setattr(P.IoddBaseDriver, "globalStat", None)
    with pytest.raises(AttributeError):
        drv.connect()
    assert (drv.connected(), drv.core._connected, drv._eventTimer) == (False, False, None)
    assert not registry().checkActiveMasterDriver("sim")


def test_ctrl_c_while_undoing_a_connect_reaches_the_caller(make_master, host, monkeypatch):
    drv = make_master("sim", numPorts=1)
    reg = registry()
    remove = reg.removeActiveMasterDriver

    def interrupted(*args, **kwargs):
        remove(*args, **kwargs)
        raise KeyboardInterrupt

    with monkeypatch.context() as mp:
        mp.setattr(P.IoddBaseDriver, "globalStat", None)
        mp.setattr(reg, "removeActiveMasterDriver", interrupted)
        with pytest.raises(KeyboardInterrupt):
            drv.connect()
    assert (drv.connected(), drv.core._connected) == (False, False)
    drv.connect()
    assert drv.connected() and registry().checkActiveMasterDriver("sim")


def cut_logged_connection(drv, host, mp):
    # The registry logs the new active master through the host after it
    # registered it.
    debug = host._logger.debug

    def cut(fmt, *args):
        if "master connected" in fmt:
            raise KeyboardInterrupt
        debug(fmt, *args)
    mp.setattr(host._logger, "debug", cut, raising=False)


def cut_timer_setup(drv, host, mp):
    def cut():
        raise KeyboardInterrupt
    mp.setattr(drv, "_setupEventTimer", cut)


def cut_timer_start(drv, host, mp):
    # The event timer runs, then its set-up is interrupted.
    def cut():
        raise KeyboardInterrupt
    mp.setattr(drv, "_startEventCallback", cut)


@pytest.mark.parametrize("cut", [cut_logged_connection, cut_timer_setup, cut_timer_start])
def test_interrupted_connect_is_undone(make_master, host, monkeypatch, cut):
    drv = make_master("sim", numPorts=1)
    with monkeypatch.context() as mp:
        cut(drv, host, mp)
        with pytest.raises(KeyboardInterrupt):
            drv.connect()
    assert (drv.connected(), drv.core._connected, drv._eventTimer) == (False, False, None)
    assert not registry().checkActiveMasterDriver("sim")
    drv.connect()
    assert drv.connected() and registry().getActiveMasterDriver("sim") is drv
    assert drv._eventTimer is not None


def test_disconnect_cut_short_leaves_the_master_connected(make_master, host, monkeypatch):
    drv = make_master("sim", numPorts=1)
    drv.connect()

    def cut(*args, **kwargs):
        raise KeyboardInterrupt
    with monkeypatch.context() as mp:
        mp.setattr(drv, "setPortModes", cut)
        with pytest.raises(KeyboardInterrupt):
            drv.disconnect({"disconnectPortMode": "inactive"})
    assert drv.connected() and registry().getActiveMasterDriver("sim") is drv
    assert drv._eventTimer is not None
    drv.disconnect()
    assert not drv.connected() and drv._eventTimer is None


@pytest.mark.parametrize("force", [False, True])
def test_disconnect_cut_at_the_registry_log_line_finishes(make_master, host, monkeypatch, force):
    drv = make_master("sim", numPorts=1)
    drv.connect()
    debug = host._logger.debug

    def cut(fmt, *args):
        # The registry logs the master's removal once it has removed it.
        if "disconnected" in fmt:
            raise KeyboardInterrupt
        debug(fmt, *args)
    with monkeypatch.context() as mp:
        mp.setattr(host._logger, "debug", cut, raising=False)
        with pytest.raises(KeyboardInterrupt):
            drv.disconnect(force=force)
    assert (drv.connected(), drv.core._connected, drv._eventTimer) == (False, False, None)
    assert not registry().checkActiveMasterDriver("sim")
    drv.connect()
    assert drv.connected() and registry().getActiveMasterDriver("sim") is drv
    drv.disconnect()


def test_reconnect(make_master):
    drv = make_master("sim", numPorts=1)
    assert drv.reconnect() is None
    drv.unplug()
    with pytest.raises(Ostrel.DriverException,
                       match=r"^Master not found: sim - Simulator \(Dovrane\)$"):
        drv.reconnect()
    assert not drv._threadLock.locked()


# -- the communication check ------------------------------------------------------


def test_unplugged_master_fails_communication_until_plugged_in_again(make_master, host,
                                                                    monkeypatch):
    drv = make_master("sim", numPorts=2)
    devices = spy(monkeypatch, drv.core, "getDevices", result=["devices"])
    infos = spy(monkeypatch, drv.core, "getDeviceInfo", result={"info": 1})
    drv.connect()
    drv.unplug(force=True)
    assert drv.connected() is True and drv.hasConnectionError() is True
    for call in (drv.getDevices, drv.getMasterInfo, drv.getDeviceInfo, lambda: drv.read(0, 16)):
        with pytest.raises(Ostrel.CommunicationFailedError, match="Communication failed"):
            call()
    drv.plugin()
    assert drv.getMasterInfo()["Address"] == "sim"
    assert drv.getDeviceInfo(1, range(16, 18), logger=object()) == {"info": 1}
    assert drv.getDeviceInfo() == {"info": 1}
    assert infos == [(1, range(16, 18)), (None, range(16, 25))]
    assert drv.getDevices(3, [1]) == ["devices"] and devices == [(3, [1], None)]


def test_not_connected_is_reported_before_unplugged(make_master):
    drv = make_master("sim", numPorts=1)
    drv.unplug()
    with pytest.raises(Ostrel.MasterNotConnectedException):
        drv._checkComm()


# -- disconnecting --------------------------------------------------------------------


def test_disconnect_and_connect_again(make_master, host):
    drv = make_master("sim", numPorts=3)
    drv.connect()
    assert drv.core._iolMode == [2, 2, 2]
    drv.disconnect({"disconnectPortMode": "inactive"})
    assert (drv.connected(), drv.core._connected, drv._eventTimer) == (False, False, None)
    assert drv.core._iolMode == [-1, -1, -1]
    assert drv.core._cfgPortMode == [Mode.INACTIVE] * 3
    assert not registry().checkActiveMasterDriver("sim")
    with pytest.raises(Ostrel.DriverException, match='^Master "sim" already disconnected.$'):
        drv.disconnect()
    assert drv.disconnect(removeDriverOrigin=True) is None
    drv.connect()
    assert drv.connected()


def test_refused_disconnect_changes_nothing(make_master, host):
    """Open device drivers refuse an unforced disconnect before the timer is
    stopped or a port mode changed."""
    drv = make_master("sim", numPorts=2)
    drv.connect()
    device = attach(drv, 1, host)
    device.connect()
    timer = drv._eventTimer
    with pytest.raises(Ostrel.TalvoxException, match="Master has active connections to devices"):
        drv.disconnect({"disconnectPortMode": "inactive"})
    assert drv.connected() and drv._eventTimer is timer and timer.is_alive()
    assert drv.getPortModes() == [Mode.OPERATE, Mode.OPERATE]
    drv.disconnect(force=True)
    assert not drv.connected() and not device.connected()


def test_manager_removes_a_connected_master(make_master, host):
    drv = make_master("sim", numPorts=1)
    drv.connect()
    registry().removeMasterDriver("sim", True)
    assert (drv.connected(), drv.core._connected, drv.core._iolMode) == (False, False, [-1])
    assert not registry().checkMasterDriver("sim")


# -- port modes and configuration -----------------------------------------------------


@pytest.fixture
def connected(make_master, host):
    drv = make_master("sim", numPorts=4)
    drv.connect({"activatePorts": "off"})
    return drv


@pytest.mark.parametrize("call", [
    lambda d: d.setPortConfig(1), lambda d: d.getPortConfig(1), lambda d: d.getPortModes(),
    lambda d: d.setPortModes(1, Mode.OPERATE), lambda d: d.getPortMode(1)])
def test_port_operations_need_a_connected_master(make_master, monkeypatch, call):
    drv = make_master("sim", numPorts=2)
    calls = [spy(monkeypatch, drv.core, name) for name in
             ("setPortConfig", "getPortConfig", "getPortModes", "getPortMode")]
    with pytest.raises(Ostrel.MasterNotConnectedException):
        call(drv)
    assert calls == [[]] * 4


def test_port_config_alone_stores_defaults_without_event(connected, monkeypatch):
    calls = spy(monkeypatch, connected.core, "setPortConfig")
    connected.setPortConfig("2")
    assert calls == [("2", None, None, 32, 32, MD.DataStorageCfg.DISABLED,
                      MD.IolVersion.IOL_11, Insp.NO_CHECK, 0, 0, True, False)]
    assert connected._inspLevels[2] == () and connected.events[2] is None


@pytest.mark.parametrize("eventMode, vid, did, code", [
    ("TMG", 6, 7, 67), ("TMG", 5, 8, 68), ("STD", 6, 7, 0x1802), ("IFM", 5, 8, 0x1803),
    ("TMG", 5, 7, None),
])
def test_identity_mismatch_raises_an_error_event(make_master, host, eventMode, vid, did, code):
    drv = make_master("sim", numPorts=4, masterEventMode=eventMode)
    drv.connect({"activatePorts": "off"}, check=True)
    sim = attach(drv, 1, host)
    sim.core.vendorId, sim.core.deviceId = 5, 7
    drv.setPortConfig(1, Mode.OPERATE, inspLevel=Insp.COMPATIBLE, vid=vid, did=did)
    assert drv._inspLevels[1] == (vid, did)
    if code is None:
        assert drv.readEvent() == (None, None, False)
    else:
        port, record, dio = drv.readEvent()
        assert (port, record[:4], dio) == (1, (code, EvType.ERROR, EvMode.APPEARED,
                                                P.Pelvane.EventSource.MASTER), False)
        assert drv._getWrongDeviceInfo(1) is True


def test_port_modes_of_a_selection(connected, monkeypatch):
    calls = spy(monkeypatch, connected.core, "setPortConfig")
    connected.setPortModes([3, 0, 1], Mode.SIO_INPUT)
    assert [(c[0], c[10]) for c in calls] == [(3, False), (0, False), (1, True)]
    assert connected.getPortModes() == [Mode.SIO_INPUT, Mode.SIO_INPUT, Mode.INACTIVE,
                                        Mode.SIO_INPUT]
    assert connected.getPortModes(3) == Mode.SIO_INPUT
    assert connected.getPortMode(3) == Mode.SIO_INPUT
    assert connected._inspLevels == [(), (), None, ()]


def test_port_config_refreshes_the_cached_inspection_level(connected):
    connected.core._cfgInspLevel[2] = Insp.IDENTICAL
    connected.core._cfgVid[2], connected.core._cfgDid[2] = 9, 10
    config = connected.getPortConfig(2.0)
    assert config["inspLevel"] == Insp.IDENTICAL and connected._inspLevels[2] == (9, 10)
    assert connected.getCachedInspectionLevel(2) == (9, 10)
    # A port beyond the last has nothing to refresh the cache from.
    assert connected.getPortConfig(4) == {} and len(connected._inspLevels) == 4


def test_device_checks(connected, host):
    assert (connected.getLostDeviceInfo(1), connected._getWrongDeviceInfo(1)) == (False, None)
    host.inspectionLevelWrong = None
    assert connected.isWrongDevice(host) is None
    host.inspectionLevelWrong, host.lostDevice = True, True
    assert connected.isWrongDevice(host) is False
    host.lostDevice = False
    assert connected.isWrongDevice(host) is True


# -- number of ports ----------------------------------------------------------------


def per_port_lists(drv):
    core = drv.core
    return [core._iolMode, core._cfgPortMode, core._cfgDioMode, core._cfgDsMode,
            core._cfgIolRev, core._cfgInspLevel, core._cfgVid, core._cfgDid,
            core._cfgPdInBytes, core._cfgPdOutBytes, core._dataStorage, core.evPdOutStatus,
            core.pdOut, core._digitalOutput, drv._inspLevels, drv._portModes, drv._dioModes,
            drv.events, drv.eventCounters]


def test_new_ports_get_their_defaults(make_master):
    drv = make_master("sim", numPorts=4)
    drv.core.evPdOutStatus[0][0] = True
    drv.setNumPorts(6)
    assert [lst[4] for lst in per_port_lists(drv)] == [
        -1, Mode.INACTIVE, MD.DioMode.INPUT, MD.DataStorageCfg.DISABLED, MD.IolVersion.IOL_11,
        Insp.NO_CHECK, 0, 0, 32, 32, None, [False, True], bytearray(1), 0, None, None, None,
        None, 0]
    assert all(len(lst) == 6 for lst in per_port_lists(drv))
    assert drv.core.evPdOutStatus[4] is not drv.core.evPdOutStatus[5]
    assert drv.core.evPdOutStatus[0] == [True, True]
    assert drv._eventCollections is None and (drv.numPorts, drv.core.numPorts) == (6, 6)


def test_port_count_limits(make_master, host):
    drv = make_master("sim", numPorts=16)
    attach(drv, 5, host)
    drv.setNumPorts(6)
    for count, text in ((5, "Cannot remove connected ports. Please disconnect them first."),
                        (1025, r"Max. number of ports exceeded \(max. 1024\)"),
                        (-1, "must not be negative")):
        with pytest.raises(Ostrel.TalvoxException, match=text):
            drv.setNumPorts(count)
        assert drv.numPorts == 6 and all(len(lst) == 6 for lst in per_port_lists(drv))
    drv.setNumPorts(1024)
    assert len(drv.eventCounters) == 1024


def test_shrinking_drops_the_removed_ports_and_their_pending_events(make_master, host):
    drv = make_master("sim", numPorts=8)
    drv.connect(check=True)
    for port in (1, 6, 2, 7):
        drv.triggerEvent(port, 16, EvType.ERROR, EvMode.APPEARED)
    drv.core.pdOut[3] = bytearray(b"\x07")
    drv.setNumPorts(4)
    assert all(len(lst) == 4 for lst in per_port_lists(drv))
    assert drv.core.pdOut[3] == bytearray(b"\x07")
    assert list(drv.eventOrder) == [1, 2]
    assert [drv.readEvent()[0] for _ in range(3)] == [1, 2, None]
    drv.setNumPorts(0)
    assert all(lst == [] for lst in per_port_lists(drv))


def test_event_collections_follow_the_port_count(make_master, host):
    drv = make_master("sim", numPorts=2, options={"eventCheckPeriod": 0.1})
    drv._eventCollections, drv.eventCollectionFifo = [None, [("e", False)]], [0, 1]
    drv.setNumPorts(3)
    assert (drv._eventCollections, drv.eventCollectionFifo) == ([None, [("e", False)], None],
                                                                [0, 1, 0])
    drv.setNumPorts(1)
    assert (drv._eventCollections, drv.eventCollectionFifo) == ([None], [0])
