"""Ctrl-C at each line pyserial runs to open or close a USB master's
serial line while the master connects or disconnects, and the checks on its serial line after each cut: no
descriptor left open, and no line object holding a number it no longer
owns."""
import gc
import itertools
import os
import sys

import serial


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


def _opening_or_closing(frame):
    """Whether `frame` runs within pyserial's open or close of a line."""
    home = os.path.dirname(serial.__file__)
    while frame is not None:
        code = frame.f_code
        if code.co_name in ("open", "close") and code.co_filename.startswith(home):
            return True
        frame = frame.f_back
    return False


def cut_at_each_line(operation, after_cut, prepare=lambda: None, limit=3000):
    """Runs `operation()` again and again, raising KeyboardInterrupt at the
    N-th line it executes inside pyserial's open or close of a line, for
    N = 1, 2, ... until it
    completes; `prepare()` runs before each run and `after_cut(n)` after
    each cut, neither of them cut. Returns the number of cuts. A trace
    function that raises is taken off by the interpreter, so each run is
    cut once."""
    for n in itertools.count(1):
        assert n < limit, "the operation never completed"
        prepare()
        seen = 0

        def local(frame, event, arg):
            nonlocal seen
            if event == "line":
                seen += 1
                if seen == n:
                    raise KeyboardInterrupt
            return local

        def trace(frame, event, arg):
            return local if _opening_or_closing(frame) else None

        sys.settrace(trace)
        try:
            operation()
        except KeyboardInterrupt:
            pass
        else:
            return n - 1
        finally:
            sys.settrace(None)
        after_cut(n)


def lines_hold_only_their_own(held=()):
    """Every pyserial line alive that holds a descriptor is one of `held`
    and holds its own port's: a line left holding a number closed under it
    would close it again when collected."""
    for obj in gc.get_objects():
        if not isinstance(obj, serial.Serial) or getattr(obj, "fd", None) is None:
            continue
        assert any(obj is h for h in held), "a line forgotten with its port open: %r" % obj
        assert os.ttyname(obj.fd) == os.path.realpath(obj.port)


def cut_connect_or_disconnect(master, manager, step, connect):
    """Cuts a USB master's connect (`step` "connect", through `connect()`)
    or its disconnect (connected again by `connect()` before each cut) at
    each line of pyserial's open and close. After each cut: no line but
    the master's own holds a descriptor, a connect cut short left nothing
    open and no registration, a disconnect cut short left the line whole
    (and is finished), and no descriptor is left. Returns the cuts made."""
    closed = open_descriptors()

    def after_cut(n):
        lines_hold_only_their_own(() if master.handle is None else (master.handle,))
        if step == "connect":
            assert not master.connected() and master.handle is None
        elif master.handle is not None:
            assert master.handle.is_open
            master.disconnect()
        assert open_descriptors() == closed, n
        assert not manager.checkActiveMasterDriver(master.address)

    if step == "connect":
        return cut_at_each_line(connect, after_cut)
    return cut_at_each_line(master.disconnect, after_cut, prepare=connect)
