"""Cuts the sweep found, at their lines, so that each stays mended whatever
line CI's sweep cuts on the day; and what the sweep itself must not cut."""
import gc
import threading

import pytest

from interrupt_sweep import Resources, check_cut, registry_faults, run_cut
from sweep_world import Case


def test_ctrl_c_in_the_hosts_bit_array_reaches_the_caller_of_a_simulated_read(family):
    # The simulated device encodes a value through the host's bit array,
    # whose `bytes` is a property: a Ctrl-C there is no missing attribute.
    case = Case(family("sim"), "read")
    case.prepare()
    try:
        cutter, outcome, error = run_cut(case.op, at=lambda f: f.f_code.co_name == "_getbytes")
        assert cutter.where is not None and "bitstring" in cutter.where
        assert outcome == "interrupted", error
        assert case.state() == "done" and not registry_faults(case.manager())
    finally:
        case.restore()


def _in(filename, function):
    return lambda f: (f.f_code.co_name == function and
                      f.f_code.co_filename.endswith(filename))


# The first such line a stop runs on the caller's thread is its stop
# command's: the simulated master's end marker queued, the TMG stop
# telegram written to the line.
STOP_COMMAND_CUTS = [("sim", _in("queue.py", "put")),
                     ("tmg-usb", _in("serialposix.py", "write"))]


@pytest.mark.parametrize("name, at", STOP_COMMAND_CUTS, ids=[c[0] for c in STOP_COMMAND_CUTS])
def test_a_stream_stop_cut_in_its_stop_command_still_stops_the_stream(family, name, at):
    case = Case(family(name), "stream-stop")
    case.plain()
    rest = Resources(case.peers())
    case.prepare()
    cutter, outcome, error = run_cut(case.op, at=at)
    assert cutter.where is not None
    assert outcome == "interrupted", error
    symptoms = []
    # The driver checked as the sweep checks it: whole, the registry true,
    # no generator or timer left, the master not streaming, a plain cycle.
    check_cut(case, rest, symptoms)
    assert not symptoms, symptoms


def test_the_stream_check_waits_for_the_fake_to_handle_the_stop(family):
    # The stop's request is written to the line as the stream stops; the
    # fake reads and handles it in a thread of its own, a moment later.
    case = Case(family("tmg-usb"), "stream-stop")
    case.prepare()
    case.op()
    f = case.family
    told = iter([True, True, True])
    f.peer_streaming = lambda: next(told, False)
    assert case.restore() == []


def test_a_collection_callback_is_neither_counted_nor_cut(tmp_path):
    # A library's gc callback (as hypothesis registers one) runs wherever a
    # collection starts; a Ctrl-C raised in it is swallowed by the collector.
    space = {}
    exec(compile("def callback(phase, info):\n    calls.append(phase)\n",
                 str(tmp_path / "library.py"), "exec"), space)
    space["calls"] = calls = []
    # What is garbage already goes first, with whatever weakref callbacks
    # other objects of the process carry.
    gc.collect()
    gc.callbacks.append(space["callback"])
    try:
        cutter, outcome, _ = run_cut(gc.collect, 1)
    finally:
        gc.callbacks.remove(space["callback"])
    assert calls == ["start", "stop"]
    assert (cutter.where, cutter.lines, outcome) == (None, 0, "completed")


LIBRARY = """\
import gc
import io


class Line(io.RawIOBase):
    def close(self):
        self.closing = True
        super().close()


def collecting():
    gc.collect()
    return "after"
"""


def test_a_file_the_collector_finalizes_is_not_cut_the_cut_moves_on(tmp_path):
    # A file object in a reference cycle is closed by its finalizer when a
    # collection (any allocation may start one) frees the cycle: a Ctrl-C
    # raised in its `close` is swallowed, so the cut goes to the next line
    # of the operation.
    space = {}
    exec(compile(LIBRARY, str(tmp_path / "library.py"), "exec"), space)
    gc.collect()
    line = space["Line"]()
    line.cycle = line
    del line
    cutter, outcome, error = run_cut(space["collecting"], 2)
    assert outcome == "interrupted", (cutter.where, error)
    assert cutter.where.endswith("(collecting)") and cutter.lines > 2, cutter.where


def _event_timer_start(f):
    return (f.f_code.co_name == "start" and f.f_code.co_filename == threading.__file__ and
            f.f_locals.get("self").name.startswith("EventTimer"))


def test_a_turck_connect_cut_as_its_event_timer_starts_leaves_no_refresh_timer(family):
    # Undoing the connect stops the event timer, whose stop starts Turck's
    # connection refresh for a master that stays connected.
    case = Case(family("turck"), "master-connect")
    case.plain()
    rest = Resources(case.peers())
    case.prepare()
    cutter, outcome, error = run_cut(case.op, at=_event_timer_start)
    assert cutter.where is not None and outcome == "interrupted", error
    symptoms = []
    check_cut(case, rest, symptoms)
    assert not symptoms, symptoms


def test_an_events_set_is_never_cut_where_its_condition_stays_locked():
    # Cut where `with self._cond:` calls the condition's `__exit__`, the lock
    # would stay held and the stream timer waiting on its event would hang.
    event = threading.Event()
    for target in range(1, 30):
        event.clear()
        cutter, outcome, _ = run_cut(event.set, target)
        assert event._cond.acquire(timeout=1), "cut at %s left the lock held" % cutter.where
        event._cond.release()
        if outcome == "completed":
            break


def test_no_cut_where_a_with_block_hands_its_lock_back(monkeypatch):
    # Between a `with` block's end and its manager's `__exit__` no signal
    # handler runs; a cut there would leave the lock held for good (as at
    # threading's `_shutdown_locks_lock`, after which no thread could end).
    made = []

    def track(cls):
        real = cls.__init__

        def init(self, *args, **kwargs):
            real(self, *args, **kwargs)
            made.append(self)
        monkeypatch.setattr(cls, "__init__", init)
    track(threading.Condition)
    for target in range(1, 40):
        made.clear()
        cutter, outcome, _ = run_cut(lambda: threading.Semaphore(0).release(), target)
        for cond in made:
            assert cond.acquire(timeout=1), "cut at %s left the lock held" % cutter.where
            cond.release()
        if outcome == "completed":
            break
