"""The ifm Ethernet master through the common master-driver interface, against
the fake ifm master: connection and port count, port modes and
configuration, activation hooks, the request layer and the text form."""
import json
import re

import pytest

from brevant.base import Ostrel
from brevant.base import _Pelvane as pv
from brevant.base import _PelvaneBase as pb
from peers.ifm_master import IfmMaster, data_node
from support import handler_asks_its_busy_http_master, sigint_rig

M = pb.IoddMasterDriver
Mode, Dio, DS, Insp, Iol = M.Mode, M.DioMode, M.DataStorageCfg, M.InspectionLevel, M.IolVersion
P1 = "iolinkmaster/port[1]/"


def sent(fake, suffix=""):
    return [(r["adr"], r.get("data")) for r in fake.requests if r["adr"].endswith(suffix)]


# ---------------------------------------------------------------------------
# Connection and port count


def test_connect_counts_ports_and_registers(drv, fake, logger, manager):
    md = drv.getMaster(fake.address, options={"activatePorts": "off"}, connect=True)
    try:
        assert md.connected() and md.numPorts == 4
        assert md._portModes == [Mode.OPERATE] * 4 and md._dioModes == [Dio.INPUT] * 4
        assert md._status == [0] * 4 and md._portsActivated == [True] * 4
        assert md._commAddr == fake.address and md._sendRcv == drv._sendRcv
        assert md._masterInfo["Product Code"] == "AL1350"
        assert md._timerWithIntervals == [1, 2]
        assert f"{fake.address}: 4 ports detected" in logger.of("debug")
        assert manager.getActiveMasterDriver(fake.address) is md
        with pytest.raises(Ostrel.DriverException, match="already connected"):
            md.connect()
    finally:
        md.disconnect()
    assert not md.connected()
    with pytest.raises(Ostrel.DriverException, match=f"^Master {fake.address} already disconnected.$"):
        md.disconnect()


def test_construct_without_connect_probes_the_master(drv, fake, manager):
    md = drv.getMaster(fake.address)
    assert not md.connected() and md.numPorts == 0
    assert manager.getMasterDriver(fake.address) is md
    assert fake.adrs()[0] == "gettree" and "/iolinkmaster/port[1]/mode/getdata" not in fake.adrs()


@pytest.mark.parametrize("ports", [1, 16])
def test_port_count_up_to_sixteen(drv, ports, clock):
    fake = IfmMaster(host="127.0.0.7", ports=ports)
    try:
        md = drv.getMaster(fake.address, options={"activatePorts": "off"}, connect=True)
        assert md.numPorts == ports and len(md._portModes) == ports
        md.disconnect()
    finally:
        fake.close()


def test_no_port_answers_is_a_malfunction(drv, fake):
    fake.codes[P1 + "mode/getdata"] = 404
    with pytest.raises(Ostrel.MasterMalfunctionException):
        drv.getMaster(fake.address, options={"activatePorts": "off"}, connect=True)


def caches(md):
    return [md._portModes, md._dioModes, md._inspLevels]


@pytest.mark.parametrize("refused, count", [(1, 4), (3, 2)])
def test_a_detection_keeps_one_cache_entry_per_port(master, fake, refused, count):
    """A detection takes back only what it added: the caches always hold an
    entry for each port counted."""
    fake.codes[f"iolinkmaster/port[{refused}]/mode/getdata"] = 500
    for _ in range(4):
        if refused == 1:
            with pytest.raises(Ostrel.MasterMalfunctionException):
                master._getNumPorts()
        else:
            master._getNumPorts()
        assert master.numPorts == count
        assert [len(c) for c in caches(master)] == [count] * 3
        assert None not in master._portModes
    del fake.codes[f"iolinkmaster/port[{refused}]/mode/getdata"]
    assert master.getStatusEventAvailable(count - 1) is False


def test_a_probe_failing_otherwise_leaves_no_empty_entries(drv, fake):
    md = drv.getMaster(fake.address)

    def probe(port, noLock=False):
        if port == 2:
            raise TypeError("not a driver error")
        return pv.IfmMasterDriver.getPortConfig(md, port, noLock)
    md.getPortConfig = probe
    with pytest.raises(TypeError):
        md._getNumPorts()
    assert md.numPorts == 0 and caches(md) == [[], [], []]


def test_reconnect_reads_the_tree_again(master, fake):
    assert "newleaf" not in master.commands.getTree("deviceinfo")
    master.disconnect()
    fake.tree["subs"][2]["subs"].append(data_node("newleaf", write=False))
    fake.values["deviceinfo/newleaf"] = 1
    master.connect(activatePorts=False)
    assert fake.adrs().count("gettree") == 1
    assert "/deviceinfo/newleaf/getdata" in master.commands.getTree("deviceinfo")
    assert master.getMasterInfo()["newleaf"] == 1


def test_text_form_and_static_answers(master, drv):
    obj = json.loads(repr(master))["IoddMasterDriver"]
    assert obj["address"] == master.address and obj["connected"] is True
    assert obj["portInfo"] == ["OPERATE"] * 4 and obj["driverInfo"]["name"] == "ifm-IP"
    assert pv.IfmMasterDriver.multiDataCapabilities() == (9, 17, 128)
    assert master.getMinEventCheckPeriod() == 1.0 and master.driverName() == "ifm-IP"
    with pytest.raises(Ostrel.NotSupportedError):
        master.getStatusPdInvalid(0)
    drv._active = False
    assert repr(master) == json.dumps({"IoddMasterDriver": "invalid"}, indent=4)
    drv._active = True


@pytest.mark.parametrize("wrong, lost, result", [
    (True, True, False), (True, False, True), (False, None, False)])
def test_wrong_device(master, wrong, lost, result):
    calls = []

    class Iodd:
        def _checkInspectionLevelWrongDev(self):
            return wrong

        def _checkLostDev(self):
            calls.append(1)
            return lost

    assert master.isWrongDevice(Iodd()) is result
    assert len(calls) == (1 if wrong else 0)


def test_event_checking_counter_and_keep_alive(master, fake, drv):
    master.disableEventChecking()
    master.disableEventChecking()
    master.enableEventChecking()
    assert drv._eventCheckDisabled[master.address] == 1
    drv._lastEventCheckTime[master.address] = 0.0
    master._checkMasterComm(None)
    assert fake.requests == []
    master.enableEventChecking()
    master._checkMasterComm(None)
    assert fake.adrs() == ["/deviceinfo/serialnumber/getdata"]


# ---------------------------------------------------------------------------
# The request layer


def test_request_layer_binds_master_and_cid(master, fake):
    assert master._getTlgValue("/deviceinfo/vendor/getdata", None, cid=5) == "ifm electronic gmbh"
    assert master._setTlgValueNotExist("/devicetag/machinecode", None, 5) is True
    assert master._setTlgValueNotExist("/devicetag/nothing", None, 5) is False
    fake.codes["x/getdata"] = 503
    fake.codes["y/getdata"] = 404
    assert master._getTlgValueNotAvail("x/getdata", None) is None
    assert master._getTlgValueNotExist("y/getdata", None) is None
    with pytest.raises(Ostrel.RequestException) as info:
        master._getTlgValueNotExist("x/getdata", None)
    assert info.value.code == 503
    fake.codes["z/getdata"] = (531, {"error": "8011"})
    with pytest.raises(Ostrel.IOLinkException):
        master._getTlgValueWithNoneCode("z/getdata", None, 503)
    # A connection that breaks off is no "element absent".
    fake.drop.add("v/getdata")
    with pytest.raises(Ostrel.CommException):
        master._getTlgValueNotExist("v/getdata", None)
    fake.codes["w"] = 230
    fake.codes["w/setdata"] = 230
    assert master._getTlg("w", None) == "OK but needs reboot (230)"
    assert master._setTlgValueNotExist("w", None, 1) is True
    assert {r["cid"] for r in fake.requests} == {7317}


def test_request_layer_hands_the_time_out_to_the_send_function(master):
    timeouts = []
    real = master._sendRcv
    master._sendRcv = lambda *a: timeouts.append(a[5]) or real(*a)
    adr = "/deviceinfo/vendor/getdata"
    master._getTlgValueNotAvail(adr, None, timeout=2)
    master._getTlgValueNotExist(adr, None)
    master._getTlgData(adr, None)
    master._getTlg(adr, None, timeout=1.5)
    assert timeouts == [2, 0, 0, 1.5]


def test_tree_addresses():
    I = pv.IfmMasterDriver
    assert (I._getPortAdr(0), I._getPortAdr(7)) == ("/iolinkmaster/port[1]/", "/iolinkmaster/port[8]/")
    assert I._getDevAdr(0) == "/iolinkmaster/port[1]/iolinkdevice/"
    assert I._getDsAdr(2) == "/iolinkmaster/port[3]/datastorage/"
    assert I._getIolEventAdr(0) == "/iolinkmaster/port[1]/iolinkdevice/iolinkevent"
    assert I._getPortEventAdr(0) == "/iolinkmaster/port[1]/portevent"
    assert I._getPdInAdrs([]) == () and I._getPdInAdrs([3, 1]) == (
        "/iolinkmaster/port[4]/iolinkdevice/pdin", "/iolinkmaster/port[2]/iolinkdevice/pdin")
    assert (I._getTimerAdr(0), I._getTimerIntervalAdr(1), I._getTimerCounterAdr(2)) == \
        ("/timer[0]/", "/timer[1]/interval", "/timer[2]/counter")
    assert (I._getIotSetupAdr(), I._getSmobAdr()) == ("/iotsetup/", "/iotsetup/smob")
    assert I._parseAdrPort("/iolinkmaster/port[1]/iolinkdevice/pdin", 19) == 0
    assert I._parseAdrPort("port[8]/senddatatosmob", 5) == 7


# ---------------------------------------------------------------------------
# Port mode and configuration


@pytest.mark.parametrize("value, mode", [(0, Mode.INACTIVE), (1, Mode.SIO_INPUT),
                                         (2, Mode.SIO_OUTPUT), (3, Mode.OPERATE), (7, 7)])
def test_port_mode(master, fake, value, mode):
    fake.values[P1 + "mode"] = value
    got = master.getPortMode(0)
    assert got == mode and type(got) is type(mode)


@pytest.mark.parametrize("element, value, read", [
    ("mode", 2**64, "getPortMode"),
    ("mode", 1e30, "getPortMode"),
    ("mode", -2**63 - 1, "getPortConfig"),
    ("pin2mode", 2**64, "getPortConfig"),
])
def test_port_values_beyond_64_bits_are_bad_replies(master, fake, element, value, read):
    fake.values[P1 + element] = value
    with pytest.raises(Ostrel.CommException,
                       match=re.escape(f"Invalid reply from {fake.address} for /{P1}{element}"
                                       f"/getdata: value out of range: {int(value)}")):
        getattr(master, read)(0)


def test_port_config_of_an_sio_port_reads_two_elements(master, fake):
    fake.values[P1 + "mode"] = 1
    cfg = master.getPortConfig(0)
    assert cfg == {"modeCQ": Mode.SIO_INPUT, "modeDIO": Dio.INPUT, "iolRev": None, "DS": None,
                   "inspLevel": None, "vid": None, "did": None, "inBytes": None,
                   "outBytes": None, "status": "ok"}
    assert fake.adrs() == ["/" + P1 + "mode/getdata", "/" + P1 + "pin2mode/getdata"]


@pytest.mark.parametrize("status, bm, expect", [
    (2, 3, ("ok", DS.UPLOAD_DOWNLOAD, Insp.COMPATIBLE, "1.1")),
    (3, 1, ("error", DS.DISABLED, Insp.COMPATIBLE, "1.0")),
    (None, 0, ("not connected", DS.DISABLED, Insp.NO_CHECK, "1.1")),
])
def test_port_config_of_an_io_link_port(master, fake, status, bm, expect):
    fake.values[P1 + "iolinkdevice/status"] = status
    fake.values[P1 + "validation_datastorage_mode"] = bm
    fake.values[P1 + "validation_vendorid"] = 310
    cfg = master.getPortConfig(0)
    assert (cfg["status"], cfg["DS"], cfg["inspLevel"], cfg["iolRev"]) == expect
    assert cfg["vid"] == 310 and cfg["did"] == 0
    # Page 1 is not read for a port without a device.
    assert (sent(fake, "iolreadacyclic") == []) == (status is None or bm != 0)


def test_pin2_mode_absent_or_unknown(master, fake):
    master._dioModes[0] = "cached"
    fake.codes[P1 + "pin2mode/getdata"] = 404
    assert master.getPortConfig(0)["modeDIO"] == Dio.INPUT and master._dioModes[0] == "cached"
    del fake.codes[P1 + "pin2mode/getdata"]
    fake.values[P1 + "pin2mode"] = 0
    assert master.getPortConfig(0)["modeDIO"] == 0 and master._dioModes[0] == 0


def test_setting_port_modes_keeps_the_validation_settings(master, fake, clock):
    for name, v in (("validation_datastorage_mode", 3), ("validation_vendorid", 310),
                    ("validation_deviceid", 1235)):
        fake.values[P1 + name] = v
    master.setPortModes(0, Mode.OPERATE)
    master.setPortConfig(0, Mode.OPERATE, Dio.OUTPUT)
    assert [a for a, _ in sent(fake, "setdata")] == [
        "/" + P1 + "mode/setdata", "/" + P1 + "pin2mode/setdata", "/" + P1 + "mode/setdata"]
    assert (fake.values[P1 + "validation_datastorage_mode"], fake.values[P1 + "validation_vendorid"],
            fake.values[P1 + "validation_deviceid"]) == (3, 310, 1235)
    assert master._dioModes[0] == Dio.OUTPUT


def test_set_port_config_order_of_writes(master, fake, clock):
    master.setPortConfig(0, dsCfg=DS.DISABLED, iolVer=Iol.IOL_10, inspLevel=Insp.COMPATIBLE,
                         vid=310, did=77)
    assert sent(fake, "setdata") == [
        ("/" + P1 + "validation_vendorid/setdata", {"newvalue": 310}),
        ("/" + P1 + "validation_deviceid/setdata", {"newvalue": 77}),
        ("/" + P1 + "validation_datastorage_mode/setdata", {"newvalue": 1})]
    assert master._inspLevels[0] == (310, 77)
    fake.clear()
    # Only part of the setting given: the rest is what the master holds.
    fake.values[P1 + "validation_datastorage_mode"] = 2
    master.setPortConfig(0, dsCfg=DS.UPLOAD_DOWNLOAD, vid=0, did=0)
    assert [d["newvalue"] for _, d in sent(fake, "setdata")] == [0, 0, 3]
    fake.values[P1 + "validation_datastorage_mode"] = 0
    with pytest.raises(Ostrel.NotSupportedError, match="does not support the given combination"):
        master.setPortConfig(0, dsCfg=DS.UPLOAD_DOWNLOAD)


@pytest.mark.parametrize("kw, text", [
    ({"pinDIO": Dio.DIAGNOSTIC_INPUT}, "^ifm only supports DI/DO for DIO port mode$"),
    ({"pinCQ": Mode.PREOPERATE}, "^ifm not supporting this port mode: PREOPERATE$"),
])
def test_set_port_config_refusals(master, fake, kw, text):
    with pytest.raises(Ostrel.NotSupportedError, match=text):
        master.setPortConfig(0, **kw)
    assert sent(fake, "setdata") == []


def test_pin2_on_a_master_without_it(master, fake, clock):
    fake.codes[P1 + "pin2mode/setdata"] = 404
    with pytest.raises(Ostrel.NotSupportedError, match="only supports DI for DIO port"):
        master.setPortConfig(0, pinDIO=Dio.OUTPUT)
    master.setPortConfig(0, pinDIO=Dio.INPUT)


def test_inactive_port_ignores_validation_settings(master, fake, logger, clock):
    master.setPortConfig(0, Mode.INACTIVE, Dio.OUTPUT, dsCfg=DS.DISABLED)
    assert sent(fake, "setdata") == [("/" + P1 + "pin2mode/setdata", {"newvalue": 2}),
                                     ("/" + P1 + "mode/setdata", {"newvalue": 0})]
    assert master._portModes[0] == Mode.INACTIVE and master._dioModes[0] == Dio.OUTPUT
    assert logger.of("warning") == [
        f"ifm {master.address} port 0 is not active: some port config settings are ignored"]


# ---------------------------------------------------------------------------
# Activation hooks


def test_activation_hooks(master, fake):
    assert master._isPortActive(0) == (True, 1235, "OPERATE")
    fake.values[P1 + "iolinkdevice/status"] = None
    fake.values[P1 + "iolinkdevice/deviceid"] = None
    assert master._isPortActive(0) == (False, None, "NOT_CONNECTED")
    fake.clear()
    assert master._checkAndReactivateIolinkMode(0, Mode.OPERATE) == 0
    assert len(fake.requests) == 2
    fake.values[P1 + "iolinkdevice/status"] = 2
    fake.values[P1 + "mastercycletime_actual"] = None
    fake.clear()
    assert master._checkAndReactivateIolinkMode(0, Mode.OPERATE, checkConn=True) == 0
    assert len(fake.requests) == 4
    assert master._getMasterCycleTime(1) == 2300
    fake.values[P1 + "iolinkdevice/status"] = 3
    assert master._getPortStatus(0) == pv.IfmCommDriver.PortStatus.COMM_ERROR
    fake.values[P1 + "iolinkdevice/status"] = 9
    with pytest.raises(Ostrel.CommException, match="unknown port status"):
        master._getPortStatus(0)


def test_activation_runs_the_common_sequence(drv, fake, clock):
    """A master whose ports are all off gets them switched to IO-Link once."""
    for n in range(1, 5):
        fake.values[f"iolinkmaster/port[{n}]/mode"] = 0
    md = drv.getMaster(fake.address, options={"checkDevSetPortRepeats": 0}, connect=True)
    try:
        assert md.numPorts == 4 and md._portModes == [Mode.OPERATE] * 4
        assert md._portsActivated == [True] * 4
        assert [fake.values[f"iolinkmaster/port[{n}]/mode"] for n in range(1, 5)] == [3] * 4
        assert "/iolinkmaster/port[4]/iolinkdevice/status/getdata" in fake.adrs()
    finally:
        md.disconnect()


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
    mode, handed, seconds = handler_asks_its_busy_http_master(
        rig, drv, master, fake, places, lambda: sent(fake, "port[1]/mode/getdata"))
    assert mode == Mode.OPERATE
    assert isinstance(handed, Ostrel.CommException) and seconds < 1
    assert str(handed) == f"ifm-IP master {fake.address} is busy in this thread " \
                          "(a call from a signal handler?)"
    assert not sent(fake, "port[2]/mode/getdata")
    assert master.getPortMode(1) == Mode.OPERATE
