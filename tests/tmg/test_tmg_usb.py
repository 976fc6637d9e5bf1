"""The TMG USB master end to end: a base driver that finds the master through
the host's serial-port listing, a master driver on a pseudo-terminal, and a
fake TMG master on its far side that speaks the TMG telegram over the line."""
import json
import types

import pytest
import serial
import serial.tools.list_ports

from brevant.base import Ostrel
from brevant.base import _Pelvane as pv
from brevant.base import _PelvaneBase as pb
from support import Clock, RecordingLogger
from host import Talvox
from peers.tmg_master import Device, TmgPeer, TmgPty, reply, telegram, RAW_OPERATE

Base, Master, Device_ = pv.TmgUsbSerialBaseDriver, pv.TmgUsbSerialMasterDriver, pv.TmgUsbSerial
MD = pb.IoddMasterDriver
Mode, DsCfg = MD.Mode, MD.DataStorageCfg
SS = Master.SensorStatus
OPTIONS = {"timeout": 0.2, "receiveRetries": 1}


def port_entry(device, vid=0x2843, pid=0x0101, serial_number="T0001"):
    return types.SimpleNamespace(device=device, name=device.rsplit("/", 1)[-1],
                                 description="USB master", vid=vid, pid=pid,
                                 serial_number=serial_number, manufacturer=" TMG ",
                                 product="IO-Link USB")


@pytest.fixture
def env(monkeypatch):
    clock = Clock()
    monkeypatch.setattr(pv, "time", clock)
    monkeypatch.setattr(pb, "time", clock)
    log = RecordingLogger()
    monkeypatch.setattr(Ostrel.CommonDriverManager, "iodd", Talvox(log), raising=False)
    manager = Ostrel.CommonDriverManager()
    monkeypatch.setattr(pb.IoddBaseDriver, "commonDrivers", manager)
    monkeypatch.setattr(pb.IoddBaseDriver, "globalStat", Ostrel.Statistics([Device_]))
    listing = []
    monkeypatch.setattr(serial.tools.list_ports, "comports", lambda: list(listing))
    return types.SimpleNamespace(clock=clock, log=log, manager=manager, ports=listing)


@pytest.fixture
def base(env):
    drv = Base(None, {"debugEventTimer": 1})
    yield drv
    for master in env.manager.getMasterDrivers():
        if getattr(master, "handle", None) is not None:
            master.handle.close()
    drv._active = False


@pytest.fixture
def pty(env):
    peer = TmgPeer(numPorts=2)
    line = TmgPty(peer)
    env.ports.append(port_entry(line.path))
    yield line
    line.close()


@pytest.fixture
def master(base, pty):
    drv = base.getMaster(pty.path, dict(OPTIONS), True)
    yield drv
    if drv.handle is not None:
        drv.handle.close()


def requests(peer, code):
    return [r for r in peer.requests if r[3] == code]


# ---------------------------------------------------------------------------
# Family, base driver and discovery


def test_family_names_and_driver_information(base):
    for cls in (Base, Master, Device_):
        assert cls.driverName() == "TMG-USB"
    assert Base.getMasterDriverType() is Master and Device_.getMasterDriverType() is Master
    assert Master.getBaseDriverType() is Base and Device_.getBaseDriverType() is Base
    assert Master.getDriverType() is Device_
    assert base.getDriverInfo() == {"name": "TMG-USB", "version": "1.6.13", "build": "0005",
                                    "date": "2024/11/21"}
    assert base._active is True
    with pytest.raises(Ostrel.DriverException, match="^TMG-USB already active.$"):
        Base()
    with pytest.raises(Ostrel.NotSupportedError, match="^Not supported by this master$"):
        base.discoveryBlink()


def test_sensor_status_and_commands(master):
    assert [m.name for m in SS] == ["SS_LOST", "SS_CONNECTED", "SS_PREOPERATE",
                                    "SS_WRONGSENSOR", "SS_MASK", "SS_EVENTAVAILABLE",
                                    "SS_PDVALID"]
    assert [repr(m) for m in SS] == ["connection lost", "connected", "preoperate",
                                     "wrong sensor", "unknown", "unknown", "unknown"]
    assert list(master.commands.getNames()) == ["setTransparentMode"]
    with pytest.raises(Ostrel.DriverException, match="^Transparent-Mode yet not supported$"):
        master.commands.setTransparentMode(1, 2, True)


def test_discovery_then_open(env, base, pty):
    # A port of another vendor is never asked.
    env.ports.append(port_entry("/dev/not-a-tmg", vid=0x2630, pid=0x1060))
    found = base.discover()
    assert [(r.address, r.fwVersion) for r in found] == [(pty.path, "3.2.0")]
    made = env.manager.getMasterDriver(pty.path)
    assert made.handle is None and not made.connected()
    # The master driver discovery made is the one handed out and connected.
    drv = base.getMaster(pty.path, dict(OPTIONS), True)
    assert drv is made and drv.connected()
    drv.handle.close()


def test_master_made_without_connecting(env, base, pty):
    drv = base.getMaster(pty.path, dict(OPTIONS))
    assert env.manager.getMasterDriver(pty.path) is drv
    assert drv.handle is None and not drv.connected()
    assert drv._masterInfo["Firmware Version"] == "3.2.0"
    assert drv.getMasterInfo() is None
    doc = json.loads(repr(drv))["IoddMasterDriver"]
    assert doc["masterInfo"] == "undefined" and doc["portInfo"] == [] and not doc["connected"]


def test_port_that_cannot_be_opened(env, base):
    with pytest.raises(Ostrel.CouldNotOpenMasterException):
        base.getMaster("/dev/no-such-tty", dict(OPTIONS))
    assert not env.manager.checkMasterDriver("/dev/no-such-tty")


# ---------------------------------------------------------------------------
# A connected master


def test_connect_identifies_and_reads_ports(env, master, pty):
    assert master.connected() and master.numPorts == 2
    assert pty.path in env.manager.getActiveMasterAddresses()
    pty.peer.requests.clear()
    info = master.getMasterInfo()
    assert pty.peer.requests == [bytes.fromhex("0500026700")]
    assert list(info) == ["Address", "Vendor ID", "Device ID", "Vendor Name", "Product Name",
                          "Product Code", "Firmware Version", "Stack Version"]
    assert (info["Address"], info["Vendor ID"], info["Device ID"]) == (pty.path, 0x0177, 0x201)
    assert (info["Firmware Version"], info["Stack Version"]) == ("3.2.0", "1.1.0")
    # Discovery through the connected master adds its USB serial number.
    assert master.getUsbMasterInfo()["Serial Number"] == "T0001"


def test_second_master_for_the_same_port_is_refused(base, master, pty):
    text = '^TMG-USB master already active for "%s"$' % pty.path
    with pytest.raises(Ostrel.DriverException, match=text):
        Master(base, pty.path, dict(OPTIONS))
    with pytest.raises(Ostrel.CouldNotOpenMasterException, match=text):
        base.getMaster(pty.path)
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
    assert len(requests(peer, 0x17)) > 1 and 0 in peer.images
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
    assert peer.streaming is None and requests(peer, 0x1F) == [bytes.fromhex("0500021F01")]
    assert not master.isStreamingActive()
    # The line is free for requests again.
    assert master.getPortMode(1) == Mode.OPERATE


# ---------------------------------------------------------------------------
# Smaller operations of the family


def test_discover_asks_for_every_tmg_product(base):
    calls = []
    base._getSerialMasters = lambda *args: calls.append(args) or ["found"]
    assert base.discover("/dev/x", {"o": 1}, {"serial": "S"}, {"i": 2}, True) == ["found"]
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
