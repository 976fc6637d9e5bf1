"""CommonDrv: the IO-Link state of the port and the process-data operations with
their connection and length checks."""
import pytest

from brevant.base import Ostrel
from brevant.base import _PelvaneBase as pb

Mode = pb.IoddMasterDriver.Mode

IOLINK_STATE = [
    (Mode.INACTIVE, 0), (Mode.SIO_INPUT, 0), (Mode.SIO_INVERTED_INPUT, 0),
    (Mode.SIO_DIAGNOSTIC_INPUT, 0), (Mode.SIO_OUTPUT, 0), (Mode.STARTUP, 0),
    (Mode.PREOPERATE, 1), (Mode.PREOPERATE_FALLBACK, 1), (Mode.OPERATE, 2),
    (Mode.OPERATE_FALLBACK, 2), (Mode.FALLBACK, 0), (Mode.SIO_PARAM_INPUT, 0),
    (Mode.UNKNOWN, 0),
]


@pytest.mark.parametrize("mode,state", IOLINK_STATE)
def test_iolink_state_from_the_cached_mode(device, rmaster, mode, state):
    rmaster._portModes[1] = mode
    assert device.hasIolink() == state and device.hasIolink(diag=True) == state
    assert rmaster.calls == []


def test_iolink_state_asks_the_master_while_the_mode_is_unread(device, rmaster):
    rmaster.modes[1] = Mode.PREOPERATE
    assert [device.hasIolink(), device.hasIolink()] == [1, 1]
    assert rmaster.calls == [("getPortMode", 1)] * 2
    assert rmaster._portModes[1] is None        # the answer is not stored here


def test_iolink_state_of_a_driver_that_is_not_connected(device, rmaster):
    device._connected = False
    assert device.hasIolink() == -1
    assert rmaster.calls == []


def test_iolink_state_of_a_port_the_master_does_not_have(device):
    device.port = 9
    with pytest.raises(IndexError):
        device.hasIolink()


# ---------------------------------------------------------------------------
# Process data: (operation, arguments, master call after the port)
PD_OPS = [
    ("readProcessData", (), ("stat",)),
    ("writeProcessData", (b"\x01\x02",), (b"\x01\x02", "stat")),
    ("transferProcessData", (b"\x03",), (b"\x03", "stat")),
    ("getWriteProcessData", (), ("stat",)),
]
NOT_IN = "Process data in is not available."
NOT_OUT = "Process data out is not available."
NOT_BOTH = "Process data in/out is not available."


@pytest.mark.parametrize("name,args,tail", PD_OPS)
def test_process_data_reaches_the_master(device, rmaster, name, args, tail):
    rmaster._portModes[1] = Mode.OPERATE
    answer = object()
    rmaster.answers[name] = answer
    assert getattr(device, name)(*args) is answer
    call = rmaster.forwarded()[0]
    assert call == (name, 1, *(device.stat if a == "stat" else a for a in tail))
    if args:
        assert call[2] is args[0]


@pytest.mark.parametrize("name,args", [(n, a) for n, a, _ in PD_OPS])
@pytest.mark.parametrize("lengths", [(3, 2), (0, 0)])
def test_process_data_of_a_driver_that_is_not_connected(device, rmaster, name, args, lengths):
    device.pdInByteLength, device.pdOutByteLength = lengths
    device.connected = lambda: False
    with pytest.raises(Ostrel.NotConnectedException) as info:
        getattr(device, name)(*args)
    assert str(info.value) == "not connected"
    assert rmaster.calls == []


# (mode, in length, out length, {operation: message or None when the master is asked})
AVAILABILITY = [
    # A device with process data out only, in operate mode and outside IO-Link.
    (Mode.OPERATE, 0, 2, {"readProcessData": NOT_IN, "writeProcessData": None,
                          "getWriteProcessData": None, "transferProcessData": NOT_BOTH}),
    (Mode.SIO_INPUT, 0, 2, {"readProcessData": None, "writeProcessData": None,
                            "getWriteProcessData": None, "transferProcessData": NOT_BOTH}),
    # Process data in only.
    (Mode.PREOPERATE, 1, 0, {"readProcessData": None, "writeProcessData": NOT_OUT,
                             "getWriteProcessData": NOT_OUT, "transferProcessData": NOT_BOTH}),
    (Mode.INACTIVE, 1, 0, {"readProcessData": None, "writeProcessData": None,
                           "getWriteProcessData": None, "transferProcessData": NOT_BOTH}),
    # Page 1 never read: a length that was never stated is not there either.
    (Mode.OPERATE, None, None, {"readProcessData": NOT_IN, "writeProcessData": NOT_OUT,
                                "getWriteProcessData": NOT_OUT,
                                "transferProcessData": NOT_BOTH}),
    (Mode.STARTUP, None, None, {"readProcessData": None, "writeProcessData": None,
                                "getWriteProcessData": None, "transferProcessData": NOT_BOTH}),
    (Mode.OPERATE, 3, 2, dict.fromkeys(("readProcessData", "writeProcessData",
                                         "getWriteProcessData", "transferProcessData"))),
]


@pytest.mark.parametrize("mode,pd_in,pd_out,expected", AVAILABILITY)
def test_process_data_availability(device, rmaster, mode, pd_in, pd_out, expected):
    rmaster._portModes[1] = mode
    device.pdInByteLength, device.pdOutByteLength = pd_in, pd_out
    for name, args, _ in PD_OPS:
        rmaster.calls.clear()
        if expected[name] is None:
            getattr(device, name)(*args)
            assert [c[0] for c in rmaster.forwarded()] == [name]
        else:
            with pytest.raises(Ostrel.DriverException) as info:
                getattr(device, name)(*args)
            assert (info.value.message, info.value.code) == (expected[name], -1)
            assert rmaster.forwarded() == []


def test_flag_false_while_connected_goes_to_the_master_unchecked(device, rmaster):
    # connected() answers true but the flag says otherwise: hasIolink gives -1.
    device.connected = lambda: True
    device._connected = False
    device.pdInByteLength = 0
    device.readProcessData()
    assert [c[0] for c in rmaster.forwarded()] == ["readProcessData"]


def test_a_familys_own_iolink_state_decides(device, rmaster):
    device.hasIolink = lambda diag=False: 2
    rmaster._portModes[1] = Mode.INACTIVE
    device.pdOutByteLength = 0
    with pytest.raises(Ostrel.DriverException, match="out is not available"):
        device.writeProcessData(b"")


def test_master_failures_pass_through(device, rmaster):
    rmaster._portModes[1] = Mode.OPERATE
    rmaster.answers["readProcessData"] = Ostrel.CommException("Communication failed")
    with pytest.raises(Ostrel.CommException, match="Communication failed"):
        device.readProcessData()
