"""The records the host hands out: device and event records, device status,
device content, access locks, the variable and system-command accessors and the
master command set, driven through the stand-in host device object."""
import json
import re

import pytest

from brevant.base import Ostrel as O
from host import Talvox

PAGE1 = {
    "Vendor ID": 0x0123,
    "Device ID": 0x456789,
    "IO-Link Version ID": "1.1",
    "Frame Capability": {"IsduSupport": True},
    "Min Cycle Time": {"Time": 2.3},
}


class Named:
    """A driver object with a driver name and, when a master, its base driver."""

    def __init__(self, name="TMG-IP", portNumbering=0):
        self._name = name
        self.baseDrv = type("Base", (), {"portNumbering": portNumbering})()

    def driverName(self):
        return self._name


@pytest.fixture
def host():
    """A host registered with the driver manager, as the host application does."""
    talvox = Talvox()
    O.CommonDriverManager.iodd = talvox
    yield talvox
    O.CommonDriverManager.iodd = None


class Recorder:
    def __init__(self):
        self.notices = []

    def deprecated(self, msg, *args):
        self.notices.append(msg)


def dev(master=None, port=1, page1=PAGE1, naming="original", **kw):
    return O.IoddDev(master, "192.168.0.10", port, kw.pop("masterName", "AL1350"),
                     kw.pop("masterProdCode", "AL1350"), page1=page1,
                     recordFieldNaming=naming, **kw)


# ---------------------------------------------------------------------------
# IoddDev

def test_device_record_reads_page1_fields():
    d = dev(Named(), devIdent={"Serial": "42"})
    assert (d.vendorId, d.deviceId, d.ioLinkRevision, d.isduSupported) == (0x123, 0x456789, "1.1", True)
    assert d.page1 is PAGE1 and d.driver == "TMG-IP" and d.deviceIdentifier == {"Serial": "42"}
    assert d._getType() is O.IoddDev and O.IoddDev._getType() is O.IoddDev


@pytest.mark.parametrize("page1", [None, {}])
def test_device_record_without_page1(page1):
    d = dev(page1=page1, devIdent={})
    assert (d.vendorId, d.deviceId, d.ioLinkRevision, d.isduSupported) == (None,) * 4
    assert d.deviceIdentifier is None and d.driver == "undefined"
    text = json.loads(repr(d))["IoddDevice"]
    assert text["vendorId"] is None and text["deviceId"] is None


@pytest.mark.parametrize("capability", [None, {}])
def test_empty_frame_capability_gives_no_isdu_answer(capability):
    assert dev(page1=dict(PAGE1, **{"Frame Capability": capability})).isduSupported is None


@pytest.mark.parametrize("numbering, master, shown", [
    (0, True, 3), (1, True, 4), (2, True, 4), (1, False, 3)])
def test_port_id_follows_the_base_drivers_numbering(numbering, master, shown):
    m = Named(portNumbering=numbering) if master else None
    d = dev(m, port=3)
    assert d.portId == shown and d.port == ("192.168.0.10", shown)
    if m is not None:
        m.baseDrv.portNumbering = 0     # read at every call
        assert d.portId == 3


@pytest.mark.parametrize("naming", ["matlab", "Matlab", "MATLAB"])
def test_matlab_naming_converts_page1_but_lookups_still_answer(naming):
    d = dev(page1=PAGE1, naming=naming)
    assert list(d.page1) == ["Vendor_ID", "Device_ID", "IO_Link_Version_ID", "Frame_Capability",
                             "Min_Cycle_Time"]
    assert (d.vendorId, d.deviceId, d.ioLinkRevision, d.isduSupported) == (0x123, 0x456789, "1.1", True)
    assert "Vendor ID" in PAGE1       # the caller's page is left alone
    d._setPage1(PAGE1)                # stored as given: unconverted keys still found
    assert d.vendorId == 0x123 and d.page1 is PAGE1


def test_missing_page_field_is_a_key_error():
    with pytest.raises(KeyError):
        dev(page1={"Device ID": 1}).vendorId
    with pytest.raises(KeyError):
        dev(page1={"Frame Capability": {"x": 1}}).isduSupported


@pytest.mark.parametrize("naming, error", [("matlab ", O.TalvoxException), ("", O.TalvoxException),
                                           (None, AttributeError)])
def test_device_record_refuses_other_namings(naming, error):
    with pytest.raises(error) as info:
        dev(naming=naming)
    if error is O.TalvoxException:
        assert info.value.message == "Invalid record field naming: " + naming


def test_master_name_and_product_code_placeholders():
    d = dev(masterName=None, masterProdCode="")
    assert d.masterName == "undefined" and d.masterProductCode == ""


def test_deprecated_properties_log_each_read(host):
    host._logger = Recorder()
    d = dev(masterName="AL1350", masterProdCode="P1")
    assert (d.name, d.name, d.productCode) == ("AL1350", "AL1350", "P1")
    assert host._logger.notices == ['name: use "masterName" instead.'] * 2 + \
        ['productCode: use "masterProductCode" instead.']
    repr(d)                            # the text form logs nothing
    assert len(host._logger.notices) == 3


def test_deprecated_notice_is_printed_by_the_hosts_logger(host, capsys):
    dev().name
    assert 'DEPRECATED: name: use "masterName" instead.' in capsys.readouterr().out


def test_deprecated_properties_work_without_a_registered_host():
    assert O.CommonDriverManager.iodd is None
    d = dev(masterName=None, masterProdCode="P")
    assert d.name == "undefined" and d.productCode == "P"


def test_device_equality_and_hashing():
    a = dev(Named(), masterName="A", devIdent={"x": 1})
    b = dev(Named("other"), masterName="B", masterProdCode="other")
    assert a == b and not (a != b)
    assert a != dev(Named(), port=2)
    assert a != O.IoddDev(Named(), "10.0.0.1", 1, "A", "A", page1=PAGE1)
    with pytest.raises(AttributeError):
        a == None  # noqa: E711
    with pytest.raises(TypeError):
        {a}


def test_device_text_form():
    d = dev(Named(portNumbering=1), port=0, masterName="Mäster", devIdent={"Serial": "1"})
    text = repr(d)
    assert str(d) == text and "Mäster" in text and text.startswith('{\n    "IoddDevice": {\n')
    assert json.loads(text) == {"IoddDevice": {
        "vendorId": 0x123, "deviceId": 0x456789, "driver": "TMG-IP",
        "master": {"name": "Mäster", "productCode": "AL1350"},
        "port": ["192.168.0.10", 1], "deviceIdentifier": {"Serial": "1"}}}
    with pytest.raises(TypeError):
        repr(dev(devIdent={"x": object()}))


def test_device_constructor_arguments():
    with pytest.raises(TypeError):
        O.IoddDev(None, "a", 1, "n")
    with pytest.raises(TypeError):
        O.IoddDev(None, "a", 1, "n", "p", None, None, "original", 9)
    with pytest.raises(TypeError):
        O.IoddDev(None, "a", 1, "n", "p", colour=1)
    d = O.IoddDev(master=None, address="a", port=1, masterName="n", masterProdCode="p")
    assert d.page1 is None and d._recordFieldNaming is False


# ---------------------------------------------------------------------------
# IoddEvent

ITEMS = ("Overtemperature", 0x4210, "WARNING", "APPEARED", "DEVICE", 7, "12:30:45.123")


def event(address="A", port=1, items=ITEMS, description="Temperatur zu hoch (°C)"):
    return O.IoddEvent(address, port, items, description)


def test_event_properties_indexing_and_iteration():
    e = event()
    assert (e.name, e.code, e.type, e.mode, e.source, e.counter, e.time) == ITEMS
    assert (e.address, e.port, e.description) == ("A", 1, "Temperatur zu hoch (°C)")
    assert e[6] == e[-1] == "12:30:45.123" and e[0] == "Overtemperature"
    assert tuple(e) == ITEMS[:6] and list(e) == list(ITEMS[:6])
    assert "12:30:45.123" not in e and 7 in e
    with pytest.raises(IndexError, match=r"^Index out of range, only 0\.\.6 allowed$"):
        e[7]
    with pytest.raises(TypeError):
        e["x"]
    with pytest.raises(AttributeError):
        e.code = 1
    assert e._getType() is O.IoddEvent


def test_event_content_is_read_lazily():
    e = event(items=ITEMS[:3])          # accepted as given
    assert e.type == "WARNING"
    with pytest.raises(IndexError):
        e.time


@pytest.mark.parametrize("other, kind, equal, exact", [
    (event(items=ITEMS[:6] + ("00:00:00.000",)), True, True, True),        # time only
    (event(items=ITEMS[:5] + (8, ITEMS[6])), True, False, False),          # counter
    (event(description="other"), True, True, False),                       # description
    (event(items=("Renamed",) + ITEMS[1:]), True, True, False),            # name
    (event(address="B"), True, False, False),                              # address
    (event(port=2), True, False, False),                                   # port
    (event(items=ITEMS[:2] + ("ERROR",) + ITEMS[3:]), False, False, False),  # type
])
def test_event_equality_levels(other, kind, equal, exact):
    e = event()
    assert (e.equalKind(other), e == other, e != other, e.equalExact(other)) == \
        (kind, equal, not equal, exact)


def test_event_equality_goes_through_the_object():
    class Lenient(O.IoddEvent):
        def equalKind(self, event):
            return True

    other = event(items=ITEMS[:2] + ("ERROR",) + ITEMS[3:])
    assert Lenient("A", 1, ITEMS, "Temperatur zu hoch (°C)") == other


def test_event_equality_with_none_and_hash():
    with pytest.raises(AttributeError):
        event() == None  # noqa: E711
    with pytest.raises(TypeError):
        hash(event())


def test_event_text_form():
    text = repr(event())
    assert str(event()) == text and "Temperatur zu hoch (°C)" in text
    body = json.loads(text)
    assert list(body) == ["Event"]
    assert list(body["Event"]) == ["address", "port", "name", "description", "code", "type",
                                   "mode", "source", "counter", "time"]
    assert text.splitlines()[2] == '        "address": "A",'


# ---------------------------------------------------------------------------
# DeviceStatus

class Master:
    def __init__(self, answer=False):
        self.answer, self.asked = answer, []

    def isWrongDevice(self, iodd):
        self.asked.append(iodd)
        return self.answer


class Driver:
    def __init__(self, invalid=False, error=None):
        self.invalid, self.error = invalid, error

    def getStatusPdInvalid(self):
        if self.error:
            raise self.error
        return self.invalid


@pytest.fixture
def connected():
    talvox = Talvox()
    talvox.connected = True
    talvox._master = Master()
    talvox._dev = Driver()
    return talvox


def test_status_of_a_disconnected_device():
    talvox = Talvox()
    talvox._master = Master()
    s = O.DeviceStatus(talvox)
    assert s.connected is False
    for name in ("lost", "preoperate", "wrongDevice", "pdValid", "connectionError"):
        assert getattr(s, name) == "not connected"
    assert talvox.deviceCalls == [] and talvox._master.asked == []
    assert json.loads(repr(s)) == {"DeviceStatus": {
        "connected": False, "lost": "not connected", "preoperate": "not connected",
        "wrongDevice": "not connected", "pdValid": "not connected",
        "connectionError": "not connected"}}
    assert O.DeviceStatus._notConnText == "not connected"


@pytest.mark.parametrize("flags, answer, asked", [
    ((True, False, False), True, ["_checkLostDev"]),
    ((False, 2, True), 2, ["_checkLostDev", "_hasConnectionError"]),
    ((False, False, 0), 0, ["_checkLostDev", "_hasConnectionError",
                            "_checkInspectionLevelWrongDev"]),
])
def test_status_lost_stops_at_the_first_true_check(connected, flags, answer, asked):
    connected.lostDevice, connected.masterConnectionError, connected.inspectionLevelWrong = flags
    assert O.DeviceStatus(connected).lost is answer
    assert [c[0] for c in connected.deviceCalls] == asked


@pytest.mark.parametrize("state, preoperate", [(1, True), (2, False), (0, False), (-1, False)])
def test_status_preoperate(connected, state, preoperate):
    connected.ioLinkState = state
    assert O.DeviceStatus(connected).preoperate is preoperate
    assert connected.deviceCalls == [("_hasIolink", (True,))]


def test_status_passes_answers_through(connected):
    s = O.DeviceStatus(connected)
    connected._master.answer = "maybe"
    connected.masterConnectionError = 3
    connected._dev.invalid = 0
    assert (s.wrongDevice, s.connectionError, s.pdValid) == ("maybe", 3, True)
    assert connected._master.asked == [connected]
    connected._dev.invalid = True
    assert s.pdValid is False
    connected.connected = False       # the view follows the device
    assert s.pdValid == "not connected"


def test_status_text_shows_unsupported_answers(connected):
    connected._dev = Driver(error=O.NotSupportedError())
    s = O.DeviceStatus(connected)
    with pytest.raises(O.NotSupportedError):
        s.pdValid
    body = json.loads(repr(s))["DeviceStatus"]
    assert list(body) == ["connected", "lost", "preoperate", "wrongDevice", "pdValid",
                          "connectionError"]
    assert body["pdValid"] == "Not supported by this master" and body["connected"] is True
    connected._dev = Driver(error=O.NotImplementedAbstract())
    with pytest.raises(O.NotImplementedAbstract):
        repr(s)


# ---------------------------------------------------------------------------
# DeviceContent

def test_device_content_without_arguments():
    c = O.DeviceContent()
    assert (c.master, c.port, c.date, c.time, c.hasIodd()) == (None, None, None, None, False)


def test_device_content_snapshot_time(monkeypatch):
    import datetime as real

    class Clock(real.datetime):
        reads = 0

        @classmethod
        def now(cls, tz=None):
            cls.reads += 1
            return real.datetime(2024, 3, 9, 7, 5, 3, 999999)

    monkeypatch.setattr(O.datetime, "datetime", Clock)
    c = O.DeviceContent({"Product Name": "X"}, 2, b"", Talvox())
    assert (c.date, c.time, Clock.reads) == ("2024-03-09", "07:05:03", 1)
    assert c.hasIodd() is True and c.port == 2


def test_device_content_master_information_naming():
    info = {"Product Name": "AL1350", "Sub": {"Größe": 1}}
    assert O.DeviceContent(info).master is info
    assert O.DeviceContent(info, recordFieldNaming="ORIGINAL").master is info
    converted = O.DeviceContent(info, recordFieldNaming="Matlab").master
    assert converted == {"Product_Name": "AL1350", "Sub": {"Groesse": 1}}
    assert list(info) == ["Product Name", "Sub"]
    with pytest.raises(AttributeError):
        O.DeviceContent(None, data=b"x", recordFieldNaming="matlab").master


@pytest.mark.parametrize("naming, error", [("", O.TalvoxException), ("raw", O.TalvoxException),
                                           (None, AttributeError), (1, AttributeError)])
def test_device_content_refuses_other_namings(naming, error):
    with pytest.raises(error) as info:
        O.DeviceContent(recordFieldNaming=naming)
    if error is O.TalvoxException:
        assert str(info.value) == "Invalid record field naming: " + naming


# ---------------------------------------------------------------------------
# AccessLocks

def test_access_locks_read_and_write_index_12():
    talvox = Talvox()
    locks = O.AccessLocks(talvox)
    assert locks.localParameterizationLock is False
    locks.localUserInterfaceLock = True
    assert locks.localUserInterfaceLock is True
    assert talvox.deviceCalls == [("read", (12, 3)), ("write", (12, 4, True)),
                                  ("read", (12, 4))]


def test_access_lock_write_error_code_is_raised():
    talvox = Talvox()
    talvox.writeResult = 0x8023
    locks = O.AccessLocks(talvox)
    with pytest.raises(O.TalvoxException, match=r"^Error 0x8023: Access denied$"):
        locks.localParameterizationLock = True
    talvox.writeResult = None          # a host that answers nothing
    locks.localParameterizationLock = True


def test_access_locks_text_form():
    talvox = Talvox()
    text = repr(O.AccessLocks(talvox))
    assert json.loads(text) == {"AccessLocks": {
        "Parameter (write) access lock": False, "Data storage lock": False,
        "Local parameterization lock": False, "Local user interface lock": False}}
    assert '\n        "Data storage lock": false,' in text
    talvox.readError = O.IOLinkException(0x8011, talvox)
    assert json.loads(repr(O.AccessLocks(talvox))) == {"AccessLocks": str(talvox.readError)}
    talvox.readError = OSError("gone")
    with pytest.raises(OSError):
        repr(O.AccessLocks(talvox))
    with pytest.raises(AttributeError):
        O.AccessLocks(None).localUserInterfaceLock


# ---------------------------------------------------------------------------
# _IoddVarAccess, _IoddSysAccess

def test_variable_accessor_reads_writes_and_lists():
    talvox = Talvox()
    var = O._IoddVarAccess(talvox)
    assert var._ioc is talvox and talvox.deviceCalls == []
    assert var.Switch_point_1 == 100
    var.Switch_point_1 = 120
    assert talvox.deviceValues["Switch point 1"] == 120
    assert dir(var) == ["Product_Name", "Switch_point_1", "Temperature_C", "Vendor_Name"]


@pytest.mark.parametrize("code, head", [(1, "Error 0x0001: "), (4660, "Error 0x1234: "),
                                        (0x8030, "Error 0x8030: ")])
def test_variable_write_error_codes(code, head):
    talvox = Talvox()
    talvox.writeResult = code
    with pytest.raises(O.TalvoxException) as info:
        O._IoddVarAccess(talvox).Switch_point_1 = 5
    assert str(info.value) == head + talvox._getErrorText(code)
    assert not hasattr(info.value, "code") or info.value.code == -1


def test_variable_accessor_keeps_its_host():
    talvox = Talvox()
    var = O._IoddVarAccess(talvox)
    with pytest.raises(O.TalvoxException, match="Unknown variable: _ioc"):
        var._ioc = Talvox()
    assert var._ioc is talvox


def test_system_command_accessor():
    talvox = Talvox()
    sysc = O._IoddSysAccess(talvox)
    assert O._IoddSysAccess.__bases__ == (object,)
    assert sysc.__dir__() == ["Application_reset", "Device_reset", "Param_Download_Store",
                              "Restore_factory_settings"]
    one, two = sysc.Restore_factory_settings, sysc.Restore_factory_settings
    assert one is not two
    assert one.__doc__ == two.__doc__ == "System command 130 (0x82) : Restore factory settings"
    assert sysc.Param_Download_Store.__doc__ == "System command 5 (0x5) : Param Download Store"
    assert not [c for c in talvox.deviceCalls if c[0] == "sysCmd"]
    assert one() == 0
    assert [c for c in talvox.deviceCalls if c[0] == "sysCmd"] == \
        [("sysCmd", ("Restore_factory_settings",))]
    with pytest.raises(TypeError):
        one(1)


def test_system_command_accessor_refuses_assignment():
    talvox = Talvox()
    sysc = O._IoddSysAccess(talvox)
    for name in ("_ioc", "Device_reset"):
        with pytest.raises(O.TalvoxException,
                           match="^Set attribute for system command accessor not allowed$"):
            setattr(sysc, name, 1)
    assert sysc._ioc is talvox and talvox.deviceCalls == []


def test_accessor_without_host_fails_cleanly():
    var = O._IoddVarAccess.__new__(O._IoddVarAccess)
    with pytest.raises(AttributeError):
        var.anything


# ---------------------------------------------------------------------------
# MasterCommands

def test_empty_master_commands():
    c = O.MasterCommands()
    assert c.getNames() == () and c.getNames() is c.getNames()
    assert not any(c.has(n) for n in ("has", "getNames", "x", None, 1))
    assert repr(c) == str(c) == "<master commands>"


def test_derived_master_commands_list_public_names():
    class Commands(O.MasterCommands):
        LEDS = 4

        def __init__(self, master):
            self.early = 1
            super().__init__(master)
            self.late = 2

        def reboot(self):
            return self._master

        def factoryReset(self):
            pass

        def _statusValue(self):
            pass

    c = Commands(Named("TMG-USB"))
    assert c.getNames() == ("LEDS", "early", "factoryReset", "reboot")
    assert c.has("reboot") and not c.has("late") and not c.has("Reboot")
    assert not c.has("has") and not c.has("getNames")
    assert repr(c) == "<TMG-USB master commands>"
    with pytest.raises(TypeError):
        O.MasterCommands(None, None)
    with pytest.raises(TypeError):
        repr(O.MasterCommands(Named(name=5)))


def test_class_documentation_and_order():
    names = [n for n in vars(O) if n in (
        "DeviceStatus", "IoddDev", "IoddEvent", "_IoddVarAccess", "_IoddSysAccess",
        "AccessLocks", "DeviceContent", "MasterCommands", "ProcessDataStreamTable")]
    assert names == ["DeviceStatus", "IoddDev", "IoddEvent", "_IoddVarAccess", "_IoddSysAccess",
                     "AccessLocks", "DeviceContent", "MasterCommands", "ProcessDataStreamTable"]
    assert O.DeviceStatus.__doc__ == \
        "Device connection status returned by :attr:`brevant.Talvox.Talvox.status`"
    assert O.IoddEvent.__doc__.startswith("Event received from master or device returned by\n")
    assert O.MasterCommands.__doc__.startswith("Base master commands.")
    assert O.IoddDev.__eq__.__doc__ == "Is equal?"
    assert O.IoddEvent.equalKind.__doc__ == "Event is of equal kind?"
    assert O.DeviceStatus.lost.__doc__.startswith(
        "Device or master connection lost, wrong device or wrong data storage?")
    assert O.AccessLocks.__repr__.__doc__ == "Returns the object data in JSON-format"
    assert O.DeviceContent.hasIodd.__doc__ == "Check if IODD is loaded"
    for cls in (O.IoddDev, O.IoddEvent, O.MasterCommands):
        assert cls.__module__ == "brevant.base.Ostrel"
    assert re.fullmatch(r"Variable access helper class\.", O._IoddVarAccess.__doc__)
