"""The TMG USB master end to end: a base driver that finds the master through
the host's serial-port listing, a master driver on a pseudo-terminal, and a
fake TMG master on its far side that speaks the TMG telegram over the line."""
import json
import types

import pytest

from brevant.base import Ostrel
from brevant.base import _Pelvane as pv
from brevant.base import _PelvaneBase as pb
from peers.tmg_master import Device
from serial_ports import port_entry
from tmg_rig import USB_OPTIONS

Base, Master, Device_ = pv.TmgUsbSerialBaseDriver, pv.TmgUsbSerialMasterDriver, pv.TmgUsbSerial
MD = pb.IoddMasterDriver
Mode = MD.Mode
SS = Master.SensorStatus


# ---------------------------------------------------------------------------
# Family, base driver and discovery


def test_family_names_and_driver_information(usb_base):
    for cls in (Base, Master, Device_):
        assert cls.driverName() == "TMG-USB"
    assert Base.getMasterDriverType() is Master and Device_.getMasterDriverType() is Master
    assert Master.getBaseDriverType() is Base and Device_.getBaseDriverType() is Base
    assert Master.getDriverType() is Device_
    assert usb_base.getDriverInfo() == {"name": "TMG-USB", "version": "1.6.13", "build": "0005",
                                    "date": "2024/11/21"}
    assert usb_base._active is True
    with pytest.raises(Ostrel.DriverException, match="^TMG-USB already active.$"):
        Base()
    with pytest.raises(Ostrel.NotSupportedError, match="^Not supported by this master$"):
        usb_base.discoveryBlink()


def test_sensor_status_and_commands(master):
    assert [m.name for m in SS] == ["SS_LOST", "SS_CONNECTED", "SS_PREOPERATE",
                                    "SS_WRONGSENSOR", "SS_MASK", "SS_EVENTAVAILABLE",
                                    "SS_PDVALID"]
    assert [repr(m) for m in SS] == ["connection lost", "connected", "preoperate",
                                     "wrong sensor", "unknown", "unknown", "unknown"]
    assert list(master.commands.getNames()) == ["setTransparentMode"]
    with pytest.raises(Ostrel.DriverException, match="^Transparent-Mode yet not supported$"):
        master.commands.setTransparentMode(1, 2, True)


def test_discovery_then_open(ports, manager, usb_base, pty):
    # A port of another vendor is never asked.
    ports.entries.append(port_entry("/dev/not-a-tmg", vid=0x2630, pid=0x1060))
    found = usb_base.discover()
    assert [(r.address, r.fwVersion) for r in found] == [(pty.path, "3.2.0")]
    made = manager.getMasterDriver(pty.path)
    assert made.handle is None and not made.connected()
    # The master driver discovery made is the one handed out and connected.
    drv = usb_base.getMaster(pty.path, dict(USB_OPTIONS), True)
    assert drv is made and drv.connected()
    drv.handle.close()


def test_master_made_without_connecting(manager, usb_base, pty):
    drv = usb_base.getMaster(pty.path, dict(USB_OPTIONS))
    assert manager.getMasterDriver(pty.path) is drv
    assert drv.handle is None and not drv.connected()
    assert drv._masterInfo["Firmware Version"] == "3.2.0"
    assert drv.getMasterInfo() is None
    doc = json.loads(repr(drv))["IoddMasterDriver"]
    assert doc["masterInfo"] == "undefined" and doc["portInfo"] == [] and not doc["connected"]


def test_port_that_cannot_be_opened(manager, usb_base):
    with pytest.raises(Ostrel.CouldNotOpenMasterException):
        usb_base.getMaster("/dev/no-such-tty", dict(USB_OPTIONS))
    assert not manager.checkMasterDriver("/dev/no-such-tty")


# ---------------------------------------------------------------------------
# A connected master


def test_connect_identifies_and_reads_ports(manager, master, pty):
    assert master.connected() and master.numPorts == 2
    assert pty.path in manager.getActiveMasterAddresses()
    pty.peer.requests.clear()
    info = master.getMasterInfo()
    assert pty.peer.requests == [bytes.fromhex("0500026700")]
    assert list(info) == ["Address", "Vendor ID", "Device ID", "Vendor Name", "Product Name",
                          "Product Code", "Firmware Version", "Stack Version"]
    assert (info["Address"], info["Vendor ID"], info["Device ID"]) == (pty.path, 0x0177, 0x201)
    assert (info["Firmware Version"], info["Stack Version"]) == ("3.2.0", "1.1.0")
    # Discovery through the connected master adds its USB serial number.
    assert master.getUsbMasterInfo()["Serial Number"] == "T0001"


def test_second_master_for_the_same_port_is_refused(usb_base, master, pty):
    text = '^TMG-USB master already active for "%s"$' % pty.path
    with pytest.raises(Ostrel.DriverException, match=text):
        Master(usb_base, pty.path, dict(USB_OPTIONS))
    with pytest.raises(Ostrel.CouldNotOpenMasterException, match=text):
        usb_base.getMaster(pty.path)
    assert master.connected() and master.getMasterInfo()["Address"] == pty.path


def test_port_modes_isdu_and_process_data(master, pty):
    peer = pty.peer
    peer.plug(1, Device(params={(0x10, 0): b"TMG"}))
    master.setPortConfig(1, Mode.OPERATE)
    assert master.getPortMode(1) == Mode.OPERATE
    assert master.read(1, 0x10, 0) == b"TMG"
    peer.isdu_errors[(1, 0x11)] = 0x8011
    with pytest.raises(Ostrel.IOLinkException):
        master.read(1, 0x11, 0)
    peer.pdIn[1] = b"\x12\x34"
    peer.pdIn[0] = b"\x56"
    assert master.readProcessData(1, None) == b"\x12\x34"
    assert master.readProcessData([1, 0], None) == [b"\x12\x34", b"\x56"]


def test_data_storage_round_trip(master, pty):
    peer = pty.peer
    content = (0x102, 0x030405, 0x0A0B0C0D, [(0x40, 0), (0x41, 2)],
               {0x40: {0: b"\x11\x22"}, 0x41: {2: bytes(range(200))}}, None)
    master.setDataStorage(0, *content)
    # Several chunks, only the last one answered; the image arrived whole.
    assert len(peer.requests_of(0x17)) > 1 and 0 in peer.images
    assert master._eventCheckDisabled == 0 and not master._threadLock.locked()
    assert master.getDataStorage(0) == content
    assert master.getDataStorage(1) == (0, 0, 0, [], {}, 0)


def test_process_data_stream(monkeypatch, master, pty):
    import time
    peer = pty.peer
    peer.plug(1, Device())
    master.setPortConfig(1, Mode.OPERATE)
    # The stream runs on the real clock.
    monkeypatch.setattr(pv, "time", time)
    monkeypatch.setattr(pb, "time", time)
    peer.pdIn[1] = b"\x0A\x0B"
    master.streamProcessDataStart(1, sampleTimeMs=10)
    assert peer.streaming == (1, 10)
    deadline = time.monotonic() + 5
    while len(master.getStreamTable() or []) < 3:
        assert time.monotonic() < deadline, "no samples"
        time.sleep(0.01)
    # Requests share the line with the stream reader, one at a time.
    assert master._commThreadLock is master._threadLock
    for _ in range(5):
        assert master.getPortMode(1) == Mode.OPERATE
    master.streamProcessDataStop()
    assert peer.streaming is None and peer.requests_of(0x1F) == [bytes.fromhex("0500021F01")]
    assert not master.isStreamingActive()
    # The line is free for requests again.
    assert master.getPortMode(1) == Mode.OPERATE


# ---------------------------------------------------------------------------
# Smaller operations of the family


def test_discover_asks_for_every_tmg_product(usb_base):
    calls = []
    usb_base._getSerialMasters = lambda *args: calls.append(args) or ["found"]
    assert usb_base.discover("/dev/x", {"o": 1}, {"serial": "S"}, {"i": 2}, True) == ["found"]
    assert calls == [((0x2843,), 0, "/dev/x", {"o": 1}, {"serial": "S"}, {"i": 2}, True)]


def test_device_driver_marks_process_data_valid():
    calls = []
    master = types.SimpleNamespace(
        setWriteProcessDataValid=lambda port, valid: calls.append((port, valid)) or "done")
    device = types.SimpleNamespace(master=master, port=2)
    assert Device_.setWriteProcessDataValid(device, False) == "done"
    assert calls == [(2, False)]


def test_master_hooks_and_text_form(master):
    assert master.getLostDeviceInfo(3) is False
    calls = []
    master._activatePortsEx = lambda *args: calls.append(args) or ["activated"]
    assert master._activatePorts() == ["activated"]
    assert calls == [(None, None, "auto", False)]
    # While another thread holds the lock, the text form asks the master nothing.
    with master._threadLock:
        doc = json.loads(repr(master))["IoddMasterDriver"]
    assert doc["masterInfo"] == "undefined" and doc["connected"] is True
    master.isValid = lambda: False
    assert json.loads(repr(master)) == {"IoddMasterDriver": "invalid"}


@pytest.mark.parametrize("firmware, v3", [
    ("3.2.0", True), ("3.0.1", True), ("2.9.0", False), ("10.0", False),
])
def test_data_storage_image_layout_by_firmware(monkeypatch, master, firmware, v3):
    seen = []

    def image(vid, did, chksum, indexList, dsdata, ds0, isV3):
        seen.append(isV3)
        return b"image"
    monkeypatch.setattr(pv.TmgMasterDriver, "_genDataStorageData", staticmethod(image))
    master.getMasterInfo = lambda noLock=False: {"Firmware Version": firmware}
    master._writeDataStorage = lambda port, data, iodd=None: seen.append(data)
    master.setDataStorage(0, 1, 2, 3, [], {}, None)
    assert seen == [v3, b"image"]


def test_failed_transfer_leaves_event_checking_and_lock_as_they_were(master):
    def fail(*args):
        assert master._threadLock.locked() and master._eventCheckDisabled == 1
        raise Ostrel.DriverException("Failed to send DS chunk nr 1")
    master._writeDataStorage = fail
    master._readDataStorage = fail
    with pytest.raises(Ostrel.DriverException, match="chunk nr 1"):
        master.setDataStorage(0, 1, 2, 3, [], {}, None)
    with pytest.raises(Ostrel.DriverException, match="chunk nr 1"):
        master.getDataStorage(0)
    assert master._eventCheckDisabled == 0 and not master._threadLock.locked()
