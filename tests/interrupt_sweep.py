"""An interrupt sweep: one operation run again and again, with Ctrl-C
(KeyboardInterrupt) raised at its 1st, 2nd, ... N-th executed Python line,
until it runs to its end without one.

The lines are counted by a trace function set on the calling thread only
(`sys.settrace`; the frames' `f_trace`): every line of every frame the
operation runs on that thread counts, the libraries' included (pyserial,
urllib3, socket, threading, logging), but not the test's own code (files
under tests/ and examples/: the fakes, the stand-in host), so a cut never
lands inside a fake. Peers run in threads or processes of their own and are
never traced. With a stride k the cuts are at every k-th line from an
offset (the first cut at line offset + 1), so that runs with different
offsets cover different lines.

After each cut the case's world is checked and put back:

- the operation's own probe (`case.state()`) says the driver is whole:
  "before" (as before the call) or "done" (cleanly done); anything else is
  the fault, in words;
- the driver registry names as active only connected masters, and as ports
  only connected device drivers, each address in its family's list once;
- the case restores its world by the documented means (`case.restore()`),
  after which no descriptor (/proc/self/fd) and no thread is open more than
  before the sweep (threads may take a bounded moment to end);
- a plain connect / read / disconnect works and reads the right value
  (`case.plain()`);
- the SIGINT handler is the one in place before the call (a handler of the
  driver's left installed would swallow every later Ctrl-C).

A cut whose checks fail is recorded (its index, the line it cut, what went
wrong) and the world is built afresh (`case.reset()`) so the next cut starts
clean. `sweep(case)` returns a `SweepReport`.
"""
import dis
import gc
import inspect
import io
import logging
import os
import signal
import sys
import threading
import time

_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The test's own code: cuts never land there.
_OWN = tuple(os.path.join(_ROOT, d) + os.sep for d in ("tests", "examples"))

# How long threads and descriptors a cut left may take to go.
SETTLE = 3.0


class _Cutter:
    """The trace function: counts line events, raises KeyboardInterrupt at
    line `target` (CPython then stops tracing by itself)."""

    def __init__(self, target, at=None):
        self.target = target
        self.at = at
        self.lines = 0
        self.where = None
        self.stack = None
        # The frames (by id, while they run) the file finalizer called.
        self.finalizing = set()
        # A collection may run any callback in gc.callbacks (a test library
        # adds one) at any allocation: not the operation's lines, and what
        # it raises the interpreter swallows.
        self.gc_callbacks = _gc_callback_codes()
        # The thread a collection runs on, while it runs: what it calls
        # (the finalizers of what it frees, a file's `close` among them, and
        # weakref callbacks) is not the operation's, and what that raises
        # the collector swallows.
        self.collecting = None

    def collection(self, phase, info):
        self.collecting = threading.get_ident() if phase == "start" else None

    def global_trace(self, frame, event, arg):
        if frame.f_code.co_filename.startswith(_OWN):
            return None
        if _called_from(frame, self.gc_callbacks):
            return None
        if self.collecting == threading.get_ident() or _file_finalizer_call(frame):
            self.finalizing.add(id(frame))
        return self.local_trace

    def local_trace(self, frame, event, arg):
        if event == "return":
            self.finalizing.discard(id(frame))
        elif event == "line":
            self.lines += 1
            if self.at is not None and self.where is None and self.at(frame):
                self.target = self.lines
            if self.lines == self.target and (
                    _in_finalizer(frame, self.finalizing) or _at_with_exit(frame) or
                    (frame.f_code.co_filename, frame.f_lineno) in _UNREACHABLE):
                # The interpreter swallows what a finalizer or a weakref
                # callback raises, a real Ctrl-C's too; some lines no signal
                # handler can run at: the cut goes to the next line instead.
                self.target += 1
            elif self.lines == self.target:
                code = frame.f_code
                self.where = "%s:%d (%s)" % (_short(code.co_filename), frame.f_lineno,
                                             code.co_name)
                self.stack = _stack(frame)
                raise KeyboardInterrupt("interrupt sweep: cut at line %d" % self.target)
        return self.local_trace


def _lines(function, after=None, until=None):
    """(file, line) of `function`'s lines: all, or those after the first
    line holding `after` up to the first line (after it) starting with
    `until` (to the end without `until`)."""
    code = getattr(function, "__func__", function).__code__
    source, start = inspect.getsourcelines(function)
    found, inside = set(), after is None
    for i, text in enumerate(source):
        if inside:
            found.add((code.co_filename, start + i))
            if until is not None and text.strip().startswith(until):
                break
        elif after in text:
            inside = True
    return found


def _unreachable():
    """Lines not cut: where no signal handler can run, and the standard
    library's own lock bookkeeping, which a Ctrl-C leaves broken whatever
    the driver does (a lock held for ever, a lock released twice: a
    condition's `with` cut in its `__exit__` keeps its lock). The
    interpreter runs a signal handler only at a call or a backward jump:
    in `threading.Condition.wait`, between the lock's release and the
    `try` that restores it, there is neither; the `finally` that takes the
    lock back is the same bookkeeping."""
    found = _lines(threading.Condition.wait, "self._release_save()", "try:")
    # The wait's own restore of the lock in its `finally`: cut there, the
    # condition's `with` releases a lock it no longer holds.
    found |= _lines(threading.Condition.wait, "finally:", "self._acquire_restore")
    # A thread start's entry in threading's list of those starting, under
    # its lock (cut as the `with` ends, the lock stays held); cut before the
    # thread is made, the entry stays, never to run.
    found |= _lines(threading.Thread.start, "self._started.is_set()", "_start_new_thread")
    for function in (threading.Condition.__enter__, threading.Condition.__exit__,
                     threading.Condition._release_save, threading.Condition._acquire_restore,
                     threading.Condition._is_owned, logging.Handler.acquire,
                     logging.Handler.release):
        found |= _lines(function)
    found |= _lines(logging.Handler.handle, "if rv:")
    # An event's `with self._cond:` line runs twice: before the condition's
    # `__enter__` and again where its `__exit__` is called; cut there, the
    # condition's lock stays held and every waiter on the event hangs.
    for function in (threading.Event.set, threading.Event.clear, threading.Event.wait):
        found |= _with_lines(function)
    return found


_LOAD_CONST = dis.opmap["LOAD_CONST"]
_CALLS = {dis.opmap[name] for name in ("PRECALL", "CALL") if name in dis.opmap}


def _at_with_exit(frame):
    """Whether the line event is where a `with` block ends: the interpreter
    calls the manager's `__exit__(None, None, None)` next. No signal handler
    runs between that line event and the call (the interpreter looks for
    pending signals only at calls' ends, jumps back and function starts), so
    a real Ctrl-C cannot leave a manager entered there; a cut at that line
    would (a lock's `with` in the standard library then stays held for
    good, and every later taker hangs)."""
    code, at = frame.f_code, frame.f_lasti
    raw = code.co_code
    if at < 0 or at + 7 >= len(raw):
        return False
    for k in range(0, 6, 2):
        if raw[at + k] != _LOAD_CONST or code.co_consts[raw[at + k + 1]] is not None:
            return False
    return raw[at + 6] in _CALLS and raw[at + 7] == 2


def _with_lines(function, text="with self._cond:"):
    """(file, line) of `function`'s lines that read `text`."""
    code = function.__code__
    source, start = inspect.getsourcelines(function)
    return {(code.co_filename, start + i) for i, line in enumerate(source)
            if line.strip() == text}


_UNREACHABLE = _unreachable()


# The standard library's weakref callbacks: the interpreter reports what a
# callback raises as unraisable, as it does for a finalizer, and goes on.
_WEAKREF_CALLBACKS = {
    ("_weakrefset.py", "WeakSet.__init__.<locals>._remove"),
    ("weakref.py", "WeakValueDictionary.__init__.<locals>.remove"),
    ("weakref.py", "WeakKeyDictionary.__init__.<locals>.remove"),
    ("weakref.py", "WeakMethod.__new__.<locals>._cb"),
}
# logging forgets a handler that is gone through a weakref callback.
_CALLBACK_CODES = {logging._removeHandlerRef.__code__}


def _self_refs(frame):
    """References to the `self` of `frame` as it starts, or None where there
    is no `self`."""
    if frame.f_code.co_varnames[:1] != ("self",):
        return None
    return sys.getrefcount(frame.f_locals["self"])


class _Probe(io.IOBase):
    """Measures `_self_refs` in the `closed` that the interpreter's file
    finalizer reads of an object about to go, and in a plain read."""
    refs = []

    @property
    def closed(self):
        _Probe.refs.append(_self_refs(sys._getframe()))
        return True


def _finalizer_refs():
    _Probe()
    held = _Probe()
    held.closed  # noqa: B018
    dying, live = _Probe.refs
    assert dying < live, _Probe.refs
    del held
    _Probe.refs = []
    return dying


# A file object (an HTTP response, a serial line) that nobody holds any more
# is closed by the interpreter's finalizer, written in C: it reads `closed`
# and calls `close()`, and drops what they raise. Its `self` then has no
# holder but the call, which tells it as the call starts from any other
# (but for one whose only other holder is a C++ local: a cut there moves on
# unchecked).
_FINALIZER_REFS = _finalizer_refs()


def _file_finalizer_call(frame):
    if frame.f_code.co_name not in ("close", "closed"):
        return False
    refs = _self_refs(frame)
    return (refs is not None and refs <= _FINALIZER_REFS and
            isinstance(frame.f_locals["self"], io.IOBase))


def _gc_callback_codes():
    return {getattr(cb, "__code__", None) for cb in gc.callbacks} - {None}


def _called_from(frame, codes):
    while codes and frame is not None:
        if frame.f_code in codes:
            return True
        frame = frame.f_back
    return False


def _in_finalizer(frame, finalizing=()):
    while frame is not None:
        code = frame.f_code
        if code.co_name == "__del__" or (code.co_name == "__call__" and
                                         code.co_filename.endswith("weakref.py")):
            return True
        if (os.path.basename(code.co_filename), code.co_qualname) in _WEAKREF_CALLBACKS:
            return True
        if code in _CALLBACK_CODES:
            return True
        if id(frame) in finalizing:
            return True
        frame = frame.f_back
    return False


def _stack(frame, limit=8):
    """The frames from the cut outwards, up to the test's own code."""
    out = []
    while frame is not None and len(out) < limit:
        name = frame.f_code.co_filename
        if name.startswith(_OWN):
            break
        out.append("%s:%d %s" % (_short(name), frame.f_lineno, frame.f_code.co_name))
        frame = frame.f_back
    return out


def _short(path):
    for marker in ("site-packages" + os.sep, "lib" + os.sep + "python3"):
        i = path.find(marker)
        if i >= 0:
            return path[i + len(marker):].lstrip(os.sep)
    return path


def run_cut(op, target=None, at=None):
    """Runs `op()` with Ctrl-C at its `target`-th line, or at the first line
    whose frame `at(frame)` accepts (neither: no cut, only counted).
    Returns (cutter, outcome, error): outcome is "completed", "interrupted"
    or "raised"; `cutter.where` names the line cut."""
    cutter = _Cutter(target if target is not None else -1, at)
    previous = sys.gettrace()
    gc.callbacks.append(cutter.collection)
    sys.settrace(cutter.global_trace)
    try:
        op()
    except KeyboardInterrupt as e:
        e.__traceback__ = None
        return cutter, "interrupted", e
    except BaseException as e:  # noqa: BLE001 (every ending is a finding)
        e.__traceback__ = None
        return cutter, "raised", e
    finally:
        sys.settrace(previous)
        gc.callbacks.remove(cutter.collection)
    return cutter, "completed", None


def count_lines(op):
    """The number of lines `op()` runs on this thread (its cut points)."""
    cutter, outcome, error = run_cut(op, None)
    if outcome != "completed":
        raise AssertionError("the operation fails without a cut: %r" % (error,))
    return cutter.lines


# ---------------------------------------------------------------------------
# Resources


def _sockets():
    """Socket inode -> (local "ip:port", remote "ip:port", protocol) of the
    process's network namespace."""
    found = {}
    for proto in ("tcp", "udp"):
        try:
            with open("/proc/self/net/" + proto) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            cols = row.split()
            found[cols[9]] = (_address(cols[1]), _address(cols[2]), proto)
    return found


def _address(text):
    ip, port = text.split(":")
    return "%s:%d" % (".".join(str(b) for b in reversed(bytes.fromhex(ip))), int(port, 16))


def open_descriptors(peers=()):
    """Descriptor number -> what it is, of this process; sockets a fake
    master holds (their local address one of `peers`, "ip:port") left out:
    the fakes run in this process, but their connections are theirs."""
    found = {}
    for name in os.listdir("/proc/self/fd"):
        try:
            found[int(name)] = os.readlink("/proc/self/fd/" + name)
        except OSError:
            pass            # the listing's own descriptor, gone already
    sockets = _sockets()
    for fd, target in list(found.items()):
        if target.startswith("socket:["):
            where = sockets.get(target[8:-1])
            if where is not None:
                if where[0] in peers:
                    del found[fd]
                else:
                    found[fd] = "%s %s->%s" % (where[2], where[0], where[1])
    return found


def _peer_thread(t):
    """Whether `t` serves a fake master (its code in the test's own files,
    or a thread of the standard library's servers)."""
    target = getattr(t, "_target", None)
    code = getattr(getattr(target, "__func__", target), "__code__", None)
    if code is None:
        return False
    return code.co_filename.startswith(_OWN) or code.co_filename.endswith("socketserver.py")


def live_threads():
    return [t for t in threading.enumerate() if t.is_alive() and not _peer_thread(t)]


class Resources:
    """Descriptors and threads of the process at one moment, the fakes'
    own connections and threads left out (`peers`: their listening
    addresses, "ip:port")."""

    def __init__(self, peers=()):
        self.peers = set(peers)
        self.fds = open_descriptors(self.peers)
        self.threads = live_threads()

    def excess(self, timeout=SETTLE):
        """What is open beyond this moment's count, once it had `timeout`
        seconds to go: texts, empty when nothing."""
        deadline = time.monotonic() + timeout
        while True:
            fds, threads = open_descriptors(self.peers), live_threads()
            if len(fds) <= len(self.fds) and len(threads) <= len(self.threads):
                return []
            if time.monotonic() >= deadline:
                break
            # What only the cyclic collector frees counts as freed.
            gc.collect()
            time.sleep(0.02)
        found = []
        if len(fds) > len(self.fds):
            extra = sorted("%d->%s" % (n, t) for n, t in fds.items()
                           if self.fds.get(n) != t)
            found.append("%d descriptor(s) more than before: %s"
                         % (len(fds) - len(self.fds), ", ".join(extra)))
        if len(threads) > len(self.threads):
            extra = [t.name for t in threads if t not in self.threads]
            found.append("%d thread(s) more than before: %s"
                         % (len(threads) - len(self.threads), ", ".join(extra)))
        return found


# ---------------------------------------------------------------------------
# The registry


def registry_faults(manager):
    """What the driver registry says that is not so: an active master that
    is not connected, a port whose device driver is not connected, an
    address listed unlike the others say."""
    faults = []
    open_masters = dict(manager._openMasters)
    ports = dict(manager._ports)
    if set(open_masters) != set(ports):
        faults.append("active masters %s but port maps for %s"
                      % (sorted(open_masters), sorted(ports)))
    listed = [a for addresses in dict(manager._openAddresses).values() for a in addresses]
    if sorted(listed) != sorted(open_masters):
        faults.append("family lists name %s, active masters are %s"
                      % (sorted(listed), sorted(open_masters)))
    for address, master in open_masters.items():
        try:
            up = master.connected()
        except Exception as e:  # noqa: BLE001
            up = "connected() raised %r" % e
        if up is not True:
            faults.append("master %s registered as active, connected() %s" % (address, up))
    for address, port_map in ports.items():
        for port, dev in dict(port_map).items():
            try:
                up = dev.connected()
            except Exception as e:  # noqa: BLE001
                up = "connected() raised %r" % e
            if up is not True:
                faults.append("port %s of %s registered, its device driver connected() %s"
                              % (port, address, up))
    return faults


# ---------------------------------------------------------------------------
# The sweep


class SweepReport:
    def __init__(self, name, stride, offset):
        self.name = name
        self.stride = stride
        self.offset = offset
        self.lines = None        # cut points of an uninterrupted run
        self.tried = 0           # cuts made
        self.failures = []       # (index, where, stack, symptoms)
        self.seconds = 0.0

    def __str__(self):
        head = ("%s: %d cut(s) tried (stride %d, offset %d) of %s line(s), %d failed, %.1f s"
                % (self.name, self.tried, self.stride, self.offset, self.lines,
                   len(self.failures), self.seconds))
        out = [head]
        for index, where, stack, symptoms in self.failures:
            out.append("  cut %d at %s" % (index, where))
            for s in symptoms:
                out.append("      - " + s)
            if stack:
                out.append("      stack: " + " <- ".join(stack))
        return "\n".join(out)

    def summary(self):
        """The failures grouped by their first symptom: text -> cut indexes."""
        groups = {}
        for index, where, stack, symptoms in self.failures:
            groups.setdefault(symptoms[0], []).append(index)
        return groups


def _attempt(what, call, symptoms):
    try:
        return call()
    except BaseException as e:  # noqa: BLE001 (every failure is a finding)
        symptoms.append("%s raised %s: %s" % (what, type(e).__name__, e))
        return None


def sweep(case, stride=1, offset=0, limit=None, cuts=None):
    """Cuts `case.op()` at lines offset+1, offset+1+stride, ... until it
    completes without a cut (or `limit` cuts were made). With `stride` None
    the stride is chosen from the operation's line count so that about
    `cuts` cuts are made. `offset` is taken as given, also past the stride:
    a sweep resumes, or one cut is made again, at the line the report
    names. The case gives:

    - `prepare()`: the world just before the operation;
    - `op()`: the operation;
    - `state()`: "before", "done", "partly done" (a call of several
      steps, such as a close, cut between two of them, each whole) or what
      is wrong, in words;
    - `manager()`: the driver registry in use;
    - `restore()`: undoes or finishes what the operation left, by the
      documented means, and closes the base driver; what is still not
      whole afterwards, as texts;
    - `plain()`: a plain connect / read / disconnect, which raises when it
      does not work or reads a wrong value; it leaves the world at rest;
    - `reset()`: the world built afresh after a failure;
    - optionally `peers()`: the "ip:port" addresses its fakes listen on
      (their connections are not the driver's descriptors).
    """
    started = time.monotonic()
    # At rest once, then the descriptors and threads the sweep may keep.
    case.prepare()
    lines = count_lines(case.op)
    case.restore()
    if stride is None:
        # A first run may do once-only work (a table loaded, a module
        # imported): the stride follows the run that repeats.
        case.prepare()
        lines = count_lines(case.op)
        case.restore()
        stride = max(1, -(-lines // max(cuts or 1, 1)))
    report = SweepReport(getattr(case, "name", type(case).__name__), stride, offset)
    report.lines = lines
    peers = case.peers() if hasattr(case, "peers") else ()
    base = Resources(peers)
    case.plain()
    target = offset + 1
    while limit is None or report.tried < limit:
        try:
            case.prepare()
        except BaseException as e:  # noqa: BLE001
            # What the last check missed: the next cut's world cannot be built.
            report.failures.append((target, "(before the cut: prepare)", None, [
                "prepare raised %s: %s" % (type(e).__name__, e)]))
            case.reset()
            base = Resources(peers)
            case.prepare()
        sigint = signal.getsignal(signal.SIGINT)
        cutter, outcome, error = run_cut(case.op, target)
        sigint = sigint_fault(sigint)
        fired = cutter.where is not None
        if not fired:
            symptoms = [sigint] if sigint else []
            if outcome != "completed":
                symptoms.append("without a cut, the operation raised %s: %s"
                                % (type(error).__name__, error))
            check_cut(case, base, symptoms, done_only=True)
            if symptoms:
                report.failures.append((target, "(no cut: the whole operation)", None,
                                        symptoms))
            break
        report.tried += 1
        symptoms = [sigint] if sigint else []
        if outcome == "completed":
            symptoms.append("the interrupt never reached the caller")
        elif outcome == "raised":
            symptoms.append("the interrupt reached the caller as %s: %s"
                            % (type(error).__name__, error))
        # A caller lets go of the error, and with it of the frames it held.
        error = None
        check_cut(case, base, symptoms)
        if symptoms:
            report.failures.append((target, cutter.where, cutter.stack, symptoms))
            _stop_leftovers(base)
            _attempt("reset", case.reset, symptoms)
            base = Resources(peers)
            _attempt("plain connect / read / disconnect after the reset", case.plain, symptoms)
        target += stride
    report.seconds = time.monotonic() - started
    return report


def sigint_fault(before):
    """What is wrong with the SIGINT handler after a call, given the one in
    place before it: a text, or None. A wrong one is put back, so that the
    next cut starts as this one did."""
    now = signal.getsignal(signal.SIGINT)
    if now is before:
        return None
    signal.signal(signal.SIGINT, before)
    return "the SIGINT handler after the call is not the one before it (%s, was %s)" % (
        _handler_name(now), _handler_name(before))


def _handler_name(handler):
    return getattr(handler, "__qualname__", None) or repr(handler).split(" at 0x")[0]


def _stop_leftovers(base):
    """Timers a failed cut left running are cancelled, so that they do not
    run on into the next cut's counts (what is not a timer runs on)."""
    for t in live_threads():
        if t not in base.threads and hasattr(t, "cancel"):
            # From a thread of its own: a cut may have left the timer's
            # own lock held, and the sweep must not wait on it for ever.
            helper = threading.Thread(target=t.cancel, daemon=True)
            helper.start()
            helper.join(1)
            t.join(1)


def check_cut(case, base, symptoms, done_only=False):
    """After a cut: the state whole, the registry true, `restore` and a
    plain cycle working, nothing open beyond `base`; what is not, added to
    `symptoms`."""
    state = _attempt("the state probe", case.state, symptoms)
    if state is not None and state != "done" and (done_only or
                                                   state not in ("before", "partly done")):
        symptoms.append("state: %s" % state)
    symptoms.extend(registry_faults(case.manager()))
    symptoms.extend(_attempt("restore", case.restore, symptoms) or [])
    symptoms.extend(base.excess())
    _attempt("plain connect / read / disconnect", case.plain, symptoms)


def stride_from_env(default):
    """The stride the suite runs a sweep with: BREVANT_SWEEP_STRIDE when
    set (1: the full sweep), else `default` (None: chosen by `sweep`)."""
    value = os.environ.get("BREVANT_SWEEP_STRIDE")
    return int(value) if value else default


def offset_from_env(stride=None):
    """BREVANT_SWEEP_OFFSET when set, else 0, as given (`stride` is not
    looked at): a run of the suite cuts the same lines as the run before it,
    so a failure always points at the change that made it."""
    value = os.environ.get("BREVANT_SWEEP_OFFSET")
    return int(value) if value else 0


__all__ = ["sweep", "run_cut", "count_lines", "registry_faults", "Resources", "SweepReport",
           "stride_from_env", "offset_from_env", "sigint_fault"]
