"""TmgIpMasterDriver over the TMG-IP base driver, against fake TMG masters on
127.0.0.x: construction and connection, keep-alive refresh, disconnect,
forwarding exchanges, events, stream buffer, data storage, the text form
and the master commands."""
import json
import queue
import time

import pytest

from brevant.base import Ostrel
from brevant.base import _Pelvane as pv
from peers.tmg_ip_peer import CONNECT, DISCONNECT, INFO
from peers.tmg_master import reply, telegram
from tmg_rig import A, B

CONNECT_TLG = bytes.fromhex("1A00029900FF") + b"RI-Dovi-Radari-Rade\x00"
DISCONNECT_TLG = bytes.fromhex("0500029A00")


def codes(peer):
    return [r[3] for r in peer.requests]


def test_construction_checks_and_leaves_disconnected(drv, masters, manager):
    m = pv.TmgIpMasterDriver(drv, A)
    peer = masters[0].peer
    assert codes(peer) == [CONNECT, INFO, DISCONNECT]
    assert peer.requests[0] == CONNECT_TLG and peer.requests[-1] == DISCONNECT_TLG
    assert not m.connected() and m.numPorts == 0 and m.webVersion == 2.0
    assert manager.checkMasterDriver(A) and not manager.checkActiveMasterDriver(A)
    assert m._commThreadLock is drv._threadLock
    assert list(m.commands.getNames()) == ["discoveryBlink", "factoryReset", "setRTC"]


def test_connect_detects_ports_once(drv, masters, manager):
    m = pv.TmgIpMasterDriver(drv, A, connect=True)
    try:
        assert m.connected() and m.numPorts == 4 and manager.checkActiveMasterDriver(A)
        with pytest.raises(Ostrel.DriverException, match=r"^Master 127\.0\.0\.2 already connected\.$"):
            m.connect()
        m.disconnect()
        assert not m.connected() and not manager.checkActiveMasterDriver(A)
        peer = masters[0].peer
        assert peer.requests[-1] == DISCONNECT_TLG
        peer.requests.clear()
        m.connect(activatePorts=False)
        assert codes(peer)[:2] == [CONNECT, INFO] and len(peer.requests) == 2
        with pytest.raises(Ostrel.DriverException, match="already connected"):
            m.connect()
    finally:
        if m.connected():
            m.disconnect()
    with pytest.raises(Ostrel.DriverException, match=r"^Master 127\.0\.0\.2 already disconnected\.$"):
        m.disconnect()
    m.disconnect(removeDriverOrigin=True)


@pytest.mark.parametrize("answer", [reply(CONNECT, 0, b"\x01"), reply(CONNECT, 0),
                                    telegram(0x55, b"\x00\x00")])
def test_refused_connect(drv, masters, manager, answer):
    masters[0].peer.answer_next(answer)
    with pytest.raises(Ostrel.DriverException, match="^Failed to connect$"):
        pv.TmgIpMasterDriver(drv, A)
    assert not manager.checkMasterDriver(A) and not manager.checkActiveMasterDriver(A)


def test_failure_after_registration_withdraws_it(drv, masters, manager):
    m = pv.TmgIpMasterDriver(drv, A)

    def broken():
        raise Ostrel.DriverException("no timer")
    m._setupEventTimer = broken
    with pytest.raises(Ostrel.DriverException, match="no timer"):
        m.connect()
    assert not m.connected() and not manager.checkActiveMasterDriver(A)
    del m._setupEventTimer
    m.connect(check=True)                  # and a new connect succeeds
    assert m.connected()
    m.disconnect(check=True)


def test_disconnect_without_answer_still_disconnects(drv, masters, manager, logger):
    m = pv.TmgIpMasterDriver(drv, A)
    m.connect(check=True)
    assert m.connected() and manager.checkActiveMasterDriver(A)
    masters[0].peer.answer_next(None, None, None, None)
    m.disconnect(check=True)
    assert not m.connected() and not manager.checkActiveMasterDriver(A)
    assert any(line[1].startswith("TMG-IP: failed to disconnect") for line in logger.lines)


def test_refresh_after_idle(drv, masters, logger):
    m = pv.TmgIpMasterDriver(drv, A)
    peer = masters[0].peer
    peer.requests.clear()
    drv.lastConnTime[A] = time.time() - 59.5
    m._processTMG(bytes.fromhex("0500026700"), None)
    assert codes(peer) == [INFO]
    drv.lastConnTime[A] = time.time() - 60.5
    peer.answer_next(reply(CONNECT, 0, b"\x01"))       # refused: tried again next time
    m._processTMG(bytes.fromhex("0500026700"), None)
    m._processTMG(bytes.fromhex("0500026700"), None)
    assert codes(peer) == [INFO, CONNECT, INFO, CONNECT, INFO]
    assert time.time() - drv.lastConnTime[A] < 5
    assert any(l[1].startswith("TMG-IP: 127.0.0.2: sending connection refresh") for l in logger.lines)


def test_forwarding_and_events(drv, masters):
    m = pv.TmgIpMasterDriver(drv, A)
    m.numPorts = 4
    assert m._processTMGmsg(reply(0x67, 0, b"\xaa"), 0x67, retPort=False) == (b"\xaa", 0x67, 0)
    drv.readEvent = lambda address, port: (6, "ev")
    assert m.readEvent(timeout=5) == (2, "ev", True)
    drv.readEvent = lambda address, port: (3, "ev")
    assert m.readEvent() == (3, "ev", False)
    m.disableEventChecking(); m.disableEventChecking(); m.enableEventChecking()
    assert drv._eventCheckDisabled == 1
    m.enableEventChecking()
    assert drv._eventCheckDisabled == 0
    info = m.getMasterInfo()
    assert m._masterInfo is info and info["Address"] == A


def test_stream_buffer_and_has_data(drv, masters):
    m = pv.TmgIpMasterDriver(drv, A)
    with pytest.raises(KeyError):
        m.getStreamBuffer()
    m.clearStreamBuffer()
    q = m.getStreamBuffer()
    q.put(b"one"), q.put(b"second")
    assert m._hasData() == (3, b"one") and q.qsize() == 1
    m.clearStreamBuffer()
    assert m.getStreamBuffer().empty()
    m._pdPort = 1
    assert m._hasData() == (0, "") and drv._udp.gettimeout() == drv._udpTimeout
    s = telegram(0x20, b"\x01\x02")
    other = telegram(0x20, b"\x02\x07")
    to = ("127.0.0.1", drv._udp.getsockname()[1])
    drv._pdStreamBuffer[B] = queue.Queue()
    # Another master's sample goes to that master's queue, not to this reader.
    masters[1].push(other, to=to)
    masters[0].push(s, to=to)
    assert m._hasData() == (len(s), s) and m.getStreamBuffer().empty()
    assert drv._pdStreamBuffer[B].get_nowait() == other
    masters[0].push(b"\x01", to=("127.0.0.1", drv._udp.getsockname()[1]))
    with pytest.raises(Ostrel.DriverException):
        m._hasData()
    assert drv._udp.gettimeout() == drv._udpTimeout
    m.streamProcessDataStopCmd()


def test_data_storage_failure_restores_counter_and_lock(drv, masters):
    m = pv.TmgIpMasterDriver(drv, A)
    masters[0].peer.answer_next(reply(0x55, 1))
    with pytest.raises(Exception):
        m.getDataStorage(1)
    assert drv._eventCheckDisabled == 0 and not drv._threadLock.locked()
    with pytest.raises(Exception):
        m.setDataStorage(1, None, None, None, None, None, None)
    assert drv._eventCheckDisabled == 0 and not drv._threadLock.locked()


def test_text_form(drv, masters):
    m = pv.TmgIpMasterDriver(drv, A)
    doc = json.loads(repr(m))["IoddMasterDriver"]
    assert list(doc) == ["address", "driverInfo", "masterInfo", "portInfo", "connected"]
    assert doc["address"] == A and doc["connected"] is False
    m._portModes = None
    assert json.loads(repr(m))["IoddMasterDriver"]["portInfo"] == "undefined"
    drv.close()
    assert repr(m) == '{\n    "IoddMasterDriver": "invalid"\n}'


def test_commands(drv, masters):
    m = pv.TmgIpMasterDriver(drv, A)
    peer = masters[0].peer
    peer.requests.clear()
    for bad in ["", "VIMBO", None]:
        with pytest.raises(Ostrel.DriverException, match="^Invalid factory reset password$"):
            m.commands.factoryReset(bad)
    with pytest.raises(KeyError):
        m.commands.factoryReset("vimbo")
    m._masterInfo["MAC Address"] = "00:11:22:33:44:55"
    m.commands.factoryReset("vimbo")
    tlg = peer.requests[-1]
    assert len(tlg) == 50 and tlg[:4] == bytes.fromhex("3200029D") and tlg[-7:] == bytes.fromhex("00112233445500")
    # The clock is written in seconds since 1970 UTC; a reply that does not
    # confirm the setting fails.
    m.commands.setRTC()
    rtc = peer.requests[-1]
    assert len(rtc) == 9 and rtc[:5] == bytes.fromhex("090002B500")
    assert abs(int.from_bytes(rtc[5:], "big") - time.time()) < 5
    m.webVersion = 1.5
    m.commands.setRTC()
    assert abs(int.from_bytes(peer.requests[-1][5:], "little") - time.time()) < 5
    peer.answer_next(telegram(0x55))
    with pytest.raises(Ostrel.DriverException, match="Unexpected response"):
        m.commands.setRTC()
