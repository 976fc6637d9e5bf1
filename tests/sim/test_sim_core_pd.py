"""Process data, digital and SIO inputs and events of the simulated device."""
import pytest

from brevant.base import Ostrel
from brevant.base import _Mirtane as M
from host.sim_device import sensor_device
from host.sim_master import make_core

A, B, C = b"\x0A\x0A", b"\x0B\x0B", b"\x0C\x0C"


@pytest.fixture
def core():
    return make_core(sensor_device())  # 2 octets in, 1 octet out, on port 1


def reads(core, n):
    return [bytes(core.readProcessData()) for _ in range(n)]


def driver_error(text):
    return pytest.raises(Ostrel.DriverException, match="^%s$" % text)


# -- process data in ----------------------------------------------------------------

def test_new_device_reads_zeros_and_reports_invalid(core):
    assert core.getStatusPdInvalid() is True
    first = core.readProcessData()
    assert type(first) is bytearray and first == bytearray(2)
    assert core.getStatusPdInvalid() is True and reads(core, 2) == [b"\0\0"] * 2


def test_samples_are_handed_out_in_order_and_the_last_repeats(core):
    core.setReadProcessData([A, B, C])
    assert core.getStatusPdInvalid() is True
    assert reads(core, 5) == [A, B, C, C, C]
    assert core.getStatusPdInvalid() is False and core.pdIndex == 2


def test_flags_per_sample(core):
    core.setReadProcessData([A, B, C], [False, True])
    statuses = []
    for _ in range(3):
        core.readProcessData()
        statuses.append(core.getStatusPdInvalid())
    assert statuses == [False, True, True]      # beyond the flags: the last one
    core.pdInInvalid = []
    assert core.getStatusPdInvalid() is None


def test_sample_function(core):
    positions = []

    def sample(i):
        positions.append(i)
        return bytes([i]), i % 2 == 1
    core.setReadProcessData(sample, invalid=True)
    assert core.getStatusPdInvalid() is True
    statuses = []
    for _ in range(4):
        core.readProcessData()
        statuses.append(core.getStatusPdInvalid())
    assert positions == [0, 1, 2, 3] and statuses == [False, True, False, True]


def test_sample_function_without_a_pair(core):
    core.setReadProcessData(lambda i: b"\x01")
    with pytest.raises(ValueError):
        core.readProcessData()
    assert core.pdIndex == -1 and core.pdInInvalid is False


def test_samples_are_not_checked_against_the_length(core):
    core.setReadProcessData([1, 2])
    assert reads(core, 1) == [b"\x01\x02"]


def test_returned_sample_is_a_copy(core):
    core.setReadProcessData([A])
    core.readProcessData()[0] = 0xFF
    assert reads(core, 1) == [A]


def test_reset_keeps_the_flags(core):
    core.setReadProcessData([A, B], [False])
    core.readProcessData()
    core._reset()
    assert core.pdIn == [bytearray(2)] and core.pdIndex == -1 and core.pdInInvalid == [False]


def test_no_samples_set(core):
    core.setReadProcessData(None)
    assert core.pdIn is None and core.pdInInvalid == [False]
    with driver_error("Process data in has no samples"):
        core.readProcessData()


@pytest.mark.parametrize("given,result", [
    (b"\x01\x02", [bytearray(b"\x01\x02")]),
    (bytearray(b"\x01\x02"), [bytearray(b"\x01\x02")]),
    ([1, 2, 3], [b"\x01\x02\x03"]),
    ([[1, 2], [3, 4]], [b"\x01\x02", b"\x03\x04"]),
    ([b"\x01", b"\x02"], [bytearray(b"\x01"), bytearray(b"\x02")]),
    ([b"\x01", [2, 3]], [bytearray(b"\x01"), b"\x02\x03"]),
    ((4, 5), [b"\x04\x05"]),
])
def test_convert_raw_samples(given, result):
    converted = M.SimCommon.convertPdInRaw(given)
    assert converted == result and [type(x) for x in converted] == [type(x) for x in result]


def test_convert_converts_a_given_list_in_place():
    samples = [b"\x01", [2]]
    assert M.SimCore.convertPdInRaw(samples) is samples and samples == [b"\x01", b"\x02"]


@pytest.mark.parametrize("given,error,text", [
    (5, ValueError, "Invalid raw data type: <class 'int'>"),
    ("ab", ValueError, "Invalid raw data type: <class 'str'>"),
    ([[1], 5], ValueError, "Invalid raw data type: <class 'int'>"),
    ([[256]], ValueError, None),
    ([], IndexError, None)])
def test_convert_refusals(core, given, error, text):
    with pytest.raises(error) as info:
        M.SimCommon.convertPdInRaw(given)
    if text:
        assert str(info.value) == text
    with pytest.raises(error):
        core.setReadProcessData(given)
    assert core.pdIn == [bytearray(2)] and core.pdInInvalid == [True]


# -- process data out ----------------------------------------------------------------

def test_write_process_data(core):
    pdOut = core.master.core.pdOut
    assert core.writeProcessData(bytearray(b"\x05")) == 0
    assert pdOut[1] == b"\x05" and type(pdOut[1]) is bytes
    core.writeProcessData(memoryview(b"\x06"))
    assert core.getWriteProcessData() == b"\x06"
    with driver_error("Process data out requires bytes data"):
        core.writeProcessData([1])
    with driver_error("Process data out expects 8 bit, data is 16 bit"):
        core.writeProcessData(b"\x01\x02")
    assert pdOut[1] == b"\x06"


def test_write_process_data_length_error_text():
    core = make_core(sensor_device(pdOutLen=16))
    with driver_error("Process data out expects 16 bit, data is 8 bit"):
        core.writeProcessData(b"\x01")


def test_transfer_process_data(core):
    core.setReadProcessData([A])
    assert core.transferProcessData(b"\x07") == bytearray(A)
    assert core.master.core.pdOut[1] == b"\x07"


def test_device_without_process_data_in():
    core = make_core(sensor_device(pdInLen=0))
    for call in (core.readProcessData, lambda: core.setReadProcessData([A])):
        with driver_error("Process data in is not available"):
            call()
    with driver_error("Process data in is not available"):
        core.transferProcessData(b"\x01")
    assert core.master.core.pdOut[1] == b"\x01"      # the write came first


def test_device_without_process_data_out():
    core = make_core(sensor_device(pdOutLen=0))
    core._resetPdValues()
    assert core.master.core.pdOut[1] is None
    core._valid = False                               # not checked here
    with driver_error("Process data out is not available"):
        core.getWriteProcessData()
    core._valid = True
    with driver_error("Process data out is not available"):
        core.writeProcessData(b"")


def test_output_valid_flag(core):
    assert core.setWriteProcessDataValid(False) == 0
    assert core.master.core.evPdOutStatus[1] == [False, False]


def test_invalid_device_refuses_process_data(core):
    core._valid = False
    for call in (core.readProcessData, lambda: core.writeProcessData(b"\x01"),
                 lambda: core.setReadProcessData([A]), lambda: core.setWriteProcessDataValid(1),
                 core.readDigitalInput, core.readSioInput, lambda: core.setReadSioInput(1)):
        with driver_error("Simulation device is invalid"):
            call()


# -- digital and SIO inputs ----------------------------------------------------------

def test_digital_input(core):
    assert [core.readDigitalInput() for _ in range(2)] == [0, 0]
    core.setReadDigitalInput([1, 0, 1])
    assert [core.readDigitalInput() for _ in range(5)] == [1, 0, 1, 1, 1]
    core.setReadDigitalInput(True)
    assert core.readDigitalInput() == 1 and core.diIndex == -1
    core.setReadDigitalInput(lambda i: i * 10)
    assert [core.readDigitalInput() for _ in range(3)] == [0, 10, 20]
    core._reset()
    assert core.readDigitalInput() == 0


def test_sio_input(core):
    core.setReadProcessData([A], [False])
    core.setReadSioInput(1)
    assert [core.readSioInput() for _ in range(2)] == [1, 1] and core.pdIndex == -1
    assert core.pdInInvalid == [False]
    assert bytes(core.readProcessData()) == b"\x01"   # the one value is the sample
    core.setReadSioInput([0, 1])
    assert [core.readSioInput() for _ in range(4)] == [0, 1, 1, 1]
    with pytest.raises(OverflowError):
        core.setReadSioInput(256)
    assert core.pdIn == (b"\x00", b"\x01") and core.pdIndex == 1


def test_sio_reads_the_process_data_samples(core):
    core.setReadProcessData([b"\x00\x01", b"\x01\x00"])
    assert [core.readSioInput() for _ in range(3)] == [1, 256, 256]
    core.setReadProcessData([A, B, C])
    assert core.readSioInput() == 0x0A0A and bytes(core.readProcessData()) == B


def test_sio_sample_function(core):
    calls = []

    def value(i):
        calls.append(i)
        return b"\x00\x02" if i == 0 else 7
    core.setReadSioInput(value)
    assert [core.readSioInput(), core.readSioInput()] == [2, 7] and calls == [0, 1]


# -- events ----------------------------------------------------------------------------

def test_trigger_event(core):
    args = (0x1234, "ERROR", "APPEARED", "DEVICE")
    assert core.getStatusEventAvailable() is False
    assert core.triggerEvent(*args) is None
    assert core.master.events == [(1, *args, 0)]
    assert core.getStatusEventAvailable() is True
    core.triggerEvent(*args, delay=0.5)
    assert core.master.events[-1] == (1, *args, 0.5)


def test_trigger_event_needs_a_plugged_in_valid_device():
    core = make_core(sensor_device(), plugged=False)
    with pytest.raises(Ostrel.SimNotPluggedinException):
        core.triggerEvent(1, 2, 3, 4)
    core._pluggedin, core._valid = True, False
    with driver_error("Simulation device is invalid"):
        core.triggerEvent(1, 2, 3, 4)
    assert core.master.events == []
