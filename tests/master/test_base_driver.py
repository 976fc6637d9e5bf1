"""IoddBaseDriver: construction, registration protocol, lifecycle and information."""
import json
import subprocess
import sys
import textwrap
import threading

import pytest

import brevant.base.Ostrel as Ostrel
import brevant.base._PelvaneBase as P
from support import run_python

Base = P.IoddBaseDriver


class FakeRegistry:
    """The driver registry's base-driver share, recording what the drivers ask."""

    def __init__(self):
        self.drivers, self.removed = {}, []

    def checkBaseDriverActive(self, drvType):
        return drvType in self.drivers

    def addBaseDriver(self, drv):
        self.drivers[type(drv)] = drv

    def removeBaseDriver(self, drvType, force=False):
        self.removed.append((drvType, force))
        drv = self.drivers.pop(drvType)
        if drv._active:
            drv.close()

    # No master is ever registered here.
    def getDriverAddresses(self, drvType):
        return []

    def checkMasterDriver(self, address):
        return False


def make_family(name="Fake-IP"):
    """A family's base driver, registering itself the way every family does."""

    class FakeBase(Base):
        def __init__(self, driverPaths=None, options=None, portNumbering=0):
            self._active = False
            if Base.commonDrivers.checkBaseDriverActive(type(self)):
                raise Ostrel.DriverException(str(self.driverName()) + " already active.")
            Base.__init__(self, driverPaths, options, portNumbering)
            self._version, self._build, self._datum = "1.2", "b7", "2025-01-01"
            self._active = True
            self.refreshOptions(self.getOptions(options))
            Base.commonDrivers.addBaseDriver(self)

        @staticmethod
        def driverName():
            return name

    return FakeBase


@pytest.fixture
def registry(monkeypatch):
    reg = FakeRegistry()
    monkeypatch.setattr(Base, "commonDrivers", reg)
    yield reg
    # Drivers left registered must not try to close against the real registry later.
    for drv in reg.drivers.values():
        drv._active = False


@pytest.mark.parametrize("args,kwargs,numbering", [
    ((), {}, 0),
    ((["/drivers"], {"general": {"debugEventTimer": 1}}, 1), {}, 1),
    ((), {"driverPaths": "x", "options": "not read", "portNumbering": 1}, 1),
])
def test_new_driver_state(args, kwargs, numbering):
    drv = Base(*args, **kwargs)
    assert drv._active is False and drv.isValid() is False
    assert drv.portNumbering == numbering
    assert (drv._version, drv._build, drv._datum) == (None, None, None)
    assert drv.debugEventTimer == 0
    lock = drv._threadLock
    assert isinstance(lock, type(threading.Lock()))
    assert lock.acquire(blocking=False) and not lock.acquire(blocking=False)
    lock.release()
    assert Base()._threadLock is not lock
    with pytest.raises(TypeError):
        Base(None, None, 0, 1)
    with pytest.raises(TypeError):
        Base(paths=None)


@pytest.mark.parametrize("options,expected", [
    (None, 5),
    ({}, 5),
    ({"timeout": 1}, 0),
    ({"debugEventTimer": True}, True),
    ({"debugEventTimer": 0}, 0),
])
def test_refresh_options(options, expected):
    drv = Base()
    drv.debugEventTimer = 5
    assert drv.refreshOptions(options) is None
    assert drv.debugEventTimer == expected


def test_connect_asks_get_master_to_connect():
    class Family(Base):
        def getMaster(self, target, options=None, connect=False):
            return (target, options, connect)

    assert Family().connect("10.0.0.5") == ("10.0.0.5", None, True)
    assert Family().connect(target="COM3", options={"a": 1}) == ("COM3", {"a": 1}, True)


@pytest.mark.parametrize("call", [
    lambda d: d.getMaster("10.0.0.5"),
    lambda d: d.getMaster("10.0.0.5", {}, True),
    lambda d: d.connect("10.0.0.5"),
    lambda d: d.discover(),
    lambda d: d.discover("10.0.0.5", None, {"vendorId": 1}),
    lambda d: d.discoveryBlink("10.0.0.5"),
    lambda d: Base.driverName(),
    lambda d: Base.getMasterDriverType(),
    lambda d: Base.exist(),
    lambda d: d.exist(["/x"]),
    lambda d: d.getDriverInfo(),
])
def test_abstract_operations(call):
    with pytest.raises(Ostrel.NotImplementedAbstract, match="^Abstract not implemented$"):
        call(Base())


@pytest.mark.parametrize("call", [
    lambda d: d.getMaster(),
    lambda d: d.discover(1, 2, 3, 4),
    lambda d: d.discoveryBlink(),
    lambda d: Base.driverName(1),
    lambda d: Base.exist(searchPath=None),
])
def test_argument_errors_come_before_the_abstract_refusal(call):
    with pytest.raises(TypeError):
        call(Base())


def test_driver_info():
    class Family(Base):
        driverName = staticmethod(lambda: "Fake-IP")

    drv = Family()
    drv._build, drv._datum = "b7", "2025-01-01"
    with pytest.raises(RuntimeError, match="^No info for driver: Fake-IP$"):
        drv.getDriverInfo()
    drv._version = "1.2"
    info = drv.getDriverInfo()
    assert list(info.items()) == [("name", "Fake-IP"), ("version", "1.2"), ("build", "b7"),
                                  ("date", "2025-01-01")]
    assert drv.getDriverInfo() is not info
    assert drv.getDriverVersion() == "1.2"


def test_text_form_of_an_inactive_driver():
    assert repr(Base()) == '{\n    "IoddBaseDriver": "invalid"\n}'


def test_text_form_of_an_active_driver():
    class Family(Base):
        driverName = staticmethod(lambda: "Müller-IP")

    drv = Family()
    drv._version, drv._build, drv._datum = "1.2", None, "2025"
    drv._active = True
    text = repr(drv)
    assert "Müller-IP" in text, "non-ASCII characters are written as they are"
    assert json.loads(text) == {"IoddBaseDriver": {
        "libaryName": "Müller-IP",
        "driverInfo": {"name": "Müller-IP", "version": "1.2", "build": None, "date": "2025"}}}
    assert text.splitlines()[1:3] == ['    "IoddBaseDriver": {', '        "libaryName": '
                                      '"Müller-IP",']
    drv.getDriverInfo = lambda: None
    assert json.loads(repr(drv))["IoddBaseDriver"]["driverInfo"] == "undefined"


def test_registration_and_close(registry):
    Family = make_family()
    drv = Family(options={"general": {"debugEventTimer": 1, "timeout": 3},
                          "fake-ip": {"debugEventTimer": 2}})
    assert registry.drivers == {Family: drv}
    assert drv.isValid() is True and drv.debugEventTimer == 2
    assert drv.close() is None
    assert registry.removed == [(Family, True)] and registry.drivers == {}
    assert drv.isValid() is False and repr(drv).count("invalid") == 1
    # A second close finds nothing registered and only clears _active again.
    drv._active = True
    assert drv.close() is None and drv._active is False and len(registry.removed) == 1
    assert Family().isValid() is True, "the family can be created again once closed"


def test_close_removes_whichever_object_of_the_class_is_registered(registry):
    Family = make_family()
    registered = Family()
    other = Base.__new__(Family)
    Base.__init__(other)
    other.close()
    assert registry.removed == [(Family, True)] and registered._active is False


def test_close_clears_active_before_a_registry_error(registry):
    def refuse(drvType, force=False):
        raise RuntimeError("registry says no")

    drv = make_family()()
    registry.removeBaseDriver = refuse
    with pytest.raises(RuntimeError, match="registry says no"):
        drv.close()
    assert drv._active is False


@pytest.mark.parametrize("active,expected_closes", [(True, 1), (False, 0), (None, 0)])
def test_destructor_closes_only_an_active_driver(active, expected_closes):
    closes = []

    class Family(Base):
        def close(self):
            closes.append(self)

    drv = Family()
    if active is None:
        del drv.__dict__["_active"]      # a constructor that failed before setting it
    else:
        drv._active = active
    drv.__del__()
    assert len(closes) == expected_closes


def test_destructor_does_nothing_while_the_interpreter_shuts_down():
    # A registered driver lives until the interpreter shuts down; closing it then
    # would run the removal cascade against half-torn-down modules.
    code = textwrap.dedent("""
        import os
        import brevant.base._PelvaneBase as P

        class Registry:
            def __init__(self): self.drivers = {}
            def checkBaseDriverActive(self, t): return t in self.drivers
            def removeBaseDriver(self, t, force=False): self.drivers.pop(t)

        P.IoddBaseDriver.commonDrivers = Registry()

        class Family(P.IoddBaseDriver):
            def close(self, _write=os.write):
                _write(1, ("closed " + self.tag + "\\n").encode())

        early = Family(); early.tag = "early"; early._active = True
        del early                          # dropped while the program runs: closed
        late = Family(); late.tag = "at-exit"; late._active = True
        P.IoddBaseDriver.commonDrivers.drivers[Family] = late
        del late                           # kept by the registry until shutdown
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["closed early"]
    assert out.stderr == ""


def test_stat_nodes(monkeypatch):
    calls = []

    class Stats:
        def getDevStatistics(self, drv, port=None, address=None):
            calls.append(("dev", drv, port, address))
            return "dev-node"

        def getMasterStatistics(self, drv, addr=None):
            calls.append(("master", drv, addr))
            return "master-node"

    drv = Base()
    # No statistics root (the vendor module sets one when it loads).
    monkeypatch.setattr(Base, "globalStat", None)
    with pytest.raises(AttributeError):
        drv._getStat("10.0.0.5")
    monkeypatch.setattr(Base, "globalStat", Stats())
    assert drv._getStat("10.0.0.5", 0) == "dev-node"
    assert drv._getStat("10.0.0.5") == "master-node"
    assert drv._getStat(address="COM3", port=2) == "dev-node"
    assert calls == [("dev", drv, 0, "10.0.0.5"), ("master", drv, "10.0.0.5"),
                     ("dev", drv, 2, "COM3")]


@pytest.mark.parametrize("drvs", [None, ["Other"], "Other", object()])
def test_get_options_merges_general_and_the_driver_section(drvs):
    class Family(Base):
        driverName = staticmethod(lambda: "TMG-IP")

    options = {"general": {"timeout": 1, "retries": 2}, "TMG-IP": {"timeout": 2},
               "tmg-ip": {"timeout": 3}, "Other": {"timeout": 9}}
    assert Family().getOptions(options, drvs) == {"timeout": 3, "retries": 2}
    assert Family().getOptions([None, options]) == {"timeout": 3, "retries": 2}


def test_module_versions():
    lines = Base.getModuleVersions().splitlines(keepends=True)
    assert [line.split(" = ")[0] for line in lines] == ["psutil", "bitstring", "urllib3",
                                                       "getmac", "icmplib"]
    assert all(line.endswith("\n") for line in lines)


def test_family_with_the_real_registry(monkeypatch):
    monkeypatch.setattr(Ostrel.CommonDriverManager, "iodd", None)
    registry = Ostrel.CommonDriverManager()
    monkeypatch.setattr(Base, "commonDrivers", registry)
    Family = make_family("Fake-Real")

    class Master:
        """A connected master of the family, as the registry knows masters."""

        def __init__(self, address):
            self.address, self._connected, self._masterInfo = address, True, None
            self.disconnects = []
            registry.addMasterDriver(address, self)
            registry.addActiveMasterDriver(address, self)

        getBaseDriverType = staticmethod(lambda: Family)
        driverName = staticmethod(lambda: "Fake-Real")

        def connected(self):
            return self._connected

        def disconnect(self, options=None, force=False, removeDriverOrigin=False):
            self.disconnects.append(force)
            self._connected = False
            if not removeDriverOrigin:
                registry.removeActiveMasterDriver(self.address, force)

    drv = Family()
    assert registry.checkBaseDriverActive(Family) is True
    with pytest.raises(Ostrel.DriverException, match="^Fake-Real already active.$"):
        Family()
    assert drv.isValid() is True and registry.getBaseDriver(Family) is drv
    master = Master("10.0.0.5")

    drv.close()
    assert master.disconnects == [True], "connected masters are removed by force"
    assert registry.checkBaseDriverActive(Family) is False
    assert registry.checkMasterDriver("10.0.0.5") is False
    assert drv.isValid() is False
    again = Family()
    assert again.isValid() is True
    again.close()


def test_usb_serial_transport_without_pyserial_refuses_clearly():
    out = run_python("""
        import sys
        class Blocker:
            def find_spec(self, name, path=None, target=None):
                if name.split('.')[0] == 'serial':
                    raise ModuleNotFoundError(name, name=name)
        sys.meta_path.insert(0, Blocker())
        import brevant.base._PelvaneBase as P
        try:
            P.SerialBaseDriver._pyserial()
        except P.Ostrel.DriverException as e:
            print(e.message)
    """)
    assert "pyserial is not installed" in out


def test_usb_serial_transport_reaches_pyserial(monkeypatch):
    import serial
    assert P.SerialBaseDriver._pyserial() is serial
    fake = object()
    monkeypatch.setattr(P, "serial", fake)       # looked up when called
    assert P.SerialBaseDriver._pyserial() is fake
