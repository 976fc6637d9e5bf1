"""Loading the base driver module: imports, constants and the class tree."""
import enum
import sys

import pytest

import brevant.base.Ostrel as Ostrel
import brevant.base._PelvaneBase as P
from support import run_python

MODULE = "brevant.base._PelvaneBase"

# (qualified name, bases by qualified name, documentation text); "later" rows are
# enumerations whose members arrive with the master-driver and device-driver work.
CLASS_TREE = [
    ("SubAccMode", ("Enum",), None),
    ("MultiDataFunc", (), "Multi data function"),
    ("DrvEnum", ("IntEnum",), "Base driver enum class"),
    ("DrvStrEnum", ("Enum",), "Base driver str enum class"),
    ("IoddBaseDriver", (), "Abstract IODD base driver."),
    ("IoddMasterBridge", (), "IODD master bridge class."),
    ("IoddMasterDriver", (), "Abstract master driver class."),
    ("IoddMasterDriver.IpMasterCommands", ("MasterCommands",), "Base IP master commands."),
    ("IoddMasterDriver.MultiDataCapabilities", ("IntEnum",), "Multi data capabilities"),
    ("IoddMasterDriver.MultiDataWriteMode", ("IntEnum",), "Multi data write error mode"),
    ("IoddMasterDriver.BaudRate", ("DrvEnum",), None),
    ("IoddMasterDriver.Mode", ("DrvEnum",), "IO-Link port mode."),
    ("IoddMasterDriver.DioMode", ("DrvEnum",), "Digital input/output mode."),
    ("IoddMasterDriver.DataStorageCfg", ("DrvEnum",), "Data Storage port config."),
    ("IoddMasterDriver.DataStorageCmd", ("DrvEnum",), "Data Storage command."),
    ("IoddMasterDriver.IolVersion", ("DrvEnum",), "IO-Link revision."),
    ("IoddMasterDriver.InspectionLevel", ("DrvEnum",), "Inspection level (validation)."),
    ("Pelvane", (), "Abstract IODD device class."),
    ("Pelvane.EventInstance", ("DrvEnum",), "Event instance"),
    ("Pelvane.EventType", ("DrvEnum",), "Event type (severity)"),
    ("Pelvane.EventMode", ("DrvEnum",), "Event mode."),
    ("Pelvane.EventSource", ("DrvEnum",), "Event source."),
    ("BaseMaster", ("IoddMasterDriver",), "Base master driver."),
    ("CommonMasterDriver", ("IoddMasterDriver",), "Common master communication driver."),
    ("CommonDrv", ("Pelvane",), "Common driver."),
    ("TcpListenerBaseDriver", ("IoddBaseDriver",), "TCP listener base driver"),
    ("EthBaseDriver", (), "Ethernet base driver"),
    ("HttpBaseDriver", ("EthBaseDriver", "IoddBaseDriver"), "Http base driver."),
    ("HttpBaseDriver.ReqMode", ("IntEnum",), "Request mode"),
    ("UdpBaseDriver", ("EthBaseDriver",), "UDP base driver"),
    ("CommDriver", (), "Generic communication driver."),
    ("UsbCommDriver", ("CommDriver",), "Generic USB communication driver."),
    ("IpCommDriver", ("CommDriver",), "Generic IP communication driver."),
    ("IpMasterDriver", (), "IP master driver."),
    ("TcpMasterDriver", ("IpMasterDriver", "IoddMasterDriver"), "TCP master driver"),
    ("SerialBaseDriver", ("IoddBaseDriver",), "USB serial base driver."),
    ("UsbSerialMasterDriver", (), "USB master driver."),
    ("UsbSerial", ("CommonDrv",), "USB IO-Link driver."),
]
# Nested enumerations built with the master-driver core and the device driver.
LATER = {q for q, _, _ in CLASS_TREE
         if q.startswith("Pelvane.") or (q.startswith("IoddMasterDriver.")
                                         and q != "IoddMasterDriver.IpMasterCommands")}


def lookup(qualname):
    obj = P
    for part in qualname.split("."):
        obj = getattr(obj, part, None)
    return obj


def named(name):
    return {"Enum": enum.Enum, "IntEnum": enum.IntEnum,
            "MasterCommands": Ostrel.MasterCommands}.get(name) or lookup(name)


@pytest.mark.parametrize("qualname,base_names,doc", CLASS_TREE, ids=[r[0] for r in CLASS_TREE])
def test_class_tree(qualname, base_names, doc):
    cls = lookup(qualname)
    if cls is None and qualname in LATER:
        pytest.skip("built with its own subsystem")
    assert isinstance(cls, type)
    assert cls.__qualname__ == qualname
    assert cls.__name__ == qualname.rsplit(".", 1)[-1]
    assert cls.__module__ == MODULE
    assert cls.__bases__ == (tuple(named(b) for b in base_names) or (object,))
    if doc is not None:
        assert cls.__doc__ == doc
    elif issubclass(cls, enum.Enum):
        # The heading, then one line per member.
        head, *lines = cls.__doc__.splitlines()
        assert head in ("Sub index access mode.", "Baud rate.")
        assert len([line for line in lines if line.strip()]) == len(cls)
    if "." in qualname:
        # Nested classes live in their enclosing class only.
        assert qualname.rsplit(".", 1)[-1] not in vars(P)


def test_top_level_names_in_order():
    imports = ["IntEnum", "Enum", "deque", "ElementTree", "inspect", "types", "socket", "os",
               "json", "time", "datetime", "threading", "ipaddress", "shutil", "tempfile", "csv",
               "traceback", "warnings", "platform", "struct", "isodate", "psutil", "bitstring",
               "urllib3", "getmac", "icmplib", "serial", "Ostrel", "IS_DARWIN"]
    classes = [q for q, _, _ in CLASS_TREE if "." not in q]
    names = [n for n in vars(P) if not n.startswith("__") and n != "plt"]  # bound when read
    assert names == imports + classes
    assert P.Ostrel is Ostrel
    assert P.ElementTree is sys.modules["xml.etree.ElementTree"]
    assert P.icmplib is sys.modules["icmplib"] and P.serial is sys.modules["serial"]
    assert P.plt is sys.modules.get("matplotlib.pyplot")     # None where matplotlib is absent
    # Only the module hooks that bind `plt` on first read are functions of its own.
    assert not [n for n, v in vars(P).items() if callable(v) and getattr(v, "__module__", "")
                == MODULE and not isinstance(v, type) and n not in ("__getattr__", "__dir__")], \
        "the module defines no functions"


def test_method_resolution_of_the_mixins():
    assert P.HttpBaseDriver.__mro__ == (P.HttpBaseDriver, P.EthBaseDriver, P.IoddBaseDriver,
                                        object)
    assert P.TcpMasterDriver.__mro__ == (P.TcpMasterDriver, P.IpMasterDriver,
                                         P.IoddMasterDriver, object)
    assert not issubclass(P.UdpBaseDriver, P.IoddBaseDriver)
    assert issubclass(P.UsbSerial, P.CommonDrv) and issubclass(P.UsbSerial, P.Pelvane)


def test_request_mode_is_a_plain_int_enum():
    ReqMode = P.HttpBaseDriver.ReqMode
    assert [(m.name, m.value) for m in ReqMode] == [("REQ_GET", 0), ("REQ_POST", 1),
                                                   ("REQ_DELETE", 2)]
    assert not issubclass(ReqMode, P.DrvEnum) and not hasattr(ReqMode, "fromStr")


def test_master_event_tables_merged_tmg_into_ifm():
    events = P.CommonMasterDriver._masterEvents
    tmg, ifm, std = events["TMG"], events["IFM"], events["STD"]
    assert list(tmg) == [2, 16, 26, 27, *range(30, 37), *range(40, 45), 47, 50, 51,
                         *range(64, 73)]
    own_ifm = [0x1600, 0x1601, 0x1800, 0x1801, 0x1802, 0x1803, 0x1804, 0x1806, 0x1807,
               0x180E, 0x180F, 0x1811, 0x6000, 0x6001]
    # The ifm codes first, then every TMG entry (the same value objects).
    assert list(ifm) == own_ifm + list(tmg)
    assert all(ifm[c] is tmg[c] for c in tmg)
    assert ifm[2] == "a frame with a CRC error has been received"
    assert ifm[0x1800][0] == "No Device"
    assert tmg[16] == ("Device has been disconnected: ", "line break", "device is in operate")
    assert list(std) == [0x1800, 0x1802, 0x1803, 0x180A, 0x180C, 0x180D, 0x6001, 0xFF22,
                         0xFF27]
    assert std[0x1800] == std[0xFF22] == "No Device communication (COMLOST)"
    assert std[0x1802] == "Incorrect VendorID \u2013 Inspection Level mismatch"


def test_load_time_instances():
    assert type(P.IoddBaseDriver.commonDrivers) is Ostrel.CommonDriverManager
    empty = P.IoddMasterDriver._emptyCommands
    assert type(empty) is Ostrel.MasterCommands and empty.getNames() == ()
    # The statistics root stays unset until the vendor module loads.
    assert run_python("""
        import brevant.base._PelvaneBase as P
        print(P.IoddBaseDriver.globalStat)
    """).split() == ["None"]
    assert P.IoddBaseDriver._basemaster is None
    assert isinstance(P.IoddBaseDriver._masterIps, dict)


# Hides top-level packages from the import system, as if they were not installed.
BLOCKER = """
import sys
class Blocker:
    def __init__(self, names): self.names = names
    def find_spec(self, name, path=None, target=None):
        if name.split('.')[0] in self.names:
            raise ModuleNotFoundError('No module named ' + repr(name), name=name)
sys.meta_path.insert(0, Blocker({names!r}))
"""


def test_loads_without_the_optional_packages():
    out = run_python(BLOCKER.format(names={"matplotlib", "serial"}) + """
import brevant.base._PelvaneBase as P
print(P.plt, hasattr(P, 'serial'), P.UsbSerial.__mro__[1].__name__, P.SerialBaseDriver.__name__)
""")
    assert out.split() == ["None", "False", "CommonDrv", "SerialBaseDriver"]


def test_plt_is_bound_when_first_read():
    out = run_python("""
import sys
import brevant.base._Pelvane
P = sys.modules['brevant.base._PelvaneBase']
loaded = 'matplotlib.pyplot' in sys.modules
try:
    import matplotlib.pyplot as plt
except ImportError:
    plt = None
print(loaded, 'plt' in dir(P), P.plt is plt, 'plt' in vars(P))
""")
    assert out.split() == ["False", "True", "True", "True"]


def test_an_optional_package_that_fails_otherwise_fails_its_first_read():
    out = run_python("""
import sys, types
broken = types.ModuleType('matplotlib')
broken.__path__ = []
def fail(name):
    raise RuntimeError('no display')
broken.__getattr__ = fail
class Finder:
    def find_spec(self, name, path=None, target=None):
        if name == 'matplotlib.pyplot':
            raise RuntimeError('backend failed')
sys.modules['matplotlib'] = broken
sys.meta_path.insert(0, Finder())
import brevant.base._PelvaneBase as P
try:
    P.plt
except RuntimeError as e:
    print('failed', e, 'plt' in vars(P))
""")
    assert out.strip() == "failed backend failed False"


@pytest.mark.parametrize("system,expected", [("Darwin", True), ("Linux", False),
                                             ("Windows", False)])
def test_is_darwin(system, expected):
    out = run_python(f"""
import platform
platform.system = lambda: {system!r}
import brevant.base._PelvaneBase as P
print(P.IS_DARWIN is {expected})
""")
    assert out.strip() == "True"
