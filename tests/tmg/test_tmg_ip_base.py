"""TmgIpBaseDriver: construction and options, the datagram exchange with fake
TMG masters on 127.0.0.x, the reply check, streams, the event poll,
discovery and the master information.

The driver under test binds an ephemeral local port in place of 2000 and
addresses the fakes' shared port in place of 1999, so that test runs never
meet each other; one test builds the driver on the real ports and sends
nothing."""
import queue
import socket
import time

import pytest

from brevant.base import Ostrel
from brevant.base import _Pelvane as pv
from brevant.base import _PelvaneBase as pb
from fake_master import StatRecord
from peers.tmg_ip_peer import discovery_reply, info_payload
from peers.tmg_master import iolink_error, master_error, reply, telegram
from support import wait_for
from tmg_rig import A, B, STATUS

def own_port(drv):
    return drv._udp.getsockname()[1]


def send_from(master, drv, *datagrams):
    master.push(*datagrams, to=("127.0.0.1", own_port(drv)))


# ---------------------------------------------------------------------------
# Construction and options


def test_defaults_and_version(drv):
    assert drv.askedPort == 2000 and drv._udpport != 1999
    assert (drv._httpTimeout, drv._discoverRetries, drv._sendRetries, drv._recvRetries,
            drv.minEventcheckTime, drv._eventCheckDisabled) == (5.0, 3, 4, 2, 1.0, 0)
    assert drv._readBuffer == drv.lastConnTime == drv._pdStreamBuffer == drv._pdUnknownStreams == {}
    assert drv.getDriverInfo() == {"name": "TMG-IP", "version": "1.6.11", "build": "0008",
                                   "date": "2024/03/14"}
    assert pv.TmgIpBaseDriver.getMasterDriverType() is pv.TmgIpMasterDriver
    assert drv.isValid()


def test_real_ports(logger, manager, statistics):
    try:
        d = pv.TmgIpBaseDriver()
    except OSError as e:
        pytest.skip("port 2000 not available: %s" % e)
    try:
        assert d._udp.getsockname() == ("0.0.0.0", 2000) and d._udpport == 1999
        assert d._udpTimeout == 2.3 and d._udp.gettimeout() == 2.3
    finally:
        d.close()


def test_second_driver_refused_until_closed(drv, manager):
    with pytest.raises(Ostrel.DriverException, match=r"^TMG-IP already active\.$"):
        pv.TmgIpBaseDriver()
    drv.close()
    assert not drv.isValid() and drv._udp is None
    again = pv.TmgIpBaseDriver()
    again.close()


@pytest.mark.parametrize("value, expected", [(0, 1), (-3, 1), (1, 1), (5, 5), ("7", 7)])
def test_discover_retries_option(drv, value, expected):
    drv.refreshOptions({"discoverRetries": value})
    assert drv._discoverRetries == expected


def test_timeouts(drv):
    drv.refreshOptions({"timeout": 0.5, "httpTimeout": 9})
    assert drv._udpTimeout == 0.5 and drv._udp.gettimeout() == 0.5 and drv._httpTimeout == 9
    drv.setTimeout(10)
    assert drv._udp.gettimeout() == 10 and drv._udpTimeout == 0.5
    drv.refreshOptions({})
    assert drv._udp.gettimeout() == 10
    drv.setTimeout()
    assert drv._udp.gettimeout() == 0.5
    with pytest.raises(ValueError):
        drv.refreshOptions({"timeout": 0.7, "discoverRetries": "many"})
    assert drv._udpTimeout == 0.7


# ---------------------------------------------------------------------------
# Reply check and request processing

CHECK = pv.TmgIpBaseDriver._processTMGmsg


@pytest.mark.parametrize("ret, conf, retPort, expected", [
    ("06000267" "00AA", 0x67, True, (b"\xaa", 0x67, 0)),
    ("06000267" "00AA", 0x67, False, (b"\x00\xaa", 0x67, None)),
    ("07000205" "01AABB", [3, 5], True, (b"\xaa\xbb", 5, 1)),
    ("07000203" "01AABB" "CCDD", 3, True, (b"\xaa\xbb\xcc\xdd", 3, 1)),
    ("06000268" "00AA", 0x67, True, (None, b"\x68\x00\xaa", None)),
])
def test_reply_check(ret, conf, retPort, expected):
    assert CHECK(bytes.fromhex(ret), conf, retPort) == expected
    assert CHECK(list(bytes.fromhex(ret)), conf, retPort) == expected


@pytest.mark.parametrize("ret, text", [
    ("0900026700AABB", "Wrong data length: 7/9 Bytes"),
    ("0500036700", "Invalid data format: 05.00.03.67.00"),
])
def test_reply_check_faults(ret, text):
    with pytest.raises(Ostrel.DriverException) as e:
        CHECK(bytes.fromhex(ret), 0x67, True)
    assert str(e.value) == text


def test_process_tmg_request_forms(drv, masters):
    peer = masters[0].peer
    assert drv._processTMG(A, "05 00 02 67 00", None, confCode="67") == \
        (info_payload(), 0x67, 0)
    drv._processTMG(A, STATUS, None, retPort=False)
    assert peer.requests == [STATUS, STATUS]


def test_process_tmg_errors(drv, masters):
    peer = masters[0].peer
    req = bytes.fromhex("0600020101") + b"\x10"
    cases = [
        (master_error(1, 5), Ostrel.DriverException, "Unexpected master error code 127.0.0.2: 5"),
        (telegram(0x81), Ostrel.DriverException, "Unexpected response 127.0.0.2: 81"),
        # A telegram no request gets is never an IO-Link error, however long.
        (telegram(0x81, b"\x01\x80\x11\x00"), Ostrel.DriverException,
         "Unexpected response 127.0.0.2: 81.01.80.11.00"),
    ]
    for answer, exc, text in cases:
        peer.answer_next(answer)
        with pytest.raises(exc) as e:
            drv._processTMG(A, req, None)
        assert str(e.value) == text
    peer.answer_next(iolink_error(0x02, 1, 0x8011) + b"\x00")
    with pytest.raises(Ostrel.IOLinkException) as e:
        drv._processTMG(A, bytes.fromhex("0800020201100000"), None, confCode=0x09)
    assert e.value.code == 0x8011
    peer.answer_next(telegram(0x81))
    with pytest.raises(Ostrel.DriverException, match="^my text$"):
        drv._processTMG(A, req, None, errStr="my text")
    peer.answer_next(telegram(0x81, b"\x01\x01"))
    assert drv._processTMG(A, req, None, raiseErr=False) == (None, b"\x81\x01\x01", None)


# ---------------------------------------------------------------------------
# Datagram exchange


def test_exchange_records_statistics_and_resends(drv, masters):
    peer = masters[0].peer
    stat = StatRecord()
    assert drv._sendTMG(A, STATUS, stat) == reply(0x67, 0, info_payload())
    assert stat.sendRepeats.samples == [0] and drv._hasConnErr[A] is False
    peer.answer_next(None)
    drv._sendTMG(A, STATUS, stat)
    assert stat.sendRepeats.samples == [0, 1] and len(peer.requests) == 3
    assert len(stat.receiveRepeats.samples) == 2


def test_exchange_gives_up_after_all_resends(drv, masters, logger):
    peer = masters[0].peer
    peer.answer_next(None, None, None, None)
    with pytest.raises(socket.timeout):
        drv._sendTMG(A, STATUS, None)
    assert len(peer.requests) == 4 and drv._hasConnErr[A] is True
    assert ("debug", "TMG-IP: send timeout (127.0.0.2): 0500026700") in logger.lines
    assert not drv._threadLock.locked()


def test_reply_of_another_master_is_parked(drv, masters):
    a, b = masters
    send_from(b, drv, reply(0x67, 0, b"B"))
    got = drv._sendTMG(A, STATUS, None)
    assert got == reply(0x67, 0, info_payload())
    assert drv._readBuffer == {B: reply(0x67, 0, b"B")}
    assert drv._recvTMG(B, None) == (reply(0x67, 0, b"B"), B)
    assert drv._readBuffer == {} and B not in drv._hasConnErr


def test_second_reply_of_another_master_replaces_the_first(drv, masters):
    a, b = masters
    send_from(b, drv, reply(0x67, 0, b"1"), reply(0x67, 0, b"2"))
    assert drv._sendTMG(A, STATUS, None) == reply(0x67, 0, info_payload())
    assert drv._readBuffer == {B: reply(0x67, 0, b"2")}


def test_event_during_exchange_reaches_event_handling(drv, masters):
    seen = []
    drv._processEventTmg = lambda ret, address: seen.append((ret, address))
    event = telegram(0x04, bytes([1, 0x11, 0x18, 0x00]))
    masters[0].peer.unsolicited.append(event)
    assert drv._sendTMG(A, STATUS, None) == reply(0x67, 0, info_payload())
    assert seen == [(event, A)]


def test_streams_during_exchange(drv, masters):
    a, b = masters
    q = queue.Queue()
    drv._pdStreamBuffer[A] = q
    own = telegram(0x20, b"\x01abc")
    send_from(a, drv, own)
    send_from(b, drv, telegram(0x20, b"\x01x"), telegram(0x20, b"\x02y"))
    stat = StatRecord()
    assert drv._sendTMG(A, STATUS, stat) == reply(0x67, 0, info_payload())
    assert q.get_nowait() == own
    # B's stray stream (last port 2) was stopped after the exchange.
    assert b.peer.requests == [bytes.fromhex("050002 1E02".replace(" ", ""))]
    assert drv._pdUnknownStreams == {}
    send_from(b, drv, telegram(0x20, b"\x03z"))
    assert drv._recvTMG(A, None, readStream=True) == (telegram(0x20, b"\x03z"), B)


def test_stray_stream_stop_logs_and_waits(drv, masters, logger):
    drv._pdUnknownStreams[B] = 3
    logger.lines.clear()
    drv._checkAndStopStreaming(None)
    assert masters[1].peer.requests == [bytes.fromhex("050002" "1E03")]
    assert ("info", "TMG-IP: Unexpected streaming detected at 127.0.0.3 port 3. Stopping it.") \
        in logger.lines
    assert drv._pdUnknownStreams == {}


def test_unconfirmed_stray_stop_does_not_fail_the_exchange(drv, masters, logger):
    b = masters[1]
    b.peer._cmd_1E = lambda data: []          # never confirms the stop
    send_from(b, drv, telegram(0x20, b"\x02y"))
    assert drv._sendTMG(A, STATUS, None) == reply(0x67, 0, info_payload())
    assert drv._pdUnknownStreams == {}
    assert any(l[1].startswith("TMG-IP: stopping the stream of 127.0.0.3 failed") for l in logger.lines)


def test_unconfirmed_master_info_names_the_master(drv, masters):
    masters[0].peer.answer_next(telegram(0x81, b"\x00"))
    with pytest.raises(Ostrel.MasterException, match=r"^Master Error \(127\.0\.0\.2\): 81\.00$"):
        drv.getMasterInfo(A, None)


def test_short_datagrams(drv, masters):
    a = masters[0]
    send_from(a, drv, b"\x04\x00\x02")
    with pytest.raises(Ostrel.DriverException, match="^Invalid data received: "):
        drv._recvTMG(A, None)
    send_from(a, drv, b"\x04\x00\x02\x04", b"\x04\x00\x02\x20", b"\x04\x00\x02\x55")
    assert drv._recvTMG(None, None) == (b"\x04\x00\x02\x55", A)
    assert drv._pdUnknownStreams == {}


def test_send_hex_text_and_wait(drv, masters):
    a = masters[0]
    start = time.monotonic()
    drv._sendTMGdata(A, "0500026700", wait=0.1)
    assert time.monotonic() - start >= 0.1
    assert drv._recvTMG(A, None)[0] == reply(0x67, 0, info_payload())
    assert a.peer.requests == [STATUS]


def test_process_stream_drains(drv, masters):
    a, b = masters
    q = queue.Queue()
    drv._pdStreamBuffer[A] = q
    tl = [telegram(0x20, bytes([1, i])) for i in range(4)]
    # Loopback delivery is immediate: all of it waits when sendto returns.
    send_from(a, drv, *tl[1:], reply(0x67, 0))
    assert drv._processStream(A, tl[0]) == (reply(0x67, 0), A)
    assert [q.get_nowait() for _ in range(q.qsize())] == tl
    assert drv._udp.gettimeout() == drv._udpTimeout
    assert drv._processStream(B, telegram(0x20, b"\x05")) == (None, B)
    assert drv._pdUnknownStreams == {B: 5} and drv._udp.gettimeout() == drv._udpTimeout


def test_stop_telegram(drv, masters):
    drv._streamProcessDataStopCmd(B, 3)
    assert wait_for(lambda: masters[1].peer.requests, timeout=2)
    assert masters[1].peer.requests == [bytes.fromhex("050002" "1E03")]
    with pytest.raises(OverflowError):
        drv._streamProcessDataStopCmd(B, 256)


# ---------------------------------------------------------------------------
# Event poll


def test_event_poll(drv, masters):
    peer = masters[0].peer
    drv._lastEventCheckTime = time.time() - 5
    drv._eventCheckDisabled = 1
    drv.readEvent(A, None, timeout=3)
    assert peer.requests == [] and drv.lastConnTime == {}
    drv._eventCheckDisabled = 0
    before = time.time()
    drv.readEvent(A)
    assert peer.requests == [STATUS] and drv.lastConnTime[A] >= before
    drv.getStatusEventAvailable(A, None, 4)
    assert peer.requests == [STATUS]


def test_master_event_lookups():
    assert pv.TmgIpBaseDriver.isMasterEventCode(0x12345) is False


# ---------------------------------------------------------------------------
# Discovery and master information


def test_discovery_request_and_decoding(drv, masters):
    records = drv.discover([A, B])
    assert sorted(r.address for r in records) == [A, B]
    req = masters[0].peer.requests[0]
    assert len(req) == 43 and req[:8] == bytes.fromhex("2B00029600105249")
    r = records[0]
    assert (r.mac, r.fwVersion, r.vendorId, r.deviceId, r.name) == \
        ("00:1A:2B:3C:4D:5E", "3.1.0", 888, 66051, "master")
    one = drv.discover(A)
    assert one.address == A


def test_discovery_data_faults(drv):
    assert drv._processDiscoverData(discovery_reply(name=b"x" * 40)[:-16] + b"y" * 16, A) is None
    assert drv._processDiscoverData(discovery_reply(fw=b"\xff\xff\xff"), A) is None
    assert drv._processDiscoverData(b"\x00\x00\x02\x96", A) is None
    assert drv._processDiscoverData(discovery_reply(name=b"\xff"), A) is None
    d = drv._processDiscoverData(discovery_reply(vid=0xFFFE), A)
    assert d[5] == "unknown"


def test_discovery_sorts_events_and_streams(drv, masters):
    seen = []
    drv._processEventTmg = lambda ret, address: seen.append(address)
    assert drv._processDiscoverRet(telegram(0x04, b"\x01\x00\x00"), A) == \
        (telegram(0x04, b"\x01\x00\x00"), False)
    assert seen == [A]
    assert drv._processDiscoverRet(telegram(0x20, b"\x02"), B) == (None, True)
    assert drv._pdUnknownStreams == {B: 2}


def test_blink_and_master_info(drv, masters, manager):
    bridge = drv._genMasterBridge(B, "00:00:00:00:00:01", 888, 1, "n", "v", "p", "c", "1.0",
                                  "unknown")
    drv.discoveryBlink(bridge)
    assert masters[1].peer.requests == [bytes.fromhex("0500029800")]
    info = drv.getMasterInfo(A, None)
    drv.getMasterInfo(A, None)
    assert list(info) == ["Address", "Vendor ID", "Device ID", "Vendor Name", "Product Name",
                          "Product Code", "Firmware Version", "Stack Version"]
    assert (info["Address"], info["Vendor ID"], info["Device ID"], info["Firmware Version"],
            info["Stack Version"]) == (A, 888, 66051, "3.1.0", "1.2.3")
    assert pb.IoddBaseDriver._masterIps["TMG-IP"] == [A]


def test_master_info_length():
    with pytest.raises(Ostrel.MasterException):
        pv.TmgIpBaseDriver._getMasterInfo(info_payload()[:14], A)
    info = pv.TmgIpBaseDriver._getMasterInfo(info_payload(vid=0xFFFE)[:15], A)
    assert info["Vendor Name"] == "unknown"
