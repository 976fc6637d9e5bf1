"""The simulated device: construction, the parameter image its reset builds,
state guards, identification and info text."""
import json

import pytest

from brevant.base import Ostrel
from brevant.base import _Mirtane as M
from host.iodd import simple
from host.sim_device import no_iodd_device, sensor_device
from host.sim_master import FakeBaseDriver, FakeSimMaster, make_core

PS = M.SimCore.ParamState


class Counted(dict):
    """Variables that report another count than they hold."""

    def __init__(self, variables, count):
        super().__init__(variables)
        self.count = count

    def __len__(self):
        return self.count


def page(core):
    return core.data[0]


# -- construction --------------------------------------------------------------

def test_new_device():
    core = make_core(sensor_device(), plugged=False)
    assert (core._valid, core._pluggedin, core._masterBak, core._connected) == \
        (True, False, None, False)
    assert (core._blobId, core._blobState, core._blobPointer, core._maxIsduSize) == (0, 0, 0, 201)
    assert core._blobChunkDuration == 0.001 and core._maxBlobSize == {} and core._blobData == {}
    assert core._dsState is PS.INACTIVE and core._blockparamState is PS.INACTIVE
    assert core.readDefaultIfEmpty is True and core.readZeroIfEmpty is True
    assert core.core is None and core._connectediodd is None
    assert (core.pdIndex, core.diIndex, core._digitalInput, core.pdInInvalid) == (-1, -1, 0, [True])
    assert (core.vendorId, core.deviceId) == (0x0123, 0x045678)
    assert (core.pdInByteLength, core.pdOutByteLength) == (2, 1)
    assert core.pdIn == [bytearray(2)]
    assert sorted(core.data) == [0, 3]


def test_content_argument_changes_nothing():
    master = FakeSimMaster(FakeBaseDriver())
    a = M.SimCore(master, 1, sensor_device())
    b = M.SimCore(master, 1, sensor_device(), None, True)
    assert a.data == b.data and a.pdIn == b.pdIn
    with pytest.raises(TypeError):
        M.SimCore(master, 1)


# -- direct parameter page 1 ---------------------------------------------------

def test_page_of_a_device_without_identity_and_iodd_file():
    host = no_iodd_device()
    core = make_core(host)
    assert page(core) == bytes([0, 0x18, 0x18, 0x01, 0x11, 0x50, 0x10, 0xFD, 0xE8, 0, 0, 3,
                                0, 0, 0, 0])
    assert (core.vendorId, core.deviceId, core._isduSupport) == (65000, 3, True)
    assert (host._pdInLen, host._pdOutLen, host._msequencecap) == (16, 16, 1)
    texts = [core.data[i].rstrip(b"\0").decode() for i in range(16, 25)]
    assert texts == ["brevant UG", "Varnel", "IODD-less Simulator", "simNoIODD",
                     "Simulation without IODD", "12345678", "N001", "1.2.3", "sim"]


def test_page_of_a_device_with_identity():
    core = make_core(sensor_device())
    # 2.3 ms, capability 0x21, revision 1.1, 16 bits in with SIO, 8 out, IDs.
    assert page(core)[:12] == bytes([0, 0x17, 0x17, 0x21, 0x11, 0x50, 0x08, 0x01, 0x23,
                                     0x04, 0x56, 0x78])
    assert 16 not in core.data  # the IODD file names its own identification


@pytest.mark.parametrize("revision,octet", [("1.1", 0x11), ("1.0", 0x10), (1.1, 0x11)])
def test_revision_octet(revision, octet):
    assert page(make_core(sensor_device(revision=revision)))[4] == octet


@pytest.mark.parametrize("micros,code", [
    (400, 0x04), (2300, 0x17), (6300, 0x3F), (6400, 0x40), (6500, 0x40), (10000, 0x49),
    (31600, 0x7F), (32000, 0x80), (132800, 0xBF),
    # Slower than IO-Link can state: the slowest code.
    (200000, 0xBF)])
def test_min_cycle_time_codes(micros, code):
    profile = {"TransportLayers": {"PhysicalLayer": {"minCycleTime": micros,
                                                     "sioSupported": False}}}
    octets = page(make_core(sensor_device(commnetprofile=profile)))
    assert (octets[1], octets[2]) == (code, code)
    assert octets[5] == 0x10  # no SIO flag


@pytest.mark.parametrize("msc,count,isdu,octet", [(0, 2, False, 0), (0, 3, True, 1),
                                                  (0x21, 2, True, 0x21), (0x20, 5, False, 0x20)])
def test_isdu_support(msc, count, isdu, octet):
    host = sensor_device(msequencecap=msc)
    host._variables = Counted(host._variables, count)
    core = make_core(host)
    assert core._isduSupport is isdu and page(core)[3] == octet


def test_empty_communication_profile_keeps_page_defaults():
    octets = page(make_core(sensor_device(commnetprofile={})))
    assert (octets[1], octets[2], octets[5]) == (0, 0, 0x10)


def ds_host(count, listIndexes=()):
    variables = {100 + k: simple("P%d" % k, bitLen=16 if k % 2 else 8) for k in range(count)}
    return sensor_device(variables=variables, dsIndexes=[(i, 0) for i in variables],
                         simDsListIndexes=listIndexes)


def test_data_storage_index_with_one_list():
    core = make_core(ds_host(70))
    ds = core.data[3]
    assert len(ds) == 10 + 70 * 3 + 2 and ds.endswith(b"\0\0")
    assert ds[:2] == b"\0\0" and ds[6:10] == b"\0\0\0\0"
    assert int.from_bytes(ds[2:6], "big") == 35 * 1 + 35 * 2  # Data Storage Size
    assert ds[10:16] == bytes([0, 100, 0, 0, 101, 0])


def test_data_storage_index_list_continues():
    core = make_core(ds_host(71, [0x5000]))
    ds, more = core.data[3], core.data[0x5000]
    assert len(ds) == 10 + 70 * 3 + 2 and ds.endswith(b"\x50\x00")
    assert more == bytes([0, 170, 0, 0, 0])


def test_data_storage_list_without_continuation_index_fails():
    with pytest.raises(IndexError):
        make_core(ds_host(71))


def test_set_pd_len_from_a_definition():
    core = make_core(sensor_device())
    core._setPdLen({"in": {}, "out": {"bitLen": 12}})
    assert (core.pdInByteLength, core.pdOutByteLength, core.pdIn) == (0, 2, [])
    assert core.master.core.pdOut[1] == bytearray(2)
    core._setPdLen({"in": {"bitLen": 9}, "out": {}})
    assert (core.pdInByteLength, core.pdOutByteLength) == (2, 0)
    assert core.master.core.pdOut[1] is None


# -- state ---------------------------------------------------------------------

def test_validity():
    core = make_core(sensor_device())
    assert core.isValid() is True and core.checkValid() is None
    core.baseDrv._active = False
    assert core.isValid() is False
    with pytest.raises(Ostrel.DriverException, match="^Simulation base and its components"):
        core.checkValid()
    core._valid = False
    with pytest.raises(Ostrel.DriverException, match="^Simulation device is invalid$"):
        core.checkValid()


def test_fixed_answers():
    core = make_core(no_iodd_device(), plugged=False)
    assert core.hasIolink() == 2 and core.hasIolink(True) == 2
    assert core.isSimDevice() is True
    assert M.SimCore.getBaseDriverType() is M.SimBaseDriver
    assert M.SimCommon.getMasterDriverType() is M.SimMasterDriver
    assert core.pluggedin() is False and core.connected() is False


def test_active_connection_guard():
    core = make_core(sensor_device(), port=2)
    assert core._checkActiveConnection(False) is None
    core._connected = True
    assert core._checkActiveConnection(True) is None
    with pytest.raises(Ostrel.TalvoxException) as info:
        core._checkActiveConnection(False)
    assert str(info.value) == ("Simulation device has active connection: sim port 2. "
                               "Use force to unplug from master anyway.")
    core._masterBak, core.master = FakeSimMaster(core.baseDrv, address="old"), None
    with pytest.raises(Ostrel.TalvoxException, match="connection: old port 2"):
        core._checkActiveConnection(False)


@pytest.mark.parametrize("plugged,master_plugged,has_master", [
    (False, True, True), (True, False, True), (True, True, False)])
def test_plugged_in_guard(plugged, master_plugged, has_master):
    core = make_core(sensor_device(), plugged=plugged)
    core.master._pluggedin = master_plugged
    if not has_master:
        core.master = None
    with pytest.raises(Ostrel.SimNotPluggedinException,
                       match="^Simulation device or master not plugged in$"):
        core._checkPluggedIn()


# -- identification --------------------------------------------------------------

def test_device_info_through_the_host():
    core = make_core(no_iodd_device())
    assert core.getDeviceInfo(20) == {"productText": "Simulation without IODD"}
    assert core.getDeviceInfo([18, 25]) == {"productName": "IODD-less Simulator"}
    assert core.getDeviceInfo([25]) is None


def test_device_info_read_from_the_image():
    core = make_core(sensor_device())
    info = core.getDeviceInfo([16, 18, 19])
    # Straight from the image (the host is no simulated device): octets.
    assert info["vendorName"].rstrip(b"\0") == b"ACME"
    assert info["productName"].rstrip(b"\0") == b"Sensor A"
    assert host_rw_lines(core) == ["reading index 16", "reading index 18", "reading index 19"]
    # The info text shows such octets as their text.
    assert json.loads(repr(core))["SimCore"]["deviceInfo"]["vendorName"] == "ACME"


def host_rw_lines(core):
    return core.iodd._logger.texts("rw")


def test_device_info_when_every_read_fails():
    host = no_iodd_device()
    core = make_core(host)
    calls = []
    host._errorHandler.handleError = lambda e, mode: calls.append((str(e), mode))
    host._readEx = lambda index, data=None: (_ for _ in ()).throw(ValueError(index))
    assert core.getDeviceInfo([16, 17, 99]) is None
    assert calls == [("16", 0), ("17", 0)]


def test_device_info_of_an_invalid_device_fails_on_its_first_read():
    core = make_core(sensor_device())
    core._valid = False
    with pytest.raises(Ostrel.DriverException, match="Simulation device is invalid"):
        core.getDeviceInfo([20])


@pytest.mark.parametrize("pattern,result", [("iodd-less simulator", True), ("simulator", False),
                                            (".*simulator", True), ("SIMNOIODD", True)])
def test_match_identifier(pattern, result):
    assert make_core(no_iodd_device()).matchIdentifier(pattern) is result


def test_match_identifier_on_octets_and_failed_reads():
    host = sensor_device()
    core = make_core(host)
    # Index 17 cannot be read: it gives no value. Index 16 is read as octets.
    host._variables[17]["rw"] = "wo"
    assert core.matchIdentifier("acme", [17, 16]) is True
    assert core.matchIdentifier("acm", [17, 16]) is False
    with pytest.raises(Exception):
        core.matchIdentifier("(", [16])
    assert core.matchIdentifier("(", [17]) is False  # no values, no pattern compiled


# -- info text -------------------------------------------------------------------

def test_info_text():
    core = make_core(no_iodd_device())
    info = json.loads(repr(core))["SimCore"]
    assert list(info) == ["address", "port", "driverInfo", "masterInfo", "mode", "connected",
                          "pluggedin", "deviceInfo"]
    assert (info["address"], info["port"], info["mode"], info["pluggedin"]) == \
        ("sim", 1, "Simulation", True)
    assert info["driverInfo"]["version"] == "1.2.3"
    assert info["deviceInfo"]["productName"] == "IODD-less Simulator"


def test_info_text_of_an_invalid_device():
    core = make_core(sensor_device())
    core._valid = False
    assert repr(core) == json.dumps({"SimCore": "invalid"}, indent=4)


def test_info_text_without_master_and_device_info():
    host = sensor_device()
    core = make_core(host)
    core.master = None
    core.getDeviceInfo = lambda: None
    info = json.loads(core._getInfo("X"))["X"]
    assert (info["address"], info["masterInfo"], info["deviceInfo"]) == \
        ("undefined", "undefined", "undefined")


def test_info_text_when_device_info_fails():
    core = make_core(sensor_device())

    def fail():
        raise Ostrel.DriverException("no answer")
    core.getDeviceInfo = fail
    info = json.loads(core._getInfo("SimCore"))["SimCore"]
    assert info["masterInfo"] == info["deviceInfo"] == "no answer"


def test_info_text_keeps_non_ascii():
    core = make_core(sensor_device())
    core.getDeviceInfo = lambda: {"vendorName": "Grünwerk"}
    assert '"vendorName": "Grünwerk"' in core._getInfo("SimCore")
