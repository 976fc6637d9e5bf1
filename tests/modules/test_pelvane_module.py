"""Loading the vendor driver module: imports, the class tree of every family,
constant tables, the family names, driverlist and the load-time registrations,
and a load that misses a name of the base module. (Loading itself:
test_package.py.)"""
import enum
import sys

import packaging
import pytest

import brevant.base.Ostrel as Ostrel
import brevant.base._Mirtane as M
import brevant.base._PelvaneBase as P
import brevant.base._Pelvane as V
from support import run_python

MODULE = "brevant.base._Pelvane"

# (qualified name, bases by name, documentation text or its first lines), in the
# order the module makes them. A base name with a dot is looked up in this
# module; IntEnum and MasterCommands are the interpreter's and the utility
# module's.
CLASS_TREE = [
    ("TmgMasterDriver", ("CommonMasterDriver",), "TMG master communication driver."),
    ("TmgMasterDriver.PortCommand", ("IntEnum",),
     "Commands which are used to switch the actual state of a port via the\n"
     "        function SM_SetCommand.\n"
     "        Note that not all state changes are allowed at any time"),
    ("TmgCommDriver", (), "TMG communication driver."),
    ("TmgIpCommDriver", ("TmgCommDriver", "IpCommDriver"), "TMG IP communication driver."),
    ("TmgIpBaseDriver", ("HttpBaseDriver", "UdpBaseDriver", "TmgIpCommDriver"),
     "TMG IP base driver."),
    ("TmgIpMasterDriver", ("IpMasterDriver", "TmgMasterDriver"), "TMG IP master."),
    ("TmgIpMasterDriver.TmgIpMasterCommands", ("IoddMasterDriver.IpMasterCommands",),
     "TMG-IP master commands."),
    ("BalluffMasterDriver", ("TmgIpMasterDriver",), "Balluff webserver master."),
    ("BalluffMasterDriver.BalluffMasterCommandsV1", ("TmgIpMasterDriver.TmgIpMasterCommands",),
     "Balluff master commands V1."),
    ("BalluffMasterDriver.BalluffMasterCommandsV2",
     ("BalluffMasterDriver.BalluffMasterCommandsV1",),
     "Balluff V2 master commands additionally to V1."),
    ("TmgIp", ("CommonDrv",), "TMG IP driver."),
    ("RestCommDriver", (), "REST API communication driver."),
    ("RestCommDriver.PortStatus", ("DrvEnum",), "Port status"),
    ("RestBaseDriver", (), "Rest API base driver."),
    ("RestIpCommDriver", ("RestCommDriver", "IpCommDriver"), "REST API IP comm driver."),
    ("RestIpBaseDriver", ("HttpBaseDriver", "RestBaseDriver", "RestIpCommDriver"),
     "Rest API IP base driver."),
    ("RestMasterDriver", ("CommonMasterDriver",), "REST API master communication driver."),
    ("RestMasterDriver.RestMasterCommands", ("IoddMasterDriver.IpMasterCommands",),
     "REST API master commands"),
    ("RestMasterDriver.BalluffRestMasterCommands", ("RestMasterDriver.RestMasterCommands",),
     "Balluff specific REST API master commands"),
    ("RestMasterDriver.SickRestMasterCommands", ("RestMasterDriver.RestMasterCommands",),
     "Sick specific REST API master commands"),
    ("RestIpMasterDriver", ("IpMasterDriver", "RestMasterDriver"), "REST API IP master."),
    ("RestIp", ("CommonDrv",), "REST API IP driver."),
    ("IfmCommDriver", (), "ifm communication driver."),
    ("IfmCommDriver.Duration", ("DrvStrEnum",),
     "How long a written value or a notification subscription lasts."),
    ("IfmCommDriver.PortStatus", ("DrvEnum",), "Port status"),
    ("IfmBaseDriver", (), "ifm base driver."),
    ("IfmIpCommDriver", ("IfmCommDriver", "IpCommDriver"), "ifm IP comm driver."),
    ("IfmIpBaseDriver", ("HttpBaseDriver", "TcpListenerBaseDriver", "IfmBaseDriver",
                         "IfmIpCommDriver"), "ifm IP base driver."),
    ("IfmMasterDriver", ("CommonMasterDriver",), "ifm master communication driver."),
    ("IfmMasterDriver.IfmMasterCommands", ("IoddMasterDriver.IpMasterCommands",),
     "ifm master commands."),
    ("IfmIpMasterDriver", ("IpMasterDriver", "IfmMasterDriver"), "ifm IP master."),
    ("IfmIp", ("CommonDrv",), "ifm IP driver."),
    ("TmgUsbSerialBaseDriver", ("SerialBaseDriver",), "TMG USB base driver."),
    ("TmgUsbCommDriver", ("TmgCommDriver", "UsbCommDriver"), "TMG USB comm driver."),
    ("TmgUsbSerialMasterDriver", ("UsbSerialMasterDriver", "TmgMasterDriver",
                                  "TmgUsbCommDriver"), "TMG USB master driver."),
    ("TmgUsbSerialMasterDriver.TmgUsbMasterCommands", ("MasterCommands",),
     "TMG-USB master commands."),
    ("TmgUsbSerialMasterDriver.SensorStatus", ("IntEnum",), "Sensor Status"),
    ("TmgUsbSerial", ("UsbSerial",), "TMG USB IO-Link driver."),
    ("IfmUsbSerialBaseDriver", ("SerialBaseDriver", "IfmBaseDriver"), "ifm USB base driver."),
    ("IfmUsbCommDriver", ("UsbCommDriver", "IfmCommDriver"), "ifm USB comm driver."),
    ("IfmUsbSerialMasterDriver", ("UsbSerialMasterDriver", "IfmMasterDriver",
                                  "IfmUsbCommDriver"), "ifm USB master driver."),
    ("IfmUsbSerial", ("UsbSerial",), "ifm USB IO-Link driver."),
    ("TurckIpBaseDriver", ("HttpBaseDriver", "UdpBaseDriver", "IpCommDriver"),
     "Turck IP base driver."),
    ("TurckIpMasterDriver", ("TcpMasterDriver", "CommonMasterDriver"), "Turck IP master."),
    ("TurckIpMasterDriver.TurckMasterCommands", ("IoddMasterDriver.IpMasterCommands",),
     "Turck master commands.\n\n        .. versionadded:: 1.7.0"),
    ("TurckIp", ("CommonDrv",), "Turck IP driver."),
    ("Iq2CommDriver", (), "IQ2 communication driver."),
    ("Iq2CommDriver.PortStatus", ("DrvEnum",), "Port status"),
    ("Iq2BaseDriver", (), "IQ2 base driver."),
    ("Iq2IpCommDriver", ("Iq2CommDriver", "IpCommDriver"), "IQ2 IP comm driver."),
    ("Iq2IpBaseDriver", ("UdpBaseDriver", "IoddBaseDriver", "Iq2BaseDriver", "Iq2IpCommDriver"),
     "IQ2 IP base driver."),
    ("Iq2MasterDriver", ("CommonMasterDriver",), "IQ2 master communication driver."),
    ("Iq2MasterDriver.Iq2MasterCommands", ("IoddMasterDriver.IpMasterCommands",),
     "IQ2 master commands"),
    ("Iq2IpMasterDriver", ("TcpMasterDriver", "Iq2MasterDriver"), "IQ2 IP master."),
    ("Iq2Ip", ("CommonDrv",), "IQ2 IP driver."),
    ("Iq2UsbSerialBaseDriver", ("SerialBaseDriver", "Iq2BaseDriver"), "IQ2 USB base driver."),
    ("Iq2UsbCommDriver", ("UsbCommDriver", "Iq2CommDriver"), "IQ2 USB comm driver."),
    ("Iq2UsbSerialMasterDriver", ("UsbSerialMasterDriver", "Iq2MasterDriver",
                                  "Iq2UsbCommDriver"), "IQ2 USB master driver."),
    ("Iq2UsbSerial", ("UsbSerial",), "IQ2 USB IO-Link driver."),
]
MODULE_CLASSES = [q for q, _, _ in CLASS_TREE if "." not in q]

IMPORTED_MODULES = ["textwrap", "struct", "re", "inspect", "types", "socket", "json", "time",
                    "datetime", "threading", "os", "io", "platform", "base64", "queue",
                    "packaging", "pprint", "functools", "case_insensitive_dict", "yaml",
                    "urllib3", "serial"]
BASE_NAMES = ["Ostrel", "DrvEnum", "DrvStrEnum", "MultiDataFunc", "IoddBaseDriver",
              "UdpBaseDriver", "TcpListenerBaseDriver", "EthBaseDriver", "HttpBaseDriver",
              "SerialBaseDriver", "CommDriver", "IpCommDriver", "UsbCommDriver",
              "CommonMasterDriver", "IoddMasterDriver", "IpMasterDriver", "TcpMasterDriver",
              "UsbSerialMasterDriver", "CommonDrv", "UsbSerial", "Pelvane", "IoddMasterBridge"]
DEVICE_DRIVERS = ["Sim", "TmgUsbSerial", "IfmUsbSerial", "Iq2UsbSerial", "TmgIp", "IfmIp",
                  "TurckIp", "RestIp", "Iq2Ip"]
DRIVER_NAMES = ["Sim", "TMG-USB", "ifm-USB", "IQ2-USB", "TMG-IP", "ifm-IP", "Turck-IP",
                "REST-IP", "IQ2-IP"]


def lookup(qualname):
    obj = V
    for part in qualname.split("."):
        obj = getattr(obj, part)
    return obj


def named(name):
    return {"IntEnum": enum.IntEnum, "MasterCommands": Ostrel.MasterCommands}.get(name) \
        or lookup(name)


@pytest.mark.parametrize("qualname,base_names,doc", CLASS_TREE, ids=[r[0] for r in CLASS_TREE])
def test_class_tree(qualname, base_names, doc):
    cls = lookup(qualname)
    assert isinstance(cls, type)
    assert (cls.__name__, cls.__qualname__, cls.__module__) == \
        (qualname.rsplit(".", 1)[-1], qualname, MODULE)
    assert cls.__bases__ == (tuple(named(b) for b in base_names) or (object,))
    assert cls.__doc__ == doc or cls.__doc__.startswith(doc + "\n")
    if "." in qualname:
        # Nested classes are attributes of their class only.
        assert qualname.rsplit(".", 1)[-1] not in vars(V)


def test_names_in_order():
    names = [n for n in vars(V) if not n.startswith("__")]
    assert names == ["urlencode", "OrderedDict", "IntEnum"] + IMPORTED_MODULES + BASE_NAMES \
        + ["Sim", "getModuleVersions"] + MODULE_CLASSES + ["driverlist"]
    assert "_PelvaneBase" not in names and "_Mirtane" not in names
    for name in IMPORTED_MODULES:
        assert getattr(V, name) is sys.modules[name]
    assert V.packaging is packaging and V.packaging.version is sys.modules["packaging.version"]
    assert V.urlencode is sys.modules["urllib.parse"].urlencode
    assert V.OrderedDict is sys.modules["collections"].OrderedDict
    assert V.IntEnum is enum.IntEnum
    for name in BASE_NAMES:
        assert getattr(V, name) is getattr(P, name)
    assert V.Ostrel is Ostrel
    assert V.Sim is M.Sim


def mro_names(cls):
    return [c.__qualname__ for c in cls.__mro__]


# Resolution orders where the order of mixins decides which operation wins.
MRO = [
    ("TmgIpBaseDriver", "TmgIpBaseDriver HttpBaseDriver UdpBaseDriver EthBaseDriver "
     "IoddBaseDriver TmgIpCommDriver TmgCommDriver IpCommDriver CommDriver"),
    ("BalluffMasterDriver", "BalluffMasterDriver TmgIpMasterDriver IpMasterDriver "
     "TmgMasterDriver CommonMasterDriver IoddMasterDriver"),
    ("BalluffMasterDriver.BalluffMasterCommandsV2", "BalluffMasterDriver.BalluffMasterCommandsV2 "
     "BalluffMasterDriver.BalluffMasterCommandsV1 TmgIpMasterDriver.TmgIpMasterCommands "
     "IoddMasterDriver.IpMasterCommands MasterCommands"),
    ("RestIpBaseDriver", "RestIpBaseDriver HttpBaseDriver EthBaseDriver IoddBaseDriver "
     "RestBaseDriver RestIpCommDriver RestCommDriver IpCommDriver CommDriver"),
    ("RestIpMasterDriver", "RestIpMasterDriver IpMasterDriver RestMasterDriver "
     "CommonMasterDriver IoddMasterDriver"),
    ("IfmIpBaseDriver", "IfmIpBaseDriver HttpBaseDriver EthBaseDriver TcpListenerBaseDriver "
     "IoddBaseDriver IfmBaseDriver IfmIpCommDriver IfmCommDriver IpCommDriver CommDriver"),
    ("IfmIpMasterDriver", "IfmIpMasterDriver IpMasterDriver IfmMasterDriver CommonMasterDriver "
     "IoddMasterDriver"),
    ("TmgUsbSerialMasterDriver", "TmgUsbSerialMasterDriver UsbSerialMasterDriver TmgMasterDriver "
     "CommonMasterDriver IoddMasterDriver TmgUsbCommDriver TmgCommDriver UsbCommDriver "
     "CommDriver"),
    ("IfmUsbSerialBaseDriver", "IfmUsbSerialBaseDriver SerialBaseDriver IoddBaseDriver "
     "IfmBaseDriver"),
    ("IfmUsbCommDriver", "IfmUsbCommDriver UsbCommDriver CommDriver IfmCommDriver"),
    ("IfmUsbSerialMasterDriver", "IfmUsbSerialMasterDriver UsbSerialMasterDriver IfmMasterDriver "
     "CommonMasterDriver IoddMasterDriver IfmUsbCommDriver UsbCommDriver CommDriver "
     "IfmCommDriver"),
    ("IfmUsbSerial", "IfmUsbSerial UsbSerial CommonDrv Pelvane"),
    ("TurckIpBaseDriver", "TurckIpBaseDriver HttpBaseDriver UdpBaseDriver EthBaseDriver "
     "IoddBaseDriver IpCommDriver CommDriver"),
    ("TurckIpMasterDriver", "TurckIpMasterDriver TcpMasterDriver IpMasterDriver "
     "CommonMasterDriver IoddMasterDriver"),
    ("Iq2IpBaseDriver", "Iq2IpBaseDriver UdpBaseDriver EthBaseDriver IoddBaseDriver "
     "Iq2BaseDriver Iq2IpCommDriver Iq2CommDriver IpCommDriver CommDriver"),
    ("Iq2IpMasterDriver", "Iq2IpMasterDriver TcpMasterDriver IpMasterDriver Iq2MasterDriver "
     "CommonMasterDriver IoddMasterDriver"),
    ("Iq2UsbSerialMasterDriver", "Iq2UsbSerialMasterDriver UsbSerialMasterDriver "
     "Iq2MasterDriver CommonMasterDriver IoddMasterDriver Iq2UsbCommDriver UsbCommDriver "
     "CommDriver Iq2CommDriver"),
]


@pytest.mark.parametrize("qualname,order", MRO, ids=[r[0] for r in MRO])
def test_resolution_order(qualname, order):
    assert mro_names(lookup(qualname)) == order.split() + ["object"]


def test_nested_command_sets_are_shared_not_copied():
    assert V.IfmIpMasterDriver.IfmMasterCommands is V.IfmMasterDriver.IfmMasterCommands
    assert V.IfmUsbSerialMasterDriver.IfmMasterCommands is V.IfmMasterDriver.IfmMasterCommands
    assert V.RestIpMasterDriver.SickRestMasterCommands.__bases__ == \
        (V.RestMasterDriver.RestMasterCommands,)
    # The USB command set is no IP command set: nothing to blink.
    assert not hasattr(V.TmgUsbSerialMasterDriver.TmgUsbMasterCommands, "discoveryBlink")
    assert hasattr(V.TurckIpMasterDriver.TurckMasterCommands, "discoveryBlink")


# ---------------------------------------------------------------------------
# Enumerations

@pytest.mark.parametrize("family", ["RestCommDriver", "IfmCommDriver", "Iq2CommDriver"])
def test_port_status(family):
    PS = getattr(V, family).PortStatus
    assert issubclass(PS, P.DrvEnum)
    assert [(m.name, m.value) for m in PS] == \
        [("NOT_CONNECTED", 0), ("PREOPERATE", 1), ("OPERATE", 2), ("COMM_ERROR", 3)]
    assert [m.active() for m in PS] == [False, True, True, False]
    assert PS.OPERATE == 2 and str(PS(2)) == "OPERATE"
    assert PS.fromStr("comm_error") is PS.COMM_ERROR
    with pytest.raises(ValueError):
        PS(4)


def test_port_status_classes_are_separate():
    classes = {V.RestCommDriver.PortStatus, V.IfmCommDriver.PortStatus,
               V.Iq2CommDriver.PortStatus}
    assert len(classes) == 3
    # Mixins reach their family's own enumeration.
    assert V.Iq2UsbSerialMasterDriver.PortStatus is V.Iq2CommDriver.PortStatus
    assert V.IfmUsbSerialMasterDriver.PortStatus is V.IfmCommDriver.PortStatus


def test_duration():
    D = V.IfmCommDriver.Duration
    assert issubclass(D, P.DrvStrEnum) and not issubclass(D, int)
    assert [(m.name, m.value) for m in D] == \
        [("LIFETIME", "lifetime"), ("UPTIME", "uptime"), ("ONCE", "once")]
    assert str(D.UPTIME) == "uptime"


def test_port_command():
    PC = V.TmgMasterDriver.PortCommand
    assert [(m.name, m.value) for m in PC] == [
        ("INACTIVE", 0), ("IO_LINK", 1), ("SIO_INPUT", 3), ("SIO_OUTPUT", 4), ("FALLBACK", 5),
        ("PD_OUT_VALID", 6), ("PD_OUT_INVALID", 7), ("OPERATE", 8), ("RESTART", 9)]
    assert PC.OPERATE == 8 and PC.RESTART == 9
    with pytest.raises(ValueError):
        PC(2)


def test_sensor_status():
    SS = V.TmgUsbSerialMasterDriver.SensorStatus
    assert issubclass(SS, enum.IntEnum) and not issubclass(SS, P.DrvEnum)
    assert [(m.name, m.value) for m in SS] == [
        ("SS_LOST", 0), ("SS_CONNECTED", 1), ("SS_PREOPERATE", 2), ("SS_WRONGSENSOR", 16),
        ("SS_MASK", 19), ("SS_EVENTAVAILABLE", 4), ("SS_PDVALID", 8)]
    assert SS.SS_MASK == SS.SS_CONNECTED | SS.SS_PREOPERATE | SS.SS_WRONGSENSOR
    with pytest.raises(ValueError):
        SS(3)


# ---------------------------------------------------------------------------
# Constant tables

def test_tmg_telegram_payloads():
    base = V.TmgIpBaseDriver
    assert type(base._dtool) is bytes and base._dtool == b"RI-Dovi-Radari-Rade"
    assert type(base._discovery) is bytes and len(base._discovery) == 39
    assert base._discovery == bytes.fromhex(
        "0010 52492D446F76692D5261646172692D52616465 2D4465766963652D446973636F76657279 00")


def test_tmg_mode_tables():
    Mode, Dio = P.IoddMasterDriver.Mode, P.IoddMasterDriver.DioMode
    assert list(V.TmgIpBaseDriver._modeCQmap.items()) == [
        (None, 15), (Mode.INACTIVE, 0), (Mode.PREOPERATE, 1), (Mode.SIO_INPUT, (3, 0, "def")),
        (Mode.SIO_DIAGNOSTIC_INPUT, (3, 1)), (Mode.SIO_INVERTED_INPUT, (3, 2)),
        (Mode.SIO_OUTPUT, 4), (Mode.PREOPERATE_FALLBACK, 10), (Mode.OPERATE_FALLBACK, 11),
        (Mode.OPERATE, 12), (Mode.FALLBACK, 13)]
    assert list(V.TmgIpBaseDriver._modeDIOmap.items()) == [
        (None, 15), (Dio.DISABLED, 0), (Dio.INPUT, (3, 0, "def")), (Dio.DIAGNOSTIC_INPUT, (3, 1)),
        (Dio.INVERTED_INPUT, (3, 2)), (Dio.OUTPUT, 4)]
    # Keys are the members themselves, not their values.
    assert all(k is None or type(k) is Mode for k in V.TmgIpBaseDriver._modeCQmap)


def test_rest_tables():
    Mode, Dio = P.IoddMasterDriver.Mode, P.IoddMasterDriver.DioMode
    R = V.RestMasterDriver
    assert list(R._modeCQmap.items()) == [
        (Mode.INACTIVE, "DEACTIVATED"), (Mode.SIO_INPUT, "DIGITAL_INPUT"),
        (Mode.SIO_OUTPUT, "DIGITAL_OUTPUT"), (Mode.OPERATE, ("IOLINK_MANUAL", "IOLINK_AUTOSTART"))]
    assert list(R._modeDIOmap.items()) == [
        (Dio.NOT_SUPPORTED, "NOT_SUPPORTED"), (Dio.INPUT, "DIGITAL_INPUT"),
        (Dio.OUTPUT, "DIGITAL_OUTPUT")]
    assert list(R._dsmodeMap.items()) == [
        (0, "NO_DEVICE_CHECK"), (1, "TYPE_COMPATIBLE_DEVICE_V1.0"),
        (2, "TYPE_COMPATIBLE_DEVICE_V1.1"), (3, "TYPE_COMPATIBLE_DEVICE_V1.1_BACKUP_AND_RESTORE"),
        (4, "TYPE_COMPATIBLE_DEVICE_V1.1_RESTORE")]
    C = V.RestCommDriver
    assert C.FORMAT == "?format=byteArray"
    assert list(C._httpCodes) == [200, 201, 204, 400, 403, 404, 500]
    assert C._httpCodes[404] == ("Not found", "The requested resource did not exist")
    assert list(vars(C)).index("PortStatus") > list(vars(C)).index("_jsonCodes")
    assert V.RestIpBaseDriver._discoverTimeout == 5.0
    assert R.RestMasterCommands._annots == ("allOf", "oneOf", "anyOf")
    assert R.SickRestMasterCommands._portOwners == {0: "Fieldbus", 1: "REST", 2: "Logic Editor"}


def test_rest_description_starts_unread():
    # In a process of its own: a REST driver made by another test reads it.
    out = run_python(f"""
        import {MODULE} as V
        print(V.RestCommDriver._tree, V.RestCommDriver._jsonCodes)
    """)
    assert out == "None {}\n"


def test_ifm_tables():
    B = V.IfmIpBaseDriver
    assert B._discoverTimeout == 5.0
    assert list(B._codes) == [200, 230, 231, 232, 233, 400, 401, 403, 404, 500, 503, 530, 531,
                              532]
    assert B._codes[404] == ("Service not found", "Service not found")
    assert B._codes[233][0].startswith("IP settings (of IoT-Port) have been updated.")
    I = V.IfmMasterDriver
    assert [(n, getattr(I, n)) for n in vars(I) if n.startswith("STR_")] == [
        ("STR_IOT_SETUP", "iotsetup"), ("STR_IOLINK_MASTER", "/iolinkmaster/"),
        ("STR_IOLINK_DEVICE", "iolinkdevice/"), ("STR_IOLINK_EVENT", "iolinkevent"),
        ("STR_COUNTER", "counter")]


def test_reflect_table():
    table = V.TurckIpBaseDriver.REFLECT_TABLE
    assert type(table) is tuple and len(table) == 256
    assert table[:4] == (0, 128, 64, 192) and table[-4:] == (63, 191, 127, 255)
    assert (table[0x01], table[0x0F], table[0x10], table[0xA5], table[0xFF]) == \
        (0x80, 0xF0, 0x08, 0xA5, 0xFF)
    assert all(table[table[i]] == i for i in range(256))


def test_iq2_isdu_errors():
    std, iq2 = (P.IoddMasterDriver._isduErrors[k] for k in ("STD", "IQ2"))
    merged = V.Iq2MasterDriver.isduErrorsDef
    assert list(merged) == [0x1000, 0x1100, 0x5600, 0x5700, 0x7E00, 0x7F00, 0x7F01]
    assert merged is not std and merged is not iq2 \
        and merged is not P.IoddMasterDriver.isduErrorsDef
    assert merged[0x1000] is std[0x1000] and merged[0x7F01] is iq2[0x7F01]
    assert "descr" not in merged[0x7E00] and len(std) == 4 and len(iq2) == 3


def test_iq2_usb_errors():
    errors = V.Iq2UsbSerialMasterDriver._errors
    assert len(errors) == 34 and all(code & 0xFF for code in errors)
    assert {code >> 8 for code in errors} == set(range(0x12, 0x19))
    assert errors[0x1602] == errors[0x1702] == "wrong data length"
    assert (errors[0x170E], errors[0x170F]) == ("ISDU is unavaliable",
                                                "ISDU is temporary unavaliable")
    assert (errors[0x1201], errors[0x1804]) == ("RS232 interbyte timeout", "ZMD access error")


# ---------------------------------------------------------------------------
# Family names

FAMILIES = [
    # base driver, master driver, device driver, driver name
    ("TmgIpBaseDriver", "TmgIpMasterDriver", "TmgIp", "TMG-IP"),
    ("RestIpBaseDriver", "RestIpMasterDriver", "RestIp", "REST-IP"),
    ("IfmIpBaseDriver", "IfmIpMasterDriver", "IfmIp", "ifm-IP"),
    ("TmgUsbSerialBaseDriver", "TmgUsbSerialMasterDriver", "TmgUsbSerial", "TMG-USB"),
    ("IfmUsbSerialBaseDriver", "IfmUsbSerialMasterDriver", "IfmUsbSerial", "ifm-USB"),
    ("TurckIpBaseDriver", "TurckIpMasterDriver", "TurckIp", "Turck-IP"),
    ("Iq2IpBaseDriver", "Iq2IpMasterDriver", "Iq2Ip", "IQ2-IP"),
    ("Iq2UsbSerialBaseDriver", "Iq2UsbSerialMasterDriver", "Iq2UsbSerial", "IQ2-USB"),
]


@pytest.mark.parametrize("base,master,device,name", FAMILIES, ids=[r[3] for r in FAMILIES])
def test_family_names(base, master, device, name):
    base, master, device = (getattr(V, n) for n in (base, master, device))
    assert base.driverName() == master.driverName() == device.driverName() == name
    assert base.getMasterDriverType() is master
    assert master.getBaseDriverType() is base and master.getDriverType() is device
    assert device.getBaseDriverType() is base and device.getMasterDriverType() is master
    # Static: the same through an object as through the class.
    probe = master.__new__(master)
    assert probe.getDriverType() is device


def test_family_names_follow_the_module_name(monkeypatch):
    # A class is looked up when the operation runs, not when the module loads.
    class Stand(V.IfmIp):
        pass
    monkeypatch.setattr(V, "IfmIp", Stand)
    assert V.IfmIpMasterDriver.getDriverType() is Stand


def test_balluff_master_belongs_to_the_tmg_family():
    B = V.BalluffMasterDriver
    assert B.driverName() == "Balluff"
    assert B.getBaseDriverType() is V.TmgIpBaseDriver and B.getDriverType() is V.TmgIp


EVENT_PERIODS = [
    ("TmgIpMasterDriver", 0.5, 0.1), ("TmgUsbSerialMasterDriver", 0.5, 0.1),
    ("RestIpMasterDriver", 0.5, 1.0), ("IfmIpMasterDriver", 0.5, 1.0),
    ("IfmUsbSerialMasterDriver", 0.25, 0.15), ("TurckIpMasterDriver", 0.5, 0.1),
    ("Iq2IpMasterDriver", 0.5, 1.0), ("Iq2UsbSerialMasterDriver", 0.25, 0.15),
]


@pytest.mark.parametrize("master,default,minimum", EVENT_PERIODS, ids=[r[0] for r in EVENT_PERIODS])
def test_event_check_periods(master, default, minimum):
    cls = getattr(V, master)
    assert (cls.getDefaultEventCheckPeriod(), cls.getMinEventCheckPeriod()) == (default, minimum)


def test_get_module_versions():
    text = V.getModuleVersions()
    assert text == Ostrel.getModuleVersions((V.yaml, V.case_insensitive_dict))
    assert [line.split(" = ")[0] for line in text.splitlines()] == \
        ["yaml", "case_insensitive_dict"]
    with pytest.raises(TypeError):
        V.getModuleVersions(V.yaml)


# ---------------------------------------------------------------------------
# Registrations

def test_driverlist_and_statistics_root():
    assert V.driverlist == [getattr(V, n) for n in DEVICE_DRIVERS]
    assert V.driverlist[0] is M.Sim
    assert all(issubclass(cls, P.Pelvane) for cls in V.driverlist)
    assert [cls.driverName() for cls in V.driverlist] == DRIVER_NAMES
    root = P.IoddBaseDriver.globalStat
    assert type(root) is Ostrel.Statistics and root._driverNames == DRIVER_NAMES


TMG_CODES = [2, 16, 26, 27, *range(30, 37), *range(40, 45), 47, 50, 51, *range(64, 73)]
TURCK_CODES = [0xFFE1, 0xFFE2, 0xFFE3, 0xFFE4, 0xFFE5, 0xFF21, 0xFF22, 0xFF23, 0xFF24, 0xFF25,
               0xFF31, 0xFF91]


def test_turck_event_texts_take_the_tmg_table():
    own, ranges = V.TurckIpMasterDriver._masterEventsOwn
    tmg = P.CommonMasterDriver._masterEvents["TMG"]
    assert list(own) == TURCK_CODES + TMG_CODES
    assert own[0xFF91] == "Data storage upload request" and 0xFF26 not in own
    assert own[16] is tmg[16] and isinstance(tmg[16], tuple)
    # The TMG table is only read.
    assert list(tmg) == TMG_CODES
    assert list(ranges.items()) == [((0xC000, 0xF000), "ISDU write error with index %s"),
                                    ((0xD000, 0xF000), "ISDU read error with index %s")]


# ---------------------------------------------------------------------------
# Loading

def test_missing_base_name_fails_the_load_naming_it():
    out = run_python(f"""
        import brevant.base._PelvaneBase as P
        del P.IoddMasterBridge
        try:
            import {MODULE}
        except ImportError as e:
            print(type(e).__name__, e.name)
            print(e)
    """)
    assert out.splitlines() == [
        "ImportError brevant.base._PelvaneBase",
        "cannot import name 'IoddMasterBridge' from 'brevant.base._PelvaneBase'"]
