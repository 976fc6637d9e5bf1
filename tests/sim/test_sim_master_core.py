"""The simulated master core: construction, identity and info text, the plug
state of the master, the device slots and their lookups, and the device lists
offered for discovery."""
import json
import threading

import pytest

from brevant.base import Ostrel
from brevant.base import _Mirtane as M
from brevant.base import _PelvaneBase as P
from host.sim_device import no_iodd_device, sensor_device
from host.sim_master_core import MD, FakeSimBase, Rig

Mode = MD.Mode


@pytest.fixture
def logger(monkeypatch):
    """A registered host object; its logger keeps every line."""
    host = no_iodd_device()
    monkeypatch.setattr(Ostrel.CommonDriverManager, "iodd", host)
    return host._logger


@pytest.fixture
def no_host(monkeypatch):
    monkeypatch.setattr(Ostrel.CommonDriverManager, "iodd", None)


def serial_count():
    return M.SimBaseDriver._masterSerial


# -- the family's classes -----------------------------------------------------

def test_family_classes_and_capabilities():
    C = M.SimMasterCommon
    assert C.getBaseDriverType() is M.SimBaseDriver and C.getDriverType() is M.Sim
    assert C.driverName() == "Sim"
    caps = MD.MultiDataCapabilities
    assert C.multiDataCapabilities() == (caps.READ, caps.READ_PROCESSDATA, caps.READ_DIGITAL_INPUT,
                                         caps.WRITE, caps.WRITE_PROCESSDATA,
                                         caps.WRITE_DIGITAL_OUTPUT, caps.MULTI_PORT)
    assert C.isduErrorsDef is MD._isduErrors["STD"]


# -- construction ------------------------------------------------------------------

def test_new_core_fields():
    before = serial_count()
    core = M.SimMasterCore(FakeSimBase(), "sim-a", numPorts=8)
    assert serial_count() == before + 1 and core.serial == "%.8d" % (before + 1)
    second = M.SimMasterCore(FakeSimBase(), "sim-b")
    assert second.serial == "%.8d" % (before + 2)

    assert core.numPorts == 0
    for name in ("_iolMode", "_cfgPortMode", "_cfgDioMode", "_cfgDsMode", "_cfgIolRev",
                 "_cfgInspLevel", "_cfgVid", "_cfgDid", "_cfgPdInBytes", "_cfgPdOutBytes",
                 "_dataStorage", "evPdOutStatus", "pdOut", "_digitalOutput"):
        assert getattr(core, name) == [], name
    assert (core._valid, core._pluggedin, core._connected) == (True, False, False)
    assert core._simDeviceDrivers == {} and core._simDevices == {}
    assert core._pdStreamTimer is None and core._pdStreamData is None and core.mac is None
    assert isinstance(core._commThreadLock, type(threading.Lock()))
    assert core._commThreadLock is not second._commThreadLock
    assert (core.name, core.vendorId, core.deviceId, core.vendor, core.productName,
            core.productCode) == ("Simulation", 65000, 1, "brevant", "Simulator", "Dovrane")
    assert list(core.getMasterInfo().items()) == [
        ("Address", "sim-a"), ("Name", "Simulation"), ("Vendor ID", 65000), ("Device ID", 1),
        ("Vendor", "brevant"), ("Product Name", "Simulator"), ("Firmware Version", "1.2.3"),
        ("Product Code", "Dovrane"), ("Serial Number", core.serial), ("Number Of Ports", 0),
        ("Event Mode", "TMG")]


@pytest.mark.parametrize("mode, stored, tmg", [("tmg", "TMG", True), ("Ifm", "IFM", False),
                                               ("std", "STD", False)])
def test_event_modes(mode, stored, tmg):
    core = M.SimMasterCore(FakeSimBase(), "sim", masterEventMode=mode)
    assert core._masterEventMode == stored and core._useTmgEvents() is tmg
    assert core.getMasterInfo()["Event Mode"] == stored


@pytest.mark.parametrize("address, mode, error, text", [
    ("sim", "TMG2", ValueError, "Invalid simulation master event mode: TMG2"),
    ("sim", 5, ValueError, "Invalid simulation master event mode: 5"),
    ("", "TMG", Ostrel.TalvoxException, "Missing simulation master address."),
    (0, "TMG", Ostrel.TalvoxException, "Missing simulation master address."),
    (5, "TMG", Ostrel.TalvoxException, "Simulation master address has to be a string."),
])
def test_rejected_construction_takes_no_serial(address, mode, error, text):
    before = serial_count()
    with pytest.raises(error) as exc:
        M.SimMasterCore(FakeSimBase(), address, masterEventMode=mode)
    assert str(exc.value) == text
    assert serial_count() == before


def test_address_of_a_registered_master_is_refused(monkeypatch):
    manager = P.IoddBaseDriver.commonDrivers
    monkeypatch.setattr(manager, "checkMasterDriver", lambda address: address == "sim-dup")
    before = serial_count()
    with pytest.raises(Ostrel.DriverException) as exc:
        M.SimMasterCore(FakeSimBase(), "sim-dup")
    assert str(exc.value) == 'Sim master already active for "sim-dup"'
    assert serial_count() == before


def test_core_without_address_holds_only_the_base_fields():
    before = serial_count()
    core = M.SimMasterCore(FakeSimBase())
    assert core.address is None and core.numPorts == 0 and core._commThreadLock is None
    assert not hasattr(core, "_valid") and not hasattr(core, "serial")
    assert serial_count() == before


# -- validity, bridge and info text ------------------------------------------------

def test_validity():
    core = Rig().core
    assert core.isValid() is True
    core.baseDrv._active = False
    assert core.isValid() is False
    with pytest.raises(Ostrel.DriverException, match="^Simulation base and its components are"):
        core.checkValid()
    core.baseDrv._active = True
    core._valid = False
    assert core.isValid() is False
    with pytest.raises(Ostrel.DriverException) as exc:
        core.checkValid()
    assert str(exc.value) == "Simulation master instance is invalid"
    # An invalid core keeps its data and still answers its master info.
    assert core.getMasterInfo()["Number Of Ports"] == 4
    assert repr(core) == json.dumps({"SimMasterCore": "invalid"}, indent=4)


def test_info_text():
    rig = Rig(address="sim-ü")
    rig.core._connected = True
    info = json.loads(repr(rig.core))["SimMasterCore"]
    assert list(info) == ["address", "driverInfo", "masterInfo", "mode", "connected", "pluggedin"]
    assert info["address"] == "sim-ü" and info["mode"] == "Simulation"
    assert info["driverInfo"] == rig.base.getDriverInfo()
    assert info["masterInfo"] == rig.core.getMasterInfo()
    assert (info["connected"], info["pluggedin"]) == (True, True)
    assert "sim-ü" in repr(rig.core)  # non-ASCII written as it is


def test_info_text_shows_a_failing_master_info_as_its_text(monkeypatch):
    rig = Rig()

    def broken():
        raise Ostrel.DriverException("no version")
    monkeypatch.setattr(rig.base, "getDriverVersion", broken)
    assert json.loads(rig.core._getInfo("Core"))["Core"]["masterInfo"] == "no version"


def test_master_bridge():
    core = Rig(address="sim-7").core
    bridge = core.getIoddMasterBridge()
    assert isinstance(bridge, P.IoddMasterBridge)
    assert (bridge.address, bridge.mac, bridge.vendorId, bridge.deviceId, bridge.name,
            bridge.vendor, bridge.productName, bridge.productCode, bridge.fwVersion,
            bridge.serial, bridge.special) == (
        "sim-7", None, 65000, 1, "Simulation", "brevant", "Simulator", "Dovrane", "1.2.3",
        core.serial, None)


# -- plug state of the master --------------------------------------------------------

def test_plug_state(logger):
    core = Rig(address="sim-p", plugged=False).core
    assert core.pluggedin() is False and core.hasConnectionError() is True
    with pytest.raises(Ostrel.TalvoxException, match="^Simulation master already unplugged: sim-p$"):
        core.unplug(force=True)

    core.plugin()
    assert core.pluggedin() is True and core.hasConnectionError() is False
    with pytest.raises(Ostrel.TalvoxException, match="^Simulation master already plugged in: sim-p$"):
        core.plugin()

    core._connected = True
    with pytest.raises(Ostrel.DriverException) as exc:
        core.unplug()
    assert str(exc.value) == "Simulation master has active connection: sim-p. Use force to " \
                             "unplug anyway."
    assert core.pluggedin() is True and core.hasConnectionError() is False

    core.unplug(True)
    assert core.pluggedin() is False and core.hasConnectionError() is True
    assert core._connected is True
    assert logger.texts("info") == ['Attached simulation master "sim-p".',
                                    'Detached simulation master "sim-p".']


def test_plug_state_without_host_and_of_an_invalid_core(no_host):
    core = Rig(plugged=False).core
    core.plugin()
    core.unplug()
    core._valid = False
    with pytest.raises(Ostrel.DriverException, match="^Simulation master instance is invalid$"):
        core.plugin()
    assert core.pluggedin() is False
    core._pluggedin = True
    core.unplug()  # an invalid core can still be unplugged
    assert core.pluggedin() is False


# -- device slots ------------------------------------------------------------------

def test_unplugging_a_device_empties_its_slot_and_resets_its_outputs():
    rig = Rig()
    sim = rig.plug(sensor_device(), 2)
    rig.core.pdOut[2] = bytearray(b"\x05")
    rig.core._digitalOutput[2] = 1
    rig.core._unplugSimDevice(sim)
    assert 2 not in rig.core._simDeviceDrivers and 2 not in rig.core._simDevices
    assert rig.core.pdOut[2] == bytearray(b"\x00") and type(rig.core.pdOut[2]) is bytearray
    assert rig.core._digitalOutput[2] == 0
    assert sim.master is None and sim.core.master is None and sim.core._pluggedin is False
    with pytest.raises(Ostrel.DriverException) as exc:
        rig.core._unplugSimDevice(sim)
    assert str(exc.value) == "No simulation device available at port 2"


def test_new_port_skips_devices_and_registered_port_drivers(monkeypatch):
    rig = Rig()
    rig.plug(sensor_device(), 0)
    rig.plug(sensor_device(), 2)
    manager = P.IoddBaseDriver.commonDrivers
    registered = {"sim-master": {1: object(), 7: object()}}
    monkeypatch.setattr(manager, "getPorts", lambda address: dict(registered.get(address, {})))
    assert rig.core.getSimNewPort() == 3
    assert rig.core.getSimNewPort() == 3  # not reserved
    rig.plug(sensor_device(), 3)
    with pytest.raises(Ostrel.DriverException, match="^Maximum number of ports exceeded: 4$"):
        rig.core.getSimNewPort()
    with pytest.raises(Ostrel.DriverException, match="^Maximum number of ports exceeded: 0$"):
        Rig(numPorts=0, address="sim-empty").core.getSimNewPort()


def test_device_at_a_port():
    rig = Rig(numPorts=8)
    host = sensor_device()
    sim = rig.plug(host, 1)
    assert rig.core._getSimDev(1) is host._dev and rig.core._getSimDrv(1) is sim
    assert rig.core._getSimDrv(5) is None
    with pytest.raises(Ostrel.DriverException, match="^No simulation device available at port 5$"):
        rig.core._getSimDev(5)


@pytest.fixture
def three_devices():
    """Devices attached at ports 3, 0 and 2 of a 4-port master; only the one
    at port 0 is connected."""
    rig = Rig()
    hosts = {port: sensor_device() for port in (3, 0, 2)}
    for port, host in hosts.items():
        rig.plug(host, port)
    hosts[0]._dev._connected = True
    return rig, hosts


def test_lists_follow_attachment_order(three_devices):
    rig, hosts = three_devices
    assert rig.core.getSimDevicePorts() == [3, 0, 2]
    assert rig.core.getSimDevices() == [hosts[3], hosts[0], hosts[2]]
    assert rig.core.getSimDevicePorts(onlyConnected=False) == [3, 2]
    assert rig.core.getSimDevicePorts(True) == [0]
    assert rig.core.getSimDevices(onlyConnected=0) == [hosts[3], hosts[2]]


@pytest.mark.parametrize("ports, kwargs, expected", [
    (2, {}, "h2"),
    ("2", {}, "h2"),
    ([2], {}, ["h2"]),
    ((2,), {}, ["h2"]),
    ([2, 2], {}, ["h2", "h2"]),
    (2, {"unlist": False}, ["h2"]),
    (2, {"onlyConnected": True}, []),
    (0, {"onlyConnected": True}, ["h0"]),
    ([3, 0], {"onlyConnected": False}, ["h3"]),
    ([1, 2], {"raiseException": False}, ["h2"]),
    (-1, {"raiseException": False}, []),
])
def test_device_lookup(three_devices, ports, kwargs, expected):
    rig, hosts = three_devices
    byname = {"h%d" % p: h for p, h in hosts.items()}
    want = [byname[e] for e in expected] if isinstance(expected, list) else byname[expected]
    assert rig.core.getSimDevices(ports, **kwargs) == want


@pytest.mark.parametrize("ports, missing", [([2, 1], 1), (-1, -1), (1, 1)])
def test_device_lookup_of_an_empty_port(three_devices, ports, missing):
    rig, _ = three_devices
    with pytest.raises(Ostrel.DriverException) as exc:
        rig.core.getSimDevices(ports)
    assert str(exc.value) == "No simulation device available at port %d" % missing


def test_device_lookup_filters_on_the_port_mode(three_devices):
    rig, hosts = three_devices
    assert rig.core.getSimDevices(onlyActive=True) == []
    rig.core.setPortConfig(2, Mode.PREOPERATE)
    rig.core.setPortConfig(3, Mode.OPERATE_FALLBACK)
    assert rig.core.getSimDevices(onlyActive=True) == [hosts[2]]
    assert rig.core.getSimDevices(onlyActive=False) == [hosts[3], hosts[0]]
    # Any filter keeps the list.
    assert rig.core.getSimDevices(2, onlyActive=True) == [hosts[2]]
    with pytest.raises(ValueError):
        rig.core.getSimDevices("two")


# -- device lists ----------------------------------------------------------------

def test_device_info_per_port():
    rig = Rig()
    host = sensor_device()
    rig.plug(host, 1)
    info = host._dev.getDeviceInfo()
    assert info
    core = rig.core
    assert core.getDeviceInfo() == [{}, info, {}, {}]
    assert core.getDeviceInfo([1]) == [info]
    assert core.getDeviceInfo((1,)) == info and core.getDeviceInfo(1) == info
    assert core.getDeviceInfo(-3) == info and core.getDeviceInfo(-1) == {}
    assert core.getDeviceInfo(1, [16]) == host._dev.getDeviceInfo([16])

    single = Rig(numPorts=1, address="sim-one")
    one = no_iodd_device()
    single.plug(one, 0)
    assert single.core.getDeviceInfo() == one._dev.getDeviceInfo()


def test_devices_of_an_unplugged_master():
    rig = Rig(plugged=False)
    rig.plug(sensor_device(), 0)
    assert rig.core.getDevices(options={"portMode": "nonsense"}) == []


def test_devices_in_new_port_mode():
    rig = Rig()
    rig.plug(sensor_device(), 0)
    rig.plug(sensor_device(), 1)
    core = rig.core
    assert core.getDevices(options={"newPort": True}) == [
        (core, "sim-master", 2, "Simulator", "Dovrane")]
    assert core.getDevices(ports=3, options={"newPort": True}) == [
        (core, "sim-master", 3, "Simulator", "Dovrane")]
    assert core._cfgPortMode == [Mode.INACTIVE] * 4  # nothing activated
    # A port that holds a device is listed as usual.
    records = core.getDevices(ports=1, options={"newPort": True})
    assert [r[2] for r in records] == [1] and len(records[0]) == 7


def test_devices_activate_inactive_ports():
    rig = Rig()
    hosts = {3: sensor_device(), 1: no_iodd_device()}
    for port, host in hosts.items():
        rig.plug(host, port)
    core = rig.core
    records = core.getDevices()
    assert core._cfgPortMode == [Mode.OPERATE] * 4
    assert core._iolMode == [2] * 4
    assert [r[:5] for r in records] == [(core, "sim-master", 3, "Simulator", "Dovrane"),
                                        (core, "sim-master", 1, "Simulator", "Dovrane")]
    for (_, _, port, _, _, ident, page1) in records:
        assert ident == hosts[port]._readDeviceIdentification(None)
        assert page1 == hosts[port]._dev.read(0)
    # The device's process-data lengths come with the activation.
    assert (core._cfgPdInBytes[3], core._cfgPdOutBytes[3]) == (2, 1)
    assert (core._cfgPdInBytes[0], core._cfgPdOutBytes[0]) == (32, 32)


def test_devices_activation_keeps_the_rest_of_the_port_configuration():
    rig = Rig()
    host = sensor_device()
    rig.plug(host, 2)
    core = rig.core
    ids = (host._dev.vendorId, host._dev.deviceId)
    core.setPortConfig(2, None, MD.DioMode.OUTPUT, 4, 4, MD.DataStorageCfg.UPLOAD_DOWNLOAD,
                       MD.IolVersion.IOL_10, MD.InspectionLevel.COMPATIBLE, *ids)
    core.getDevices(ports=2, options={"portMode": "preoperate"})
    config = core.getPortConfig(2)
    assert config["modeCQ"] is Mode.PREOPERATE and config["modeDIO"] is MD.DioMode.OUTPUT
    assert config["DS"] is MD.DataStorageCfg.UPLOAD_DOWNLOAD and config["iolRev"] == "1.0"
    assert config["inspLevel"] is MD.InspectionLevel.COMPATIBLE
    assert (config["vid"], config["did"]) == ids
    assert core._cfgPortMode == [Mode.INACTIVE] * 2 + [Mode.PREOPERATE, Mode.INACTIVE]


def test_devices_without_activation_list_active_ports_only():
    rig = Rig()
    hosts = {p: sensor_device() for p in (0, 1, 2)}
    for port, host in hosts.items():
        rig.plug(host, port)
    core = rig.core
    core.setPortConfig(0, Mode.PREOPERATE)
    core.setPortConfig(2, Mode.OPERATE)
    records = core.getDevices(options={"activatePorts": "off"})
    assert [r[2] for r in records] == [0, 2]
    assert core._cfgPortMode[1] is Mode.INACTIVE
    assert [r[2] for r in core.getDevices(options={"activatePorts": "off",
                                                   "onlyActive": None})] == [0, 1, 2]
    assert [r[2] for r in core.getDevices(1, options={"activatePorts": "off",
                                                      "onlyActive": None})] == [0]
    assert [r[2] for r in core.getDevices(options={"activatePorts": "off",
                                                   "onlyConnected": True})] == []


def test_devices_with_an_invalid_port_mode_name():
    rig = Rig()
    with pytest.raises(ValueError, match="not defined$"):
        rig.core.getDevices(options={"portMode": "nonsense", "activatePorts": "off"})
