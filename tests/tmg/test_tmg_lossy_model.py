"""TMG over Ethernet and USB on a seeded lossy link: a few hundred mixed
calls (parameter reads and writes on several ports and indices, process data
in and out, port configuration, master information, data-storage reads,
writes and commands, streams started and stopped), each answer lost,
late within and past the receive budget, duplicated, split, garbled or held
until the next request, while events and stream data keep coming and the
device refuses requests at random.

Every outcome is judged against what the fake master holds and what it did
with each answer (tests/lossy.py): a value must be the right one; an error
must be the call's own (a time-out only where its answer came late or not
at all, an IO-Link error only where its device refused it, a damaged-answer
error only where its answer came damaged); the wait before the first send of
each call stays within 1.5 P; a stream call, however it ended, leaves the
master not streaming. An answer delivered twice (or held) whose copy
passes for the next request of the same port and kind is a case no design
without request ids tells apart: it is counted, never failed; so is the
call after it that takes the answer the first one left.

`tools/lossy-link` runs many seeds; a failing seed is printed with the
command that replays it."""
import os
import random
import socket
import threading
import time
import types

import pytest
import serial

import lossy
from brevant.base import Ostrel
from brevant.base import _Pelvane as pv
from brevant.base import _PelvaneBase as pb
from peers.tmg_master import Device, TmgPeer, TmgPty, reply, telegram
from serial_ports import port_entry
from support import wait_for
from tmg_rig import A

Mode = pb.IoddMasterDriver.Mode

# One receive waits RETRIES x TIMEOUT: the receive budget P.
TIMEOUT, RETRIES = 0.05, 2
P = TIMEOUT * RETRIES
# Scheduling on a loaded machine: a wait may end this much past its bound.
SLACK = 0.05
READS = list(range(0x40, 0x46))
WRITES = list(range(0x50, 0x53))
ISDU_READ, ISDU_WRITE, PD_IN, PD_OUT, MODE_QUERY, GET_CONFIG, STATUS = \
    0x02, 0x03, 0x0A, 0x0B, 0x0E, 0x10, 0x67
DS_COMMAND, DS_READ, DS_CHUNK, DS_WRITE_START = 0x15, 0x16, 0x17, 0x18
STREAM_START, STREAM_STOP_USB = 0x1E, 0x1F
# What a read of a port without an image gives.
NO_IMAGE = (0, 0, 0, [], {})
EVENTS = {"ip": telegram(0x04, bytes([1, 0x11, 0x18, 0x00])),
          "usb": reply(0x04, 1, bytes.fromhex("03C030AA011018"))}
STREAM = reply(0x20, 1, b"\x01\x02")
# What a damaged answer of the call's own may end it with.
DAMAGED = ("Wrong data length", "Invalid data length", "Invalid data format", "Unexpected response",
           "Invalid data received", "Received data too short", "not enough data received",
           "Master Error", "Failed to read data storage chunk", "Missing data storage chunk",
           "Wrong data storage", "Invalid data storage", "Invalid port data")


def value(port, index):
    return b"port %d index %#x" % (port, index)


class Line:
    """A connected master over a fake that applies a lossy link."""

    def __init__(self, kind, master, peer, fake, ports, push, timeouts, datagrams):
        self.kind, self.master, self.peer, self.fake = kind, master, peer, fake
        self.ports, self.push, self.timeouts = ports, push, timeouts
        self.datagrams = datagrams
        self.orphans = set()        # log entries whose calls took another answer
        self.contents = {}          # data-storage image -> the content written as it
        self.streaming = False      # while a stream call runs

    def prepare(self):
        for port in range(self.ports):
            self.peer.pdIn[port] = bytes([0x10 + port, port])
            self.master.setPortConfig(port, Mode.OPERATE)
        # What each call that reads unchanging state gets on a clean link.
        self.pd_in = [self.master.readProcessData(p, None) for p in range(self.ports)]
        self.config = [self.master.getPortConfig(p) for p in range(self.ports)]
        self.info = self.master.getMasterInfo()
        self.pd_out = [self.master.writeProcessData(p, b"\x00", None) for p in range(self.ports)]

    def in_time(self, fate):
        return fate.came_in_time_as_datagrams() if self.datagrams else fate.came_in_time


def short_sleep(seconds):
    """The driver's pauses of port activation and of a data-storage write
    are not waited for; its short waits are (a stream stop waits in steps of
    0.1 s for its reader to end before it reads the rest of the stream)."""
    if seconds <= 0.1:
        time.sleep(seconds)


def plug(peer, ports):
    for port in range(ports):
        peer.plug(port, Device(params={(i, 0): value(port, i) for i in READS}))


@pytest.fixture
def ip_line(drv, masters, monkeypatch):
    quick = types.SimpleNamespace(time=time.time, monotonic=time.monotonic, sleep=short_sleep)
    monkeypatch.setattr(pv, "time", quick)
    monkeypatch.setattr(pb, "time", quick)
    fake = masters[0]
    plug(fake.peer, 4)
    m = pv.TmgIpMasterDriver(drv, A, connect=True)
    # As an option: a stream's reader puts the socket back to it.
    drv.refreshOptions({"timeout": TIMEOUT})
    assert drv._recvRetries == RETRIES
    to = ("127.0.0.1", drv._udp.getsockname()[1])
    line = Line("ip", m, fake.peer, fake, 4, lambda d: fake.push(d, to=to),
                (socket.timeout, TimeoutError), datagrams=True)
    yield line
    fake.link = None
    fake.release()
    m.disconnect()


@pytest.fixture
def usb_line(usb_base, ports, monkeypatch):
    quick = types.SimpleNamespace(time=time.time, monotonic=time.monotonic, sleep=short_sleep)
    monkeypatch.setattr(pv, "time", quick)
    monkeypatch.setattr(pb, "time", quick)
    pty = TmgPty(TmgPeer(numPorts=2))
    ports.entries.append(port_entry(pty.path))
    plug(pty.peer, 2)
    m = usb_base.getMaster(pty.path, {"timeout": TIMEOUT, "receiveRetries": RETRIES}, True)

    yield Line("usb", m, pty.peer, pty, 2, pty.push, (serial.SerialTimeoutException,),
               datagrams=False)
    pty.link = None
    m.handle.close()
    pty.close()


@pytest.fixture(params=["ip", "usb"])
def line(request):
    return request.getfixturevalue(request.param + "_line")


# ---------------------------------------------------------------------------
# The calls and what each must get


class Call:
    """One call: its request command and port, what it must get (`value`, or
    the IO-Link error code `refused`), and how to make it."""

    def __init__(self, name, command, port, run, value=None, refused=None, after=None,
                 request=None, settle=None):
        self.name, self.port, self.run, self.request = name, port, run, request
        # Run whatever the outcome: notes what the fake holds now; a text
        # when the fake is not as it must be.
        self.settle = settle
        self.start = 0
        self.first = 0          # its first entry in the fake's log
        self.commands = command if isinstance(command, tuple) else (command,)
        self.command = self.commands[0]
        self.value, self.refused, self.after = value, refused, after

    def __str__(self):
        return "%s port %d" % (self.name, self.port)


def draw_call(line, rng, written):
    m, peer = line.master, line.peer
    port = rng.randrange(line.ports)
    kind = rng.choices(["read", "write", "pd in", "pd out", "config", "info", "ds read",
                        "ds write", "ds command", "stream"],
                       [35, 20, 15, 10, 10, 10, 5, 4, 3, 3])[0]
    if kind == "read":
        index = rng.choice(READS + WRITES)
        refused = peer.isdu_errors.get((port, index))
        expected = peer.devices[port].params.get((index, 0), b"")
        return Call("read %#x" % index, ISDU_READ, port, lambda: m.read(port, index),
                    value=expected, refused=refused,
                    request=bytes([8, 0, 2, ISDU_READ, port, index & 0xFF, index >> 8, 0]))
    if kind == "write":
        index = rng.choice(WRITES)
        written[0] += 1
        data = b"written %d" % written[0]
        refused = peer.isdu_errors.get((port, index))

        def stored():
            return refused is not None or peer.devices[port].params.get((index, 0)) == data
        return Call("write %#x" % index, ISDU_WRITE, port,
                    lambda: m.write(port, index, 0, data, None), value=0, refused=refused,
                    after=stored, request=bytes([9 + len(data), 0, 2, ISDU_WRITE, port,
                                                 index & 0xFF, index >> 8, 0, len(data)]) + data)
    if kind == "pd in":
        return Call(kind, PD_IN, port, lambda: m.readProcessData(port, None),
                    value=line.pd_in[port])
    if kind == "pd out":
        data = bytes([rng.randrange(256)])
        return Call(kind, PD_OUT, port, lambda: m.writeProcessData(port, data, None),
                    value=line.pd_out[port], after=lambda: peer.pdOut[port] == data)
    if kind == "config":
        return Call(kind, (GET_CONFIG, MODE_QUERY), port, lambda: m.getPortConfig(port),
                    value=line.config[port])
    if kind == "info":
        return Call(kind, STATUS, 0, lambda: m.getMasterInfo(), value=line.info)
    if kind == "ds read":
        def content():
            return tuple(m.getDataStorage(port)[:5])
        image = peer.images.get(port)
        return Call(kind, DS_READ, port, content,
                    value=line.contents[image] if image else NO_IMAGE)
    if kind == "ds write":
        written[0] += 1
        value = {0: b"%d" % written[0], 1: bytes(rng.randrange(256)
                                                for _ in range(rng.randrange(1, 200)))}
        content = (0x0102, 0x030405, written[0], [(0x40, 0), (0x41, 1)],
                   {0x40: {0: value[0]}, 0x41: {1: value[1]}})
        old = peer.images.get(port)

        def stored():
            # The image the fake stored, whole, is the content's: what a
            # read of it gives from now on.
            image = peer.images.get(port)
            if image != old:
                line.contents[image] = content
            return image != old
        return Call(kind, (DS_WRITE_START, DS_CHUNK), port,
                    lambda: m.setDataStorage(port, *content, None), value=None, after=stored,
                    settle=lambda: stored() and None)
    if kind == "ds command":
        cmd = rng.choice(list(pb.IoddMasterDriver.DataStorageCmd))
        return Call("%s %s" % (kind, cmd.name), DS_COMMAND, port,
                    lambda: m.dataStorageCommand(port, cmd), value=None,
                    after=lambda: peer.dsCommands[-1:] == [(port, cmd.value)])
    # A stream of the port, started and stopped.
    stop = STREAM_STOP_USB if line.kind == "usb" else STREAM_START

    def stream():
        line.streaming = True
        try:
            m.streamProcessDataStart(port, sampleTimeMs=10 if line.kind == "usb" else 50)
            try:
                wait_for(lambda: len(m.getStreamTable() or []) >= 2, timeout=1.0)
            finally:
                m.streamProcessDataStop()
            return m.isStreamingActive()
        finally:
            line.streaming = False

    def stopped():
        # Whatever the start or the stop got, the master streams no more.
        if not wait_for(lambda: peer.streaming is None, timeout=1.0):
            return "the master still streams %s" % (peer.streaming,)
    return Call(kind, (STREAM_START, stop), port, stream, value=False, settle=stopped)


def is_own(call, request, ports=None):
    """Whether `request` is one the call sends (a port's configuration is
    read for its pin 2 too)."""
    return len(request) > 4 and request[3] in call.commands and (
        call.command == STATUS or request[4] == call.port or
        (call.command == GET_CONFIG and ports and request[4] == call.port + ports))


def telegrams(answer):
    """The telegrams of a logged answer (datagrams, or octets of a line)."""
    if not isinstance(answer, bytes):
        return list(answer)
    out = []
    while len(answer) >= 4:
        n = max(4, answer[0] | answer[1] << 8)
        out.append(answer[:n])
        answer = answer[n:]
    return out


def came_before(call, log, end, test, orphans=()):
    """Whether an answer to another request of the same port and kind gave
    what `test` looks for, and could come after this call's send: one
    delivered twice, held or late, one the master sent only once this call
    had begun, or one whose own call took another answer in its place (an
    `orphans` entry: nothing awaits it any more). The call's own requests
    (those from `call.first` on with its bytes) are not another's; an earlier
    call's with the same bytes is."""
    for i, (t, request, answer, fate) in enumerate(log[:end]):
        if not is_own(call, request) or (i >= call.first and request == call.request):
            continue
        if fate.kind in ("duplicate", "hold", "long") or t >= call.start or i in orphans:
            # A write's confirmation is 5 octets: command and port only.
            if any(test(tlg) for tlg in telegrams(answer) if len(tlg) >= 5):
                return True
    return False


def judge(line, tally, call, result, error, entries, log, before):
    own = [fate for _, request, _, fate in entries if is_own(call, request, line.ports)]
    before = len(log)
    name = str(call)
    alikes = tally.counts["alike"]
    _judge(line, tally, call, result, error, own, log, before, name)
    if tally.counts["alike"] > alikes:
        # It took another request's answer: its own comes while later calls
        # wait, as a late one does.
        line.orphans.update(range(call.first, before))


def _judge(line, tally, call, result, error, own, log, before, name):
    if error is None:
        # What the master did is looked at once it has handled the request:
        # an answer held back for an earlier request leaves the master as
        # this call's request reaches it, so the call may end a moment
        # before the master has applied its own request.
        if call.refused is None and result == call.value and (
                call.after is None or wait_for(call.after, timeout=1.0)):
            return tally.right(name)
        answered = bytes([len(result)]) + result if isinstance(result, bytes) else None
        if call.command == ISDU_READ and came_before(
                call, log, before, lambda a: a[3] == 0x09 and a[5:] == answered, line.orphans):
            return tally.alike(name, "got %r, another read's answer" % (result,))
        if call.command == ISDU_WRITE and call.refused is not None and \
                came_before(call, log, before, lambda a: a[3:4] == b"\x08", line.orphans):
            return tally.alike(name, "confirmed by another write's answer")
        return tally.wrong(name, "got %r, expected %r%s (fates %s)" % (
            result, call.value, "" if call.refused is None else " refused %#x" % call.refused,
            [f.kind for f in own]))
    # A data-storage transfer names the chunk that timed out.
    if isinstance(error, line.timeouts) or (
            isinstance(error, Ostrel.DriverException) and str(error).endswith("timed out")):
        # No request of its own answered while it ran: the master's answer
        # came late (a loaded machine can hold the fake up).
        # A stream's start may time out, and its stop go on in time.
        if not own or not line.in_time(own[-1]) or (
                call.command == STREAM_START and not all(line.in_time(f) for f in own)):
            return tally.timeout(name)
        return tally.wrong(name, "timed out, its answer came in time (fates %s)" %
                           [f.kind for f in own])
    if isinstance(error, Ostrel.IOLinkException):
        if error.code == call.refused:
            return tally.own_error(name)
        code = error.code.to_bytes(2, "big")
        if came_before(call, log, before,
                       lambda a: a[3] in call.commands and a[5:7] == code, line.orphans):
            return tally.alike(name, "IO-Link error %#x of another request" % error.code)
        return tally.wrong(name, "IO-Link error %#x, refused %s" % (error.code, call.refused))
    text = str(error)
    if isinstance(error, Ostrel.TalvoxException) and any(d in text for d in DAMAGED):
        if any(f.kind in ("garble", "split") for f in own):
            return tally.own_error(name)
        # Another request's answer, damaged into a telegram no request gets,
        # that came while this call waited: nothing tells whose it was.
        if any(f.kind == "garble" and t >= call.start - 2 * P for t, _, _, f in log):
            return tally.alike(name, "%s, another request's damaged answer" % text)
    return tally.wrong(name, "%s: %s (fates %s)" % (type(error).__name__, text,
                                                   [f.kind for f in own]))


class Pusher:
    """Events and stream telegrams sent unasked while the calls run."""

    def __init__(self, line, rng):
        self.line, self.rng = line, random.Random(rng.random())
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, name="tmg-pusher", daemon=True)

    def run(self):
        while not self.stop.wait(self.rng.uniform(0.2, 1.0) * P):
            # Stream data of another port only while no stream call runs: a
            # master streams only the port it was told to.
            if self.rng.random() < 0.05 and not self.line.streaming:
                self.line.push(STREAM)
            else:
                self.line.push(EVENTS[self.line.kind])

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join(5)


def run_model(line, seed, calls):
    line.prepare()
    # Only the calls' own requests go out meanwhile.
    line.master.disableEventChecking()
    rng = random.Random(seed)
    tally = lossy.Tally(seed, replay=lossy.replay(seed, calls, "tests/tmg/test_tmg_lossy_model.py",
                                                  line.kind))
    peer, fake = line.peer, line.fake
    fake.link = lossy.LossyLink(rng, P, short_range=(0.05, 0.5))
    written = [0]
    last_before = last = ""
    with Pusher(line, rng):
        for _ in range(calls):
            # The device refuses requests at random, and takes some back.
            if rng.random() < 0.15:
                key = (rng.randrange(line.ports), rng.choice(READS + WRITES))
                if peer.isdu_errors.pop(key, None) is None:
                    peer.isdu_errors[key] = rng.choice([0x8011, 0x8023, 0x8030])
            call = draw_call(line, rng, written)
            log = fake.log
            before, wrongs = len(log), len(tally.wrongs)
            call.first = before
            start = call.start = time.monotonic()
            result = error = None
            try:
                result = call.run()
            except (Ostrel.TalvoxException, OSError, serial.SerialException) as e:
                error = e
            entries = log[before:]
            # What went out meanwhile, for the failure texts.
            seen = ["%.3f %02X/%d %s" % (t - start, r[3], r[4], f.kind)
                    for t, r, _, f in log[max(0, before - 3):] if len(r) > 4]
            judge(line, tally, call, result, error, entries, log, before)
            fault = call.settle() if call.settle is not None else None
            if fault:
                tally.wrong(str(call), fault)
            last = "%s %s" % (call, "ok" if error is None else type(error).__name__)
            sends = [t for t, request, _, _ in entries if is_own(call, request)]
            if sends:
                tally.wait(sends[0] - start, 1.5 * P + SLACK, str(call))
            if len(tally.wrongs) > wrongs:
                tally.wrongs[-1] += " [after %s: %s]" % (last_before, ", ".join(seen))
            last_before = last
    return tally


@pytest.mark.parametrize("seed", lossy.seeds([1, 2]))
def test_every_call_gets_its_own_outcome(line, seed, capsys):
    tally = run_model(line, seed, lossy.calls(100))
    if os.environ.get("BREVANT_LOSSY_SEEDS"):
        with capsys.disabled():
            print("\n%s %s; fates %s" % (line.kind, tally, dict(line.fake.link.drawn)))
            for text in tally.alikes:
                print("  alike: " + text)
    tally.check()


def test_a_stream_start_whose_answer_never_comes_leaves_the_master_stopped(line):
    # The start reached the master, which streams; its answer is lost on the
    # way back, and the start fails: the master is told to stop.
    line.prepare()
    line.fake.link = lossy.LossyLink(random.Random(1), P, rates={"lose": 100})
    with pytest.raises(line.timeouts):
        line.master.streamProcessDataStart(1, sampleTimeMs=50)
    line.fake.link = None
    assert not line.master.isStreamingActive()
    assert wait_for(lambda: line.peer.streaming is None, timeout=2.0), line.peer.streaming
