"""TMG masters over Ethernet end to end, as a host drives them: the base
driver opens a plain TMG master or a Balluff master, a TmgIp device driver
works on a port, data storage goes up and down, process data streams, and
the base driver closes while a master streams. The fake masters listen on
127.0.0.x behind the UDP front; the Balluff master's web pages come from a
fake web server on the same address."""
import json
import threading

import pytest

from brevant.base import Ostrel
from brevant.base import _Pelvane as pv
from brevant.base import _PelvaneBase as pb
from peers.ip_families import close_driver
from peers.tmg_ip_peer import TmgIpPeer, info_payload
from peers.tmg_master import Device
from support import wait_for
from tmg_rig import A, B, loop_base

Mode = pb.IoddMasterDriver.Mode
PLAIN_VID = 0x0177
# Direct parameter page 1: cycle times, M-sequence, revision 1.1, two bytes
# in, one out, vendor 0x0123, device 0x045678.
PAGE1 = bytes([0, 0, 0x1E, 0x01, 0x11, 0x02, 0x01, 0x01, 0x23, 0x04, 0x56, 0x78, 0, 0, 0, 0])
OPTIONS = {"general": {"eventCheckPeriod": 0, "activatePorts": "off"}}


@pytest.fixture
def masters(peers):
    plain = peers.add(A, TmgIpPeer(info=info_payload(vid=PLAIN_VID)))
    balluff = peers.add(B, TmgIpPeer(info=info_payload(vid=888)))
    return plain, balluff


def threads_of(base):
    return [t for t in threading.enumerate()
            if t.name.startswith(("EventTimer", "StreamTimer")) and t.is_alive()]


# ---------------------------------------------------------------------------
# Opening


def test_get_master_chooses_the_driver_by_vendor(base, masters, web, manager):
    plain = base.getMaster(A)
    assert type(plain) is pv.TmgIpMasterDriver and not plain.connected()
    balluff = base.getMaster(B, OPTIONS, connect=True)
    try:
        assert type(balluff) is pv.BalluffMasterDriver and balluff.connected()
        assert manager.checkActiveMasterDriver(B)
        assert isinstance(balluff.commands, pv.BalluffMasterDriver.BalluffMasterCommandsV1)
        assert balluff.getMasterInfo()["Web Version"] == "1.5.2"
        # Exactly one information request before the choice, then the
        # master driver's own connect.
        assert [r[3] for r in masters[1].peer.requests][:3] == [0x67, 0x99, 0x67]
    finally:
        balluff.disconnect()


def test_get_master_with_a_bridge_and_options(base, masters, web, manager):
    bridge = base.discover(B)
    assert bridge.vendorId == 888
    masters[1].peer.requests.clear()
    m = base.getMaster(bridge)
    # No exchange before the constructor: the bridge tells the vendor.
    assert type(m) is pv.BalluffMasterDriver and masters[1].peer.requests[0][3] == 0x99
    assert m.getIoddMasterBridge().address == B
    manager.removeMasterDriver(B, True)
    m = base.getMaster(B, {"Balluff": {"useBasicDriver": True}})
    assert type(m) is pv.TmgIpMasterDriver
    manager.removeMasterDriver(B, True)
    masters[1].peer.requests.clear()
    m = base.getMaster(B, {"TMG-IP": {"useBasicDriver": True}})
    assert type(m) is pv.TmgIpMasterDriver and masters[1].peer.requests[0][3] == 0x99


def test_silent_master_cannot_be_opened(base):
    with pytest.raises(Ostrel.CouldNotOpenMasterException, match=r" \(127\.0\.0\.9\)$"):
        base.getMaster("127.0.0.9")


def test_bridge_not_found_after_retries(base, masters, monkeypatch):
    m = base.getMaster(A, {"TMG-IP": {"connectRetries": 3}})
    calls = []
    monkeypatch.setattr(base, "discover", lambda address: calls.append(address) or [])
    with pytest.raises(Ostrel.DriverException,
                       match=r"^Failed to get master for 127\.0\.0\.2\. .*\(actual: 3\)$"):
        m.getIoddMasterBridge()
    assert calls == [A, A, A]


# ---------------------------------------------------------------------------
# Device driver


@pytest.fixture(params=["plain", "balluff"])
def connected(request, base, masters):
    address, fake = (A, masters[0]) if request.param == "plain" else (B, masters[1])
    fake.peer.plug(1, Device(params={(0, 0): PAGE1, (0x10, 0): b"Acme", (0x18, 0): b"tag"}))
    m = base.getMaster(address, OPTIONS, connect=True)
    m.setPortConfig(1, Mode.OPERATE)
    yield m, fake.peer
    if m.connected():
        m.disconnect(force=True)


def test_device_driver_reads_writes_and_exchanges_process_data(connected, manager, logger):
    m, peer = connected
    iodd = Ostrel.CommonDriverManager.iodd
    dev = pv.TmgIp(m, 1, iodd)
    with pytest.raises(Ostrel.NotConnectedException, match="^not connected$"):
        dev.read(0x10)
    assert dev.connect() is True and dev.connected()
    assert manager.getPorts(m.address)[1] is dev
    with pytest.raises(Ostrel.DriverException, match="has already active port 1"):
        dev.connect()
    assert dev.read(0x10) == b"Acme"
    dev.write(0x18, 0, b"new tag")
    assert peer.devices[1].params[(0x18, 0)] == b"new tag" and dev.read(0x18, 0) == b"new tag"
    peer.pdIn[1] = b"\x12\x34"
    assert dev.readProcessData() == b"\x12\x34"
    dev.writeProcessData(b"\x56")
    assert peer.pdOut[1] == b"\x56"
    dev._devIdent = {"vendorId": 0x123}
    doc = json.loads(repr(dev))["IoddDriver"]
    assert list(doc) == ["address", "port", "driverInfo", "masterInfo", "mode", "connected",
                         "deviceInfo"]
    assert doc["mode"] == "OPERATE" and doc["connected"] is True and doc["port"] == 1
    assert doc["deviceInfo"] == {"vendorId": 0x123} and doc["masterInfo"]["Address"] == m.address
    dev.disconnect()
    assert not dev.connected() and 1 not in manager.getPorts(m.address)
    assert dev.connect() and dev.read(0x10) == b"Acme"
    dev.disconnect()


def test_device_driver_needs_a_connected_master(base, masters, manager):
    m = base.getMaster(A)
    with pytest.raises(Ostrel.MasterNotConnectedException, match="^Master not connected$"):
        pv.TmgIp(m, 1, None)


def test_device_driver_timeout_only_grows(connected):
    m, _ = connected
    dev = pv.TmgIp(m, 1, None)
    base = m.baseDrv
    base.refreshOptions({"timeout": 2.0})
    for smaller in (0.5, 2.0):
        dev._updateTimeout(smaller)
        assert base._udpTimeout == 2.0
    dev._updateTimeout(2.5)
    assert base._udpTimeout == 2.5 and base._udp.gettimeout() == 2.5


def test_device_text_form_never_waits_for_the_lock(connected):
    m, peer = connected
    dev = pv.TmgIp(m, 1, None)
    m._masterInfo = None
    with m._threadLock:
        peer.requests.clear()
        doc = json.loads(repr(dev))["IoddDriver"]
    assert peer.requests == []
    assert doc["masterInfo"] == doc["deviceInfo"] == "undefined" and doc["connected"] is False
    m.baseDrv._active = False
    assert json.loads(repr(dev)) == {"IoddDriver": "invalid"}
    m.baseDrv._active = True


# ---------------------------------------------------------------------------
# Data storage and streaming over UDP


def test_data_storage_upload_and_download(connected):
    m, peer = connected
    content = (0x102, 0x030405, 0x0A0B0C0D, [(0x40, 0), (0x41, 2)],
               {0x40: {0: b"\x11\x22"}, 0x41: {2: bytes(range(200))}}, None)
    m.setDataStorage(1, *content)
    assert len([r for r in peer.requests if r[3] == 0x17]) > 1 and 1 in peer.images
    assert m.getDataStorage(1) == content
    assert m.getDataStorage(2) == (0, 0, 0, [], {}, 0)
    assert m.baseDrv._eventCheckDisabled == 0 and not m.baseDrv._threadLock.locked()
    # The line stays in step: the next exchanges get their own replies.
    assert m.getPortMode(1) == Mode.OPERATE and m.getPortMode(2) == Mode.INACTIVE


def test_hardware_stream_of_process_data(connected):
    m, peer = connected
    peer.pdIn[1] = b"\x0A\x0B"
    m.streamProcessDataStart(1, sampleTimeMs=50)
    try:
        assert peer.streaming == (1, 5) and not m._pdTimedReading
        assert wait_for(lambda: len(m.getStreamTable() or []) >= 3), "no samples"
        # Requests share the socket with the stream reader.
        for _ in range(3):
            assert m.getPortMode(1) == Mode.OPERATE
    finally:
        m.streamProcessDataStop()
    assert peer.streaming is None and not m.isStreamingActive()
    assert m.getPortMode(1) == Mode.OPERATE and m.getMode(1)["ActualMode"] == "io-link"


def test_close_while_a_master_streams(base, peers, masters, manager, monkeypatch):
    peer = masters[0].peer
    peer.plug(1, Device(params={(0, 0): PAGE1}))
    m = base.getMaster(A, {"general": {"activatePorts": "off"}}, connect=True)
    m.setPortConfig(1, Mode.OPERATE)
    m.streamProcessDataStart(1, sampleTimeMs=50)
    assert peer.streaming == (1, 5)
    assert wait_for(lambda: len(m.getStreamTable() or []) >= 2), "no samples"
    base.close()
    assert peer.streaming is None and not m.connected()
    assert not manager.checkBaseDriverActive(pv.TmgIpBaseDriver)
    assert not manager.checkMasterDriver(A) and not manager.checkActiveMasterDriver(A)
    assert wait_for(lambda: not threads_of(base)), "a timer of the closed driver still runs"
    close_driver(loop_base(monkeypatch, peers))


def test_close_ends_unregistered_even_when_a_master_fails(base, peers, masters, manager,
                                                          monkeypatch):
    peer = masters[0].peer
    peer.plug(1, Device(params={(0, 0): PAGE1}))
    m = base.getMaster(A, {"general": {"activatePorts": "off"}}, connect=True)
    m.setPortConfig(1, Mode.OPERATE)
    m.streamProcessDataStart(1, sampleTimeMs=50)
    assert wait_for(lambda: len(m.getStreamTable() or []) >= 2), "no samples"

    def refuse(*args, **kwargs):
        raise Ostrel.DriverException("refused")

    m.disconnect = refuse
    reports = []
    monkeypatch.setattr("sys.unraisablehook", lambda u: reports.append(u.exc_value))
    with pytest.raises(Ostrel.DriverException, match="^refused$"):
        base.close()
    # The first refusal reaches the caller; a later one, when the driver's
    # removal tries the master again, is reported rather than lost.
    assert all(str(e) == "refused" for e in reports)
    assert not manager.checkBaseDriverActive(pv.TmgIpBaseDriver) and base._udp is None
    assert not manager.checkMasterDriver(A) and not manager.checkActiveMasterDriver(A)
    assert wait_for(lambda: not threads_of(base)), "a timer of the closed driver still runs"
    close_driver(loop_base(monkeypatch, peers))
