"""Sim: construction, plug-in and unplug, connect and disconnect, the device
operations with their communication checks, and the simulation controls."""
import gc
import json
import weakref

import pytest

from brevant.base import Ostrel
from brevant.base import _Mirtane as M
from brevant.base import _PelvaneBase as P

from host.sim_device import CONFIG, SETPOINT, sensor_device
from host.sim_drivers import make_host, spy_events

MD = P.IoddMasterDriver
Mode = MD.Mode
ERROR = P.Pelvane.EventType.ERROR
APPEARED, DISAPPEARED = P.Pelvane.EventMode.APPEARED, P.Pelvane.EventMode.DISAPPEARED
SENSOR_VID, SENSOR_DID = 0x0123, 0x045678


def manager():
    return P.IoddBaseDriver.commonDrivers


@pytest.fixture
def base(sim_world):
    return sim_world.new_base()


@pytest.fixture
def master(base):
    """The master "sim", connected: every port in OPERATE."""
    return base.getMaster("sim", {}, connect=True)


@pytest.fixture
def sim(sim_world, master):
    """A sensor on port 3 of the connected master, itself connected."""
    sim = sim_world.new_sim(master, 3)
    assert sim.connect({}) is True
    return sim


# ---------------------------------------------------------------------------
# Construction, plug-in, unplug


def test_constructed_with_a_port_is_plugged_in(sim_world, base, master):
    sim = sim_world.new_sim(master, 3)
    assert sim.pluggedin() and sim.isValid() and not sim.connected()
    assert sim.master is master and sim.core.master is master and sim.port == 3
    assert master.getSimDevices() == [sim.iodd]
    assert base.getUnpluggedSimDevices() == []
    assert sim.core._masterBak is None
    assert 'Attached simulation device to master "sim".' in sim.iodd._logger.texts("info")


def test_constructed_without_a_port_waits_unplugged(sim_world, base, master):
    sim_world.new_sim(master, 0)
    sim = sim_world.new_sim(master, None)
    assert not sim.pluggedin() and sim.master is master
    assert base.getUnpluggedSimDevices() == [sim.iodd]
    sim.plugin()
    assert sim.pluggedin() and sim.port == 1 and base.getUnpluggedSimDevices() == []


def test_plugin_without_address_needs_exactly_one_master(sim_world, base):
    sim = sim_world.new_sim(None, None, baseDrv=base)
    base.createSimMasterDriver("sim2", 4)
    with pytest.raises(Ostrel.TalvoxException,
                       match="^Only one simulation master allowed without specifying address.$"):
        sim.plugin()
    assert not sim.pluggedin()
    base.removeSimMasterDriver("sim2")
    sim.plugin()
    assert sim.master is base.getSimMasterDrivers("sim") and sim.port == 0


def test_unplug_and_plug_back(sim_world, base, master):
    other = base.createSimMasterDriver("sim2", 4)
    sim_world.new_sim(other, 0)
    sim = sim_world.new_sim(master, 5)
    sim.unplug()
    assert not sim.pluggedin() and sim.master is None and sim.core._masterBak is master
    assert base.getUnpluggedSimDevices() == [sim.iodd] and master.getSimDevices() == []
    assert 'Detached simulation device from master "sim".' in sim.iodd._logger.texts("info")
    sim.plugin()
    assert sim.master is master and sim.port == 5 and sim.core._masterBak is None
    sim.unplug()
    sim.plugin("sim2")
    assert sim.master is other and sim.port == 1
    sim.unplug()
    sim.plugin(master, 7)
    assert sim.master is master and sim.port == 7


@pytest.mark.parametrize("step", ["plugin", "unplug"])
def test_interrupted_attach_or_detach_line_leaves_a_usable_device(sim_world, base, master,
                                                                   monkeypatch, step):
    base.createSimMasterDriver("sim2", 4)   # a plug-in without address goes back
    sim = sim_world.new_sim(master, 5)
    if step == "plugin":
        sim.unplug()

    def info(fmt, *args):
        raise KeyboardInterrupt
    with monkeypatch.context() as mp:
        # Ctrl-C while the move is logged, once the master's port has it.
        mp.setattr(sim.iodd._logger, "info", info, raising=False)
        with pytest.raises(KeyboardInterrupt):
            getattr(sim, step)()
    plugged = step == "plugin"
    assert sim.pluggedin() is plugged
    assert (master.getSimDevices() == [sim.iodd]) is plugged
    assert (base.getUnpluggedSimDevices() == [sim.iodd]) is not plugged
    # The next move works.
    if plugged:
        sim.unplug()
    sim.plugin()
    assert sim.master is master and sim.port == 5 and sim.pluggedin()


@pytest.mark.parametrize("options, defaults, zeros", [
    ({}, True, True),
    ({"sim": {"noDefaults": True}}, False, True),
    ({"general": {"noZeroInit": True}}, True, False),
])
def test_plugin_reads_the_host_options(sim_world, master, options, defaults, zeros):
    sim = sim_world.new_sim(master, 2, make_host(options=options))
    assert (sim.core.readDefaultIfEmpty, sim.core.readZeroIfEmpty) == (defaults, zeros)


def test_plugin_into_a_taken_or_missing_port(sim_world, base, master):
    sim_world.new_sim(master, 4)
    sim = sim_world.new_sim(master, None, make_host(options={"sim": {"noDefaults": True}}))
    with pytest.raises(Ostrel.DriverException, match="already connected"):
        sim.plugin(master, 4)
    with pytest.raises(Ostrel.DriverException, match=r"^Port out of range: 16 \(valid: 0..15\)$"):
        sim.plugin(master, 16)
    with pytest.raises(Ostrel.TalvoxException, match='^Simulation master "x" not found.$'):
        sim.plugin("x")
    assert not sim.pluggedin() and base.getUnpluggedSimDevices() == [sim.iodd]
    assert sim.core.readDefaultIfEmpty is True


def interrupted_attach(host):
    # Ctrl-C once the master's port has taken the device, while it is logged.
    def info(fmt, *args):
        raise KeyboardInterrupt
    host._logger.info = info
    return host


@pytest.mark.parametrize("port, refusal, error, text", [
    (4, lambda host: host, Ostrel.DriverException, "^Simulation device at port 4 already connected$"),
    (16, lambda host: host, Ostrel.DriverException, r"^Port out of range: 16 \(valid: 0..15\)$"),
    (5, interrupted_attach, KeyboardInterrupt, None),
])
def test_refused_construction_leaves_nothing_behind(sim_world, base, master, port, refusal,
                                                    error, text):
    taken = sim_world.new_sim(master, 4)
    made = []

    class Watched(M.Sim):
        def __init__(self, *args):
            made.append(weakref.ref(self))
            super().__init__(*args)

    for _ in range(3):
        with pytest.raises(error, match=text):
            Watched(master, port, refusal(make_host()))
    assert base._simUnassignedDeviceDrivers == [] and base._simUnassignedDevices == []
    assert master.core._simDeviceDrivers == {4: taken} and master.getSimDevices() == [taken.iodd]
    gc.collect()
    assert [ref() for ref in made] == [None] * 3
    # The port is as free as it was.
    if port == 5:
        assert sim_world.new_sim(master, 5).port == 5


def test_no_free_port_left(sim_world, base):
    small = base.createSimMasterDriver("small", 1)
    sim_world.new_sim(small, 0)
    with pytest.raises(Ostrel.DriverException, match="^Maximum number of ports exceeded: 1$"):
        sim_world.new_sim(small, None).plugin("small")


def test_plugin_twice(sim_world, master):
    sim = sim_world.new_sim(master, 3)
    with pytest.raises(Ostrel.TalvoxException,
                       match=r"^Simulation device already plugged in: sim port 3\. Unplug first\.$"):
        sim.plugin()


def test_content_driver_is_neither_listed_nor_pluggable(sim_world, base, master):
    sim = sim_world.new_sim(master, 3, content=True)
    assert not sim.pluggedin() and base.getUnpluggedSimDevices() == []
    with pytest.raises(Ostrel.DriverException, match="^Simulation device not found$"):
        sim.plugin()
    assert master.getSimDevices() == [] and not sim.pluggedin()


@pytest.mark.parametrize("tmg", [True, False])
@pytest.mark.parametrize("mode, insp, vid, did, event", [
    (Mode.OPERATE, "IDENTICAL", 0x999, SENSOR_DID, ("vendor", APPEARED)),
    (Mode.OPERATE, "IDENTICAL", SENSOR_VID, 0x999, ("device", APPEARED)),
    (Mode.PREOPERATE, "COMPATIBLE", SENSOR_VID, SENSOR_DID, ("none", DISAPPEARED)),
    (Mode.OPERATE, "NO_CHECK", 0x999, 0x999, ("none", DISAPPEARED)),
    (Mode.OPERATE_FALLBACK, "NO_CHECK", 0, 0, ("none", DISAPPEARED)),
    # Modes numbered above PREOPERATE that do not speak IO-Link.
    (Mode.SIO_PARAM_INPUT, "IDENTICAL", 0x999, 0x999, None),
    (Mode.FALLBACK, "NO_CHECK", 0, 0, None),
    (Mode.SIO_INPUT, "NO_CHECK", 0, 0, None),
    (Mode.INACTIVE, "IDENTICAL", 0x999, 0x999, None),
])
def test_plugin_port_event(sim_world, base, tmg, mode, insp, vid, did, event):
    master = base.createSimMasterDriver("m", 4, "TMG" if tmg else "STD")
    master.connect({})
    master.setPortConfig(2, mode, inspLevel=MD.InspectionLevel[insp], vid=vid, did=did)
    raised = spy_events(master)
    sim_world.new_sim(master, 2)
    codes = {"vendor": (0x43, 0x1802), "device": (0x44, 0x1803), "none": (0x10, 0x1800)}
    expected = [] if event is None else [(2, codes[event[0]][0 if tmg else 1], ERROR, event[1])]
    assert raised == expected


def test_plugin_takes_process_data_lengths_into_an_active_port(sim_world, master):
    master.setPortConfig(6, Mode.SIO_INPUT, inBytes=5, outBytes=6)
    sim_world.new_sim(master, 5, make_host(pdInLen=24, pdOutLen=16))
    sim_world.new_sim(master, 6)
    core = master.core
    assert (core._cfgPdInBytes[5], core._cfgPdOutBytes[5]) == (3, 2)
    assert (core._cfgPdInBytes[6], core._cfgPdOutBytes[6]) == (5, 6)
    assert core.pdOut[5] == bytearray(2)


def test_unplug_twice(sim_world, master):
    sim = sim_world.new_sim(master, 3)
    sim.unplug()
    with pytest.raises(Ostrel.TalvoxException, match="^Simulation device already unplugged$"):
        sim.unplug()


def test_unplug_of_a_connected_device(sim, master):
    with pytest.raises(Ostrel.TalvoxException,
                       match=r"^Simulation device has active connection: sim port 3\. Use force"):
        sim.unplug()
    assert sim.pluggedin() and sim.connected() and master.getSimDevices() == [sim.iodd]
    raised = spy_events(master)
    sim.unplug(True)
    assert not sim.pluggedin() and sim.connected()
    assert raised == [(3, 0x10, ERROR, APPEARED)]


def test_info_text(sim):
    info = json.loads(repr(sim))
    assert list(info) == ["SimDriver"]
    shown = info["SimDriver"]
    assert list(shown) == ["address", "port", "driverInfo", "masterInfo", "mode", "connected",
                           "pluggedin", "deviceInfo"]
    assert (shown["address"], shown["port"], shown["mode"]) == ("sim", 3, "Simulation")
    assert shown["masterInfo"]["Product Code"] == "Dovrane"


def test_removed_for_good(sim_world, master):
    sim = sim_world.new_sim(master, 3)
    master.removeSimDevice(sim)
    assert json.loads(repr(sim)) == {"SimDriver": "invalid"}
    assert not sim.isValid()
    with pytest.raises(Ostrel.DriverException, match="^Simulation device is invalid$"):
        sim.plugin()


def test_identity_queries(sim_world, master):
    sim = sim_world.new_sim(master, 3, make_host(isSimDevice=True))
    assert sim.isSimDevice() is True
    assert sim.matchIdentifier("acme") and not sim.matchIdentifier("ac")
    assert sim.checkValid() is None


# ---------------------------------------------------------------------------
# Connect and disconnect


def test_connect_registers_configures_and_reads_page_one(sim, master):
    assert sim.connected() and master.getPortMode(3) == Mode.OPERATE
    assert manager().getPortDriver("sim", 3) is sim
    assert sim.stat.drvConnectDuration.count == 1
    assert (sim.vendorId, sim.deviceId) == (SENSOR_VID, SENSOR_DID)
    assert (sim.pdInByteLength, sim.pdOutByteLength) == (2, 1)
    assert sim._masterCycleTimeSec is not None


def test_connect_without_options_activates_the_port(sim_world, master):
    master.setPortConfig(3, Mode.INACTIVE)
    sim = sim_world.new_sim(master, 3)
    assert sim.connect() is True
    assert master.getPortMode(3) == Mode.OPERATE


def test_connect_when_not_plugged_in(sim_world, master):
    sim = sim_world.new_sim(master, None)
    with pytest.raises(Ostrel.SimNotPluggedinException,
                       match="^Simulation device or master not plugged in$"):
        sim.connect({})
    assert not sim.connected() and manager().getPorts("sim") == {}


def test_connect_twice(sim):
    with pytest.raises(Ostrel.DriverException, match=r"^Master sim has already active port 3\.$"):
        sim.connect({})
    assert sim.connected() and manager().getPortDriver("sim", 3) is sim


def test_connect_without_activation_leaves_the_port_mode(sim_world, master):
    master.setPortConfig(3, Mode.PREOPERATE)
    sim = sim_world.new_sim(master, 3)
    sim.connect({"activatePorts": "off", "portMode": "operate"})
    assert master.getPortMode(3) == Mode.PREOPERATE and sim.connected()


@pytest.mark.parametrize("options", [{"activatePorts": "on"}, {"activatePorts": "off"}])
def test_connect_on_a_master_not_connected(sim_world, base, options):
    sim = sim_world.new_sim(base.getSimMasterDrivers("sim"), 3)
    with pytest.raises(Ostrel.MasterNotConnectedException, match="^Master not connected$"):
        sim.connect(options)
    assert not sim.connected() and manager().getPorts("sim") == {}


@pytest.mark.parametrize("options, error, text", [
    ({"activatePorts": "off", "portMode": "xyz"}, ValueError, "^Mode 'xyz' not defined$"),
    # Page 1 cannot be read from a port that does not speak IO-Link.
    ({"portMode": "sio_output"}, Ostrel.DriverException, "^Device not found: "),
])
def test_failed_connect_leaves_no_registration(sim_world, master, options, error, text):
    sim = sim_world.new_sim(master, 3)
    with pytest.raises(error, match=text):
        sim.connect(options, sim.iodd)
    assert not sim.connected() and manager().getPorts("sim") == {}
    assert sim._connectediodd is None


def interrupted(obj, name):
    def cut(*args, **kwargs):
        raise KeyboardInterrupt
    return obj, name, cut


@pytest.mark.parametrize("cuts", [
    lambda sim, master: [interrupted(sim, "_connectReadPage1")],
    lambda sim, master: [interrupted(master, "setPortConfig")],
    lambda sim, master: [interrupted(sim.stat.drvConnectDuration, "add")],
    # The undo's own disconnect cut short as well.
    lambda sim, master: [interrupted(sim, "_connectReadPage1"),
                         interrupted(master, "_disconnectDefault")],
])
def test_interrupted_connect_leaves_no_registration(sim_world, master, monkeypatch, cuts):
    sim = sim_world.new_sim(master, 3)
    with monkeypatch.context() as mp:
        for obj, name, cut in cuts(sim, master):
            mp.setattr(obj, name, cut)
        with pytest.raises(KeyboardInterrupt):
            sim.connect({}, sim.iodd)
    assert not sim.connected() and manager().getPorts("sim") == {}
    assert sim._connectediodd is None
    assert sim.connect({}) is True and manager().getPortDriver("sim", 3) is sim


def test_disconnect_when_not_connected_does_nothing(sim_world, master):
    sim = sim_world.new_sim(master, 3)
    assert sim.disconnect({"disconnectPortMode": "inactive"}) is None
    assert master.getPortMode(3) == Mode.OPERATE


def test_disconnect_with_port_mode(sim, master):
    host = sim.iodd
    sim.disconnect({"disconnectPortMode": "inactive"}, host)
    assert not sim.connected() and master.getPortMode(3) == Mode.INACTIVE
    assert manager().getPorts("sim") == {} and sim._connectediodd is None
    assert sim.connect({}) is True


def test_disconnect_after_forced_unplug(sim, master):
    sim.unplug(True)
    sim.disconnect({"disconnectPortMode": "inactive"})
    assert not sim.connected() and manager().getPorts("sim") == {}
    assert master.getPortMode(3) == Mode.OPERATE


def test_update_timeout_is_ignored(sim):
    assert sim._updateTimeout(5.0) is None


# ---------------------------------------------------------------------------
# Device operations and their checks


def calls():
    return {
        "read": lambda s: s.read(SETPOINT),
        "write": lambda s: s.write(SETPOINT, 0, b"\x00\x07"),
        "readProcessData": lambda s: s.readProcessData(),
        "writeProcessData": lambda s: s.writeProcessData(b"\x05"),
        "transferProcessData": lambda s: s.transferProcessData(b"\x05"),
        "getWriteProcessData": lambda s: s.getWriteProcessData(),
        "setWriteProcessDataValid": lambda s: s.setWriteProcessDataValid(True),
        "getStatusEventAvailable": lambda s: s.getStatusEventAvailable(),
        "getStatusPdInvalid": lambda s: s.getStatusPdInvalid(),
        "hasIolink": lambda s: s.hasIolink(),
        "getDeviceInfo": lambda s: s.getDeviceInfo(),
        "getMasterInfo": lambda s: s.getMasterInfo(),
    }


PROCESS_DATA = {"readProcessData", "writeProcessData", "getWriteProcessData"}


@pytest.mark.parametrize("op", sorted(calls()))
def test_not_connected(sim_world, master, op):
    sim = sim_world.new_sim(master, 3)
    if op in ("getDeviceInfo", "getMasterInfo"):
        assert calls()[op](sim) is None
    else:
        with pytest.raises(Ostrel.NotConnectedException, match="^not connected$"):
            calls()[op](sim)


@pytest.mark.parametrize("op", sorted(calls()))
def test_after_forced_unplug(sim, op):
    sim.unplug(True)
    placeholders = {"readProcessData": bytearray(1), "getWriteProcessData": bytearray(1),
                    "writeProcessData": 0, "getDeviceInfo": None, "getMasterInfo": None}
    if op in placeholders:
        result = calls()[op](sim)
        assert result == placeholders[op] and type(result) is type(placeholders[op])
    else:
        with pytest.raises(Ostrel.CommunicationFailedError, match="^Communication failed$"):
            calls()[op](sim)


@pytest.mark.parametrize("op", sorted(calls()))
def test_master_unplugged(sim, master, op):
    master.unplug(force=True)
    with pytest.raises(Ostrel.CommunicationFailedError):
        calls()[op](sim)
    assert sim._hasIolink() == 2


@pytest.mark.parametrize("iolMode", [-1, 0, 1, 2])
def test_io_link_mode_gates_parameters_only(sim, master, iolMode):
    master.core._iolMode[3] = iolMode
    assert sim.hasIolink() == sim.hasIolink(diag=True) == iolMode
    if iolMode > 0:
        assert sim.write(SETPOINT, 0, b"\x00\x07") == 0
        assert sim.read(SETPOINT) == b"\x00\x07"
    else:
        for op in ("read", "write"):
            with pytest.raises(Ostrel.IOLinkException) as err:
                calls()[op](sim)
            assert err.value.code == 1
    sim.setReadProcessData(b"\x12\x34")
    assert sim.transferProcessData(b"\x05") == bytearray(b"\x12\x34")
    assert sim.getWriteProcessData() == bytearray(b"\x05")


@pytest.mark.parametrize("mode, expected", [
    (Mode.OPERATE, 2), (Mode.OPERATE_FALLBACK, 2), (Mode.PREOPERATE, 1),
    (Mode.PREOPERATE_FALLBACK, 1), (Mode.SIO_INPUT, 0)])
def test_io_link_mode_of_port_modes(sim, master, mode, expected):
    master.setPortConfig(3, mode)
    assert sim.hasIolink() == expected


def test_io_link_error_without_host_text(sim, master):
    host, sim.iodd = sim.iodd, None
    master.setPortConfig(3, Mode.INACTIVE)
    try:
        with pytest.raises(Ostrel.IOLinkException, match="^IO-Link error code 0x0001$"):
            sim.read(SETPOINT)
    finally:
        sim.iodd = host


def test_device_operations_reach_the_device(sim, master):
    assert sim.read(SETPOINT) == b"\x00\x64"
    with pytest.raises(Ostrel.IOLinkException, match="^Index not available$"):
        sim.read(200)
    sim.setReadProcessData([b"\x00\x01", b"\x00\x02"])
    assert sim.getStatusPdInvalid() is True
    assert [sim.readProcessData() for _ in range(3)] == [b"\x00\x01", b"\x00\x02", b"\x00\x02"]
    assert sim.getStatusPdInvalid() is False
    assert sim.writeProcessData(b"\x09") == 0
    assert master.core.pdOut[3] == b"\x09" and sim.getWriteProcessData() == b"\x09"
    assert sim.setWriteProcessDataValid(False) is None
    assert master.core.evPdOutStatus[3][1] is False
    assert sim.getStatusEventAvailable() == master.core.evPdOutStatus[3][0]
    assert sim.getDeviceInfo([16])["vendorName"].rstrip(b"\0") == b"ACME"
    info = sim.getMasterInfo()
    assert (info["Product Name"], info["Product Code"]) == ("Simulator", "Dovrane")


# ---------------------------------------------------------------------------
# Simulation controls


def test_controls_work_unconnected_and_unplugged(sim_world, master):
    sim = sim_world.new_sim(master, None)
    assert sim.setReadProcessData(b"\x01\x02") is None
    assert sim.setReadDigitalInput([1, 0]) is None
    assert sim.setReadSioInput(1) is None
    assert sim.setBlockParamWriteCheckDataCallback(lambda data: True) is None
    assert sim.setWriteCallback(SETPOINT, 0, print) is None
    assert sim.setChunkDuration(0) is None and sim.core._blobChunkDuration == 0.0
    assert sim.getBlobWritten(7) == b""
    assert sim.setBlobRead(5, b"abc") is None
    assert sim.getBlobWritten(-5) == b"abc"


def test_write_callbacks(sim):
    seen = []
    for key in ((CONFIG, 1), (CONFIG, 0), (-1, 0)):
        sim.setWriteCallback(*key, lambda *args, key=key: seen.append((key, args)))
    sim.write(CONFIG, 1, b"\x05")
    assert [k for k, _ in seen] == [(CONFIG, 1), (CONFIG, 0), (-1, 0)]
    assert seen[0][1][:4] == ("sim", 3, CONFIG, 1)
    seen.clear()
    sim.write(CONFIG, 0, b"\x50\x00")
    assert [k for k, _ in seen] == [(CONFIG, 0), (-1, 0)]
    seen.clear()
    sim.setWriteCallback(CONFIG, 0, None)
    sim.setWriteCallback(70, 0, None)
    sim.write(CONFIG, 0, b"\x50\x00")
    assert [k for k, _ in seen] == [(-1, 0)]


def test_trigger_event(sim_world, master):
    loose = sim_world.new_sim(master, None)
    with pytest.raises(Ostrel.SimNotPluggedinException):
        loose.triggerEvent(0x1800, ERROR, APPEARED, P.Pelvane.EventSource.MASTER)
    sim = sim_world.new_sim(master, 3)
    raised = spy_events(master)
    assert sim.triggerEvent(0x8C10, ERROR, APPEARED, P.Pelvane.EventSource.MASTER) is None
    assert raised == [(3, 0x8C10, ERROR, APPEARED)]
