"""IoddMasterDriver: construction, tables and value rules, the abstract
interface, page 1 and the wrong-device check, statistics and thread shutdown."""
import threading

import pytest
import urllib3

from brevant.base import Ostrel
from brevant.base import _PelvaneBase as pb
from fake_master import FakeMaster
from support import as_rest_reports, past_deadline

MD = pb.IoddMasterDriver
Mode, Insp = MD.Mode, MD.InspectionLevel


# ---------------------------------------------------------------------------
# Construction


def test_initial_state(registry):
    m = FakeMaster(numPorts=0)
    assert m.connected() is False
    assert (m.baseDrv, m.address, m.mac, m._cachedBridge, m.numPorts, m._masterInfo,
            m.commands, m._commThreadLock, m.stat) == (
        None, "127.0.0.9", None, None, 0, None, None, None, None)
    assert m._inspLevels == m._portModes == m._dioModes == m._dioPorts == []
    assert isinstance(m._threadLock, type(threading.Lock()))
    assert (m._eventCollectionSizes, m._eventCheckPeriod, m._eventTimer,
            m._eventTimerCbActive, m._eventCollections, m.eventCollectionFifo) == (
        10, 0.5, None, False, None, None)
    assert len(m.eventCollectionOrder) == len(m.eventOrder) == 0
    assert m._waitEvents == m._waitEventRets == {}
    assert (m._pdTimer, m._pdPort, m._pdTable, m._pdTimeFormat, m._pdTimedReading,
            m._pdErrors, m._pdMaxNum) == (None, None, None, "", False, 0, 0)


def test_bridge_record_gives_address_and_mac(registry):
    rec = pb.IoddMasterBridge(None, "127.0.0.7", "aa:bb", *[None] * 8)
    m = FakeMaster(address=rec)
    assert (m.address, m.mac, m._cachedBridge) == ("127.0.0.7", "aa:bb", rec)


def test_known_address_is_refused_and_empty_address_is_not_checked(registry):
    registry.known.add("127.0.0.9")
    with pytest.raises(Ostrel.DriverException) as info:
        FakeMaster()
    assert info.value.message == 'FAKE master already active for "127.0.0.9"'
    registry.known.add("")
    registry.known.add(None)
    FakeMaster(address="")
    FakeMaster(address=None)


@pytest.mark.parametrize("options,minimum,period,size", [
    ({}, 0.1, 0.5, 10),
    ({"eventCheckPeriod": 0.05}, 0.1, 0.1, 10),
    ({"eventCheckPeriod": 0}, 0.1, 0, 10),
    ({"eventCheckPeriod": 2, "eventCollectionSize": 3}, 0.1, 2, 3),
    ({"eventCheckPeriod": 2}, 0, 0, 10),
])
def test_event_options_and_period_rule(registry, options, minimum, period, size):
    class Family(FakeMaster):
        @staticmethod
        def getMinEventCheckPeriod():
            return minimum

    m = Family(options=options)
    assert (m._eventCheckPeriod, m._eventCollectionSizes) == (period, size)


# ---------------------------------------------------------------------------
# The abstract interface

ABSTRACT_CALLS = [
    ("getLostDeviceInfo", (0,)), ("hasConnectionError", ()), ("isWrongDevice", (None,)),
    ("getPortMode", (0,)), ("getPortConfig", (0,)), ("setPortConfig", (0,)),
    ("getDevices", ()), ("getDeviceInfo", ()), ("connect", ()), ("disconnect", ()),
    ("read", (0, 16)), ("prepareMultiData", (4, None, 1, 2, 3)), ("readMultiData", ([], None)),
    ("writeMultiData", ([], None, {}, 0)), ("write", (0, 16, 0, b"x", None)),
    ("readProcessData", (0, None)), ("writeProcessData", (0, b"", None)),
    ("transferProcessData", (0, b"", None)), ("getWriteProcessData", (0, None)),
    ("readDigitalInput", (0, None)), ("writeDigitalOutput", (0, 1, None)),
    ("getWriteDigitalOutput", (0, None)), ("readSioInput", (0, None)),
    ("writeSioOutput", (0, 1, None)), ("getWriteSioOutput", (0, None)),
    ("getMasterInfo", ()), ("dataStorageCommand", (0, 1)), ("getDataStorage", (0,)),
    ("setDataStorage", (0, 1, 2, 3, [], b"", None)), ("getIoddMasterBridge", ()),
    ("_getWrongDeviceInfo", (0,)),
]


@pytest.fixture
def bare(registry):
    class Bare(MD):
        pass

    return Bare(None, "127.0.0.3")


@pytest.mark.parametrize("name,args", ABSTRACT_CALLS)
def test_abstract_operations_refuse_whatever_the_arguments(bare, name, args):
    with pytest.raises(Ostrel.NotImplementedAbstract, match="^Abstract not implemented$"):
        getattr(bare, name)(*args)


@pytest.mark.parametrize("call", [
    lambda m: m.refreshOptions(), lambda m: m.isWrongDevice(),
    lambda m: m.write(0, 16, 0, b"x"), lambda m: m.writeMultiData([], None, {}),
    lambda m: m.read(0),
])
def test_required_arguments_are_enforced(bare, call):
    with pytest.raises(TypeError):
        call(bare)


def test_static_identity_operations():
    for name in ("driverName", "getBaseDriverType", "getDriverType"):
        with pytest.raises(Ostrel.NotImplementedAbstract):
            getattr(MD, name)()
    with pytest.raises(NotImplementedError) as info:
        MD.multiDataCapabilities()
    assert type(info.value) is NotImplementedError and str(info.value) == ""
    assert MD.isSpeedSlow() is False


def test_operations_with_a_body(bare):
    class Base:
        def __init__(self):
            self.blinked = []

        def isValid(self):
            return "valid!"

        def getDriverInfo(self):
            return {"name": "X", "version": "1.2"}

        def discoveryBlink(self, target):
            self.blinked.append(target)
            return "blinked"

    bare.baseDrv = Base()
    assert bare.isValid() == "valid!"
    assert bare.refreshOptions(None) is None and bare._checkRefreshConnection() is None
    assert bare.getDriverInfo() == {"name": "X", "version": "1.2"}
    assert bare.getDriverVersion() == "1.2"
    cmds = MD.IpMasterCommands(bare)
    assert issubclass(MD.IpMasterCommands, Ostrel.MasterCommands)
    assert cmds.has("discoveryBlink")
    assert cmds.discoveryBlink() is None and bare.baseDrv.blinked == ["127.0.0.3"]


# ---------------------------------------------------------------------------
# Tables and value rules


def test_isdu_tables_and_ident_names():
    std = MD._isduErrors["STD"]
    assert list(MD._isduErrors) == ["STD", "IQ2"]
    assert list(std) == [0x1000, 0x1100, 0x5600, 0x5700]
    assert std[0x1100]["name"] == "Master - ISDU error / timeout"
    assert list(std[0x5600]) == ["name", "descr"]
    assert MD._isduErrors["IQ2"] == {
        0x7E00: {"name": "Index and/or subindex discrepancy in start and get ISDU services "
                         "response"},
        0x7F00: {"name": "On-request data write access in process"},
        0x7F01: {"name": "On-request data read access in process"}}
    assert MD.isduErrorsDef is std
    assert len(MD._identNames) == 9 and MD._identNames[0] == "vendorName"


@pytest.mark.parametrize("index,var,name", [
    (16, None, "vendorName"), (24, {"name": "mine"}, "applicationSpecificTag"),
    (21, None, "serialNumber"), (15, None, "Index 15"), (25, None, "Index 25"),
    (64, {"name": "Temperature"}, "Temperature"), (64, {}, "Index 64"),
])
def test_get_ident_name(index, var, name):
    assert MD.getIdentName(index, var) == name


@pytest.mark.parametrize("mode,state", [
    (Mode.OPERATE_FALLBACK, 2), (8, 2), (Mode.OPERATE, 2), (Mode.PREOPERATE, 1), (7, 1),
    (Mode.STARTUP, 0), (Mode.SIO_INPUT, 0), (Mode.INACTIVE, 0), (None, 0), ("x", 0),
])
def test_has_iolink_of_mode(mode, state):
    assert MD._hasIolink(mode) == state


def test_extract_data_and_bool_value():
    assert MD.extractData([1, 2], 3, True, 2) == 2
    assert MD.extractData([1, 2], 0, True, 2) == 1
    assert MD.extractData(5, 3, False, 0) == 5
    with pytest.raises(IndexError):
        MD.extractData([], 0, True, 0)
    for val, truth in [(b"\x00\x00", False), (b"", False), (bytearray(b"\x01"), True),
                       (0, False), ("text", True), (b"\x00\x02", True)]:
        assert MD.getBoolValue(val) is truth


def test_check_validation_cfg():
    assert MD.checkValidationCfg(Insp.NO_CHECK, 0, 0) is None
    assert MD.checkValidationCfg(Insp.COMPATIBLE, 5, 7) is None
    for level in (Insp.IDENTICAL, Insp.COMPATIBLE, Insp.FAMILY_COMPATIBLE):
        with pytest.raises(ValueError) as info:
            MD.checkValidationCfg(level, 10, 0)
        assert str(info.value) == ('No vendor and device ID specified along with "compatible" '
                                   'inspection level')


def test_is_multi_port_var():
    F = pb.MultiDataFunc
    read, dev = F.READ, F.READ + F.DEVICE
    assert MD._isMultiPortVar([(read, None, 1), (read, None, 2)]) is True
    assert MD._isMultiPortVar([(read, None, 1), (F.WRITE, None, 1)]) is False
    assert MD._isMultiPortVar([(dev, None), (read, None, 1)]) is True
    assert MD._isMultiPortVar([(dev, None), (dev, None)]) is False
    assert MD._isMultiPortVar([(F.READ_PROCESS_DATA, None, 1),
                               (F.READ_PROCESS_DATA, None, 2)]) is False
    assert MD._isMultiPortVar([]) is False


# ---------------------------------------------------------------------------
# Page 1 and the wrong-device check


@pytest.fixture
def page_decoder(monkeypatch):
    decoded = []

    def parse(page, subIdx=0):
        if page == b"bad":
            raise ValueError("cannot decode")
        decoded.append(page)
        return ({"Vendor ID": 26}, 2, 1, 10.0)

    monkeypatch.setattr(pb.Pelvane, "parseDirectParameterPage", staticmethod(parse),
                        raising=False)
    return decoded


def test_read_page1_reads_index_0_and_decodes(master, stats, page_decoder):
    master.pages[1] = b"\x01" * 16
    assert master.readPage1(1, iodd="host", noLock=True) == ({"Vendor ID": 26}, 2, 1, 10.0)
    stat = stats.getDevStatistics(master, 1)
    assert master.calls[-1] == ("read", 1, 0, 0, stat, "host", True)
    assert page_decoder == [b"\x01" * 16]
    master.readPage1(1)
    assert len(page_decoder) == 2  # nothing cached


def test_read_page1_failures(master, page_decoder):
    assert master.readPage1(0) == (None, None, None, None)  # read gave None
    master.pages[0] = Ostrel.DriverException("IO-Link error 0x8011")
    with pytest.raises(Ostrel.DriverException) as info:
        master.readPage1(0)
    assert info.value.message == "Device not found: IO-Link error 0x8011"
    assert master.readPage1(0, noneIfException=True) == (None,) * 4
    master.pages[0] = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        master.readPage1(0, noneIfException=True)
    master.pages[0] = b"bad"
    with pytest.raises(ValueError, match="cannot decode"):
        master.readPage1(0, noneIfException=True)


@pytest.mark.parametrize("cached,vid,did,wrong", [
    ((10, 1), 10, 1, False), ((10, 1), 10, 2, True), ((10, 1), 11, 1, True),
    ((), 3, 4, False),
])
def test_check_wrong_device_compares_cached_ids(master, cached, vid, did, wrong):
    master._inspLevels[2] = cached
    assert master.checkWrongDevice(2, vid, did) is wrong


def test_check_wrong_device_master_report_wins(master):
    master._inspLevels[0] = (10, 1)
    master.wrong[0] = "reported"
    assert master.checkWrongDevice(0, 10, 1) == "reported"


@pytest.mark.parametrize("failure,raised", [
    (urllib3.exceptions.ReadTimeoutError(None, "/", "slow"), None),
    (urllib3.exceptions.MaxRetryError(None, "/"), None),
    (OSError("down"), None),
    # as a request layer reports them
    (as_rest_reports(urllib3.exceptions.MaxRetryError(None, "/", "refused")), None),
    (as_rest_reports(ConnectionRefusedError("refused")), None),
    (past_deadline(), None),
    (as_rest_reports(urllib3.exceptions.ProtocolError("broken off")), Ostrel.CommException),
    (KeyError("other"), KeyError),
], ids=["read-time-out", "retries-used-up", "os-error", "ours-retries-used-up", "ours-os-error",
        "ours-past-deadline", "ours-protocol-error", "other"])
def test_check_wrong_device_of_an_unreachable_master_is_false(master, failure, raised):
    def unreachable(port):
        raise failure

    master.getCachedInspectionLevel = unreachable
    if raised is None:
        assert master.checkWrongDevice(1, 10, 1) is False
    else:
        with pytest.raises(raised):
            master.checkWrongDevice(1, 10, 1)


# ---------------------------------------------------------------------------
# Statistics, cached master information, thread shutdown


def test_stat_groups_and_connect_durations(master, stats):
    assert master._getStat(1) is master._getStat(1)
    assert master._getStat(1) is not master._getStat(2)
    master._connectStat(1.2)
    group = master.stat
    master._connectStat(0.8)
    assert master.stat is group and group.masterConnectDuration.samples == [1.2, 0.8]
    assert not master._threadLock.locked()


def test_connect_stat_without_statistics_root_releases_the_lock(master, monkeypatch):
    monkeypatch.setattr(pb.IoddBaseDriver, "globalStat", None)
    with pytest.raises(AttributeError):
        master._connectStat(1.0)
    assert not master._threadLock.locked() and master.stat is None


def test_cached_master_info(master):
    for empty in (None, {}):
        master._masterInfo = empty
        master.info = {"Product Name": "M"}
        assert master.getCachedMasterInfo() == {"Product Name": "M"}
    assert master.calls.count(("getMasterInfo",)) == 2
    master._masterInfo = info = {"Firmware Version": "1.0"}
    assert master.getCachedMasterInfo() is info
    assert master.calls.count(("getMasterInfo",)) == 2


def test_stop_all_threads(master):
    master._eventCheckPeriod = 0
    assert master.stopAllThreads() is None and master.calls == []

    master._pdTimer, master._pdPort, master._eventCheckPeriod = object(), 1, 0.5
    master.stopAllThreads()
    assert master.calls == [("streamProcessDataStop", None), ("eventCheckPeriod", 0)]
    assert master.eventCheckPeriod == 0


def test_stop_all_threads_stops_events_even_when_stream_stop_fails(master):
    def failing_stop(*args):
        raise Ostrel.DriverException("stream stuck")

    master.streamProcessDataStop = failing_stop
    master._pdTimer = object()
    with pytest.raises(Ostrel.DriverException, match="stream stuck"):
        master.stopAllThreads()
    assert master.calls == [("eventCheckPeriod", 0)]


def test_class_attributes_in_the_order_of_the_class_body():
    order = ["_isduErrors", "isduErrorsDef", "_identNames", "_userDir", "_vendorUrl",
             "_vendors", "_vendorsVersion", "_emptyCommands"]
    names = [n for n in vars(pb.IoddMasterDriver) if n in order]
    assert names == order
