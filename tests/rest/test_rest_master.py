"""RestMasterDriver and RestIpMasterDriver against the fake REST master:
resource paths, request wrappers, port modes and configuration, port count,
connecting and disconnecting."""
import json

import pytest

from brevant.base import Ostrel
from brevant.base import _PelvaneBase as pb
from brevant.base import _Pelvane as pv
from support import (WatchedLock, handler_asks_its_busy_http_master, handler_call_while_waiting,
                     sigint_rig)

M = pv.RestMasterDriver
Mode = pb.IoddMasterDriver.Mode
Dio = pb.IoddMasterDriver.DioMode
Ver = pb.IoddMasterDriver.IolVersion
Ds = pb.IoddMasterDriver.DataStorageCfg
Insp = pb.IoddMasterDriver.InspectionLevel


@pytest.fixture
def master(drv, fake):
    md = drv.getMaster(fake.address, options={"activatePorts": "off"}, connect=True)
    yield md
    if md.connected():
        md.disconnect()




@pytest.mark.parametrize("call, expected", [
    (lambda: M._getBaseAdr(), "/iolink/v1/"),
    (lambda: M._getBaseAdr("api"), "/api/"),
    (lambda: M._getBaseAdr("/api/"), "/api/"),
    (lambda: M._getBaseAdr(""), "/"),
    (lambda: M._getGatewayAdr(), "/iolink/v1/gateway/"),
    (lambda: M._getGatewayEventAdr(), "/iolink/v1/gateway/events"),
    (lambda: M._getMastersAdr(), "/iolink/v1/masters"),
    (lambda: M._getMasterAdr(1), "/iolink/v1/masters/1/"),
    (lambda: M._getPortAdr(0), "/iolink/v1/masters/1/ports/1/"),
    (lambda: M._getPortAdr(7, 2), "/iolink/v1/masters/2/ports/8/"),
    (lambda: M._getPortAdr(0, base="api"), "/api/masters/1/ports/1/"),
    (lambda: M._getDevAdr(0), "/iolink/v1/devices/master1port1/"),
    (lambda: M._getDevAdr((2, 0)), "/iolink/v1/devices/master2port1/"),
    (lambda: M._getDevAdr("sensor1"), "/iolink/v1/devices/sensor1/"),
    (lambda: M._getDevsAdr(), "/iolink/v1/devices/"),
    (lambda: M._getParamAdr(16), "parameters/16/value"),
    (lambda: M._getParamAdr(16, 2), "parameters/16/subindices/2/value"),
    (lambda: M._getParamAdr(16, -1), "parameters/16/value"),
    (lambda: M._getDsAdr(3), "/iolink/v1/masters/1/ports/4/datastorage"),
    (lambda: M._getBlockAdr(3), "/iolink/v1/devices/master1port4/blockparametrization"),
    (lambda: M._getIolEventAdr(0), "/iolink/v1/devices/master1port1/events"),
])
def test_paths(call, expected):
    assert call() == expected


def test_path_errors():
    with pytest.raises(ValueError):
        M._getDevAdr((1, 2, 3))
    with pytest.raises(TypeError):
        M._getDevAdr([1, 0])
    with pytest.raises(TypeError):
        M._getMasterAdr()


def test_wrappers_read_address_send_and_auth(master, fake):
    fake.clear()
    master._getTlg(M._getPortAdr(0) + "status", master._getStat(0))
    master._auth = "Bearer abc"
    master._getTlg(M._getPortAdr(0) + "configuration", master._getStat(0), {"mode": "DEACTIVATED"})
    with fake.lock:
        auth = [r["headers"].get("Authorization") for r in fake.requests]
    assert auth == [None, "Bearer abc"]
    assert master._getTlgWithNoneCode("/iolink/v1/nothing", master._getStat(0), 103) is None
    with pytest.raises(Ostrel.RequestException):
        master._getTlgWithNoneCode("/iolink/v1/nothing", master._getStat(0), 104)


def test_connect_reads_port_count_and_modes(master, fake, drv, manager):
    assert master.connected() and master.numPorts == 4
    assert master._portModes == [Mode.OPERATE] * 4 and master._portsActivated == [True] * 4
    assert master._cqIqInStates == [[None] * 4] * 3
    assert master._cqIqInStates[0] is not master._cqIqInStates[1]
    assert isinstance(master.commands, M.RestMasterCommands)
    assert manager.checkActiveMasterDriver(master.address)
    with pytest.raises(Ostrel.DriverException, match=r"already connected\.$"):
        master.connect()
    master.disconnect()
    assert not master.connected() and not manager.checkActiveMasterDriver(master.address)
    with pytest.raises(Ostrel.DriverException, match=r"already disconnected\.$"):
        master.disconnect()
    fake.clear()
    master.connect(activatePorts=False)
    assert not any(p.endswith("capabilities") for p in fake.paths())


def test_created_without_connect_is_known_not_active(drv, fake, manager):
    md = drv.getMaster(fake.address)
    assert not md.connected() and md.numPorts == 0
    assert manager.checkMasterDriver(fake.address)
    assert not manager.checkActiveMasterDriver(fake.address)
    assert fake.paths().count("/iolink/v1/gateway/identification") == 2


@pytest.mark.parametrize("mac, cls", [("00:19:31:00:00:01", "BalluffRestMasterCommands"),
                                      ("00:06:77:00:00:01", "SickRestMasterCommands"),
                                      ("00-19-31-00-00-01", "RestMasterCommands")])
def test_command_set_by_mac(drv, fake, mac, cls):
    fake.gateway["macAddress"] = mac
    md = drv.getMaster(fake.address)
    assert type(md.commands) is getattr(M, cls)


def test_port_count_zero_is_malfunction(drv, fake):
    fake.ports = []
    with pytest.raises(Ostrel.MasterMalfunctionException):
        drv.getMaster(fake.address, connect=True)
    assert not any("/ports/" in p for p in fake.paths())


def test_port_count_kept_lists(master, fake):
    status = master._status
    master._getNumPorts()
    assert master._status is status
    fake.ports.extend(fake.new_port() for _ in range(4))
    fake.ports[5]["configuration"]["mode"] = "DEACTIVATED"
    master._getNumPorts({"activatePorts": "on"})
    assert master.numPorts == 8 and master._status == [0] * 8 and master._status is not status
    assert master._portsActivated == [True] * 5 + [False] + [True] * 2


@pytest.mark.parametrize("cfg, status, expected, requests", [
    ({"mode": "IOLINK_AUTOSTART", "iqConfiguration": "DIGITAL_INPUT",
      "validationAndBackup": "TYPE_COMPATIBLE_DEVICE_V1.1", "vendorId": 26, "deviceId": 5},
     "DEVICE_ONLINE", (Mode.OPERATE, Ver.IOL_11, Ds.DISABLED, Insp.NO_CHECK, 26, 5, Dio.INPUT,
                       "ok"), 2),
    ({"mode": "IOLINK_MANUAL", "iqConfiguration": "NOT_SUPPORTED",
      "validationAndBackup": "TYPE_COMPATIBLE_DEVICE_V1.0"},
     "NOT_AVAILABLE", (Mode.OPERATE, Ver.IOL_10, Ds.DISABLED, Insp.COMPATIBLE, None, None,
                       Dio.NOT_SUPPORTED, "not connected"), 2),
    ({"mode": "IOLINK_MANUAL", "iqConfiguration": "DIGITAL_OUTPUT",
      "validationAndBackup": "TYPE_COMPATIBLE_DEVICE_V1.1_RESTORE"},
     "COMMUNICATION_LOST", (Mode.OPERATE, Ver.IOL_11, Ds.DOWNLOAD, Insp.COMPATIBLE, None, None,
                            Dio.OUTPUT, "error"), 2),
    ({"mode": "DEACTIVATED", "iqConfiguration": "ODD"}, "X",
     (Mode.INACTIVE, None, None, None, None, None, "ODD", "ok"), 1),
    ({"mode": "STRANGE", "iqConfiguration": "DIGITAL_INPUT"}, "X",
     ("STRANGE", None, None, None, None, None, Dio.INPUT, "ok"), 1),
    ({"mode": "IOLINK_MANUAL", "iqConfiguration": "DIGITAL_INPUT"}, "OTHER",
     (Mode.OPERATE, None, None, None, None, None, Dio.INPUT, "OTHER"), 2),
])
def test_mode_vals(master, fake, cfg, status, expected, requests):
    fake.ports[0]["configuration"] = cfg
    fake.ports[0]["status"] = {"statusInfo": status}
    fake.clear()
    assert master._getModeVals(0) == expected
    assert len(fake.requests) == requests


def test_mode_vals_page1_only_for_online_manual_no_check(master, fake):
    fake.ports[0]["configuration"] = {"mode": "IOLINK_MANUAL", "iqConfiguration": "NOT_SUPPORTED",
                                      "validationAndBackup": "NO_DEVICE_CHECK"}
    fake.clear()
    assert master._getModeVals(0, cqModeOnly=True)[1:4] == (Ver.IOL_11, Ds.DISABLED,
                                                              Insp.NO_CHECK)
    assert len(fake.requests) == 1
    master._getModeVals(0)
    assert any("/parameters/0/value" in p for p in fake.paths())
    fake.ports[0]["configuration"] = {"iqConfiguration": "NOT_SUPPORTED"}
    with pytest.raises(KeyError):
        master._getModeVals(0)


def test_port_config_and_mode(master, fake):
    fake.ports[1]["configuration"] = {"mode": "DEACTIVATED", "iqConfiguration": "DIGITAL_INPUT"}
    fake.clear()
    assert master.getPortConfig(1) == {
        "modeCQ": Mode.INACTIVE, "modeDIO": Dio.INPUT, "iolRev": "1.0", "DS": None,
        "inspLevel": None, "vid": None, "did": None, "inBytes": None, "outBytes": None,
        "status": "ok"}
    fake.clear()
    assert master.getPortMode(0) == Mode.OPERATE and len(fake.requests) == 1
    fake.ports[2]["configuration"]["mode"] = "STRANGE"
    assert master.getPortConfig(2)["modeCQ"] == "STRANGE"
    with pytest.raises(NotImplementedError):
        master._getMasterCycleTime(0)


@pytest.fixture
def quick(master, monkeypatch):
    """No device check after setting a port mode."""
    monkeypatch.setattr(master, "_checkDevSetPortRepeats", 0, raising=False)
    monkeypatch.setattr(pb.time if hasattr(pb, "time") else __import__("time"), "sleep",
                        lambda s: None)
    return master


@pytest.mark.parametrize("kwargs, body", [
    (dict(pinCQ=Mode.OPERATE), {"mode": "IOLINK_AUTOSTART"}),
    (dict(pinCQ=Mode.OPERATE, iolVer=Ver.IOL_10),
     {"mode": "IOLINK_MANUAL", "validationAndBackup": "NO_DEVICE_CHECK"}),
    (dict(pinCQ=Mode.OPERATE, vid=26),
     {"mode": "IOLINK_MANUAL", "validationAndBackup": "NO_DEVICE_CHECK"}),
    (dict(pinCQ=Mode.OPERATE, inspLevel=Insp.COMPATIBLE, vid=26, did=5),
     {"mode": "IOLINK_MANUAL", "validationAndBackup": "TYPE_COMPATIBLE_DEVICE_V1.1",
      "vendorId": 26, "deviceId": 5}),
    (dict(pinCQ=Mode.OPERATE, inspLevel=Insp.COMPATIBLE, vid=26, did=5, dsCfg=Ds.UPLOAD_DOWNLOAD),
     {"mode": "IOLINK_MANUAL", "validationAndBackup":
      "TYPE_COMPATIBLE_DEVICE_V1.1_BACKUP_AND_RESTORE", "vendorId": 26, "deviceId": 5}),
    (dict(pinCQ=Mode.SIO_INPUT, pinDIO=Dio.OUTPUT, inBytes=16, outBytes=8),
     {"mode": "DIGITAL_INPUT", "iqConfiguration": "DIGITAL_OUTPUT"}),
    (dict(pinDIO=Dio.INPUT, iolVer=None, dsCfg=None, inspLevel=None, vid=None, did=None),
     {"iqConfiguration": "DIGITAL_INPUT"}),
    (dict(iolVer=None, dsCfg=None, inspLevel=None, vid=None, did=None), {}),
])
def test_set_port_config_bodies(quick, fake, kwargs, body):
    fake.clear()
    quick.setPortConfig(0, **kwargs)
    assert fake.sent() == [("POST", "/iolink/v1/masters/1/ports/1/configuration", body)]


def test_set_port_config_reads_missing_values(quick, fake):
    fake.ports[0]["configuration"] = {"mode": "IOLINK_MANUAL", "iqConfiguration": "DIGITAL_INPUT",
                                      "validationAndBackup": "TYPE_COMPATIBLE_DEVICE_V1.1",
                                      "vendorId": 26, "deviceId": 5}
    fake.clear()
    quick.setPortConfig(0, Mode.INACTIVE, iolVer=None, dsCfg=None, inspLevel=None, vid=None,
                        did=None)
    assert fake.sent("POST")[-1][2] == {"mode": "DEACTIVATED"}
    assert quick._portModes[0] == Mode.INACTIVE and quick._portsActivated[0] is False


@pytest.mark.parametrize("kwargs, match", [
    (dict(pinCQ=Mode.PREOPERATE), '"CQ mode PREOPERATE" is not supported'),
    (dict(pinCQ=Mode.OPERATE, pinDIO=Dio.DISABLED), '"DIO mode DISABLED" is not supported'),
    (dict(pinCQ=Mode.OPERATE, dsCfg=Ds.UPLOAD_DOWNLOAD), "does not support the given"),
])
def test_set_port_config_refused_before_post(quick, fake, kwargs, match):
    fake.clear()
    with pytest.raises(Ostrel.NotSupportedError, match=match):
        quick.setPortConfig(0, **kwargs)
    assert fake.sent("POST") == []


@pytest.mark.parametrize("code, exc, match", [
    (702, Ostrel.NotSupportedError, "^One or more settings are not appliccable$"),
    (404, Ostrel.RequestException, r"\(404\)$"),
])
def test_set_port_config_master_refuses(quick, fake, code, exc, match):
    fake.replace("/iolink/v1/masters/1/ports/1/configuration", 400,
                 json.dumps({"code": code, "text": "no"}))
    quick._portModes[0] = Mode.INACTIVE
    with pytest.raises(exc, match=match):
        quick.setPortConfig(0, Mode.OPERATE)
    assert quick._portModes[0] == Mode.INACTIVE


def test_port_hooks(master, fake):
    fake.clear()
    assert master._readPortModes() is None
    assert master._checkAndReactivateIolinkMode(0, Mode.OPERATE) == 0
    assert fake.requests == []
    fake.ports[1]["status"] = {"statusInfo": "NOT_AVAILABLE"}
    assert master._isPortActive(0) == (True, True, "DEVICE_ONLINE")
    assert master._isPortActive(1) == (False, False, "NOT_AVAILABLE")


def test_repr(master):
    text = repr(master)
    obj = json.loads(text)["IoddMasterDriver"]
    assert list(obj) == ["address", "driverInfo", "masterInfo", "portInfo", "connected"]
    assert obj["portInfo"] == ["OPERATE"] * 4 and obj["connected"] is True
    assert text.startswith('{\n    "IoddMasterDriver"')


def test_alias_text_stays_one_path_segment():
    assert M._getDevAdr("../masters/1?x") == "/iolink/v1/devices/..%2Fmasters%2F1%3Fx/"


def test_setting_pin2_alone_keeps_pin4_configuration(quick, fake):
    fake.ports[0]["configuration"] = {"mode": "IOLINK_MANUAL", "iqConfiguration": "DIGITAL_INPUT",
                                      "validationAndBackup": "TYPE_COMPATIBLE_DEVICE_V1.1",
                                      "vendorId": 26, "deviceId": 5}
    insp = list(quick._inspLevels)
    fake.clear()
    quick.setPortConfig(0, pinDIO=Dio.OUTPUT)
    assert fake.sent() == [("POST", "/iolink/v1/masters/1/ports/1/configuration",
                           {"iqConfiguration": "DIGITAL_OUTPUT"})]
    assert fake.ports[0]["configuration"]["validationAndBackup"] == "TYPE_COMPATIBLE_DEVICE_V1.1"
    assert quick._dioModes[0] == Dio.OUTPUT and quick._inspLevels == insp


def test_failed_connect_is_undone(master, fake, drv, manager, monkeypatch):
    master.disconnect()

    def fail(*args, **kwargs):
        raise Ostrel.DriverException("Internal error. Please contact support")

    monkeypatch.setattr(drv, "addConnected", fail)
    with pytest.raises(Ostrel.DriverException, match="Internal error"):
        master.connect()
    assert not master.connected() and not manager.checkActiveMasterDriver(master.address)
    assert master.address not in drv._connected
    monkeypatch.delattr(drv, "addConnected")
    master.connect()
    assert master.connected()


def test_ctrl_c_while_undoing_a_failed_connect_reaches_the_caller(master, drv, manager,
                                                                 monkeypatch):
    master.disconnect()
    remove = manager.removeActiveMasterDriver

    def fail(*args, **kwargs):
        raise Ostrel.DriverException("Internal error. Please contact support")

    def interrupted(*args, **kwargs):
        remove(*args, **kwargs)
        raise KeyboardInterrupt

    monkeypatch.setattr(drv, "addConnected", fail)
    monkeypatch.setattr(manager, "removeActiveMasterDriver", interrupted)
    with pytest.raises(KeyboardInterrupt):
        master.connect()
    monkeypatch.delattr(drv, "addConnected")
    monkeypatch.delattr(manager, "removeActiveMasterDriver")
    assert not master.connected() and not manager.checkActiveMasterDriver(master.address)
    master.connect()
    assert master.connected()


def test_connect_with_port_activation(drv, fake):
    fake.ports[1]["configuration"]["mode"] = "DEACTIVATED"
    md = drv.getMaster(fake.address, options={"checkDevSetPortRepeats": 0}, connect=True)
    try:
        assert md.connected() and md.numPorts == 4
        fake.clear()
        md._activatePorts(None, {"activatePorts": "off"})
        assert fake.sent("POST") == []
    finally:
        md.disconnect()


@pytest.mark.parametrize("count", [10 ** 8, 256, -1, "8", 2.5, True])
def test_port_count_beyond_a_master_is_refused(drv, fake, count):
    fake.replace("/iolink/v1/masters/1/capabilities", 200, json.dumps({"numberOfPorts": count}))
    with pytest.raises(Ostrel.MasterMalfunctionException):
        drv.getMaster(fake.address, connect=True)
    assert not any("/ports/" in p for p in fake.paths())


@pytest.mark.parametrize("call, path", [
    (lambda: M._getDevAdr(".."), "/iolink/v1/devices/%2E%2E/"),
    (lambda: M._getDevAdr("."), "/iolink/v1/devices/%2E/"),
    (lambda: M._getDevAdr("a..b"), "/iolink/v1/devices/a..b/"),
    (lambda: M._getPortAdr(".."), "/iolink/v1/masters/1/ports/%2E%2E/"),
    (lambda: M._getPortAdr("{portNumber}", "{masterNumber}"),
     "/iolink/v1/masters/%7BmasterNumber%7D/ports/%7BportNumber%7D/"),
    (lambda: M._getMasterAdr("..."), "/iolink/v1/masters/%2E%2E%2E/"),
    (lambda: M._getBaseAdr("../x"), "/%2E%2E/x/"),
])
def test_dot_segments_stay_segments(call, path):
    assert call() == path


@pytest.mark.parametrize("call, path", [
    (lambda: M._getDevAdr("../../reboot"), "/iolink/v1/devices/..%2F..%2Freboot/"),
    (lambda: M._getDevAdr("x?y=1#z"), "/iolink/v1/devices/x%3Fy%3D1%23z/"),
    (lambda: M._getDevAdr("50%2F"), "/iolink/v1/devices/50%252F/"),
    (lambda: M._getDevAdr("Sensor ä"), "/iolink/v1/devices/Sensor%20%C3%A4/"),
    (lambda: M._getDevAdr("A-z_0.9~"), "/iolink/v1/devices/A-z_0.9~/"),
    (lambda: M._getDevAdr("x", "api?q"), "/api%3Fq/devices/x/"),
    (lambda: M._getPortAdr("1/../../reboot"), "/iolink/v1/masters/1/ports/1%2F..%2F..%2Freboot/"),
    (lambda: M._getMasterAdr("1?x=2"), "/iolink/v1/masters/1%3Fx%3D2/"),
    (lambda: M._getMasterAdr(1, "a b/c#d/%"), "/a%20b/c%23d/%25/masters/1/"),
], ids=["dots-and-slashes", "query-and-fragment", "percent", "non-ascii", "unreserved",
        "base-query", "port", "master", "base-segments"])
def test_every_argument_is_one_segment(call, path):
    assert call() == path


def test_alias_of_a_command_reaches_one_device(master, fake):
    fake.clear()
    for alias in ("../../reboot", "a/../../../gateway/reboot", "x?y=1"):
        with pytest.raises(Ostrel.RequestException, match="Resource not found"):
            master.commands.getValue("identification", device=alias)
    assert fake.paths() == [
        "/iolink/v1/devices/..%2F..%2Freboot/identification",
        "/iolink/v1/devices/a%2F..%2F..%2F..%2Fgateway%2Freboot/identification",
        "/iolink/v1/devices/x%3Fy%3D1/identification"]
    assert fake.services == []


def test_device_path_of_dots_reaches_the_master_as_one_segment(master, fake):
    fake.clear()
    for port in ("..", "."):
        with pytest.raises(Ostrel.RequestException):
            master.read(port, 16)
    assert fake.paths() == [
        "/iolink/v1/devices/%2E%2E/parameters/16/value?format=byteArray",
        "/iolink/v1/devices/%2E/parameters/16/value?format=byteArray"]


def test_wrong_device_check_of_a_master_gone_is_false(master, fake, drv):
    # The port's validation is not cached yet: the check asks the master.
    master._inspLevels[1] = None
    fake.close()
    drv._http.clear()       # no kept-alive connection to the master gone
    with pytest.raises(Ostrel.CommException):
        master.getPortConfig(1)
    assert master.checkWrongDevice(1, 888, 1) is False
    master.disconnect(force=True)


@pytest.fixture
def rig():
    yield from sigint_rig()


@pytest.mark.timeout(10)
@pytest.mark.parametrize("places", [1, 4])
def test_a_signal_handler_never_waits_for_its_own_threads_exchange(master, fake, drv, rig,
                                                                    places):
    # The main thread waits for the master's reply when a SIGINT handler of
    # the user's own asks the same master: that call fails at once, with a
    # free connection in the pool or without, and the call it interrupted
    # goes on.
    asked = lambda: [r for r in fake.sent("GET") if "/ports/1/" in r[1]]  # noqa: E731
    mode, handed, seconds = handler_asks_its_busy_http_master(rig, drv, master, fake, places,
                                                              asked)
    assert mode == Mode.OPERATE
    assert isinstance(handed, Ostrel.CommException) and seconds < 1
    assert str(handed) == f"REST-IP master {fake.address} is busy in this thread " \
                          "(a call from a signal handler?)"
    assert not [r for r in fake.sent() if "/ports/2/" in r[1]]
    assert master.getPortMode(1) == Mode.OPERATE


@pytest.mark.timeout(60)
def test_a_signal_handler_whose_thread_waits_for_the_master_waits_its_turn(master, fake, drv):
    # Another thread's exchange holds the master's address, the main
    # thread's waits for it and a signal handler there asks the same master:
    # the address lock has no line, so the handler's call goes as soon as the
    # other thread's is done, and then the one it interrupted.
    fake.clear()
    fake.hold.clear()
    lock = drv._masterThreadLocks[fake.address] = WatchedLock()
    asked = lambda: [r for r in fake.sent("GET") if "/ports/1/" in r[1]]  # noqa: E731
    main, handed, took, other = handler_call_while_waiting(
        lambda: master.getPortMode(0), asked, fake.hold.set, lock.waiting.is_set,
        lambda: master.getPortMode(0), lambda: master.getPortMode(0))
    assert main == handed == other == Mode.OPERATE
