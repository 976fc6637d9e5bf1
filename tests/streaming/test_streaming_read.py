"""One reading call of a stream: samples drained from the master's stream or
read by timer become table rows, file lines and the data handed to the
host's callback."""
import datetime

import pytest

from brevant.base import Ostrel
from brevant.base import _PelvaneBase as pb
from fake_stream import PdHost, arm

T = datetime.datetime(2024, 1, 2, 3, 4, 5)
MS = datetime.timedelta(milliseconds=1)


class Recorder:
    def __init__(self):
        self.calls = []

    def __call__(self, data):
        self.calls.append(data)


def test_hardware_batch_times_indexes_and_values(sm):
    cb = Recorder()
    arm(sm, callback=cb, start=T)
    sm._pdTable.add_row([T, b"\x00"])
    sm._pdTable.add_row([T, b"\x00"])
    sm.push(b"\x0a\xff", b"\x01\x02", b"\x03")
    assert sm.readStreamProcessData() == 3
    assert [r[0] for r in sm._pdTable.rows[2:]] == [T, T + 10 * MS, T + 20 * MS]
    assert [r[1] for r in sm._pdTable.rows[2:]] == [b"\x0a\xff", b"\x01\x02", b"\x03"]
    (data,) = cb.calls
    assert data["index"] == [3, 4, 5]
    assert data["time"] == [T + 10 * MS, T + 20 * MS, T + 30 * MS]
    assert data["value"] == [0x0AFF, 258, 3]
    assert sm._pdStartTime > T + 30 * MS      # the next batch starts from now
    assert sm.parseCalls == [(b"\x0a\xff", False), (b"\x01\x02", False), (b"\x03", False)]


def test_nothing_buffered_touches_no_output(sm):
    cb = Recorder()
    arm(sm, callback=cb, start=T)
    assert sm.readStreamProcessData() == 0
    assert cb.calls == [] and sm.parseCalls == [] and sm._pdStartTime > T


def test_row_limit_drains_and_drops(sm, tmp_path):
    cb = Recorder()
    arm(sm, callback=cb, filename=str(tmp_path / "s.tsv"))
    sm.push(b"\x01", b"\x02")
    sm._pdMaxNum = 1
    assert sm.readStreamProcessData() == 1
    sm.push(b"\x03")
    assert sm.readStreamProcessData() == 0
    assert not sm.buffer and len(sm._pdTable) == 1 and len(cb.calls) == 1
    sm._pdFile.flush()
    assert (tmp_path / "s.tsv").read_bytes() == b"time\tPD (bytes)\r\n\t01\r\n"


@pytest.mark.parametrize("stopReply,ended", [(True, True), (False, False)])
def test_finishing_read_asks_for_the_end_of_stream(sm, stopReply, ended):
    arm(sm)
    sm.stopReply = stopReply
    assert sm.readStreamProcessData(True) == 0
    assert sm.parseCalls == [(None, True)] and sm._pdStreamEnd is ended


def test_timed_reading_reads_one_sample_stamped_when_read(sm):
    arm(sm, port=3, timed=True, start=T)
    before = datetime.datetime.now()
    assert sm.readStreamProcessData() == 1
    assert sm.readStreamProcessData() == 1
    after = datetime.datetime.now()
    stamps = [r[0] for r in sm._pdTable.rows]
    assert before <= stamps[0] <= stamps[1] <= after
    assert [r[:3] for r in sm.reads] == [(3, ("stat", 3), True)] * 2


@pytest.mark.parametrize("make,form", [
    (lambda seen: lambda d: seen.append(d), "cdata"),
    (lambda seen: lambda d, extra=None: seen.append(d), "cdata"),
    (lambda seen: lambda *args: seen.append(args[0]), "cdata"),
    (lambda seen: lambda i, t, v: seen.append((i, t, v)), "three"),
    (lambda seen: lambda i, t, v=None: seen.append((i, t, v)), "three"),
])
def test_record_stream_callback_forms_and_file(sm, tmp_path, make, form):
    seen = []
    h = PdHost(PdHost.RECORD)
    arm(sm, iodd=h, callback=make(seen), filename=str(tmp_path / "r.tsv"), start=T,
        format="%S.%f")
    sm._pdStreamReadNamedValues = True
    sm.push(b"\x00\x15\x01", b"\xff\xfe\x00")
    assert sm.readStreamProcessData() == 2
    values = [{"Temperature": 21, "Status": True}, {"Temperature": -2, "Status": False}]
    if form == "three":
        assert seen == [([1, 2], [T + 10 * MS, T + 20 * MS], values)]
    else:
        assert seen[0] == {"index": [1, 2], "time": [T + 10 * MS, T + 20 * MS],
                           "Temperature": [21, -2], "Status": [True, False]}
    assert h.parsed == [(b"\x00\x15\x01", True), (b"\xff\xfe\x00", True)]
    assert [r[1:] for r in sm._pdTable.rows] == [[21, True], [-2, False]]
    sm._pdFile.flush()
    assert (tmp_path / "r.tsv").read_bytes().split(b"\r\n")[1:3] == [
        b"05.000000\t21\tTrue", b"05.010000\t-2\tFalse"]


def test_single_value_stream_three_parameter_callback(sm):
    seen = []
    arm(sm, iodd=PdHost(PdHost.SINGLE), callback=lambda i, t, v: seen.append(v))
    sm.push(b"\x01\x00")
    sm.readStreamProcessData()
    assert sm._pdTable.field_names == ["time", "Distance (UIntegerT)"] and seen == [[256]]


def test_failure_keeps_earlier_samples_and_skips_callback(sm, tmp_path):
    cb = Recorder()
    arm(sm, callback=cb, start=T, filename=str(tmp_path / "f.tsv"))
    sm.push(b"\x01", Ostrel.CommException("broken telegram"), b"\x02")
    with pytest.raises(Ostrel.CommException, match="broken telegram"):
        sm.readStreamProcessData()
    assert [r[1] for r in sm._pdTable.rows] == [b"\x01"]
    assert cb.calls == [] and sm._pdStartTime == T
    sm._pdFile.flush()
    assert (tmp_path / "f.tsv").read_bytes().endswith(b"\t01\r\n")


def test_fields_with_separators_are_quoted(sm, tmp_path):
    h = PdHost({"type": "StringT", "name": "Label"})
    h._parseProcessDataIn = lambda raw, readNamedValues=None: raw.decode()
    arm(sm, iodd=h, filename=str(tmp_path / "q.tsv"))
    sm.push(b'a\tb"c')
    sm.readStreamProcessData()
    sm._pdFile.flush()
    assert (tmp_path / "q.tsv").read_bytes() == \
        b'time\tLabel (StringT)\r\n\t"a\tb""c"\r\n'


def test_finishing_read_of_a_master_that_never_stops_ends(sm, host, monkeypatch):
    import time as real_time

    class Clock:
        """Every look at the clock is one second later."""
        now = 0.0

        def monotonic(self):
            Clock.now += 1.0
            return Clock.now

        def __getattr__(self, name):
            return getattr(real_time, name)

    arm(sm)
    sm.parseStreamProcessDataCmd = lambda data, finish: b"\x01"
    monkeypatch.setattr(pb, "time", Clock())
    added = sm.readStreamProcessData(True)
    assert 0 < added < 10
    assert host._logger.texts("warning") == [
        "127.0.0.5: stream still sending after stop, ending read"]
