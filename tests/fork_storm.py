"""The fork storm: a process that uses the drivers forks again and again, at
random (seeded) moments, while 2 to 4 of its threads read from a device
without pause, its master's event timer runs and the fake raises events, the
ifm push listener takes pushes and a stream runs (where the family streams);
the interpreter's switch interval is 10 µs to widen the races. Each child
makes one first call (a read, a write, a device or master disconnect, a
connect, a base-driver close, an event callback set) under a watchdog, a few
later calls, and exits (normally or with `os._exit`); one in `HOLDERS` lives
on a while first, as a worker would, holding what it inherited.

The judge holds to what the README promises for a forked child:

- the first call gives the right value (what the same call gives in the
  parent) or fails at once with the error the README names for the family
  (or, a link counted as absent in the child, as a master not connected):
  REST, ifm over Ethernet and the simulated master go on; a master with a
  TCP socket or a serial line fails with CommException "... its link belongs
  to the process this one was forked from; connect again in this process",
  then counts as not connected and `connect()` opens a link of its own; a
  UDP base driver refuses every use with CommException "... its UDP socket
  belongs to the process ...". A connect as the first call may open the
  child's own link at once;
- later calls give values or raise errors of the package's tree
  (`TalvoxException`);
- no child hangs (each step of a child has a budget, `HANG` seconds or
  more; past it the child's `faulthandler` dumps its stack and ends it, the
  parent having taken its native stack with gdb where there is one; the
  parent kills what is left);
- the parent's reads stay right, its event callback gets every event the
  fake raised, its event timer, stream and ifm push listener keep running,
  and nothing a child holds keeps a parent's socket or connection open (the
  ifm device's disconnect and connect listen again at once, a push
  connection closes promptly).

Over USB a child's own link opens the serial line a second time while the
parent still uses it (the README says so): what the parent's exchanges meet
while such a child lives is counted apart ("excused"), never as a fault.

Run as a program (tools/fork-storm, the test module tests/fork/) it storms
one family and prints a JSON report (`--json`) or a table. The storm for one
family runs in a process of its own, so that a child's normal exit ends a
copy of that process, never of pytest.
"""
import argparse
import collections
import faulthandler
import json
import os
import random
import re
import select
import shutil
import signal
import sys
import tempfile
import threading
import time
import traceback

TESTS = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(TESTS)
for _p in (os.path.join(ROOT, "examples"), os.path.join(TESTS, "sweep"), TESTS):
    if _p not in sys.path:
        sys.path.insert(0, _p)

from brevant.base import Ostrel  # noqa: E402

FAMILY_NAMES = ["sim", "tmg-udp", "tmg-usb", "balluff", "rest", "ifm-ip", "ifm-usb", "turck",
                "iq2-ip", "iq2-usb"]
FIRST_CALLS = ["read", "write", "device-disconnect", "master-disconnect", "connect", "close",
               "callback"]
EXITS = ["normal", "_exit"]

# A first call that fails must fail within this (every exchange's bound in
# the storm is 2 s or more).
AT_ONCE = 0.5
# A child's call still running after this has hung: its stack is dumped.
HANG = 8.0
# The same for a child's own connect over USB (several exchanges, each to
# its bound where the parent takes the answers).
USB_CONNECT_HANG = 30.0
# A child still there after this is killed (its watchdog failed).
BACKSTOP = 90.0
# Hung children per storm whose native stack is taken (gdb: a second or two
# each).
NATIVE_STACKS = 6
# An event the fake raised reaches the parent's callback within this.
EVENT_BOUND = 5.0
# One child in `HOLDERS` lives this long after its calls (a long-lived worker):
# what it inherited stays open meanwhile.
HOLD = 1.5
HOLDERS = 12
# Pushed events on their way at most.
LAG = 8
# An ifm push connection closes within this (the listener reads the
# message and closes; a child that keeps the connection open holds it).
PUSH_BOUND = 1.0

LINK_ERROR = ("its link belongs to the process this one was forked from; "
              "connect again in this process")
# In a child an inherited link may also count as absent: a call that needs
# it fails as on a master that is not connected.
NOT_CONNECTED = ("NotConnectedException", "MasterNotConnectedException")
UDP_ERROR = ("its UDP socket belongs to the process this one was forked from; "
             "close this driver and make a new one in this process")

# What a child gets, by the README: its own links ("own"), a link that
# fails its first call ("link"), a UDP base driver that refuses every use.
KIND = {"sim": "own", "rest": "own", "ifm-ip": "own", "turck": "link", "iq2-ip": "link",
        "iq2-usb": "link", "tmg-usb": "link", "ifm-usb": "link", "tmg-udp": "udp",
        "balluff": "udp"}
USB = {"tmg-usb", "ifm-usb", "iq2-usb"}


class ChildExit(BaseException):
    """Ends a child by unwinding to the program's top: the interpreter then
    exits normally (atexit handlers, finalizers, thread shutdown)."""


# ---------------------------------------------------------------------------
# The families as the storm sets them up


def _families():
    """The sweep's families with the storm's bounds (2 s and more per
    exchange) and event checks."""
    import sweep_world as sw
    from brevant.base import _PelvaneBase as pb

    EvType, EvMode = pb.Pelvane.EventType, pb.Pelvane.EventMode

    class Sim(sw.Sim):
        def new_master(self, base):
            return base.getMaster(base.discover("sim"), {"eventCheckPeriod": 0.1})

        def raise_event(self, master, code):
            master.triggerEvent(self.port, code, EvType.WARNING, EvMode.SINGLE_SHOT)

    class TmgIp(sw.TmgIp):
        base_options = {"timeout": 2.0}

    class Balluff(sw.Balluff):
        base_options = {"timeout": 2.0}

    class TmgUsb(sw.TmgUsb):
        master_options = {"timeout": 2.0, "receiveRetries": 1}

    class Rest(sw.Rest):
        master_options = {"activatePorts": "off", "eventCheckPeriod": 0.1}

        def _start(self):
            super()._start()
            # An old entry, which the first read takes as seen.
            self.raise_event(None, 0x1700)

        def events_ready(self, master):
            # The event timer's first read takes the log as seen: events
            # count from after it.
            end = time.monotonic() + EVENT_BOUND
            while not any("gateway/events" in p for p in self.fake.paths()) and \
                    time.monotonic() < end:
                time.sleep(0.01)

        def raise_event(self, master, code):
            self.fake.events.append({
                "severity": "NOTICE", "origin": {"portNumber": self.port + 1},
                "message": {"code": code, "mode": "APPEARS"},
                "time": "PT%dS" % len(self.fake.events)})

    class IfmIp(sw.IfmIp):
        # Pushes one after the other, each as soon as the last one's
        # connection closed: children are forked during pushes.
        paced = False

        def raise_event(self, master, code):
            raw = "00C0040000" + "%02X%02X" % (code & 0xFF, code >> 8)
            start = time.monotonic()
            self.fake.push_event(self.port + 1, raw)
            return time.monotonic() - start

    class IfmUsb(sw.IfmUsb):
        master_options = {"timeout": 2.0, "receiveRetries": 1, "activatePorts": "off"}

    class Turck(sw.Turck):
        master_options = {"general": {"tcpTimeout": 2.0, "receiveRetries": 1,
                                      "eventCheckPeriod": 0.1}}

        def raise_event(self, master, code):
            self.fake.add_event(self.port, 0x52, code)

    class Iq2Ip(sw.Iq2Ip):
        master_options = {"general": {"tcpTimeout": 2.0, "receiveRetries": 1}}

        def _start(self):
            super()._start()
            self.fake.threaded = True     # the parent's connection and a child's own

    class Iq2Usb(sw.Iq2Usb):
        master_options = {"timeout": 2.0}

    return {f.name: f for f in (Sim, TmgIp, TmgUsb, Balluff, Rest, IfmIp, IfmUsb, Turck,
                                Iq2Ip, Iq2Usb)}


# ---------------------------------------------------------------------------
# Calls and their outcomes


def outcome(fn):
    """Runs `fn`: a record of what it gave or raised and how long it took."""
    start = time.monotonic()
    try:
        value = fn()
        rec = {"outcome": "value", "value": _show(value)}
    except BaseException as e:          # noqa: B902 -- a child reports everything
        if isinstance(e, ChildExit):
            raise
        rec = {"outcome": "error", "type": type(e).__name__, "text": str(e)[:300],
               "tree": isinstance(e, Ostrel.TalvoxException),
               "tb": "".join(traceback.format_exception(e)[-6:])[-2000:]}
    rec["took"] = round(time.monotonic() - start, 4)
    return rec


def _show(value):
    if isinstance(value, (bytes, bytearray)):
        return "bytes:" + bytes(value).hex()
    return repr(value)[:200]


class World:
    """One family's parent world: the fakes, a base driver, its master and
    a device connected, what the same calls give in the parent."""

    def __init__(self, name):
        import pytest
        self.name = name
        self.kind = KIND[name]
        self.usb = name in USB
        self.mp = pytest.MonkeyPatch()
        self.family = _families()[name](self.mp)
        f = self.family
        self.base = f.open_base()
        self.master = f.new_master(self.base)
        f.connect_master(self.master)
        f.after_connect(self.master)
        self.dev = f.new_device(self.master)
        f.connect_device(self.dev)
        self.expected = _show(self.read())
        if name != "sim":
            assert self.expected == "bytes:" + sw_value().hex(), self.expected
        self.written = self.dev_write_value()
        # What the same calls give in the parent (the right value in a child
        # that goes on with links of its own).
        self.parent_write = outcome(self.write)
        self.parent_callback = outcome(lambda: self.master.setEventCallback(f.port, None))
        self.parent_connect = outcome(lambda: f.connect_master(self.master))

    def read(self):
        return self.dev.read(self.family.index)

    def dev_write_value(self):
        value = self.dev.read(self.family.index)
        return bytes(value) if isinstance(value, (bytes, bytearray)) else value

    def write(self):
        return self.dev.write(self.family.index, 0, self.written)

    def call(self, which):
        f, m = self.family, self.master
        return {
            "read": self.read,
            "write": self.write,
            "device-disconnect": self.dev.disconnect,
            "master-disconnect": lambda: m.disconnect(force=True),
            "connect": lambda: f.connect_master(m),
            "close": self.base.close,
            "callback": lambda: m.setEventCallback(f.port, lambda *event: None),
            "connected": m.connected,
        }[which]

    def close(self):
        f = self.family
        try:
            if f.streams and self.master.connected() and f.streaming(self.master):
                f.stream_stop(self.master)
            if self.dev.connected():
                self.dev.disconnect()
            if self.master.connected():
                self.master.disconnect(force=True)
        finally:
            try:
                if self.base._active:
                    self.base.close()
            finally:
                f.close()
                self.mp.undo()


def sw_value():
    import sweep_world as sw
    return sw.VALUE


# ---------------------------------------------------------------------------
# The child


def child_main(world, spec, outdir):
    """What a child does: never returns (os._exit, or ChildExit to the top)."""
    pid = os.getpid()
    out = None
    try:
        stack = open(os.path.join(outdir, "%d.stack" % pid), "w")
        err = os.open(os.path.join(outdir, "%d.err" % pid), os.O_WRONLY | os.O_CREAT, 0o600)
        os.dup2(err, 2)
        out = os.open(os.path.join(outdir, "%d.out" % pid), os.O_WRONLY | os.O_CREAT, 0o600)

        def note(rec):
            os.write(out, (json.dumps(rec) + "\n").encode())

        def arm(rec, budget):
            # The child's own watchdog, per step: past its budget the step
            # has hung; its stack goes to a file and the child ends.
            faulthandler.dump_traceback_later(budget, exit=True, file=stack)
            note(dict(rec, t=time.monotonic(), budget=budget))

        arm({"begin": spec["first"]}, call_budget(world, spec["first"]))
        first = outcome(world.call(spec["first"]))
        first["call"] = spec["first"]
        note(first)
        for call in later_calls(world, spec["first"], first):
            arm({"begin": call}, call_budget(world, call))
            rec = outcome(world.call(call))
            rec["call"] = call
            note(rec)
        if spec.get("hold"):
            arm({"phase": "hold"}, HOLD + HANG)
        if spec.get("hold") == "pipe":
            # Lives on until the parent closes its end of the pipe.
            os.close(spec["pipe_w"])
            select.select([spec["pipe"]], [], [], HANG)
        elif spec.get("hold"):
            # A child that lives on (a worker): what it inherited stays open.
            time.sleep(HOLD)
        arm({"call": "exit", "how": spec["exit"]}, HANG)
    except BaseException:              # noqa: B902
        if out is not None:
            os.write(out, (json.dumps({"call": "crash", "tb": traceback.format_exc()}) +
                           "\n").encode())
    if spec["exit"] == "_exit":
        os._exit(0)
    raise ChildExit()


def call_budget(world, call):
    """How long a call may take in a child before it counts as hung. Over
    USB a child's own connect meets the parent's traffic on the line: each
    of its exchanges may run to its bound, several times."""
    return USB_CONNECT_HANG if world.usb and call == "connect" else HANG


def link_refused(world, rec):
    """Whether `rec` is a link family's refusal in a child: the fork error,
    or not connected (the inherited link counted as absent)."""
    return world.kind == "link" and rec["outcome"] == "error" and (
        LINK_ERROR in rec["text"] or rec["type"] in NOT_CONNECTED)


def later_calls(world, first, rec):
    """The calls after the first: what a user does next. A child with a
    serial line of its own makes no more exchanges on it (it is the
    parent's line too)."""
    refused = link_refused(world, rec)
    own = world.kind == "link" and (refused or (first == "connect" and rec["outcome"] == "value"))
    if first == "close":
        # The base driver closed: its masters are done with.
        return ["connected", "read"]
    calls = ["connected"]
    if refused and world.usb:
        # A second line beside the parent's only where the first call is a
        # connect: each one takes answers from the parent's exchanges.
        return calls + ["read", "device-disconnect", "master-disconnect", "close"]
    if refused:
        # Refused, the master counts as not connected and connects anew.
        calls += ["connect", "connected"]
    if world.usb and own:
        return calls
    return calls + ["read", "device-disconnect", "master-disconnect", "close"]


# ---------------------------------------------------------------------------
# The judge of one child


def judge_child(world, spec, recs, status, stack, err, native="", killed=False):
    """The faults of one child: a list of (category, kind, detail)."""
    faults = []
    begun = [r["begin"] for r in recs if "begin" in r]
    recs = [r for r in recs if "begin" not in r and "phase" not in r]
    calls = [r for r in recs if r.get("call") not in ("exit", "crash")]
    done = any(r.get("call") == "exit" for r in recs)
    crash = [r for r in recs if r.get("call") == "crash"]
    if crash:
        faults.append(("erred wrongly", "the child's own code failed", crash[0]["tb"]))
    if stack.strip() or killed:
        if done:
            stage = "its exit (%s)" % spec["exit"]
        elif len(begun) > len(calls):
            stage = ("its first call, %s" % begun[-1]) if len(begun) == 1 else \
                ("a later %s (first %s)" % (begun[-1], spec["first"]))
        else:
            stage = "its own code"
        where = _innermost(stack)
        shown = _main_thread(stack) or "no stack (killed)"
        if native:
            shown += "\n  native stack of the waiting thread:\n" + native
        faults.append(("hung", "hung in %s at %s" % (stage, where), shown))
    elif not (os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0):
        how = ("signal %d" % os.WTERMSIG(status)) if os.WIFSIGNALED(status) else \
            ("status %d" % os.WEXITSTATUS(status))
        faults.append(("erred wrongly", "the child ended with %s" % how, err.strip()[-3000:]))
    if calls:
        faults += judge_first(world, spec, calls[0])
    connected_after = None
    for rec in calls[1:]:
        if rec["outcome"] == "error" and not rec["tree"]:
            faults.append(("erred wrongly", "%s later raised %s" % (rec["call"], rec["type"]),
                           "%s: %s\n%s" % (rec["type"], rec["text"], rec["tb"])))
        if rec["call"] == "connected" and connected_after is None:
            connected_after = rec
    first = calls[0] if calls else None
    refused = first is not None and link_refused(world, first) and spec["first"] != "close"
    if refused and connected_after is not None and connected_after.get("value") != "False":
        faults.append(("wrong", "connected() after the fork error is %s" %
                       connected_after.get("value", connected_after.get("type")),
                       "the README: refused, the master then counts as not connected"))
    if refused and any(r["call"] == "connect" for r in calls[1:]):
        # The master connects anew on a link of the child's own, and reads.
        for r in calls[1:]:
            if r["call"] not in ("connect", "read"):
                continue
            if r["outcome"] == "value" and (r["call"] == "connect" or
                                            r["value"] == world.expected):
                continue
            if r["outcome"] == "error" and not r["tree"]:
                break           # counted above
            what = "after the fork error, %s in the child gave %s" % (r["call"], _brief(r))
            show = "%s\n%s" % (_brief(r), r.get("tb", ""))
            faults.append(own_line_excuse(world, r) or ("wrong", what, show))
            break
    if err.strip() and ("Traceback" in err or "Exception ignored" in err):
        faults.append(("erred wrongly", "the child's exit (%s) printed an error" % spec["exit"],
                       err.strip()[-2000:]))
    return faults


def own_line_excuse(world, rec):
    """A connect over USB that failed in an exchange: the child's line is
    the parent's too, whose exchanges take its answers (the README says the
    child opens the line a second time). A refusal is no such failure."""
    if world.usb and rec["outcome"] == "error" and rec["tree"] and \
            "already connected" not in rec["text"]:
        return ("excused", "connect over the shared line failed: " + rec["type"],
                "%s\n%s" % (_brief(rec), rec.get("tb", "")))
    return None


def _main_thread(stack):
    """The child's own thread in faulthandler's dump (the one that runs
    `child_main`; other threads a child started come first or after), down
    to the storm's call."""
    blocks = re.split(r"\n(?=Thread 0x|Current thread 0x)", stack.strip())
    for block in blocks:
        if "child_main" in block:
            lines, kept = block.splitlines(), []
            for line in lines:
                kept.append(line)
                if os.path.basename(__file__) + '"' in line:
                    break       # the storm's own frames below it
            return "\n".join(kept)
    return stack.strip()


def _innermost(stack):
    """The innermost frame of the child's own thread (faulthandler's lines,
    innermost first)."""
    for line in _main_thread(stack).splitlines():
        m = re.match(r'\s+File "(.*)", line (\d+) in (\S+)', line)
        if m:
            return "%s:%s (%s)" % (os.path.basename(m.group(1)), m.group(2), m.group(3))
    return "?"


def native_stack(pid, locks=None):
    """The native stack of `pid`'s first thread (gdb, where there is one):
    what a thread waits for inside the extension modules."""
    gdb = shutil.which("gdb")
    if not gdb:
        return ""
    import subprocess
    try:
        out = subprocess.run([gdb, "-p", str(pid), "-batch", "-nx", "-ex", "thread 1",
                              "-ex", "bt 30"], capture_output=True, text=True, timeout=20)
    except (OSError, subprocess.SubprocessError):
        return ""
    shown, seen = [], set()
    for line in out.stdout.splitlines():
        m = re.match(r"#(\d+)\s+(?:0x[0-9a-f]+ in )?(.*)", line)
        if not m or m.group(1) in seen:
            continue
        seen.add(m.group(1))
        frame = m.group(2)
        lock = re.search(r"(lock_PyThread_acquire_lock|rlock_acquire) \(self=(0x[0-9a-f]+)",
                         frame)
        if lock:
            shown.append("%s.acquire, the lock %s" % (
                "threading.RLock" if lock.group(1) == "rlock_acquire" else "threading.Lock",
                (locks or {}).get(
                int(lock.group(2), 16), "of no attribute of the world's drivers")))
            continue
        lib = re.match(r"\?\? \(\) from .*/(\S+)", frame)
        if lib:
            frame = "?? () from " + lib.group(1)
        elif " at " in frame:
            # A named frame: its function and place, not its arguments.
            name, _, place = frame.partition(" (")
            frame = "%s at %s" % (name, frame.rsplit(" at ", 1)[1])
        if shown and shown[-1] == frame:
            continue
        if re.search(r"futex|sem_wait|PyThread_acquire_lock_timed|acquire_timed", frame) or \
                re.search(r" at (Objects|Python|\./Include)/", frame):
            continue      # the lock's own wait, the interpreter's calls
        shown.append(frame[:200])
        if len(shown) >= 10:
            break
    return "\n".join("    " + x for x in shown)


def lock_names(world):
    """id -> name of the locks the world's drivers hold in their attributes
    (a lock's address in a native stack names it: a child's memory is a copy
    of its parent's)."""
    import _thread
    kinds = (_thread.LockType, _thread.RLock)
    names, seen = {}, set()

    def visit(obj, name, depth):
        if isinstance(obj, kinds):
            if len(name) < len(names.get(id(obj), name + "?")):
                names[id(obj)] = name
            return
        if not depth or id(obj) in seen or isinstance(obj, (str, bytes, int, float, type)):
            return
        seen.add(id(obj))
        if isinstance(obj, dict):
            for k, v in list(obj.items()):
                visit(v, "%s[%r]" % (name, k), depth - 1)
        elif isinstance(obj, (list, tuple, collections.deque)):
            for i, v in enumerate(list(obj)):
                visit(v, "%s[%d]" % (name, i), depth - 1)
        elif hasattr(obj, "__dict__"):
            for k, v in list(vars(obj).items()):
                visit(v, "%s.%s" % (name, k), depth - 1)
    # Breadth first by depth: the shortest name of a lock wins.
    for depth in range(1, 7):
        seen.clear()
        for name, obj in (("master", world.master), ("device", world.dev),
                          ("base", world.base)):
            visit(obj, name, depth)
            for cls in type(obj).__mro__:
                for k, v in list(vars(cls).items()):
                    visit(v, "%s.%s" % (cls.__name__, k), min(depth, 3))
    return names


def judge_first(world, spec, rec):
    """The first call against the README: right value, or fails at once
    with the family's error."""
    call = spec["first"]
    text = "%s: %s" % (rec.get("type"), rec.get("text")) if rec["outcome"] == "error" \
        else rec.get("value")
    detail = "%s took %.3f s, gave %s\n%s" % (call, rec["took"], text, rec.get("tb", ""))
    if rec["outcome"] == "error" and not rec["tree"]:
        return [("erred wrongly", "first %s raised %s" % (call, rec["type"]), detail)]
    fork_error = {"link": LINK_ERROR, "udp": UDP_ERROR}.get(world.kind)
    if rec["outcome"] == "error" and world.kind == "link" and rec["type"] in NOT_CONNECTED:
        if rec["took"] > AT_ONCE:
            return [("wrong", "first %s: %s after %.1f s" % (call, rec["type"], rec["took"]),
                     detail)]
        return []
    if rec["outcome"] == "error" and fork_error and fork_error in rec["text"]:
        if rec["type"] != "CommException":
            return [("wrong", "first %s: the fork error as %s" % (call, rec["type"]), detail)]
        if rec["took"] > AT_ONCE:
            return [("wrong", "first %s: the fork error after %.1f s" % (call, rec["took"]),
                     detail)]
        return []
    if world.kind == "udp":
        # Every exchange refused; what a call does in the child alone (an
        # event callback set, a disconnect or close that only lets go) may
        # also just be done (what it sends the parent's checks see).
        if call not in ("read", "write", "connect") and rec["outcome"] == "value":
            return []
        return [("wrong", "first %s: %s, not the UDP fork error" % (call, _brief(rec)), detail)]
    right = right_value(world, call)
    if right is None:
        # A connect over a link: the child's own link opened.
        if rec["outcome"] == "value":
            return []
        return [own_line_excuse(world, rec) or
                ("wrong", "first %s: %s" % (call, _brief(rec)), detail)]
    if _same(rec, right):
        return []
    return [("wrong", "first %s: %s, the parent's gives %s" % (call, _brief(rec), _brief(right)),
             detail)]


def right_value(world, call):
    """What the call gives when the child goes on; None where the call opens
    a link of the child's own."""
    if call == "read":
        return {"outcome": "value", "value": world.expected}
    if call == "write":
        return world.parent_write
    if call == "callback":
        return world.parent_callback
    if call == "connect" and world.kind == "own":
        return world.parent_connect
    if call in ("device-disconnect", "master-disconnect", "close"):
        return {"outcome": "value", "value": "None"}
    return None


def _same(rec, right):
    if rec["outcome"] != right["outcome"]:
        return False
    if rec["outcome"] == "value":
        return rec["value"] == right["value"]
    return rec["type"] == right["type"]


def _brief(rec):
    if rec["outcome"] == "value":
        return "value " + rec["value"]
    return "%s %r" % (rec["type"], rec["text"][:120])


# ---------------------------------------------------------------------------
# The storm (the parent)


class Storm:
    def __init__(self, name, forks, seed, threads=None, switch=1e-5, verbose=False):
        self.name = name
        self.forks = forks
        self.seed = seed
        self.rng = random.Random(seed)
        self.threads = threads or self.rng.randint(2, 4)
        self.switch = switch
        self.verbose = verbose
        self.parent_pid = os.getpid()
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.parent_faults = []      # (began, ended, kind, detail) of the call that met it
        self.reads = 0
        self.children = []           # (spec, faults)
        self.natives = {}            # pid -> native stack of a hung child
        self.locks = None
        self.own_link_windows = []   # (start, end) while a child's own USB line lived
        self.events_raised = 0
        self.events_got = []
        self.push_times = []

    # -- parent threads ----------------------------------------------------

    def parent_fault(self, kind, detail, since=None):
        """A fault of the parent's; `since`: when the call that met it
        began (a read that waited out its bound began well before it
        failed, perhaps while a child shared the line)."""
        now = time.monotonic()
        with self.lock:
            self.parent_faults.append((since if since is not None else now, now, kind, detail))

    def reader(self):
        w = self.world
        while not self.stop.is_set():
            began = time.monotonic()
            try:
                value = _show(w.read())
                if value != w.expected:
                    self.parent_fault("a parent read gave %s, not %s" % (value, w.expected),
                                      "", began)
            except Exception as e:       # noqa: B902
                self.parent_fault("a parent read raised %s" % type(e).__name__,
                                  "".join(traceback.format_exception(e)[-6:]), began)
            with self.lock:
                self.reads += 1

    def on_event(self, *event):
        # The storm's own events; a master may also report its own.
        if 0x1800 <= event[1] < 0x1900:
            self.events_got.append(event[1])

    def event_raiser(self):
        """Raises events while the storm lasts: each once the one before
        was delivered (a master keeps only so many), or, where the fake
        pushes them, one after the other with at most `LAG` undelivered."""
        f, m = self.world.family, self.world.master
        paced = getattr(f, "paced", True)
        k = 0
        while not self.stop.is_set():
            code = 0x1800 + (k % 0x80)
            took = f.raise_event(m, code)
            if took is not None:
                self.push_times.append(took)
                if took > PUSH_BOUND:
                    self.parent_fault("an ifm push connection stayed open %.1f s" % took,
                                      "the master waits for the listener's close")
            self.events_raised = k = k + 1
            if not self._delivered(k if paced else k - LAG):
                self.parent_fault("event %d (%#x) not delivered within %.0f s" %
                                  (k, code, EVENT_BOUND), "delivered %d of %d" %
                                  (len(self.events_got), k))
                # Counted from what came: one miss, one fault.
                self.events_raised = k = len(self.events_got)
        if not self._delivered(self.events_raised):
            self.parent_fault("the last events were not delivered within %.0f s" % EVENT_BOUND,
                              "delivered %d of %d" % (len(self.events_got), self.events_raised))
        elif len(self.events_got) > self.events_raised:
            self.parent_fault("more events delivered than raised",
                              "delivered %d of %d: %s" % (len(self.events_got), self.events_raised,
                                                          [hex(c) for c in self.events_got]))

    def _delivered(self, count):
        end = time.monotonic() + EVENT_BOUND
        while len(self.events_got) < count and time.monotonic() < end:
            time.sleep(0.005)
        return len(self.events_got) >= count

    # -- the run -------------------------------------------------------------

    def run(self):
        self.outdir = tempfile.mkdtemp(prefix="fork-storm-")
        self.world = World(self.name)
        w, f = self.world, self.world.family
        threads = []
        try:
            self.timer_alive = self._timer_alive()
            if hasattr(f, "raise_event"):
                w.master.setEventCallback(f.port, self.on_event)
                if hasattr(f, "events_ready"):
                    f.events_ready(w.master)
            if f.streams:
                f.stream_start(w.master)
            for i in range(self.threads):
                threads.append(threading.Thread(target=self.reader, name="storm-reader-%d" % i,
                                                daemon=True))
            if hasattr(f, "raise_event"):
                threads.append(threading.Thread(target=self.event_raiser, daemon=True,
                                                name="storm-events"))
            for t in threads:
                t.start()
            before = sys.getswitchinterval()
            sys.setswitchinterval(self.switch)
            try:
                alive = self._fork_all()
            finally:
                if os.getpid() == self.parent_pid:
                    sys.setswitchinterval(before)
            self.stop.set()
            for t in threads:
                t.join(EVENT_BOUND + 5)
                if t.is_alive():
                    self.parent_fault("the parent's thread %s never ended" % t.name,
                                      _thread_stack(t))
            self._after(alive)
            self._reap_all(alive)
        finally:
            if os.getpid() == self.parent_pid:
                self.stop.set()
                try:
                    w.close()
                except Exception as e:      # noqa: B902
                    self.parent_fault("closing the parent's drivers raised %s" %
                                      type(e).__name__, traceback.format_exc())
                shutil.rmtree(self.outdir, ignore_errors=True)
        return self.report()

    def _timer_alive(self):
        timer = getattr(self.world.master, "_eventTimer", None)
        return timer is not None and timer.is_alive()

    def _fork_all(self):
        alive = {}
        calls = FIRST_CALLS[:]
        self.rng.shuffle(calls)
        for i in range(self.forks):
            while sum(not spec.get("hold") for spec, _, _ in alive.values()) >= 3:
                self._reap(alive)
            self._reap(alive)
            spec = {"first": calls[i % len(calls)],
                    "exit": EXITS[(i // len(calls)) % 2],
                    # Not near the end, where the storm would wait for it.
                    "hold": i % HOLDERS == 1 and i < self.forks - HOLDERS}
            if i % len(calls) == len(calls) - 1:
                self.rng.shuffle(calls)
            # A random moment within a few exchanges.
            time.sleep(self.rng.random() * 0.01)
            self._fork(alive, spec)
        return alive

    def _fork(self, alive, spec):
        sys.stdout.flush()
        sys.stderr.flush()
        pid = os.fork()
        if pid == 0:
            child_main(self.world, spec, self.outdir)
        now = time.monotonic()
        alive[pid] = (spec, now, now + BACKSTOP)

    def _reap_all(self, alive):
        end = time.monotonic() + HANG + 10
        while alive and time.monotonic() < end:
            self._reap(alive)

    def _reap(self, alive):
        time.sleep(0.002)
        for pid, (spec, start, deadline) in list(alive.items()):
            done, status = os.waitpid(pid, os.WNOHANG)
            killed = False
            if not done:
                now = time.monotonic()
                if now > start + HANG - 2 and pid not in self.natives and \
                        len(self.natives) < NATIVE_STACKS and self._hung(pid, now):
                    # Hung by now: what it waits for, before its watchdog ends it.
                    if self.locks is None:
                        self.locks = lock_names(self.world)
                    self.natives[pid] = native_stack(pid, self.locks)
                if now < deadline:
                    continue
                os.kill(pid, signal.SIGKILL)
                _, status = os.waitpid(pid, 0)
                killed = True
            del alive[pid]
            self._collect(pid, spec, status, start, killed)

    def _hung(self, pid, now):
        """Whether the child's step has run to within 2 s of its budget."""
        try:
            with open(os.path.join(self.outdir, "%d.out" % pid)) as fh:
                steps = [json.loads(x) for x in fh.read().splitlines() if '"budget"' in x]
        except (OSError, ValueError):
            return False
        return bool(steps) and now > steps[-1]["t"] + steps[-1]["budget"] - 2

    def _collect(self, pid, spec, status, start, killed=False):
        def text(ext):
            try:
                with open(os.path.join(self.outdir, "%d.%s" % (pid, ext))) as fh:
                    return fh.read()
            except OSError:
                return ""
        recs = [json.loads(line) for line in text("out").splitlines() if line.strip()]
        faults = judge_child(self.world, spec, recs, status, text("stack"), text("err"),
                             self.natives.get(pid, ""), killed)
        if self.world.usb and any(r.get("call") == "connect" for r in recs):
            # A line of its own beside the parent's.
            self.own_link_windows.append((start, time.monotonic()))
        self.children.append((spec, faults))
        if self.verbose and faults:
            print("child %d %s: %s" % (pid, spec, [f[:2] for f in faults]), file=sys.stderr)

    def _after(self, alive):
        """The parent after the storm: reads right, events and timers, the
        ifm listener listening again at once (while a child lives on), the
        stream still running."""
        self._reap_all(alive)
        w, f = self.world, self.world.family
        try:
            value = _show(w.read())
            if value != w.expected:
                self.parent_fault("the parent's read after the storm gave %s" % value, "")
        except Exception as e:          # noqa: B902
            self.parent_fault("the parent's read after the storm raised %s" % type(e).__name__,
                              traceback.format_exc())
        if self.timer_alive and not self._timer_alive():
            self.parent_fault("the parent's event timer ended during the storm", "")
        if f.streams:
            try:
                if not f.streaming(w.master):
                    self.parent_fault("the parent's stream stopped during the storm", "")
                f.stream_stop(w.master)
            except Exception as e:      # noqa: B902
                self.parent_fault("the parent's stream stop raised %s" % type(e).__name__,
                                  traceback.format_exc())
        if self.name == "ifm-ip":
            if not _listener_threads():
                self.parent_fault("the parent's ifm push listener ended during the storm", "")
                self._ifm_listener_again("after the storm")
            # A child that lives on holds what it inherited: the listening
            # socket must not be among it.
            r, w = os.pipe()
            self._fork(alive, {"first": "callback", "exit": "normal", "hold": "pipe",
                               "pipe": r, "pipe_w": w})
            os.close(r)
            try:
                self._ifm_listener_again("while a child lives on")
            finally:
                os.close(w)

    def _ifm_listener_again(self, when):
        """The ifm device's disconnect and connect: the listener starts
        again at once and the next push reaches the callback."""
        w, f = self.world, self.world.family
        try:
            w.dev.disconnect()
            start = time.monotonic()
            w.dev.connect()
            took = time.monotonic() - start
            if not _listener_threads():
                self.parent_fault("%s the ifm device connect left no listener" % when,
                                  "connect took %.1f s" % took)
            w.master.setEventCallback(f.port, self.on_event)
            k = len(self.events_got)
            try:
                f.raise_event(w.master, 0x1899)
            except OSError as e:
                self.parent_fault("%s the ifm device disconnect + connect left nothing "
                                  "listening: a push met %s" % (when, type(e).__name__),
                                  "connect took %.1f s" % took)
                return
            end = time.monotonic() + EVENT_BOUND
            while len(self.events_got) <= k and time.monotonic() < end:
                time.sleep(0.005)
            if len(self.events_got) <= k:
                self.parent_fault("%s the ifm device disconnect + connect gets no pushed "
                                  "event" % when, "connect took %.1f s" % took)
        except Exception as e:          # noqa: B902
            self.parent_fault("%s the ifm device disconnect + connect raised %s"
                              % (when, type(e).__name__), traceback.format_exc())

    # -- the report -----------------------------------------------------------

    def report(self):
        per = collections.Counter()
        kinds = collections.OrderedDict()
        for spec, faults in self.children:
            for cat in {c for c, _, _ in faults}:
                per[cat] += 1
            for cat, kind, detail in faults:
                key = (cat, kind)
                if key not in kinds:
                    kinds[key] = {"category": cat, "kind": kind, "count": 0,
                                  "child": spec, "detail": detail}
                elif "native stack" in detail and "native stack" not in kinds[key]["detail"]:
                    kinds[key].update(child=spec, detail=detail)
                kinds[key]["count"] += 1
        parent, excused = [], 0
        for began, ended, kind, detail in self.parent_faults:
            if any(began <= b + 0.5 and ended >= a for a, b in self.own_link_windows):
                excused += 1
                continue
            parent.append({"kind": kind, "detail": detail})
        pkinds = collections.OrderedDict()
        for p in parent:
            pkinds.setdefault(p["kind"], dict(p, count=0))["count"] += 1
        return {
            "family": self.name, "forks": len(self.children), "seed": self.seed,
            "threads": self.threads, "switch_interval": self.switch,
            "hung": per["hung"], "wrong": per["wrong"], "erred": per["erred wrongly"],
            "parent_faults": len(parent), "excused": excused,
            "children_excused": per["excused"],
            "reads": self.reads, "events": self.events_raised,
            "push_max": round(max(self.push_times), 3) if self.push_times else None,
            "kinds": list(kinds.values()), "parent_kinds": list(pkinds.values()),
            "replay": replay_command(self.name, self.forks, self.seed, self.threads,
                                     self.switch),
        }


def _listener_threads():
    return [t for t in threading.enumerate()
            if getattr(t, "_listenerNetAddr", None) is not None and t.is_alive()]


def _thread_stack(thread):
    frame = sys._current_frames().get(thread.ident)
    return "".join(traceback.format_stack(frame)) if frame is not None else ""


def replay_command(name, forks, seed, threads, switch):
    return ("tools/fork-storm --family %s --forks %d --seed %d --threads %d "
            "--switch-interval %g" % (name, forks, seed, threads, switch))


def format_report(r, details=True):
    lines = ["%-8s forks %4d  hung %3d  wrong %3d  erred wrongly %3d  parent faults %3d"
             "  (excused: children %d, parent %d; parent reads %d, events %d%s)" % (
                 r["family"], r["forks"], r["hung"], r["wrong"], r["erred"],
                 r["parent_faults"], r["children_excused"], r["excused"], r["reads"], r["events"],
                 ", longest push %.2f s" % r["push_max"] if r["push_max"] is not None else "")]
    if details:
        for k in r["kinds"]:
            lines.append("  [%s] %s: %d child(ren); e.g. first %s, exit %s" % (
                k["category"], k["kind"], k["count"], k["child"]["first"], k["child"]["exit"]))
            lines += ["      " + x for x in k["detail"].strip().splitlines()[:40]]
        for p in r["parent_kinds"]:
            lines.append("  [parent] %s: %d" % (p["kind"], p["count"]))
            lines += ["      " + x for x in p["detail"].strip().splitlines()[:20]]
    lines.append("  replay: " + r["replay"])
    return "\n".join(lines)


def storm(name, forks, seed, threads=None, switch=1e-5, verbose=False):
    return Storm(name, forks, seed, threads, switch, verbose).run()


def run_family(name, forks, seed, threads=None, switch=1e-5, timeout=None):
    """The storm of one family in a process of its own: its report."""
    import subprocess
    cmd = [sys.executable, os.path.abspath(__file__), "--family", name, "--forks", str(forks),
           "--seed", str(seed), "--switch-interval", repr(switch), "--json"]
    if threads:
        cmd += ["--threads", str(threads)]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
    lines = [x for x in out.stdout.splitlines() if x.startswith("{")]
    if out.returncode not in (0, 1) or not lines:
        raise RuntimeError("the storm of %s ended with %s:\n%s\n%s" % (
            name, out.returncode, out.stdout[-3000:], out.stderr[-5000:]))
    return json.loads(lines[-1])


def summary(reports):
    head = "%-8s %6s %6s %6s %14s %14s" % ("family", "forks", "hung", "wrong", "erred wrongly",
                                            "parent faults")
    rows = [head] + ["%-8s %6d %6d %6d %14d %14d" % (r["family"], r["forks"], r["hung"],
                                                     r["wrong"], r["erred"], r["parent_faults"])
                     for r in reports]
    return "\n".join(rows)


def main(argv=None):
    p = argparse.ArgumentParser(
        prog="tools/fork-storm",
        description="The fork storm: every family (or those given), each in a process of its "
                    "own; per family the counts, each kind of fault with a child's stack or "
                    "what it gave, and the command that replays the run.")
    p.add_argument("--family", action="append", default=[],
                   help="a family (repeat, or comma-separated); all when none given")
    p.add_argument("--forks", type=int, default=300)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--threads", type=int, default=None,
                   help="parent threads reading without pause (2 to 4; by the seed)")
    p.add_argument("--switch-interval", type=float, default=1e-5)
    p.add_argument("--list", action="store_true", help="the families and the first calls")
    p.add_argument("--json", action="store_true", help="one family's report as JSON")
    p.add_argument("--verbose", action="store_true", help="each faulty child as it ends")
    args = p.parse_args(argv)
    names = [n for arg in args.family for n in arg.split(",") if n]
    if args.list:
        print("families: " + " ".join(FAMILY_NAMES))
        print("first calls: " + " ".join(FIRST_CALLS))
        print("exits: normal, os._exit")
        return 0
    for n in names:
        if n not in FAMILY_NAMES:
            p.error("no family %r (--list)" % n)
    if len(names) == 1:
        faulthandler.enable()
        try:
            r = storm(names[0], args.forks, args.seed, args.threads, args.switch_interval,
                      args.verbose)
        except ChildExit:
            return 0          # a child: the interpreter ends normally
        print(json.dumps(r) if args.json else format_report(r))
        sys.stdout.flush()
        return 1 if faulty(r) else 0
    reports = []
    for n in names or FAMILY_NAMES:
        r = run_family(n, args.forks, args.seed, args.threads, args.switch_interval)
        print(format_report(r), flush=True)
        reports.append(r)
    print()
    print(summary(reports))
    return 1 if any(faulty(r) for r in reports) else 0


def faulty(r):
    return bool(r["hung"] or r["wrong"] or r["erred"] or r["parent_faults"])


if __name__ == "__main__":
    sys.exit(main())
