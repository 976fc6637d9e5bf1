"""Reconnecting a USB master whose serial line broke, under its old device
name or a new one, and restoring its ports."""
import pytest

from brevant.base import Ostrel
from brevant.base import _PelvaneBase as pb
from fake_usb_serial import DioMode, FakeUsbDevice, Mode, master_info
from serial_ports import TMG_PID, TMG_VID
from host import Talvox


def record(base, address, vid=0x2A3, did=0x10, serialNo="T0001"):
    return base._genMasterBridge(address, None, vid, did, "n", "TMG", "Fake USB master", "c",
                                 "1", serialNo, {}, None)


def port_writes(m):
    return [c for c in m.calls if c[0] == "setPortConfig"]


def test_without_a_line_nothing_happens(base, plug, ports):
    peer = plug()
    m = base.getMaster(peer.path)
    calls = ports.calls
    base.discoveries.clear()
    assert m.reconnect() is None
    assert m.handle is None and ports.calls == calls and base.discoveries == []


def test_back_under_the_same_name(usb_master, base, clock):
    m = usb_master
    line, address = m.handle, m.address
    line.close()
    m.hw[2] = Mode.SIO_INPUT  # the master came back with port 2 reset
    base.discoveries.clear()
    assert m.reconnect() is None
    assert m.handle is line and line.is_open and m.connected() and m.address == address
    assert base.discoveries == []
    # Only the port whose modes differ is written; the last port is read back.
    assert port_writes(m) == [("setPortConfig", 2, Mode.OPERATE, DioMode.INPUT, False, True)]
    assert m.calls[-1] == ("read", 3, 0, 0, None, None, True) and clock.sleeps == [1.0]
    assert not m._threadLock.locked()
    # The line works.
    assert m.getMasterInfo()["Serial Number"] == "T0001"


def test_back_under_a_new_name(usb_master, base, manager, peers, ports, plug):
    m = usb_master
    old_line, old = m.handle, m.address
    host = Talvox(port=(old, 1))
    dev = FakeUsbDevice(m, 1, host)
    dev.connect(iodd=host)
    # Unplugged and plugged in again: the host gives it another device name.
    peers.remove(m.peer)
    ports.entries.clear()
    new = plug("T0001").path
    m.hw[0] = Mode.INACTIVE
    m.calls.clear()

    timeout = old_line.timeout
    assert timeout == pytest.approx(2.32)  # raised by the device's cycle time
    base.discoveries.clear()
    m.reconnect()
    assert m.address == new and m.handle is not old_line and m.handle.port == new
    assert m.handle.is_open and not old_line.is_open and m.handle.timeout == timeout
    # Opened as connect opens a line: modem lines off (DTR resets some boards).
    assert m.handle.rts is False and m.handle.dtr is False
    assert base.discoveries[0]["match"] == {"usbpid": TMG_PID, "serial": "T0001"}
    assert base.discoveries[0]["noLock"] is True
    # The registry knows the master, its ports and their devices only under the new name.
    assert manager.getMasterDriver(new) is m and manager.getActiveMasterDriver(new) is m
    assert not manager.checkMasterDriver(old)
    assert manager.getPortDriver(new, 1) is dev and host._port == (new, 1)
    assert port_writes(m) == [("setPortConfig", 0, Mode.OPERATE, DioMode.INPUT, False, True)]
    assert dev.connected() and m.connected()
    assert m.getMasterInfo()["Serial Number"] == "T0001"


def test_new_name_held_by_a_connected_master(usb_master, base, manager, monkeypatch, ports):
    m = usb_master
    line, old = m.handle, m.address
    ports.entries.clear()

    class Other:
        def connected(self):
            return True
    manager._masters["/dev/other"] = Other()
    monkeypatch.setattr(base, "discover", lambda **kw: [record(base, "/dev/other")],
                        raising=False)
    with pytest.raises(Ostrel.DriverException, match=r"^Master already registered for /dev/other\.$"):
        m.reconnect()
    assert m.handle is line and m.address == old and manager.getMasterDriver(old) is m


@pytest.mark.parametrize("ownIds", [True, False])
def test_last_matching_master_wins(base, plug, ports, monkeypatch, ownIds):
    info = master_info("T0001")
    if not ownIds:
        del info["Vendor ID"], info["Device ID"]
    peer = plug("T0001", info=info)
    m = base.getMaster(peer.path, {"timeout": 1.0}, True)
    vid, did = (0x2A3, 0x10) if ownIds else (TMG_VID, TMG_PID)
    m.handle.close()
    ports.entries.clear()
    b, c = plug("B", info=info), plug("C", info=info)
    found = [record(base, b.path, vid, did), record(base, "/dev/x", vid, did, "T0002"),
             record(base, c.path, vid, did), record(base, "/dev/y", vid + 1, did)]
    monkeypatch.setattr(base, "discover", lambda **kw: found, raising=False)
    m.reconnect()
    assert m.address == c.path and m.handle.port == c.path


@pytest.mark.parametrize("found,text", [
    ("old", "Failed to reconnect: Fake USB master, serial T0001"),
    ("other", "Master not found: Fake USB master, serial T0001"),
    ("none", "Master not found: Fake USB master, serial T0001"),
])
def test_master_not_back(usb_master, base, monkeypatch, found, text):
    m = usb_master
    line, address = m.handle, m.address
    # Listed under its name, but restoring it there fails: discovery decides.
    m.fail["getPortConfig"] = OSError("no answer")
    records = {"old": [record(base, address)],
               "other": [record(base, "/dev/a", serialNo="T9"), record(base, "/dev/b", did=1)],
               "none": []}[found]
    monkeypatch.setattr(base, "discover", lambda **kw: records, raising=False)
    with pytest.raises(Ostrel.DriverException, match="^%s$" % text):
        m.reconnect()
    assert m.handle is line and m.address == address and not m._threadLock.locked()


def test_incomplete_master_information(usb_master, ports):
    m = usb_master
    del m._masterInfo["USB PID"]
    line, calls = m.handle, ports.calls
    with pytest.raises(KeyError):
        m.reconnect()
    assert m.handle is line and ports.calls == calls and not m._threadLock.locked()


@pytest.mark.parametrize("last,readBack,sleeps", [
    (Mode.OPERATE, ("read", 3, 0, 0, None, None, True), [1.0]),
    (Mode.PREOPERATE, ("read", 3, 0, 0, None, None, True), [1.0]),
    (Mode.SIO_INPUT, ("readProcessData", 3, None, True), []),
    (Mode.INACTIVE, ("readProcessData", 3, None, True), []),
])
def test_reconfigure_ports(usb_master, clock, last, readBack, sleeps):
    m = usb_master
    modes = [Mode.OPERATE, Mode.SIO_OUTPUT, Mode.OPERATE, last]
    dio = [DioMode.INPUT, DioMode.INPUT, DioMode.OUTPUT, DioMode.INPUT]
    with m._threadLock:
        m._reconfigurePorts(modes, dio)
    assert port_writes(m) == [
        ("setPortConfig", 1, Mode.SIO_OUTPUT, DioMode.INPUT, False, True),
        ("setPortConfig", 2, Mode.OPERATE, DioMode.OUTPUT, False, True),
    ] + ([("setPortConfig", 3, last, DioMode.INPUT, False, True)] if last != Mode.OPERATE else [])
    assert all(c[2] is True for c in m.calls if c[0] == "getPortConfig")
    assert m.calls[-1] == readBack and clock.sleeps == sleeps


def test_reconfigure_without_ports(usb_master):
    usb_master.numPorts = 0
    usb_master._reconfigurePorts([], [])
    assert usb_master.calls == []
