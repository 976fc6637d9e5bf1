"""Raw master events and their parsing: the TMG record and REST event parsers,
the parsed event with its name and time text, master event names, and the
wrong-device and lost-device state of master events."""
import datetime
import time

import isodate
import pytest

from brevant.base import _PelvaneBase as pb
from fake_event_master import EventHost, ev

MD = pb.IoddMasterDriver
CD = pb.CommDriver


@pytest.fixture
def P(event_env):
    return pb.Pelvane


# ---------------------------------------------------------------------------
# TMG raw event records


def test_tmg_record(P):
    counters = {}
    before = time.time()
    drvev, instance, master, port = CD._parseTmgRawEvent(
        bytes.fromhex("03C030AA011018"), 2, "127.0.0.8", counters)
    assert drvev[:5] == (0x1810, P.EventType.ERROR, P.EventMode.APPEARED,
                         P.EventSource.MASTER, 1)
    assert before <= drvev[5] <= time.time() and drvev[6] is None
    assert (instance, master, port) == (3, True, 2)
    assert CD._parseTmgRawEvent(bytes.fromhex("03C030AA011018"), 2, None, counters)[0][4] == 2


@pytest.mark.parametrize("record,fields", [
    ("003F0F0000", (0, 0, 0, "DEVICE", False)),            # no mode, no type, 5 bytes: code 0
    ("007FDF00003412FF", (0x1234, "SINGLE_SHOT", "NOTIFICATION", "DEVICE", False)),
    ("0080200001AB", (0xAB, "DISAPPEARED", "WARNING", "MASTER", True)),
])
def test_tmg_record_fields(P, record, fields):
    drvev, _, master, _ = CD._parseTmgRawEvent(bytes.fromhex(record), 1, None, {})
    code, mode, type_, source, flag = fields
    assert drvev[0] == code
    assert drvev[2] == (getattr(P.EventMode, mode) if isinstance(mode, str) else mode)
    assert drvev[1] == (getattr(P.EventType, type_) if isinstance(type_, str) else type_)
    assert drvev[3] == getattr(P.EventSource, source) and master is flag


def test_short_tmg_record_counts_nothing(P):
    counters = {}
    with pytest.raises(IndexError):
        CD._parseTmgRawEvent(b"\x00\x00\x00\x00", 1, None, counters)
    assert counters == {}


def test_counters_run_per_port(P):
    counters = {}
    rec = bytes(7)
    assert [CD._parseTmgRawEvent(rec, p, None, counters)[0][4] for p in (1, 2, 1)] == [1, 1, 2]


# ---------------------------------------------------------------------------
# REST event objects


def rest(origin, severity="WARNING", mode="APPEARS", time="2024-03-01T12:00:00Z", **message):
    msg = {"code": 0x1800, "mode": mode}
    msg.update(message)
    return {"severity": severity, "origin": origin, "message": msg, "time": time}


@pytest.mark.parametrize("origin,source,flag,port", [
    ({"deviceAlias": "dev", "portNumber": 1}, "DEVICE", False, 1),
    ({"portNumber": 2}, "PORT", True, 2),
    ({"masterNumber": 1}, "MASTER", True, None),
    ({"gateway": "gw"}, "GATEWAY", True, None),
    ({}, None, True, None),
    ({"portNumber": 0, "masterNumber": 1}, "MASTER", True, 0),
])
def test_rest_origin(P, origin, source, flag, port):
    counters = {}
    drvev, instance, master, got = CD._parseRestEvent(rest(origin, text="hi"), 9, None, counters)
    assert drvev[3] == (getattr(P.EventSource, source) if source else None)
    assert (instance, master, got, counters) == (None, flag, port, {port: 1})
    assert (drvev[0], drvev[6]) == (0x1800, "hi")


@pytest.mark.parametrize("severity,mode,type_,mode_", [
    ("NOTICE", "APPEARS", "NOTIFICATION", "APPEARED"),
    ("warning", "single_shot", "WARNING", "SINGLE_SHOT"),
    ("ERROR", "DISAPPEARS", "ERROR", "DISAPPEARED"),
])
def test_rest_severity_and_mode(P, severity, mode, type_, mode_):
    drvev = CD._parseRestEvent(rest({}, severity, mode), None, None, {})[0]
    assert (drvev[1], drvev[2]) == (getattr(P.EventType, type_), getattr(P.EventMode, mode_))


@pytest.mark.parametrize("text,expected", [
    ("2024-03-01T12:00:00Z",
     datetime.datetime(2024, 3, 1, 12, 0, tzinfo=datetime.timezone.utc)),
    # Durations count from the master's start-up and stay durations.
    ("PT5S", datetime.timedelta(seconds=5)),
    ("P1D", datetime.timedelta(days=1)),
    ("3:12:34:56.789", datetime.timedelta(days=3, hours=12, minutes=34, seconds=56,
                                          microseconds=789000)),
    ("12:34:56.789", datetime.time(12, 34, 56, 789000)),
    ("12:34", "12:34"),
    ("0", "0"),
])
def test_rest_time(P, text, expected):
    got = CD._parseRestEvent(rest({}, time=text), None, None, {})[0][5]
    if isinstance(expected, datetime.datetime):
        assert got == expected and got.utcoffset() == datetime.timedelta(0)
    else:
        assert got == expected and type(got) is type(expected)


@pytest.mark.parametrize("event,error", [
    (rest({}, time="3:12:34:56"), ValueError),          # no fraction
    (rest({}, severity="LOUD"), ValueError),
    ({"origin": {}, "message": {}, "time": "0"}, KeyError),
])
def test_bad_rest_events_count_nothing(P, event, error):
    counters = {}
    with pytest.raises(error):
        CD._parseRestEvent(event, None, None, counters)
    assert counters == {}


# ---------------------------------------------------------------------------
# Parsed events


def test_parsed_device_event(evmaster, P):
    drvev = ev(0x8CA0, type=P.EventType.INFO, mode=P.EventMode.SINGLE_SHOT, counter=4)
    event, description = evmaster._parseEvent(drvev, False, EventHost())
    assert event[:6] == ("Event 0x8ca0", 0x8CA0, None, "SINGLE_SHOT", "DEVICE", 4)
    assert description == "described by the IODD"
    assert evmaster._parseEvent(drvev, False)[0][0] == ""


def test_parsed_master_events(evmaster, P):
    M = P.EventSource.MASTER
    name = lambda drvev, dio=False: evmaster._parseEvent(drvev, dio)[0][0]  # noqa: E731
    assert name(ev(16, source=M), True) == "Device has been disconnected: line break (pin2)"
    assert name(ev(4711, source=M, text="from the master")) == "from the master"
    assert name(ev(4711, source=M)) == ""
    event = evmaster._parseEvent((16, 0, 0, None, 1, 0.0, None), False)[0]
    assert event[2:5] == (None, "0", "None")
    assert MD.isMasterEventCode(evmaster, 0x1800) is False


@pytest.mark.parametrize("t,text", [
    (datetime.timedelta(seconds=5), "0:00:05.000 after startup"),
    (datetime.timedelta(days=3, hours=4, minutes=5, seconds=6, microseconds=789999),
     "3 days, 4:05:06.789 after startup"),
    (datetime.timedelta(days=1), "1 day, 0:00:00.000 after startup"),
    (datetime.datetime(2024, 3, 1, 7, 8, 9, tzinfo=datetime.timezone.utc), "07:08:09.000"),
    (datetime.time(12, 34, 56, 789000), "12:34:56.789 after startup"),
    (isodate.parse_time("01:02:03.5+02:00"), "01:02:03.500+02:00 after startup"),
])
def test_time_texts(evmaster, t, text):
    assert evmaster._parseEvent(ev(time=t), False)[0][6] == text


@pytest.mark.parametrize("fraction,ms,carry", [(0.25, "250", 0), (0.9996, "000", 1)])
def test_epoch_time_text(evmaster, fraction, ms, carry):
    whole = 1700000000
    expected = time.strftime("%H:%M:%S.", time.localtime(whole + carry)) + ms
    assert evmaster._parseEvent(ev(time=whole + fraction), False)[0][6] == expected


def test_unreadable_time_fails(evmaster):
    with pytest.raises(ValueError):
        evmaster._parseEvent(ev(time="12:34"), False)


# ---------------------------------------------------------------------------
# Master event names


TURCK_MASKS = {(0xC000, 0xF000): "ISDU write error with index %s",
               (0xD000, 0xF000): "ISDU read error with index %s"}


@pytest.mark.parametrize("events,code,mode,name", [
    (({0xC010: "mapped"}, TURCK_MASKS), 0xC010, None, "ISDU write error with index 16"),
    (({}, TURCK_MASKS), 0xD005, None, "ISDU read error with index 5"),
    (({}, TURCK_MASKS), 0x1234, None, ""),
    ({1: ("Name", "description")}, 1, "DISAPPEARED", "Name"),
    ("TMG", 16, "APPEARED", "Device has been disconnected: line break"),
    ("TMG", 16, "SINGLE_SHOT", "Device has been disconnected: line break"),
    ("TMG", 16, "DISAPPEARED", "Device has been disconnected: device is in operate"),
    ("TMG", 16, None, "Device has been disconnected: line break / device is in operate"),
    ("TMG", 2, None, "a frame with a CRC error has been received"),
])
def test_master_event_names(P, events, code, mode, name):
    if events == "TMG":
        events = pb.CommonMasterDriver._masterEvents["TMG"]
    mode = getattr(P.EventMode, mode) if mode else None
    assert MD.getMasterEventNameEx(events, code, mode) == name


def test_master_event_interface_is_abstract(evmaster):
    from brevant.base import Ostrel
    for name, args in (("getMasterEventDef", ()), ("getMasterEventName", (16,))):
        with pytest.raises(Ostrel.NotImplementedAbstract):
            getattr(MD, name)(evmaster, *args)


# ---------------------------------------------------------------------------
# Device state from master events


@pytest.mark.parametrize("processor,code,mode,before,after", [
    # TMG numbering: (wrong, lost) of port 1, None where absent.
    ("Tmg", 70, "APPEARED", (None, None), (True, False)),
    ("Tmg", 70, "DISAPPEARED", (True, True), (False, True)),
    ("Tmg", 26, "APPEARED", (None, True), (True, False)),
    ("Tmg", 16, "APPEARED", (True, None), (True, True)),
    ("Tmg", 16, "DISAPPEARED", (True, True), (False, False)),
    ("Tmg", 36, "SINGLE_SHOT", (True, True), (False, False)),
    ("Tmg", 36, "APPEARED", (None, None), (None, True)),
    ("Tmg", 30, "APPEARED", (None, None), (None, None)),
    ("Tmg", 73, "APPEARED", (None, None), (None, None)),
    # Standard numbering.
    ("Std", 0x1802, "APPEARED", (None, True), (True, False)),
    ("Std", 0x1802, "DISAPPEARED", (True, True), (False, True)),
    ("Std", 0x6001, "APPEARED", (None, None), (True, False)),
    ("Std", 0x1803, "SINGLE_SHOT", (True, None), (False, None)),
    ("Std", 0x1800, "APPEARED", (True, None), (True, True)),
    ("Std", 0x1800, "DISAPPEARED", (True, True), (False, False)),
    ("Std", 0x1801, "APPEARED", (None, None), (None, None)),
    ("Std", 0x1804, "APPEARED", (None, None), (None, None)),
])
def test_master_event_state(P, processor, code, mode, before, after):
    wrong = {} if before[0] is None else {1: before[0]}
    lost = {} if before[1] is None else {1: before[1]}
    op = getattr(MD, "_processMaster%sEventsState" % processor)
    assert op(getattr(P.EventMode, mode), code, 0, "127.0.0.8", 1, wrong, lost) is None
    assert (wrong.get(1), lost.get(1)) == after
