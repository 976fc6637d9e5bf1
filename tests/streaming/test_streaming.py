"""Process-data streaming end to end on a fake family: the start with its
argument checks, event-checking pause and timer, timed and hardware streams
into the table and the file, the timer period and its failures, the stop with
its targets and the time estimate."""
import threading

import pytest

from brevant.base import Ostrel
from brevant.base import _PelvaneBase as pb
from fake_stream import PdHost, arm
from support import wait_for


def lines(host, level):
    return host._logger.texts(level)


def stop(m, *args):
    timer = m._pdTimer
    table = m.streamProcessDataStop(*args)
    assert not timer.is_alive()
    return table


# ---------------------------------------------------------------------------
# Start


@pytest.mark.parametrize("sample", [0, -5])
def test_sample_time_refused_before_anything_happens(sm, host, sample):
    with pytest.raises(ValueError, match="Sample time should be > 0"):
        sm.streamProcessDataStart(1, sampleTimeMs=sample, iodd=host)
    assert sm.calls == [] and host.selected == 0


def test_arguments_given_twice(sm):
    def cb(data):
        pass

    with pytest.raises(ValueError, match="Callback is specified twice. Use only one of both"):
        sm.streamProcessDataStart(1, cb, callback=cb)
    with pytest.raises(ValueError, match="Plot is specified twice. Use only one of both"):
        sm.streamProcessDataStart(1, [None, "index", "value"], plot=True)
    assert sm._pdTimer is None and sm.events == 0


def test_plot_without_matplotlib(sm, monkeypatch):
    monkeypatch.setattr(pb, "plt", None)
    sm._pdErrors = 3
    with pytest.raises(Ostrel.TalvoxException,
                       match="Please install `matplotlib` library to use the plot functionality"):
        sm.streamProcessDataStart(1, plot=True)
    assert sm._pdErrors == 0 and sm._pdTimer is None


def test_empty_selection_is_made_and_missing_process_data_refused(sm):
    h = PdHost(desc=None)
    h.selection = []
    with pytest.raises(Ostrel.TalvoxException, match="No process data in definition available"):
        sm.streamProcessDataStart(1, iodd=h)
    assert h.selected == 1 and sm.events == 0 and not sm._threadLock.locked()


@pytest.mark.parametrize("result,request_ms,period,warned", [
    ((-1, 50), 50, 0.05, None),
    ((0, 100), 100, 0.2, None),
    ((0, 1000), 1000, 0.5, None),
    ((0, 10.0), 10, 0.2, None),
    ((0, 12), 10, 0.2, "Stream process data sample time set to 12 ms (requested: 10 ms)"),
    ((-1, 10), 3, 0.01, "Stream process data sample time set to 10 ms (requested: 3 ms)"),
])
def test_start_result_sets_mode_period_and_warning(sm, host, result, request_ms, period, warned):
    sm.startResult = result
    sm.streamProcessDataStart(2, sampleTimeMs=request_ms)
    timer = sm._pdTimer
    assert timer.name == "StreamTimer (STRM: 127.0.0.5 port 2)" and timer.is_alive()
    assert timer.interval == pytest.approx(period) and timer._fixedSchedule is True
    assert sm._pdTimedReading is (result[0] < 0) and sm._pdSampleTimeMs == result[1]
    assert lines(host, "warning") == ([warned] if warned else [])
    hw = result[0] == 0
    assert lines(host, "info")[0] == "Starting PD stream timer: 127.0.0.5 (period %ss, " \
        "sampleTime %sms, hw=%s)" % (timer.interval, result[1], hw)
    stop(sm)


@pytest.mark.parametrize("failure,text", [
    ("code", "Failed to start process data stream: code 0x1A"),
    ("raise", "master gone"),
])
def test_failed_start_leaves_driver_idle_and_file_closed(sm, tmp_path, failure, text):
    if failure == "code":
        sm.startResult = (26, 100)
    else:
        sm.startError = Ostrel.CommException("master gone")
    with pytest.raises(Ostrel.TalvoxException, match=text):
        sm.streamProcessDataStart(1, str(tmp_path / "s.tsv"))
    assert sm.calls[-1] == "enableEventChecking" and sm.events == 0
    assert sm._pdTimer is None and sm._pdFile is None and sm._pdWriter is None
    assert not sm._threadLock.locked()
    # The next start is not refused and opens the file again.
    sm.startResult, sm.startError = (-1, 100), None
    sm.streamProcessDataStart(1, str(tmp_path / "s.tsv"))
    stop(sm)


def test_second_start_refused_while_running(sm, tmp_path):
    sm.startResult = (0, 1000)
    sm.streamProcessDataStart(2, str(tmp_path / "a.tsv"))
    timer, table, file = sm._pdTimer, sm._pdTable, sm._pdFile
    sm._pdErrors = 4
    with pytest.raises(Ostrel.TalvoxException, match="Process data streaming already running"):
        sm.streamProcessDataStart(1, str(tmp_path / "b.tsv"))
    assert (sm._pdTimer, sm._pdTable, sm._pdFile) == (timer, table, file)
    assert sm._pdErrors == 0 and not (tmp_path / "b.tsv").exists()
    assert sm.isStreamingActive() and sm.isStreamingActive(2) and not sm.isStreamingActive(1)
    stop(sm)
    assert sm.isStreamingActive() is False and sm.isStreamingActive(2) is False


# ---------------------------------------------------------------------------
# Timed and hardware streams end to end


def test_timed_stream_to_file_stops_at_count(sm, host, tmp_path):
    path = tmp_path / "stream.tsv"
    sm.streamProcessDataStart(2, path, sampleTimeMs=10, timedSampling=True)
    assert sm.calls[:3] == ["_checkRefreshConnection", "disableEventChecking",
                            ("start", 2, 10, True)]
    table = stop(sm, None, 5)
    assert len(table) == 5 and table.field_names == ["time", "PD (bytes)"]
    assert [r[1] for r in table.rows] == [bytes([1, 0xA4, i]) for i in range(1, 6)]
    # Every read is one timed read of the port, made under the communication lock.
    assert all(r[:3] == (2, ("stat", 2), True) and r[3] for r in sm.reads)
    data = path.read_bytes()
    assert data == b"time\tPD (bytes)\r\n" + b"".join(
        b"\t01 A4 %02X\r\n" % i for i in range(1, 6))
    assert sm._pdFile is None and sm.events == 0 and sm.calls[-1] == "enableEventChecking"
    assert "stopCmd" not in sm.calls and sm._pdMaxNum == 5
    assert lines(host, "info")[-1] == "Stopped PD stream timer: 127.0.0.5 (read 5 values)"


def test_record_stream_with_time_format_and_append(sm, tmp_path):
    h = PdHost(PdHost.RECORD)
    path = tmp_path / "rec.tsv"
    path.write_bytes(b"old\r\n")
    sm.streamProcessDataStart(1, str(path), 10, True, h, "%H:%M", True, readNamedValues=False)
    table = stop(sm, None, 2)
    assert table.field_names == ["time", "Temperature (IntegerT)", "Status (BooleanT)"]
    assert [r[1:] for r in table.rows] == [[0x1A4, True], [0x1A4, False]]
    assert h.parsed[0] == (bytes([1, 0xA4, 1]), False)
    stamp = table.rows[0][0].strftime("%H:%M")
    assert path.read_bytes() == b"old\r\n" + b"%s\t420\tTrue\r\n%s\t420\tFalse\r\n" % (
        stamp.encode(), table.rows[1][0].strftime("%H:%M").encode())


def test_hardware_stream_stop_sends_stop_and_reads_to_the_end(sm, host):
    seen = []
    sm.startResult = (0, 10)
    sm.push(b"\x01", b"\x02")
    sm.streamProcessDataStart(3, callback=lambda d: seen.append(
        (d["value"], sm._threadLock.locked(), sm._commThreadLock.locked())))
    assert wait_for(lambda: len(sm._pdTable) == 2)
    sm.afterStop = [b"\x03"]
    table = stop(sm)
    assert [r[1] for r in table.rows] == [b"\x01", b"\x02", b"\x03"]
    assert sm.calls[-2:] == ["stopCmd", "enableEventChecking"]
    # The last read looks for the end of the stream after what is left.
    assert sm.parseCalls[-1] == (None, True) and sm._pdStreamEnd
    assert sm.parseCalls[-2] == (b"\x03", True)
    # No driver lock is held while the callback runs, the final samples' too.
    assert [v for s in seen for v in s[0]] == [1, 2, 3]
    assert all(s[1:] == (False, False) for s in seen)


def test_stop_all_threads_ends_the_stream(sm):
    sm.startResult = (-1, 10)
    sm.streamProcessDataStart(1, sampleTimeMs=10)
    assert wait_for(lambda: len(sm._pdTable) >= 1)
    timer = sm._pdTimer
    sm.stopAllThreads()
    timer.join(2)
    assert sm._pdTimer is None and not timer.is_alive() and sm.events == 0


def test_stop_ended_by_another_stop_while_waiting(sm):
    sm.startResult = (-1, 10)
    sm.streamProcessDataStart(1, sampleTimeMs=10)
    assert wait_for(lambda: len(sm._pdTable) >= 1)
    result = []
    waiter = threading.Thread(target=lambda: result.append(sm.streamProcessDataStop(None, 10**6)))
    waiter.start()
    assert wait_for(lambda: sm._pdMaxNum == 10**6)
    sm.streamProcessDataStop()
    waiter.join(5)
    assert result == [sm._pdTable] and sm._pdTimer is None
    # One start, one enable of event checking.
    assert sm.events == 0 and sm.calls.count("enableEventChecking") == 1


def test_timer_period_without_communication_lock(sm):
    arm(sm, timed=True)
    sm._commThreadLock = None
    sm._pdStreamTimerCallback()
    assert len(sm._pdTable) == 1 and sm._pdErrors == 0


# ---------------------------------------------------------------------------
# Timer period


def test_period_without_lock_is_counted_and_warned(sm, host):
    sm.startResult = (-1, 10)
    sm.streamProcessDataStart(1, sampleTimeMs=10)
    sm._pdTimer.cancel()
    sm._pdTimer.join(2)
    host._logger._logLevel = 9
    errors = sm._pdErrors
    holder = threading.Event()
    release = threading.Event()

    def hold():
        with sm._commThreadLock:
            holder.set()
            release.wait(5)

    t = threading.Thread(target=hold)
    t.start()
    holder.wait(5)
    try:
        with pytest.warns(UserWarning, match="Failed to get lock"):
            sm._pdStreamTimerCallback()
    finally:
        release.set()
        t.join(5)
    assert sm._pdErrors == errors + 1
    error = lines(host, "error")[-1]
    assert error.startswith("PD stream callback error: Failed to get lockTraceback")
    # The next period reads again.
    n = len(sm._pdTable)
    sm._pdStreamTimerCallback()
    assert len(sm._pdTable) == n + 1 and not sm._commThreadLock.locked()


@pytest.mark.parametrize("stop", [KeyboardInterrupt, SystemExit])
def test_period_lets_a_stop_through(sm, stop):
    # Only the ordinary errors of a period are counted and survived.
    arm(sm, timed=True)
    sm.readError = stop()
    with pytest.raises(stop):
        sm._pdStreamTimerCallback()
    assert sm._pdErrors == 0
    sm.readError = None
    sm._pdStreamTimerCallback()
    assert len(sm._pdTable) == 1


def test_failing_callback_counts_and_stream_goes_on(sm, host):
    calls = []

    def cb(idx, times, values):
        calls.append(idx)
        raise RuntimeError("host callback broke")

    sm.startResult = (-1, 10)
    with pytest.warns(UserWarning, match="host callback broke"):
        sm.streamProcessDataStart(1, cb, sampleTimeMs=10)
        assert wait_for(lambda: sm._pdErrors >= 3)
        table = stop(sm)
    assert len(table) >= 3 and calls[:3] == [[1], [2], [3]]
    assert lines(host, "error") == []   # level below debug: warnings only


# ---------------------------------------------------------------------------
# Stop and timing


def test_not_started(sm):
    for op in (sm.streamProcessDataStop, sm.streamProcessDataEstimatedTime,
               sm._streamProcessDataStopTime):
        with pytest.raises(Ostrel.TalvoxException,
                           match="Process data streaming not started. Please start first."):
            op()
    assert sm.getStreamTable() is None and sm.streamProcessDataGetNumErrors() == 0


@pytest.mark.parametrize("rows,sample,number,duration,target", [
    (0, 10, 0, 0, (0, 0)),
    (120, 10, 100, 0, (0, 0)),
    (0, 10, 0, 2, (200, 2.0)),
    (0, 10, 0, 0.001, (1, 0.01)),
    (0, 10, 50, 2, (50, 0.5)),
    (10, 10, 20, 0, (20, 0.2)),
    (0, 100, 0, 0.3, (3, 0.3)),
])
def test_stop_target(sm, rows, sample, number, duration, target):
    arm(sm, sampleTimeMs=sample)
    for i in range(rows):
        sm._pdTable.add_row([i, b"\x00"])
    sm._pdTimer = object()
    try:
        got = sm._streamProcessDataStopTime(None, number, duration)
        assert got[0] == target[0] and got[1] == pytest.approx(target[1])
        assert sm.streamProcessDataEstimatedTime(1, number, duration) == pytest.approx(target[1])
    finally:
        sm._pdTimer = None


def test_stop_without_any_data_fails_after_first_data_limit(sm, tmp_path):
    sm.readError = Ostrel.CommException("no answer")
    sm.startResult = (-1, 10)
    with pytest.warns(UserWarning):
        sm.streamProcessDataStart(1, str(tmp_path / "s.tsv"), sampleTimeMs=10)
        with pytest.raises(Ostrel.TalvoxException, match="^No stream data found"):
            sm.streamProcessDataStop(maxNumber=5)
    assert sm._pdTimer is None and sm._pdFile is None and sm.events == 0


def test_stop_whose_samples_stall_does_not_wait_forever(sm):
    sm.readError, sm.failAfter = Ostrel.CommException("gone"), 3
    sm.STREAM_STALL_SECS = 0.3
    sm.startResult = (-1, 10)
    with pytest.warns(UserWarning):
        sm.streamProcessDataStart(1, sampleTimeMs=10)
        with pytest.raises(Ostrel.TalvoxException,
                           match="No new stream data: stopped with 3 of 10 values"):
            sm.streamProcessDataStop(maxNumber=10)
    assert sm._pdTimer is None and sm.events == 0 and len(sm.getStreamTable()) == 3


def test_failing_stop_command_still_cleans_up(sm, tmp_path):
    sm.startResult = (0, 10)
    sm.streamProcessDataStart(1, str(tmp_path / "s.tsv"))
    sm.streamProcessDataStopCmd = lambda: (_ for _ in ()).throw(Ostrel.CommException("lost"))
    with pytest.raises(Ostrel.CommException, match="lost"):
        sm.streamProcessDataStop()
    assert sm._pdTimer is None and sm._pdFile is None and sm.events == 0
    assert not sm._threadLock.locked()


