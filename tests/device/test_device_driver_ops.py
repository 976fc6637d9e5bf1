"""Pelvane's forwarded operations: the pins of the port, streaming and events,
each handed to the master with the device's port (and statistics) by position."""
import pytest

from brevant.base import Ostrel
from fake_device import FakeDevice

# ---------------------------------------------------------------------------
# Pins: (operation, arguments, master answer, device answer, master call after the port)
PINS = [
    ("readDigitalInput", (), 1, 1, ("stat",)),
    ("readSioInput", (), 0, 0, ("stat",)),
    ("getWriteDigitalOutput", (), True, True, ("stat",)),
    ("getWriteSioOutput", (), None, None, ("stat",)),
    ("writeDigitalOutput", (True,), 7, None, (True, "stat")),
    ("writeDigitalOutput", (1,), 7, None, (1, "stat")),
    ("writeSioOutput", (0,), "ok", None, (0, "stat")),
]


@pytest.mark.parametrize("name,args,answer,result,tail", PINS)
def test_pin_operations(device, rmaster, name, args, answer, result, tail):
    rmaster.answers[name] = answer
    assert getattr(device, name)(*args) == result
    if result is None:
        assert getattr(device, name)(*args) is None
    call = rmaster.forwarded()[0]
    expected = (name, 1, *(device.stat if a == "stat" else a for a in tail))
    assert call == expected and call[-1] is device.stat
    # The value goes on as it came: True is not turned into 1.
    if args:
        assert type(call[2]) is type(args[0])


@pytest.mark.parametrize("name,args", [(n, a) for n, a, *_ in PINS])
def test_pins_of_a_device_that_is_not_connected(device, rmaster, name, args):
    device._connected = False
    with pytest.raises(Ostrel.NotConnectedException) as info:
        getattr(device, name)(*args)
    assert str(info.value) == "not connected"
    assert rmaster.calls == []


@pytest.mark.parametrize("name", ["readDigitalInput", "readSioInput"])
@pytest.mark.parametrize("master", [None, 0])
def test_inputs_without_a_master_read_zero(device, rmaster, name, master):
    device.master = master
    assert getattr(device, name)() == 0
    assert rmaster.calls == []


def test_pin_failures_of_the_master_pass_through(device, rmaster):
    rmaster.answers["readSioInput"] = Ostrel.NotSupportedError("Not supported by this master")
    with pytest.raises(Ostrel.NotSupportedError, match="Not supported by this master"):
        device.readSioInput()


# ---------------------------------------------------------------------------
# Streaming and events: (call on the device, master call, device answer when not
# the master's)
FORWARDS = [
    (("streamProcessDataStart",),
     ("streamProcessDataStart", 1, None, 100, None, None, "", False, None, None, False, None),
     None),
    (("streamProcessDataStart", "f.tsv", 20, True, "iodd", "%H", True, "plot", print, True,
      False),
     ("streamProcessDataStart", 1, "f.tsv", 20, True, "iodd", "%H", True, "plot", print, True,
      False), None),
    (("streamProcessDataStop",), ("streamProcessDataStop", 1, 0, 0), None),
    (("streamProcessDataStop", 5, 2.5), ("streamProcessDataStop", 1, 5, 2.5), None),
    (("streamProcessDataEstimatedTime",), ("streamProcessDataEstimatedTime", 1, 0, 0), None),
    (("streamProcessDataEstimatedTime", 10), ("streamProcessDataEstimatedTime", 1, 10, 0), None),
    (("streamProcessDataGetNumErrors",), ("streamProcessDataGetNumErrors",), None),
    (("getStreamTable",), ("getStreamTable",), None),
    (("readEvent",), ("readEvent", 1), None),
    (("getStatusEventAvailable",), ("getStatusEventAvailable", 1), None),
    (("getStatusPdInvalid",), ("getStatusPdInvalid", 1), None),
    (("getEventCollectionSize",), ("getEventCollectionSize", 1), None),
    (("setEventCollectionSize", 20), ("setEventCollectionSize", 1, 20), None),
    (("getEventCollection",), ("getEventCollection", 1), None),
    (("clearEventCollection",), ("clearEventCollection", 1), "dropped"),
    (("getEventCallback",), ("getEventCallback", 1), None),
    (("setEventCallback", print), ("setEventCallback", 1, print, None), "dropped"),
    (("setEventCallback", print, "iodd"), ("setEventCallback", 1, print, "iodd"), "dropped"),
]


@pytest.mark.parametrize("call,master_call,dropped", FORWARDS, ids=[
    f"{c[0]}{len(c) - 1}" for c, _, _ in FORWARDS])
def test_forwarded_to_the_master(device, rmaster, call, master_call, dropped):
    answer = object()
    rmaster.answers[master_call[0]] = answer
    result = getattr(device, call[0])(*call[1:])
    assert result is (None if dropped else answer)
    assert rmaster.forwarded() == [master_call]


def test_forwarders_ask_no_connection_and_catch_nothing(device, rmaster):
    device._connected = False
    rmaster.answers["readEvent"] = (None, None, False)
    assert device.readEvent() == (None, None, False)
    rmaster.answers["streamProcessDataStart"] = Ostrel.DriverException("cannot create file")
    with pytest.raises(Ostrel.DriverException, match="cannot create file"):
        device.streamProcessDataStart("f.tsv")


def test_host_object_of_a_stream_is_the_callers(device, rmaster, host):
    # The device driver's own host object is not put in the caller's place.
    device.streamProcessDataStart(iodd=None)
    assert rmaster.forwarded()[0][5] is None and device.iodd is host


def test_stream_errors_and_table_are_the_masters(rmaster, statistics, manager):
    a, b = FakeDevice(rmaster, 0, None), FakeDevice(rmaster, 3, None)
    rmaster.answers.update(streamProcessDataGetNumErrors=4, getStreamTable="table")
    assert (a.streamProcessDataGetNumErrors(), b.streamProcessDataGetNumErrors()) == (4, 4)
    assert a.getStreamTable() == b.getStreamTable() == "table"
