"""SerialBaseDriver: construction, enumeration of USB masters among the serial
ports, master information and master drivers, and the table of known USB
masters."""
import pytest
import serial
import serial.tools.list_ports

from brevant.base import Ostrel
from brevant.base import _PelvaneBase as pb
from fake_usb_serial import FakeSerialBase, FakeUsbMaster, master_info
from serial_ports import TMG_PID, TMG_VID, port_entry

SBD = pb.SerialBaseDriver


@pytest.mark.parametrize("vid,pid,expected", [
    (0x2843, 0x0100, ("TMG IO-Link USB Master 2.0", "vid 0x2843, pid 0x0100")),
    (0x2843, 0x02FF, ("TMG IO-Link USB Master 2.0", "vid 0x2843, pid 0x02FF")),
    (0x2843, 0x0707, ("TMG IO-Link USB Master 2.0", "vid 0x2843, pid 0x0707")),
    (0x2843, 0x0300, ("Unknown TMG USB master", "vid 0x2843, pid 0x0300")),
    (0x2843, 0x00FF, ("Unknown TMG USB master", "vid 0x2843, pid 0x00FF")),
    (0x2630, 0x1060, ("ifm IO-Link USB Master", "AL1060")),
    (0x2630, 0x1061, ("Unknown ifm USB master", "vid 0x2630, pid 0x1061")),
    (0x1A, 0xB, ("Unknown USB master", "vid 0x001A, pid 0x000B")),
    (0x12345, 0x1, ("Unknown USB master", "vid 0x12345, pid 0x0001")),
])
def test_known_usb_masters(vid, pid, expected):
    assert SBD._usbToNameCode(vid, pid) == expected


def test_needs_no_driver_files():
    assert SBD.exist() == (True, None, None)
    assert SBD.exist(["/nowhere"]) == (True, None, None)


def test_one_base_driver_per_family(base, manager):
    with pytest.raises(Ostrel.DriverException, match=r"^USBFAKE already active\.$"):
        FakeSerialBase()
    # The refused object leaves the registered driver alone, also when it goes.
    assert manager.getBaseDriver(FakeSerialBase) is base and base.isValid()
    base.close()
    again = FakeSerialBase()
    assert manager.getBaseDriver(FakeSerialBase) is again


def test_construction_without_pyserial_is_refused(monkeypatch, manager):
    monkeypatch.setattr(pb, "serial", None)
    with pytest.raises(Ostrel.DriverException, match="pyserial"):
        FakeSerialBase()


# ---------------------------------------------------------------------------
# Enumeration


@pytest.fixture
def four_ports(plug, ports):
    """A TMG and an ifm master, a serial port without USB IDs and a master of
    another vendor, in this order of the listing."""
    plug("A1")
    plug("B1", vid=0x2630, pid=0x1060)
    ports.entries.append(port_entry("/dev/ttyS0", vid=None, pid=None, serial_number=None))
    plug("D1", vid=0x1234)
    return ports


@pytest.mark.parametrize("usbvid,usbpid,match,found", [
    ((0,), 0, None, ["A1", "B1", "D1"]),
    ((0, -0x2630), 0, None, ["A1", "D1"]),
    ((0x2843,), 0, None, ["A1"]),
    ((0x2843, 0x2630, -0x2630), 0, None, ["A1"]),
    ((0,), 0, {"usbpid": 0x1060}, ["B1"]),
    ((0,), TMG_PID, {"usbpid": 0x1060}, ["A1", "D1"]),
    ((0,), 0, {"serial": "D1"}, ["D1"]),
    ((0,), 0, {"serial": "nope"}, []),
])
def test_enumeration_filters(base, four_ports, usbvid, usbpid, match, found):
    records = base._getSerialMasters(usbvid, usbpid, match=match)
    assert [r.serial for r in records] == found
    assert all(r._master is not None and r._master._masterInfo for r in records)


def test_records_from_master_information(base, plug, statistics):
    peer = plug("A1", manufacturer="  TMG GmbH ")
    (rec,) = base._getSerialMasters((0,), 0)
    special = {"USB VID": TMG_VID, "USB PID": TMG_PID, "USB Manufacturer": "TMG GmbH"}
    assert (rec.address, rec.mac, rec.vendorId, rec.deviceId, rec.name) == \
        (peer.path, None, 0x2A3, 0x10, peer.path.rsplit("/", 1)[-1])
    assert (rec.vendor, rec.productName, rec.productCode, rec.fwVersion, rec.serial) == \
        ("TMG", "Fake USB master", "USB-2", "1.2", "A1")
    assert rec.special == special and list(rec.special) == list(special)
    # The master driver made to read it stays registered, not connected.
    master = rec._master
    assert isinstance(master, FakeUsbMaster) and not master.connected()
    assert pb.IoddBaseDriver.commonDrivers.getMasterDriver(peer.path) is master
    assert master._masterInfo["Serial Number"] == "A1"
    assert master._masterInfo["USB Manufacturer"] == "TMG GmbH"


def test_master_without_own_ids_keeps_the_usb_ids(base, plug):
    info = master_info("A1")
    del info["Vendor ID"], info["Device ID"]
    plug("A1", info=info)
    (rec,) = base._getSerialMasters((0,), 0)
    assert (rec.vendorId, rec.deviceId) == (TMG_VID, TMG_PID)


def test_caller_information_and_address(base, ports):
    # With information supplied, nothing is opened: these ports do not exist.
    ports.entries.append(port_entry("COM3", manufacturer=None, serial_number="C3"))
    ports.entries.append(port_entry("COM4", serial_number="C4"))
    rec = base._getSerialMasters((0,), 0, address="com3", info={})
    assert isinstance(rec, pb.IoddMasterBridge)
    # Empty information: the listing describes the master.
    assert (rec.address, rec.vendorId, rec.deviceId, rec.vendor, rec.productName,
            rec.productCode, rec.fwVersion, rec._master) == \
        ("COM3", TMG_VID, TMG_PID, "", "USB master", "IO-Link USB", None, None)
    rec = base._getSerialMasters((0,), 0, address="COM4", info=master_info("C4"))
    assert (rec.vendor, rec.fwVersion, rec.serial) == ("TMG", "1.2", "C4")
    assert base._getSerialMasters((0,), 0, address="COM9", info={}) == []


def test_ip_address_is_not_a_serial_port(base, ports):
    ports.entries.append(port_entry("192.168.1.5"))
    assert base._getSerialMasters((0,), 0, address="192.168.1.5") == []
    assert ports.calls == 0
    # With the check off the ports are listed: a name matches, if any has it.
    assert base._getSerialMasters((0,), 0, address="10.0.0.1",
                                  options={"addrCheck": False}) == []
    assert ports.calls == 1


def test_unopenable_and_silent_masters_are_left_out(base, plug, ports, clock):
    ports.entries.append(port_entry("/dev/does-not-exist", serial_number="X"))
    plug("S1", info=None)
    good = plug("A1")
    records = base._getSerialMasters((0,), 0)
    assert [r.address for r in records] == [good.path]
    # The silent master was asked ten times, 0.1 s apart.
    assert clock.sleeps == [0.1] * 10


def test_caller_options_are_not_stamped(base, plug):
    """Each master gets its own options: a later connect with the caller's
    dictionary must not inherit the last port's serial number."""
    plug("A1")
    b = plug("B1")
    options = {"timeout": 1.0}
    records = base._getSerialMasters((0,), 0, options=options)
    assert options == {"timeout": 1.0}
    assert [r._master._masterInfo["Serial Number"] for r in records] == ["A1", "B1"]
    # The caller connects the second master with its own options later on.
    master = records[1]._master
    master.connect(options)
    assert master._masterInfo["Serial Number"] == "B1"
    assert master.address == b.path


def test_discovery_statistics(base, plug, clock, monkeypatch):
    """One sample per found master, each counted from the enumeration's start."""
    first, second = plug("A1"), plug("B1")
    ticks = iter(range(1000))
    monkeypatch.setattr(clock, "time", lambda: clock.now + next(ticks))
    base._getSerialMasters((0,), 0)
    one = base._getStat(first.path).discoveryAllDuration
    two = base._getStat(second.path).discoveryAllDuration
    assert one.count == two.count == 1
    assert two.max > one.max > 0


def test_enumeration_holds_the_lock(base, ports, monkeypatch):
    seen = []

    def comports():
        seen.append(base._threadLock.locked())
        return []
    monkeypatch.setattr(serial.tools.list_ports, "comports", comports)
    assert base._getSerialMasters((0,), 0) == []
    assert seen == [True] and not base._threadLock.locked()


def test_lock_released_when_enumeration_fails(base, ports, plug):
    plug("A1", info={"Vendor Name": "TMG"})  # lacks the required keys
    with pytest.raises(KeyError):
        base._getSerialMasters((0,), 0)
    assert not base._threadLock.locked()


# ---------------------------------------------------------------------------
# Master information and master drivers


def test_master_information_of_registered_masters(base, plug, manager):
    peer = plug("A1")
    master = base.getMaster(peer.path)
    master.calls.clear()
    # Registered, not connected: connected in check mode, read, disconnected.
    info, drv = base._getMasterInfo(peer.path, {"serial": "A1", "special": {"x": 1}})
    assert drv is master and info["Serial Number"] == "A1" and info["x"] == 1
    assert not master.connected() and master.handle is None
    assert peer.path not in manager.getActiveMasterAddresses()
    # Connected: read without disconnecting, noLock passed on.
    master.connect({"timeout": 1.0})
    master.calls.clear()
    info, drv = base._getMasterInfo(peer.path, {"serial": "A1", "special": {"y": 2}}, True)
    assert drv is master and info["y"] == 2 and master.connected()
    assert master.calls == [("getMasterInfo", True)]
    assert base.getMasterInfo(peer.path)["Serial Number"] == "A1"


def test_master_of_another_base_driver_is_skipped(base, plug, manager):
    peer = plug("A1")

    class Other:
        baseDrv = object()
    manager._masters[peer.path] = Other()
    assert base._getMasterInfo(peer.path) == (None, None)
    assert base._getSerialMasters((0,), 0) == []


def test_get_master_reports_what_cannot_be_opened(base, plug, monkeypatch):
    peer = plug("A1")
    master = base.getMaster(peer.path, {"timeout": 1.0}, True)
    assert master.connected()
    with pytest.raises(Ostrel.CouldNotOpenMasterException,
                       match='^USBFAKE master already active for "%s"$' % peer.path):
        base.getMaster(peer.path)
    with pytest.raises(Ostrel.CouldNotOpenMasterException, match="could not open port"):
        base.getMaster("/dev/does-not-exist")

    def raising(error):
        def make(*args):
            raise error
        return make
    monkeypatch.setattr(FakeSerialBase, "getMasterDriverType",
                        staticmethod(lambda: raising(serial.SerialTimeoutException("slow"))))
    with pytest.raises(Ostrel.CouldNotOpenMasterException, match="^slow$"):
        base.getMaster("x")
    monkeypatch.setattr(FakeSerialBase, "getMasterDriverType",
                        staticmethod(lambda: raising(ValueError("other"))))
    with pytest.raises(ValueError, match="^other$"):
        base.getMaster("x")
