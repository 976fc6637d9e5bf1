"""IQ2 process data, SIO byte, refused digital I/O and events."""
import pytest

from brevant.base import Ostrel
from brevant.base import _Pelvane as pv

MD = pv.Iq2MasterDriver
P = pv.Pelvane


@pytest.mark.parametrize("ports", [None, 0, 1, [0, 1]])
def test_read_process_data_for_any_port(iq2, peer, ports):
    peer.state, peer.pdIn = 3, b"\x11\x22"
    assert iq2.readProcessData(ports, None) == b"\x11\x22"


def test_status_octet_only_gives_empty_process_data(iq2, peer):
    assert iq2.readProcessData(0, None) == b""
    with pytest.raises(Ostrel.DriverException, match="no process data"):
        iq2.readSioInput(0, None)


def test_write_process_data(iq2, peer, sleeps):
    peer.pdOutBusy = 2
    assert iq2.writeProcessData(0, b"\x01\x02", None) == 0
    assert peer.pdOut == b"\x01\x02" and len(peer.commands(0x22)) == 3 and len(sleeps) == 2


def test_write_process_data_still_pending_is_reported(iq2, peer, sleeps):
    peer.pdOutBusy = 10 ** 6
    with pytest.raises(Ostrel.DriverException, match="still pending"):
        iq2.writeProcessData(0, b"\x01", None)
    assert len(peer.commands(0x22)) == 200 and sleeps == [0.001] * 200


def test_transfer_and_sio(iq2, peer, sleeps):
    peer.pdIn = b"\x07"
    assert iq2.transferProcessData(0, b"\x09", None) == b"\x07" and peer.pdOut == b"\x09"
    assert iq2.readSioInput(0, None) == 7
    iq2.writeSioOutput(0, 1, None)
    assert peer.pdOut == b"\x01"
    iq2.writeSioOutput(0, b"\x02\x03", None)
    assert peer.pdOut == b"\x02\x03"
    n = len(peer.requests)
    with pytest.raises(Ostrel.DriverException):
        iq2.writeSioOutput(0, 256, None)
    assert len(peer.requests) == n


def test_refused_io_sends_nothing(iq2, peer):
    for name, args in [("getWriteProcessData", (0, None)), ("readDigitalInput", (0, None)),
                       ("writeDigitalOutput", (0, 1, None)), ("getWriteDigitalOutput", (0, None)),
                       ("getWriteSioOutput", (0, None))]:
        with pytest.raises(Ostrel.NotSupportedError, match="Not supported by this master"):
            getattr(iq2, name)(*args)
    assert peer.requests == []


@pytest.mark.parametrize("port, flags, result", [
    (None, 0x10, [True]), ([0, 1], 0x00, [False]), (0, 0x10, True), (3, 0x00, False)])
def test_pd_invalid_flag(iq2, peer, port, flags, result):
    peer.flags = flags
    assert iq2.getStatusPdInvalid(port) == result


@pytest.mark.parametrize("port, events, result", [
    (None, [b"\0\0\0\0"], [True]), (0, [b"\0\0\0\0"], True), (None, [], [False]), (3, [], False)])
def test_event_available(iq2, peer, port, events, result):
    peer.events[:] = events
    assert iq2.getStatusEventAvailable(port) == result


def test_read_event(iq2, peer):
    handed = []
    iq2._iq2processEvent = lambda port, data, address, parse, store=True: (
        handed.append((port, data, address, store)) or "event")
    assert iq2.readEvent() == (None, None, False)
    assert peer.commands() == [(0x22, b"")]
    peer.events.append(bytes.fromhex("001802F9"))
    assert iq2.readEvent(5) == (0, "event", False)
    assert handed == [(0, bytes.fromhex("001802F9"), "127.0.0.7", False)]


def test_short_event_record_fails(iq2, peer):
    peer.events.append(b"\x00\x18")
    iq2._iq2processEvent = lambda *a, **k: pytest.fail("delivered")
    with pytest.raises(Ostrel.DriverException, match="too short"):
        iq2.readEvent()


@pytest.mark.parametrize("raw, code, inst, master, typ, mode, source", [
    ("001802F9", 0x1802, 1, True, P.EventType.ERROR, P.EventMode.APPEARED, P.EventSource.MASTER),
    ("008C1054", 0x8C10, 4, False, P.EventType.NOTIFICATION, P.EventMode.SINGLE_SHOT,
     P.EventSource.DEVICE),
    ("00123400", 0x1234, 0, False, 0, 0, P.EventSource.DEVICE),
])
def test_parse_raw_event(raw, code, inst, master, typ, mode, source):
    counters = {}
    ev, i, m, port = MD._parseRawEvent(bytes.fromhex(raw), 0, "a", counters)
    assert (ev[0], ev[1], ev[2], ev[3], ev[4], ev[6], i, m, port) == (
        code, typ, mode, source, 1, None, inst, master, 0)
    assert type(ev[1]) is type(typ) and isinstance(ev[5], float)
    counters[0] = 7
    assert MD._parseRawEvent(bytes.fromhex(raw), 0, "a", counters)[0][4] == 8


def test_parse_short_raw_event_keeps_counter():
    counters = {0: 3}
    with pytest.raises(Ostrel.DriverException):
        MD._parseRawEvent(b"\x00\x18\x02", 0, "a", counters)
    assert counters == {0: 3}


def test_master_event_table():
    assert MD.getMasterEventDef() is MD.getMasterEventDef()
    assert MD.isMasterEventCode(0xFF27) and not MD.isMasterEventCode(0x8C10)
    assert MD.getMasterEventName(0x1800) == "No Device communication (COMLOST)"
    assert MD.getMasterEventName(0xFF22) == "No Device communication (COMLOST)"
    assert MD.getMasterEventName(0x1234) == ""
