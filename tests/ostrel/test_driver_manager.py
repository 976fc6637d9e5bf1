"""CommonDriverManager, driven by small fake drivers of two families."""
import pytest

from brevant.base import Ostrel as O
from host import Talvox


# ---------------------------------------------------------------------------
# Fake drivers: a base driver, master driver and device driver per family, as
# they use the registry.

def make_family(name, mgr):
    class Base:
        closed = 0

        def __init__(self, register=True):
            self._active = True
            if register:
                mgr.addBaseDriver(self)

        @staticmethod
        def driverName():
            return name

        def close(self):
            type(self).closed += 1
            self._active = False
            if mgr.checkBaseDriverActive(type(self)):
                mgr.removeBaseDriver(type(self), True)

    class Master:
        def __init__(self, address, info=None):
            self.address = address
            self._masterInfo = info
            self._connected = False
            self.disconnects = []
            mgr.addMasterDriver(address, self)

        @staticmethod
        def getBaseDriverType():
            return Base

        @staticmethod
        def driverName():
            return name

        def connected(self):
            return self._connected

        def connect(self):
            self._connected = True
            mgr.addActiveMasterDriver(self.address, self)

        def getMasterInfo(self):
            return self.readInfo

        def disconnect(self, options=None, force=False, removeDriverOrigin=False, check=False):
            self.disconnects.append((options, force, removeDriverOrigin))
            for dev in list(mgr.getPorts(self.address).values()):
                if not force:
                    raise O.TalvoxException("Master has active connections to devices")
                dev.disconnect()
            self._connected = False
            if not removeDriverOrigin:
                mgr.removeActiveMasterDriver(self.address, force)

    class Device:
        def __init__(self, master, port):
            self.master, self.port = master, port
            self._connected = False
            self._connectediodd = None
            self.disconnects = 0

        def connect(self, iodd=None):
            mgr.addPort(self.master.address, self.port, self)
            self._connected = True
            self._connectediodd = iodd

        def connected(self):
            return self._connected

        def disconnect(self, options=None, iodd=None):
            self.disconnects += 1
            mgr.removePort(self.master.address, self.port, None)
            self._connectediodd = None
            self._connected = False

    return Base, Master, Device


@pytest.fixture
def mgr(monkeypatch):
    monkeypatch.setattr(O.CommonDriverManager, "iodd", Talvox(O.Logger(9)))
    return O.CommonDriverManager()


@pytest.fixture
def quiet(monkeypatch):
    monkeypatch.setattr(O.CommonDriverManager, "iodd", None)
    return O.CommonDriverManager()


@pytest.fixture
def tmg(mgr):
    return make_family("TMG-IP", mgr)


@pytest.fixture
def ifm(mgr):
    return make_family("ifm-IP", mgr)


def logged(capsys):
    return [line.split("] ", 1)[1] for line in capsys.readouterr().out.splitlines()]


def refused(message):
    return pytest.raises(O.DriverException, match="^" + __import__("re").escape(message) + "$")


# ---------------------------------------------------------------------------
# Base drivers

def test_class_and_documentation():
    cls = O.CommonDriverManager
    assert cls.__doc__ == "Manager for commonly used drivers." and cls.iodd is None
    assert cls.addBaseDriver.__doc__ == "Register base driver."
    assert cls.removePort.__doc__.startswith("Remove port.\n")
    assert "force (bool or None)" in cls.removePort.__doc__
    assert list(vars(O.CommonDriverManager())) == [
        "_drivers", "_addresses", "_masters", "_openAddresses", "_openMasters", "_ports",
        "_ioddmasters", "_openDevs"]


def test_base_driver_registration(mgr, tmg, capsys):
    Base, _, _ = tmg
    view = mgr.getBaseDrivers()
    first = Base()
    assert mgr.checkBaseDriverActive(Base) is True
    assert mgr.getBaseDriver(Base) is first and list(view) == [first]
    assert mgr.getDriverAddresses(Base) == [] and mgr._ioddmasters[Base] == {}
    with refused("Driver already registered: TMG-IP."):
        Base()
    assert mgr.getBaseDriver(Base) is first

    class Derived(Base):
        pass
    second = Derived()
    assert list(view) == [first, second]
    assert logged(capsys) == ['DEBUG: Opened base driver "TMG-IP".'] * 2


def test_unregistered_base_driver(quiet):
    Base, _, _ = make_family("Sim", quiet)
    assert quiet.checkBaseDriverActive(Base) is False
    with refused("No driver registered for Sim."):
        quiet.getBaseDriver(Base)


# ---------------------------------------------------------------------------
# Known masters

def test_known_masters(mgr, tmg, ifm):
    TBase, TMaster, _ = tmg
    IBase, IMaster, _ = ifm
    TBase(), IBase()
    live = mgr.getDriverAddresses(TBase)
    a = TMaster("10.0.0.1")
    b = IMaster("10.0.0.2")
    c = TMaster("10.0.0.3")
    assert mgr.getMasterAddresses() == ["10.0.0.1", "10.0.0.2", "10.0.0.3"]
    assert mgr.getMasterDrivers() == [a, b, c]
    assert live == ["10.0.0.1", "10.0.0.3"] and mgr.getDriverAddresses(IBase) == ["10.0.0.2"]
    mgr.getMasterAddresses().clear()
    assert mgr.checkMasterDriver("10.0.0.2") and not mgr.checkMasterDriver("10.0.0.9")
    assert mgr.getMasterDriver("10.0.0.2") is b
    with refused("Master already registered for 10.0.0.1."):
        IMaster("10.0.0.1")
    assert mgr.getMasterDriver("10.0.0.1") is a and live == ["10.0.0.1", "10.0.0.3"]
    with refused("No master registered for 10.0.0.9."):
        mgr.getMasterDriver("10.0.0.9")


def test_master_of_unregistered_family(mgr, tmg):
    _, Master, _ = tmg
    with pytest.raises(KeyError):
        Master("10.0.0.1")
    assert mgr._masters == {} and mgr.getDriverAddresses(Master.getBaseDriverType()) == []


# ---------------------------------------------------------------------------
# Active masters

def test_active_masters(mgr, tmg, capsys):
    Base, Master, _ = tmg
    Base()
    live = mgr.getActiveDriverAddresses(Base)
    a, b, c = Master("A", {"Product Name": "P"}), Master("B", {"Product Name": "Q"}), Master("C")
    b.connect()
    a.connect()
    assert mgr.checkActiveMasterDriver("A") and not mgr.checkActiveMasterDriver("C")
    assert mgr.getActiveMasterAddresses() == ["B", "A"] and live == ["B", "A"]
    assert mgr.getActiveMasterDrivers() == [b, a] and mgr.getActiveMasterDriver("A") is a
    assert mgr._ports["A"] == {}
    assert mgr.getInactiveMasterAddresses() == ["C"]
    with refused("Active master already registered for A."):
        mgr.addActiveMasterDriver("A", c)
    assert mgr.getActiveMasterDriver("A") is a and live == ["B", "A"]
    with refused("No active master registered for C."):
        mgr.getActiveMasterDriver("C")
    c.readInfo = {"Product Name": "R"}
    c.connect()
    assert mgr.getInactiveMasterAddresses() == []
    assert mgr.getActiveDriverAddresses(make_family("x", mgr)[0]) == []
    assert logged(capsys)[1:] == ['DEBUG: TMG-IP master connected to "B": Q',
                                  'DEBUG: TMG-IP master connected to "A": P',
                                  'DEBUG: TMG-IP master connected to "C": R']


@pytest.mark.parametrize("info, line", [
    ({"Product Name": "P", "Serial Number": "42"}, 'connected to "A": P, S/N: 42'),
    ({"Product Name": "", "Product Code": "PC-1", "Serial Number": ""}, 'connected to "A": PC-1'),
    ({"Serial Number": "7"}, 'connected to "A": None, S/N: 7'),
])
def test_connection_line(mgr, tmg, capsys, info, line):
    Base, Master, _ = tmg
    Base()
    capsys.readouterr()
    Master("A", info).connect()
    assert logged(capsys) == ["DEBUG: TMG-IP master " + line]


def test_master_information_read_only_for_the_log(quiet):
    Base, Master, _ = make_family("Sim", quiet)
    Base()

    class Untouchable(Master):
        @property
        def _masterInfo(self):
            raise AssertionError("read without a host")

        @_masterInfo.setter
        def _masterInfo(self, value):
            pass
    Untouchable("A").connect()
    assert quiet.checkActiveMasterDriver("A")


def test_failing_connection_log_leaves_a_usable_registration(mgr, tmg, capsys):
    Base, Master, _ = tmg
    Base()
    master = Master("A")

    def broken():
        raise O.DriverException("no answer")
    master.getMasterInfo = broken
    master.connect()        # the log step fails; the connect does not
    assert mgr.getActiveMasterDriver("A") is master and mgr._ports["A"] == {}
    assert logged(capsys)[-1].startswith('WARNING: Master connected to "A", but')
    master.disconnect()
    master.connect()        # and the next connect is not refused
    assert mgr.getActiveMasterAddresses() == ["A"]


def test_active_master_of_unregistered_family(quiet):
    _, Master, _ = make_family("Sim", quiet)
    master = object.__new__(Master)
    master.address = "A"
    with pytest.raises(KeyError):
        quiet.addActiveMasterDriver("A", master)
    assert quiet._openMasters == {} and quiet._ports == {}


# ---------------------------------------------------------------------------
# Ports

@pytest.fixture
def two_masters(mgr, tmg):
    Base, Master, Device = tmg
    Base()
    a, b = Master("A"), Master("B")
    return a, b, Device


def test_ports(mgr, two_masters):
    a, b, Device = two_masters
    d1 = Device(a, 1)
    with pytest.raises(KeyError):
        d1.connect()
    assert mgr.checkActivePorts("A", 1) is None and mgr.getPortDrivers("A") == []
    assert mgr.getPorts("A") == {} and mgr.getPorts("A") is not mgr.getPorts("A")
    b.connect()
    a.connect()
    ports = mgr.getPorts("A")
    assert mgr.checkActivePorts("A", 1) == {}
    with refused("Cannot access port for inactive A."):
        mgr.getPortDriver("A", 1)
    d1.connect()
    assert ports == {1: d1} and mgr.checkActivePorts("A", 1) is True
    assert mgr.checkActivePorts("A", 2) is False
    with refused("Port 2 not available for A."):
        mgr.getPortDriver("A", 2)
    with refused("Master A has already active port 1."):
        Device(a, 1).connect()
    assert mgr.getPortDriver("A", 1) is d1 and mgr._getPort("A", 1) == (ports, d1)
    d3, b2 = Device(a, 3), Device(b, 2)
    d3.connect()
    b2.connect()
    # Masters in the order they became active, ports in their order.
    assert mgr.getPortDrivers() == [b2, d1, d3] and mgr.getPortDrivers("A") == [d1, d3]


# ---------------------------------------------------------------------------
# Removal

def test_remove_port(mgr, two_masters):
    a, _, Device = two_masters
    a.connect()
    dev = Device(a, 1)
    dev.connect()
    mgr.removePort("A", 1, None)            # its own port: not asked, removed
    assert dev.disconnects == 0 and mgr.getPorts("A") == {}
    dev.connect()
    with refused("Cannot remove active master A."):
        mgr.removePort("A", 1)
    assert mgr.getPortDriver("A", 1) is dev
    mgr.removePort("A", 1, True)
    assert dev.disconnects == 1 and not dev.connected() and mgr.getPorts("A") == {}
    dev.connect()
    dev._connected = False
    mgr.removePort("A", 1, False)           # not connected: removed without force
    assert dev.disconnects == 1 and mgr.getPorts("A") == {}
    with refused("Cannot access port for inactive A."):
        mgr.removePort("A", 1)


def test_remove_active_master_refusals(mgr, two_masters):
    a, b, Device = two_masters
    with refused("No active master registered for A."):
        mgr.removeActiveMasterDriver("A")
    a.connect()
    Device(a, 1).connect()
    b.connect()
    for address in ("A", "B"):
        with refused("Cannot remove active master %s." % address):
            mgr.removeActiveMasterDriver(address)
    assert mgr.getActiveMasterAddresses() == ["A", "B"] and list(mgr.getPorts("A")) == [1]
    assert a.disconnects == [] and b.disconnects == []


def test_forced_removal_of_active_master(mgr, two_masters, capsys):
    a, _, Device = two_masters
    a.connect()
    devs = [Device(a, 1), Device(a, 2)]
    for d in devs:
        d.connect()
    capsys.readouterr()
    mgr.removeActiveMasterDriver("A", True)
    assert [d.disconnects for d in devs] == [1, 1]
    assert a.disconnects == [(None, True, True)]
    assert "A" not in mgr._ports and "A" not in mgr._openMasters
    assert mgr.getActiveDriverAddresses(a.getBaseDriverType()) == []
    assert logged(capsys) == ['DEBUG: TMG-IP master "A" disconnected']
    a.connect()                                 # registrable again, with a fresh port map
    assert mgr.getPorts("A") == {}


def test_master_disconnect_meets_the_registry(mgr, two_masters):
    a, _, Device = two_masters
    a.connect()
    Device(a, 1).connect()
    a.disconnect(force=True)        # the driver's own way out
    assert a.disconnects == [(None, True, False)] and not mgr.checkActiveMasterDriver("A")
    a.connect()
    a._connected = False            # marked itself disconnected: no force needed
    mgr.removeActiveMasterDriver("A")
    assert a.disconnects == [(None, True, False)] and not mgr.checkActiveMasterDriver("A")


def test_remove_master_driver(mgr, two_masters, capsys):
    a, b, Device = two_masters
    Base = a.getBaseDriverType()
    with refused("No master registered for X."):
        mgr.removeMasterDriver("X")
    capsys.readouterr()
    mgr.removeMasterDriver("B")
    assert mgr.getMasterAddresses() == ["A"] and mgr.getDriverAddresses(Base) == ["A"]
    assert logged(capsys) == ['DEBUG: TMG-IP master "B" removed']
    a.connect()
    dev = Device(a, 1)
    dev.connect()
    with refused("Cannot remove active master A."):
        mgr.removeMasterDriver("A")
    assert mgr.checkMasterDriver("A") and a.connected() and dev.connected()
    mgr.removeMasterDriver("A", True)
    assert not dev.connected() and not a.connected() and a.disconnects == [(None, True, True)]
    assert mgr._masters == {} and mgr.getDriverAddresses(Base) == []
    assert mgr._openMasters == {} and mgr._ports == {}
    b2 = type(b)("B")               # a removed address is registrable again
    assert mgr.getMasterDriver("B") is b2


def test_remove_master_driver_drops_a_registration_that_outlived_the_link(mgr, two_masters):
    a, _, _ = two_masters
    Base = a.getBaseDriverType()
    a.connect()
    a._connected = False            # its link lost, or its teardown cut short
    mgr.removeMasterDriver("A", True)
    assert a.disconnects == [] and not mgr.checkActiveMasterDriver("A")
    assert mgr._openMasters == {} and mgr._ports == {} and mgr.getActiveDriverAddresses(Base) == []
    a2 = type(a)("A")               # the address is registrable again, and can connect
    a2.connect()
    assert mgr.getActiveMasterDriver("A") is a2


def test_remove_base_driver(mgr, tmg, ifm, capsys):
    Base, Master, Device = tmg
    IBase, IMaster, _ = ifm
    base, other = Base(), IBase()
    a, b = Master("A"), Master("B")
    IMaster("C")
    a.connect()
    Device(a, 1).connect()
    with refused("Cannot remove active driver TMG-IP."):
        mgr.removeBaseDriver(Base)
    assert mgr.getMasterAddresses() == ["A", "B", "C"] and mgr.checkActiveMasterDriver("A")
    capsys.readouterr()
    base.close()
    assert Base.closed == 1 and not mgr.checkBaseDriverActive(Base)
    assert mgr.getMasterAddresses() == ["C"] and mgr._openMasters == {} and mgr._ports == {}
    for m in ("_addresses", "_openAddresses", "_ioddmasters", "_drivers"):
        assert list(getattr(mgr, m)) == [IBase]
    assert logged(capsys) == ['DEBUG: TMG-IP master "A" disconnected',
                              'DEBUG: TMG-IP master "A" removed',
                              'DEBUG: TMG-IP master "B" removed',
                              'DEBUG: Closed base driver "TMG-IP".']
    # No active master: removed without force, masters included; the host's
    # direct call closes the still active driver once.
    mgr.removeBaseDriver(IBase)
    assert IBase.closed == 1 and not other._active and mgr._masters == {}
    assert logged(capsys)[-1] == 'DEBUG: Closed base driver "ifm-IP".'
    again = Base()
    assert mgr.getBaseDriver(Base) is again


def test_removal_stops_at_a_failing_driver(quiet):
    Base, Master, _ = make_family("Sim", quiet)
    Base()
    a, b = Master("A"), Master("B")
    b.connect()

    def refuse(*args, **kwargs):
        raise O.TalvoxException("cannot disconnect")
    b.disconnect = refuse
    with pytest.raises(O.TalvoxException, match="cannot disconnect"):
        quiet.removeBaseDriver(Base, True)
    assert quiet.getMasterAddresses() == ["B"] and quiet.checkBaseDriverActive(Base)
    assert quiet.checkActiveMasterDriver("B")


# ---------------------------------------------------------------------------
# Host master objects and connected devices

class HostMaster:
    def __init__(self, master, address=None):
        self._master = master
        self.address = master.address if address is None else address


def test_host_master_objects(mgr, tmg, ifm):
    Base, Master, _ = tmg
    IBase, IMaster, _ = ifm
    assert mgr.getIoddMaster(Base, "A") is None and mgr.getIoddMasters() == []
    Base()
    a = Master("A")
    ha = HostMaster(a)
    assert mgr.getIoddMaster(Base, "A") is None
    hi = HostMaster(IMaster.__new__(IMaster), "I")
    with pytest.raises(KeyError):
        mgr.addIoddMaster(hi)
    IBase()
    mgr.addIoddMaster(hi)
    mgr.addIoddMaster(ha)
    hb = HostMaster(Master("B"))
    mgr.addIoddMaster(hb)
    assert mgr.getIoddMasters() == [ha, hb, hi]
    for dup in (ha, HostMaster(a)):
        with refused("Master already registered for A."):
            mgr.addIoddMaster(dup)
    assert mgr.getIoddMaster(Base, "A") is ha
    mgr.removeIoddMaster(HostMaster(a))     # another object, same type and address
    assert mgr.getIoddMaster(Base, "A") is None
    with refused("No master registered for A."):
        mgr.removeIoddMaster(ha)
    mgr.removeBaseDriver(IBase)
    assert mgr.getIoddMaster(IBase, "I") is None and mgr.getIoddMasters() == [hb]


def test_connected_devices(quiet):
    devs = {key: object() for key in [("A", 1), ("B", 1), ("A", 3)]}
    for key, dev in devs.items():
        quiet.addConnectedDev(key, dev)
    assert quiet.getConnectedDevPorts("A") == [1, 3] and quiet.getConnectedDevPorts("C") == []
    assert quiet.getConnectedDevPorts() == quiet.getConnectedDevPorts("") == list(devs)
    new = object()
    quiet.addConnectedDev(("B", 1), new)
    assert quiet.getConnectedDevs() == [devs[("A", 1)], new, devs[("A", 3)]]
    assert quiet.getConnectedDev(("B", 1)) is new and quiet.getConnectedDev(("B", 2)) is None
    assert quiet.removeConnectedDev(("A", 1)) is devs[("A", 1)]
    assert quiet.getConnectedDev(("A", 1)) is None
    with pytest.raises(KeyError):
        quiet.removeConnectedDev(("A", 1))


# ---------------------------------------------------------------------------
# Address renaming

@pytest.fixture
def usb_master(mgr, tmg):
    """An active master on /dev/ttyUSB0 with device drivers on ports 1 and 2;
    a host device object is connected on port 2 only."""
    Base, Master, Device = tmg
    Base()
    other = Master("/dev/ttyUSB1")
    master = Master("/dev/ttyUSB0")
    other.connect()
    master.connect()
    d1, d2 = Device(master, 1), Device(master, 2)
    host = Talvox(port=("/dev/ttyUSB0", 2))
    d1.connect()
    d2.connect(host)
    hm = HostMaster(master)
    mgr.addIoddMaster(HostMaster(other))
    mgr.addIoddMaster(hm)
    mgr.addConnectedDev(("/dev/ttyUSB0", 2), host)
    mgr.addConnectedDev(("/dev/ttyUSB1", 2), "other device")
    return Base, master, d1, d2, host, hm


def test_rename_moves_every_registration(mgr, usb_master):
    Base, master, d1, d2, host, hm = usb_master
    old, new = "/dev/ttyUSB0", "/dev/ttyUSB5"
    master.address = new
    mgr.renameAddress(old, new)
    assert mgr.getMasterDriver(new) is master and not mgr.checkMasterDriver(old)
    assert mgr.getActiveMasterDriver(new) is master and not mgr.checkActiveMasterDriver(old)
    assert mgr.getPorts(new) == {1: d1, 2: d2} and mgr.getPorts(old) == {}
    assert mgr.getIoddMaster(Base, new) is hm and mgr.getIoddMaster(Base, old) is None
    assert list(mgr._ioddmasters[Base]) == ["/dev/ttyUSB1", new]
    assert mgr.getConnectedDev((new, 2)) is host and mgr.getConnectedDev((old, 2)) is None
    assert mgr.getConnectedDev(("/dev/ttyUSB1", 2)) == "other device"
    assert host._port == (new, 2) and host._device._address == new
    assert d1._connectediodd is None
    assert mgr.getDriverAddresses(Base) == ["/dev/ttyUSB1", new]
    assert mgr.getActiveDriverAddresses(Base) == ["/dev/ttyUSB1", new]


def test_rename_keeps_a_listed_new_address_once(mgr, usb_master):
    Base, *_ = usb_master
    mgr._addresses[Base].append("/dev/ttyUSB5")
    mgr.renameAddress("/dev/ttyUSB0", "/dev/ttyUSB5")
    assert mgr.getDriverAddresses(Base) == ["/dev/ttyUSB1", "/dev/ttyUSB5"]


def test_rename_refusals_change_nothing(mgr, usb_master):
    Base, master, d1, d2, host, hm = usb_master
    with pytest.raises(KeyError):
        mgr.renameAddress("/dev/ttyUSB9", "/dev/ttyUSB5")
    type(master)("/dev/ttyUSB9")            # known, not active
    with pytest.raises(KeyError):
        mgr.renameAddress("/dev/ttyUSB9", "/dev/ttyUSB5")
    # The new address belongs to another master: refused, nothing moved.
    for taken in ("/dev/ttyUSB1", "/dev/ttyUSB9"):
        with refused("Master already registered for %s." % taken):
            mgr.renameAddress("/dev/ttyUSB0", taken)
    assert mgr.getMasterDriver("/dev/ttyUSB0") is master and host._port == ("/dev/ttyUSB0", 2)
    assert mgr.getActiveMasterDriver("/dev/ttyUSB1") is not master


def test_rename_key():
    d = {"a": 1, "b": 2, "c": 3}
    O.CommonDriverManager._renameKey(d, "a", "c")
    assert list(d.items()) == [("b", 2), ("c", 1)]
    O.CommonDriverManager._renameKey(d, "x", "y")
    O.CommonDriverManager._renameKey(d, "b", "z")
    assert list(d.items()) == [("c", 1), ("z", 2)]
