"""The process-data stream generator of the simulated master core: sample
times, start and stop, the queue the parse step reads and a generator that
keeps serving through failing reads."""
import queue

import pytest

from brevant.base import Ostrel
from host.sim_device import no_iodd_device, sensor_device
from host.sim_master_core import Rig
from support import wait_for

ZERO = bytearray(b"\x00")


@pytest.fixture
def host(monkeypatch):
    """The registered host object."""
    h = no_iodd_device()
    monkeypatch.setattr(Ostrel.CommonDriverManager, "iodd", h)
    return h


@pytest.fixture
def rig(host):
    """A 4-port master with a sensor at port 1; its generator is stopped
    after the test."""
    r = Rig(address="sim-stream")
    r.sensor = sensor_device()
    r.plug(r.sensor, 1)
    yield r
    timer = r.core._pdStreamTimer
    if timer:
        timer.cancel()
        timer.join(2)


def drain(core):
    items = []
    while True:
        item = core.parseStreamProcessDataCmd(None, True)
        items.append(item)
        if item is None:
            return items


def test_streaming_limits():
    spec = Rig().core.getStreamingSpec()
    assert spec == (1, 10, 2550, 0.5) and type(spec[0]) is int


@pytest.mark.parametrize("sampleTimeMs, timed, ret", [
    (0, None, (1, 0)), (-5, None, (1, 0)),
    (5, None, (-1, 5.0)), (3000, None, (-1, 3000.0)), (100, True, (-1, 100.0)),
    (0.5, None, (-1, 0.5)),
])
def test_starts_without_generator(rig, sampleTimeMs, timed, ret):
    assert rig.core.streamProcessDataStartCmd(1, sampleTimeMs, timed) == ret
    assert rig.core._pdStreamTimer is None and rig.core._pdStreamData is None
    assert rig.core._pdPort is None


@pytest.mark.parametrize("sampleTimeMs, timed, text", [
    (0.3, None, "Too low sample time (min. is 10 ms, hw=True): sim-stream"),
    (5, False, "Too low sample time (min. is 10 ms, hw=True): sim-stream"),
    (0.3, True, "Too low sample time (min. is 0.5 ms, hw=False): sim-stream"),
    (3000, False, "Too high sample time (max. is 2550 ms, hw=True): sim-stream"),
    (70000, True, "Too high sample time (max. is 60000.0 ms, hw=False): sim-stream"),
])
def test_sample_time_out_of_range(rig, sampleTimeMs, timed, text):
    with pytest.raises(Ostrel.DriverException) as exc:
        rig.core.streamProcessDataStartCmd(1, sampleTimeMs, timed)
    assert str(exc.value) == text
    assert rig.core._pdStreamTimer is None and rig.core._pdStreamData is None


def test_generator_start_and_second_start(rig, host):
    core = rig.core
    assert core.streamProcessDataStartCmd(3) == (0, 100)
    timer = core._pdStreamTimer
    assert timer._fixedSchedule is True       # one sample per sample time from the start
    assert timer.name == "StreamPD (Sim: sim-stream port 3)"
    assert timer.interval == 0.1 and timer.is_alive() and timer._logger is host._logger
    assert core._pdPort == 3 and core._pdStreamData.empty()
    assert core.streamProcessDataStartCmd(1, 50) == (2, 0)
    assert core._pdStreamTimer is timer and core._pdPort == 3
    assert core.streamProcessDataStopCmd() is None
    timer.join(2)
    assert not timer.is_alive()


def test_sample_time_is_whole_milliseconds(rig):
    assert rig.core.streamProcessDataStartCmd(1, 15.7) == (0, 15)
    assert rig.core._pdStreamTimer.interval == 0.015


def test_generator_queues_samples_until_stopped(rig):
    core = rig.core
    samples = [bytes([0, n]) for n in range(1, 6)]
    core.setReadProcessData(1, samples)
    assert core.streamProcessDataStartCmd(1, 10) == (0, 10)
    data = core._pdStreamData
    assert wait_for(lambda: data.qsize() >= 3)
    first = core.parseStreamProcessDataCmd(None, False)
    assert first == bytearray(samples[0])
    timer = core._pdStreamTimer
    core.streamProcessDataStopCmd()
    assert core._pdStreamTimer is None and core._pdPort is None
    timer.join(2)
    assert not timer.is_alive()
    rest = drain(core)
    # In order, the last sample repeated, and the end marker after them.
    assert rest[-1] is None
    expected = [bytearray(s) for s in samples[1:]]
    got = rest[:-1]
    assert got[:len(expected)] == expected[:len(got)]
    assert all(s == bytearray(samples[-1]) for s in got[len(expected):])
    assert core.parseStreamProcessDataCmd(None, True) is None


def test_ticks_parse_and_stop(rig):
    core = rig.core
    # A long sample time: the ticks of this test are its own.
    assert core.streamProcessDataStartCmd(2, 2550) == (0, 2550)
    for _ in range(3):
        core._pdGenStreamTimerCallback()
    assert core.parseStreamProcessDataCmd("ignored", False) == ZERO
    assert core.parseStreamProcessDataCmd(None, True) == ZERO
    data = core._pdStreamData
    core.streamProcessDataStopCmd()
    assert drain(core) == [ZERO, None]
    assert core.parseStreamProcessDataCmd(None, True) is None
    with pytest.raises(queue.Empty):
        core.parseStreamProcessDataCmd(None, False)
    # Stopping again changes nothing; the queue stays until the next start.
    data.put(b"left")
    core.streamProcessDataStopCmd()
    assert core._pdStreamData is data and data.qsize() == 1
    assert core.streamProcessDataStartCmd(2, 2550) == (0, 2550)
    assert core._pdStreamData is not data and core._pdStreamData.empty()


def test_parse_before_any_start():
    core = Rig().core
    assert core.parseStreamProcessDataCmd(None, True) is None
    with pytest.raises(queue.Empty):
        core.parseStreamProcessDataCmd(None, False)


def test_start_without_registered_host(monkeypatch, rig):
    monkeypatch.setattr(Ostrel.CommonDriverManager, "iodd", None)
    assert rig.core.streamProcessDataStartCmd(1, 2550) == (0, 2550)
    assert rig.core._pdStreamTimer._logger is None and rig.core._pdStreamTimer.is_alive()
    rig.core.streamProcessDataStopCmd()


def test_invalid_master_neither_starts_nor_stops(rig):
    core = rig.core
    core._valid = False
    with pytest.raises(Ostrel.DriverException, match="^Simulation master instance is invalid$"):
        core.streamProcessDataStartCmd(1, 100)
    assert core._pdStreamTimer is None and core._pdStreamData is None
    core._valid = True
    core.streamProcessDataStartCmd(1, 2550)
    core._valid = False
    with pytest.raises(Ostrel.DriverException):
        core.streamProcessDataStopCmd()
    assert core._pdStreamTimer is not None
    core._valid = True


def test_failing_reads_are_counted_and_logged_once(rig, host):
    core = rig.core
    core.streamProcessDataStartCmd(1, 2550)
    core._valid = False
    for _ in range(3):
        core._pdGenStreamTimerCallback()
    assert core._pdStreamErrors == 3 and core._pdStreamData.empty()
    assert host._logger.texts("error") == [
        "StreamPD (Sim: sim-stream port 1): Simulation master instance is invalid"]
    core._valid = True
    core._pdGenStreamTimerCallback()
    assert core.parseStreamProcessDataCmd(None, False) == bytearray(2)
    core._valid = False
    core._pdGenStreamTimerCallback()
    assert len(host._logger.texts("error")) == 2  # a new run of failures
    core._valid = True


def test_generator_keeps_serving_after_failing_reads(rig):
    core = rig.core
    core.streamProcessDataStartCmd(1, 10)
    core._valid = False
    assert wait_for(lambda: core._pdStreamErrors >= 2)
    core._valid = True
    assert wait_for(lambda: not core._pdStreamData.empty())
    assert core._pdStreamTimer.is_alive()
