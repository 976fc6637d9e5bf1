"""Master addresses and discovery records of the base drivers."""
import threading

import pytest

import brevant.base._PelvaneBase as P

Base = P.IoddBaseDriver


def family(name):
    """A base-driver class of a family called `name` (only its name matters here)."""
    return type(name.replace("-", "") + "Base", (Base,),
                {"driverName": staticmethod(lambda: name)})


@pytest.fixture(autouse=True)
def fresh_registry(monkeypatch):
    # The registry is process-wide: each test starts from an empty one and
    # leaves the process's own dictionary object in place.
    monkeypatch.setattr(Base, "_masterIps", {})
    monkeypatch.setattr(Base, "_basemaster", None)


def test_register_master_ip_keeps_one_entry_per_family():
    tmg, rest = family("TMG-IP")(), family("REST-IP")()
    for drv, addr in [(tmg, "10.0.0.5"), (tmg, "10.0.0.5"), (tmg, "10.0.0.6"),
                      (rest, "10.0.0.5")]:
        assert drv._registerMasterIp(addr) is None
    assert Base._masterIps == {"TMG-IP": ["10.0.0.5", "10.0.0.6"], "REST-IP": ["10.0.0.5"]}


@pytest.mark.parametrize("address,ignore,expected", [
    ("10.0.0.5", None, True),
    ("10.0.0.5", "TMG-IP", False),
    ("10.0.0.5", "REST-IP", True),
    ("10.0.0.5", "tmg-ip", True),     # exact names only
    ("10.0.0.9", None, False),
])
def test_has_master_ip(address, ignore, expected):
    family("TMG-IP")()._registerMasterIp("10.0.0.5")
    assert Base._hasMasterIp(address, ignore) is expected
    assert Base._hasMasterIp(address=address, ignoreDriver=ignore) is expected


def test_clear_master_ips_empties_the_same_dictionary():
    registry = Base._masterIps
    family("TMG-IP")()._registerMasterIp("10.0.0.5")
    assert Base.clearMasterIps() is None
    assert Base._masterIps is registry and registry == {}
    assert Base._hasMasterIp("10.0.0.5") is False


def test_concurrent_registration_and_lookup_loses_nothing():
    drivers = [family(f"F{i}")() for i in range(8)]
    errors = []

    def register(drv):
        try:
            for n in range(300):
                drv._registerMasterIp(f"10.0.{n % 50}.1")
                Base._hasMasterIp("10.9.9.9")
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=register, args=(d,)) for d in drivers]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=30)
    assert not errors
    assert {k: len(v) for k, v in Base._masterIps.items()} == {f"F{i}": 50 for i in range(8)}


class Bridge(P.IoddMasterBridge):
    """A discovery record standing in for one made by a family."""
    address = property(lambda self: "192.168.1.7")


@pytest.mark.parametrize("target,expected", [
    ("192.168.0.10", "192.168.0.10"),
    ("master.local", "master.local"),        # texts pass unchecked
    ("", ""),
    (Bridge.__new__(Bridge), "192.168.1.7"),
    (None, None),
    (42, None),
    (b"192.168.0.10", None),
])
def test_target_to_address(target, expected):
    assert Base._targetToAddress(target) == expected


@pytest.mark.parametrize("addr,expected", [
    ("192.168.0.10", True),
    ("fe80::1", True),
    ("::1", True),
    (3232235530, True),                       # an integer in range
    (b"\xc0\xa8\x00\x0a", True),              # packed IPv4
    (b"\x00" * 16, True),                     # packed IPv6
    ("master.local", False),
    ("", False),
    (" 192.168.0.10", False),
    ("192.168.0.10 ", False),
    ("192.168.0.0/24", False),
    ("256.1.1.1", False),
    (None, False),
    (-1, False),
    (b"\x01\x02\x03", False),
])
def test_is_ip_address(addr, expected):
    assert Base.isIpAddress(addr) is expected


class RecordingBridge:
    def __init__(self, *args):
        self.args = args


def test_gen_master_bridge_names_the_calling_driver(monkeypatch):
    monkeypatch.setattr(P, "IoddMasterBridge", RecordingBridge)
    drv = family("TMG-IP")()
    fields = ("10.0.0.5", "00:02:01:aa:bb:cc", 0x1234, 0x56, "IOL master", "Vendor",
              "Product", "P-1", "1.2.3", "SN42")
    rec = drv._genMasterBridge(*fields)
    assert rec.args == (drv, *fields, None, None)
    master = object()
    rec = drv._genMasterBridge(*fields[:9], serialNumber="SN42", special={"x": 1},
                               masterDrv=master)
    assert rec.args == (drv, *fields, {"x": 1}, master)
    with pytest.raises(TypeError):
        drv._genMasterBridge(*fields[:9])


@pytest.fixture
def vendors(monkeypatch):
    calls = []
    monkeypatch.setattr(P.IoddMasterDriver, "_vendors", {0x0123: "ACME", 7: ""},
                        raising=False)
    monkeypatch.setattr(P.IoddMasterDriver, "_readVendorList",
                        staticmethod(lambda: calls.append(1)), raising=False)
    return calls


@pytest.mark.parametrize("args,expected", [
    ((0x0123,), "ACME"),
    ((0x0123, "other"), "ACME"),
    ((999,), "vid 999"),
    ((999, "unknown vendor"), "unknown vendor"),
    (("291",), "vid 291"),                 # the list is keyed by integers
    ((7,), "vid 7"),                       # an empty name counts as none
    ((7, "fallback"), "fallback"),
])
def test_vid_to_str(vendors, args, expected):
    assert Base._vidToStr(*args) == expected
    assert vendors == [1], "the vendor list is loaded on every call (it loads only once)"


def test_vid_to_str_with_an_empty_vendor_list(monkeypatch, vendors):
    monkeypatch.setattr(P.IoddMasterDriver, "_vendors", {})
    assert Base._vidToStr(0x0123) == "vid 291"


def test_base_master_is_made_once(monkeypatch):
    monkeypatch.setattr(Base, "_basemaster", None)
    first = Base.getBaseMaster()
    assert type(first) is P.BaseMaster
    assert Base.getBaseMaster() is first and Base._basemaster is first


def test_gen_master_bridge_makes_a_real_record():
    drv = family("TMG-IP")()
    rec = drv._genMasterBridge("10.0.0.5", "00:02:01:aa:bb:cc", 0x1234, 0x56, "IOL master",
                               "Vendor", "Product", "P-1", "1.2.3", "SN42")
    assert type(rec) is P.IoddMasterBridge
    assert rec._base is drv and rec._master is None and rec.special is None
    assert (rec.address, rec.vendorId, rec.serial) == ("10.0.0.5", 0x1234, "SN42")
    assert Base._targetToAddress(rec) == "10.0.0.5"

