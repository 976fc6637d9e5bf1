"""Data paths of the simulated master core: parameter and process-data
routing to the plugged devices, the per-port output buffers, data-storage
records, status flags, digital and SIO inputs and outputs and BLOB content."""
import pytest

from brevant.base import Ostrel
from host.sim_device import PASSWORD, SETPOINT, blob_device, sensor_device
from host.sim_master_core import MD, Rig

Mode, DS = MD.Mode, MD.DataStorageCfg
A, B = b"\x0a", b"\x0b"
ZERO = bytearray(b"\x00")


@pytest.fixture
def rig():
    """A 4-port master with a sensor (2 octets in, 1 out) at ports 1 and 2."""
    r = Rig()
    r.hosts = {port: sensor_device() for port in (1, 2)}
    for port, host in r.hosts.items():
        r.plug(host, port)
    return r


def dev(rig, port):
    return rig.hosts[port]._dev


# -- parameters --------------------------------------------------------------------

def test_parameters_need_an_io_link_port(rig):
    core = rig.core
    for port, mode in ((0, Mode.OPERATE), (1, Mode.SIO_OUTPUT), (2, Mode.INACTIVE)):
        core.setPortConfig(port, mode)
        with pytest.raises(Ostrel.IOLinkException) as exc:
            core.read(port, SETPOINT)
        assert str(exc.value) == "IO-Link error code 0x0001"
        with pytest.raises(Ostrel.IOLinkException):
            core.write(port, SETPOINT, 0, b"\x00\x05", None)
    assert dev(rig, 1).read(SETPOINT) == b"\x00\x64"  # the refused write never reached it

    host = rig.hosts[1]
    with pytest.raises(Ostrel.IOLinkException) as exc:
        core.read(1, SETPOINT, 0, None, host)
    assert str(exc.value) == str(Ostrel.IOLinkException(1, host))


@pytest.mark.parametrize("mode", [Mode.PREOPERATE, Mode.OPERATE, Mode.OPERATE_FALLBACK])
def test_parameters_reach_the_device(rig, mode):
    core = rig.core
    core.setPortConfig(1, mode)
    assert core.write(1, SETPOINT, 0, b"\x00\x05", None) == 0
    assert core.read(1, SETPOINT) == b"\x00\x05" == dev(rig, 1).read(SETPOINT)
    assert dev(rig, 2).read(SETPOINT) == b"\x00\x64"
    # The device's own refusals pass through.
    with pytest.raises(Ostrel.IOLinkException, match="Access denied"):
        core.read(1, PASSWORD)


# -- process data in -------------------------------------------------------------

def test_read_process_data_per_port_argument(rig):
    core = rig.core
    core.setReadProcessData(2, [b"\x01\x02"])
    sample = bytearray(b"\x01\x02")
    assert core.readProcessData(2, None) == sample
    assert core.readProcessData([2], None) == [sample]
    assert core.readProcessData(2.0, None) == sample
    assert core.readProcessData(None, None) == [ZERO, bytearray(2), sample, ZERO]
    assert core.readProcessData(-2, None) == sample
    assert core.readProcessData(99, None) == ZERO
    assert core.readProcessData([], None) == []


def test_set_read_process_data_spreads_values_over_ports(rig):
    r = Rig(numPorts=3, address="sim-3")
    hosts = [sensor_device() for _ in range(3)]
    for port, host in enumerate(hosts):
        r.plug(host, port)
    core = r.core

    core.setReadProcessData(None, [1, 2, 3])  # numbers: one sample for every port
    assert core.readProcessData(None, None) == [bytearray(b"\x01\x02\x03")] * 3

    core.setReadProcessData(None, [A, B], [False, True])
    for port in range(3):
        assert core.getStatusPdInvalid(port) is True  # nothing read yet
    assert core.readProcessData(None, None) == [bytearray(A), bytearray(B), bytearray(B)]
    assert [core.getStatusPdInvalid(p) for p in range(3)] == [False, True, True]

    core.setReadProcessData(1, [A, B])  # one port: the list is its sequence
    assert [core.readProcessData(1, None) for _ in range(3)] == \
        [bytearray(A), bytearray(B), bytearray(B)]


def test_set_read_process_data_counts_ports_without_device(rig):
    core = rig.core
    core.setReadProcessData([0, 3, 2], [A, B, b"\x0c"])
    assert core.readProcessData(2, None) == bytearray(b"\x0c")
    core.setReadProcessData([0, 3, 2], [A, B])
    assert core.readProcessData(2, None) == bytearray(B)
    assert core.getStatusPdInvalid(0) is True


def test_process_data_status_without_device():
    core = Rig().core
    core._valid = False
    assert core.getStatusPdInvalid(3) is True


# -- process data out -------------------------------------------------------------

@pytest.mark.parametrize("ports, pdOut, ret, stored", [
    (None, [A, B], [0, 0], [A, B, ZERO, ZERO]),
    (None, A, [0, 0, 0, 0], [A, A, A, A]),
    (None, (A, B), [0, 0, 0, 0], [A, B, B, B]),
    ([0, 1, 2], [A, B], [0, 0, 0], [A, B, B, ZERO]),
    (3, A, 0, [ZERO, ZERO, ZERO, A]),
    (-1, [A, B], 0, [ZERO, ZERO, ZERO, A]),
    ([3], bytearray(B), [0], [ZERO, ZERO, ZERO, bytearray(B)]),
    (None, [], [], [ZERO] * 4),
])
def test_write_process_data(ports, pdOut, ret, stored):
    core = Rig().core
    assert core.writeProcessData(ports, pdOut, None) == ret
    assert core.pdOut == stored
    assert [type(v) for v in core.pdOut] == [type(v) for v in stored]


def test_write_process_data_failures():
    core = Rig().core
    with pytest.raises(IndexError):
        core.writeProcessData([0, 4], A, None)
    assert core.pdOut[0] == A  # the ports before it are written
    with pytest.raises(IndexError):
        core.writeProcessData(1, [], None)
    assert core.pdOut[1] == ZERO
    core._valid = False
    with pytest.raises(Ostrel.DriverException):
        core.writeProcessData(2, A, None)
    assert core.pdOut[2] == ZERO


@pytest.mark.parametrize("pdOut", [5, "text", [1, 2], None])
def test_write_process_data_takes_octets_only(pdOut):
    core = Rig().core
    with pytest.raises(Ostrel.DriverException, match="^Process data out requires bytes data$"):
        core.writeProcessData(1, pdOut, None)
    assert core.pdOut[1] == ZERO


def test_write_process_data_copies_other_buffers():
    core = Rig().core
    buffer = bytearray(b"\x01\x02")
    core.writeProcessData(0, memoryview(buffer), None)
    buffer[0] = 9
    assert core.pdOut[0] == b"\x01\x02" and type(core.pdOut[0]) is bytes


def test_transfer_process_data(rig):
    core = rig.core
    core.setReadProcessData(1, [b"\x01\x02"])
    assert core.transferProcessData(1, A, None) == bytearray(b"\x01\x02")
    assert core.pdOut[1] == A
    assert core.transferProcessData([0, 1], [B, A], None) == [ZERO, bytearray(b"\x01\x02")]
    assert core.pdOut[0] == ZERO  # no device, nothing written
    # Unlike a write, a short list is not stretched over the ports.
    with pytest.raises(IndexError):
        core.transferProcessData([0, 1, 2], [A, B], None)
    assert core.pdOut[1] == B
    # The device checks what it is given.
    with pytest.raises(Ostrel.DriverException, match="expects 8 bit, data is 16 bit"):
        core.transferProcessData(2, b"\x01\x02", None)


@pytest.mark.parametrize("mode, outBytes, written, view", [
    (Mode.INACTIVE, 32, bytes(range(40)), bytes(range(32))),
    (Mode.OPERATE, 32, bytes(range(40)), bytes(range(32))),
    (Mode.OPERATE, 32, b"\x01\x02", b"\x01\x02"),
    (Mode.OPERATE, 32, bytearray(b"\x01\x02"), bytearray(b"\x01\x02")),
    (Mode.OPERATE, 0, b"\x01\x02", b"\x00"),
    (Mode.SIO_INPUT, 32, b"\x01\x02", b"\x00"),
    (Mode.SIO_OUTPUT, 32, b"\x01\x02", b"\x02"),
    (Mode.SIO_OUTPUT, 32, b"", b""),
])
def test_write_process_data_view(mode, outBytes, written, view):
    core = Rig().core
    core.setPortConfig(0, mode, None, 32, outBytes)
    core.writeProcessData(0, written, None)
    got = core.getWriteProcessData(0, None)
    assert got == view and type(got) is type(view)


def test_write_process_data_view_of_fresh_ports_and_of_sio_writes():
    core = Rig().core
    assert core.getWriteProcessData(None, None) == [ZERO] * 4
    assert type(core.getWriteProcessData(1, None)) is bytearray
    core.setPortConfig(1, Mode.SIO_OUTPUT)
    assert core.getWriteProcessData(1, None) == b"\x00"
    core.writeSioOutput(1, 1, None)
    assert core.getWriteProcessData(1, None) == b"\x01"
    with pytest.raises(IndexError):
        core.getWriteProcessData(4, None)


# -- data storage and status flags -------------------------------------------------

def test_data_storage_records():
    core = Rig().core
    first, second = core.getDataStorage(0), core.getDataStorage(0)
    assert first == (0, 0, 0, [], {}, 0)
    assert first[3] is not second[3] and first[4] is not second[4]
    indexes, data = [16, 17], {16: b"\x01"}
    assert core.setDataStorage(2, 5, 7, 1234, indexes, data, 0) is None
    record = core.getDataStorage(2)
    assert record == (5, 7, 1234, [16, 17], data, 0)
    assert record[3] is indexes and record[4] is data
    assert core.getDataStorage(1) == (0, 0, 0, [], {}, 0)
    with pytest.raises(IndexError):
        core.setDataStorage(4, 5, 7, 1234, indexes, data, 0)
    core._valid = False
    with pytest.raises(Ostrel.DriverException):
        core.getDataStorage(2)
    with pytest.raises(Ostrel.DriverException):
        core.setDataStorage(1, 5, 7, 1234, indexes, data, 0)
    assert core._dataStorage[1] is None


@pytest.mark.parametrize("cfg, enabled, invalidWithout", [
    (DS.DISABLED, False, False), (DS.ENABLED, True, False), (DS.UPLOAD, True, True),
    (DS.DOWNLOAD, True, True), (DS.UPLOAD_DOWNLOAD, True, True)])
def test_data_storage_configuration_checks(cfg, enabled, invalidWithout):
    core = Rig().core
    core.setPortConfig(1, dsCfg=cfg)
    assert core._getDsConfig("1") is cfg
    assert core._isDsEnabled(1) is enabled
    assert core._isDsInvalid(cfg, 1) is invalidWithout
    core.setDataStorage(1, 5, 7, 1, [], {}, 0)
    assert core._isDsInvalid(core._getDsConfig(1), 1) is False


def test_status_flags():
    core = Rig().core
    assert core.getStatusEventAvailable() == [False] * 4
    core.evPdOutStatus[2][0] = True
    core._valid = False
    assert core.getStatusEventAvailable(2) is True
    assert core.getStatusEventAvailable() == [False, False, True, False]
    assert Rig(numPorts=0, address="sim-none").core.getStatusEventAvailable() == []
    for args in ((), (1,), (None, 5)):
        with pytest.raises(Ostrel.NotSupportedBySimDeviceException,
                           match="^Function not supported by simulation device$"):
            core.readEvent(*args)


def test_device_sets_the_output_valid_flag(rig):
    assert dev(rig, 2).setWriteProcessDataValid(False) == 0
    assert rig.core.evPdOutStatus[2] == [False, False]


# -- digital and SIO inputs --------------------------------------------------------

def test_read_inputs_per_port_argument(rig):
    core = rig.core
    core.setReadDigitalInput(1, 1)
    assert core.readDigitalInput(3, None) == 0 and core.readDigitalInput([3], None) == [0]
    assert core.readDigitalInput(None, None) == [0, 1, 0, 0]
    assert core.readSioInput(99, None) == 0
    core.setReadSioInput(1, 1)
    assert core.readSioInput(1, None) == 1
    # The SIO input is the process-data input: set process data reads as a number.
    core.setReadProcessData(2, [b"\x01\x02"])
    assert core.readSioInput([2], None) == [258]


@pytest.mark.parametrize("ports, value, reads", [
    (2, [1, 0, 1], {2: [1, 0, 1, 1, 1]}),
    (None, [1, 0], {0: [1, 1], 1: [0, 0], 2: [0, 0]}),
    ([0, 1], [[1, 0], [0, 1]], {0: [1, 0, 0], 1: [0, 1, 1]}),
    ([0, 3, 2], [5, 6, 7], {2: [7, 7]}),
    ([0, 3, 2], [5, 6], {2: [6]}),
    (None, "1", {0: [1], 2: [1]}),
    (1, lambda n: 10 + n, {1: [10, 11, 12]}),
])
def test_set_read_digital_input(ports, value, reads):
    r = Rig(numPorts=4, address="sim-di")
    for port in (0, 1, 2):
        r.plug(sensor_device(), port)
    r.core.setReadDigitalInput(ports, value)
    for port, expected in reads.items():
        assert [r.core.readDigitalInput(port, None) for _ in expected] == expected


def test_set_inputs_refused_by_the_device(rig):
    with pytest.raises(OverflowError):
        rig.core.setReadSioInput([1, 2], [7, 300])
    assert rig.core.readSioInput(1, None) == 7  # the port before it holds its value
    with pytest.raises(ValueError):
        rig.core.setReadDigitalInput(1, "on")


# -- digital and SIO outputs -------------------------------------------------------

@pytest.mark.parametrize("ports, value, stored", [
    (None, [1, 0], [1, 0, 0, 0]),
    (2, [1, 0], [0, 0, 1, 0]),
    (-1, 1, [0, 0, 0, 1]),
    (None, 2.7, [2, 2, 2, 2]),
    ([0, 1], [True, "1"], [1, 1, 0, 0]),
    ([], [], [0, 0, 0, 0]),
])
def test_write_digital_output(ports, value, stored):
    core = Rig().core
    assert core.writeDigitalOutput(ports, value, None) == 0
    assert core._digitalOutput == stored
    assert core.getWriteDigitalOutput(None, None) == stored
    assert core.getWriteDigitalOutput(ports if isinstance(ports, int) else 0, None) == \
        stored[ports if isinstance(ports, int) else 0]


def test_write_digital_output_failures():
    core = Rig().core
    with pytest.raises(ValueError):
        core.writeDigitalOutput([0, 1], [1, "x"], None)
    assert core._digitalOutput == [1, 0, 0, 0]
    with pytest.raises(IndexError):
        core.writeDigitalOutput([2, 5], 1, None)
    assert core._digitalOutput[2] == 1
    with pytest.raises(IndexError):
        core.writeDigitalOutput(3, [], None)
    with pytest.raises(IndexError):
        core.getWriteDigitalOutput(-5, None)


@pytest.mark.parametrize("value, octets", [(0, b"\x00\x00"), (1, b"\x00\x01"),
                                           (256, b"\x01\x00"), (65535, b"\xff\xff")])
def test_sio_output(value, octets):
    core = Rig().core
    assert core.writeSioOutput(0, value, None) == 0
    assert core.pdOut[0] == octets and core.getWriteSioOutput(0, None) == value
    assert core.getWriteSioOutput(None, None) == [value, 0, 0, 0]


@pytest.mark.parametrize("value", [65536, -1])
def test_sio_output_out_of_range(value):
    core = Rig().core
    with pytest.raises(OverflowError):
        core.writeSioOutput([1, 0], [1, value], None)
    assert core.pdOut[1] == b"\x00\x01" and core.pdOut[0] == ZERO


def test_outputs_after_process_data_and_after_unplugging(rig):
    core = rig.core
    assert core.getWriteDigitalOutput(1, None) == 0 and core.getWriteSioOutput(1, None) == 0
    core.writeProcessData(1, b"\x01\x02\x03", None)
    assert core.getWriteSioOutput(1, None) == 66051
    core.writeDigitalOutput(1, 1, None)
    core._unplugSimDevice(rig.hosts[1]._simdrv)
    assert core.getWriteDigitalOutput(1, None) == 0 and core.getWriteSioOutput(1, None) == 0


def test_conversions():
    C = type(Rig().core)
    assert [C._intVal(v) for v in (3, 2.7, -2.7, True, "12")] == [3, 2, -2, 1, 12]
    assert type(C._intVal(True)) is int
    assert C._intBytesVal(255) == b"\xff" and C._intBytesVal("7") == b"\x07"
    for bad in (256, -1):
        with pytest.raises(OverflowError):
            C._intBytesVal(bad)


# -- BLOB content ------------------------------------------------------------------

def test_blob_content_through_the_host():
    r = Rig(address="sim-blob")
    host = blob_device()
    r.plug(host, 1)
    core = r.core
    assert core.getBlobWritten(1, 5) == b""
    core.setBlobRead(1, -5, b"abc")
    assert host._dev._getBlobRead(5) == b"abc"
    core.setBlobRead(1, 5, b"xyz")
    assert host._dev._getBlobRead(-5) == b"xyz"
    host._dev._blobData[1] = b"written"
    assert core.getBlobWritten(1, -1) == b"written"
    for call in (lambda: core.setBlobRead(2, 1, b""), lambda: core.getBlobWritten(2, 1)):
        with pytest.raises(Ostrel.DriverException,
                           match="^No simulation device available at port 2$"):
            call()


# -- an invalid master refuses every data operation --------------------------------

@pytest.mark.parametrize("call", [
    lambda c: c.read(1, SETPOINT), lambda c: c.write(1, SETPOINT, 0, b"\x00", None),
    lambda c: c.readProcessData(1, None), lambda c: c.transferProcessData(1, A, None),
    lambda c: c.getWriteProcessData(1, None), lambda c: c.setReadProcessData(1, A),
    lambda c: c.readDigitalInput(1, None), lambda c: c.readSioInput(1, None),
    lambda c: c.writeDigitalOutput(1, 1, None), lambda c: c.getWriteSioOutput(1, None),
    lambda c: c.setReadDigitalInput(1, 1), lambda c: c.setBlobRead(1, 1, b""),
    lambda c: c.getBlobWritten(1, 1),
])
def test_invalid_master_refuses(rig, call):
    rig.base._active = False
    with pytest.raises(Ostrel.DriverException, match="^Simulation base and its components"):
        call(rig.core)
