"""ifm over USB on a lossy link: seeded runs of mixed calls (ISDU reads and
writes of several ports and indices, process data in and out, port modes,
the master's information) while the link loses, delays, duplicates, splits,
garbles or holds back replies and devices refuse some accesses with IO-Link
errors; every outcome is judged against the fake (tests/lossy_calls.py).

The line's replies carry almost no sign of the request they answer (the
correlation id tells only the master information's requests from the
others), so a reply that comes while another request waits passes for its
reply: a duplicate's second copy, and a reply later than the line awaits
it, are counted apart, not failed.

A long run: `tools/lossy-link` (seeds and calls from
BREVANT_LOSSY_SEEDS and BREVANT_LOSSY_CALLS)."""
import json
import time
import types

import pytest
import serial

import lossy
import lossy_calls
from brevant.base import Ostrel
from brevant.base import _Pelvane as pv
from brevant.base import _PelvaneBase as pb
from lossy_calls import Call, Line
from peers.ifm_master import IfmMaster
from peers.ifm_usb_pty import MASK, frame
from peers.ip_families import logger, manager, statistics  # noqa: F401  (fixtures)
from peers.lossy_front import LossyPty
from support import wait_for

Mode = pb.IoddMasterDriver.Mode
# The line's time-out per read and its receive retries: a reply is awaited
# for T x (retries + 1) from its request's send, the receive budget P, and
# one owed is awaited until T x (retries + 1.5).
T, RETRIES = 0.1, 2
P = T * (RETRIES + 1)
OWED = T * (RETRIES + 1.5)
SEEDS = lossy.seeds([1, 2])
CALLS = lossy.calls(60)
INDICES = (0x40, 0x41, 0x42)
REFUSALS = (0x8011, 0x8023, 0x8030, 0x8033)
MODES = {Mode.INACTIVE: 0, Mode.SIO_INPUT: 1, Mode.SIO_OUTPUT: 2, Mode.OPERATE: 3}


class Master(IfmMaster):
    """The fake ifm master whose devices refuse some ISDU accesses:
    `refuse[(port, index, subindex)]` (ports from 1) is the IO-Link error."""

    def __init__(self):
        super().__init__(serve=False)
        self.refuse = {}

    def answer(self, adr, req):
        data = req.get("data") if isinstance(req.get("data"), dict) else {}
        if adr.endswith(("/iolreadacyclic", "/iolwriteacyclic")):
            port = int(adr.split("port[")[1].split("]")[0])
            code = self.refuse.get((port, data.get("index"), data.get("subindex")))
            if code is not None:
                return 200, json.dumps({"cid": req.get("cid"), "code": 531,
                                        "error": "%04X" % code})
        return super().answer(adr, req)


def cut_frame(buffer):
    if len(buffer) < 12:
        return None
    n = int(buffer[2:12], 16) ^ MASK
    if len(buffer) < 12 + n:
        return None
    return buffer[:12 + n], buffer[12 + n:]


def respond(fake):
    def answer(request):
        req = json.loads(request[12:])
        adr = str(req.get("adr", "")).lstrip("/")
        with fake.lock:
            fake.requests.append(req)
            _, text = fake.answer(adr, req)
        return frame(text.encode() if isinstance(text, str) else text)
    return answer


def header_region(reply):
    """Where a garble of a reply always shows: its header (start and
    length); its JSON text has no check of its own."""
    return (0, min(12, len(reply)))


def ifm_calls(master, fake):
    counter = [0]

    def fresh():
        counter[0] += 1
        return counter[0]

    def isdu_read(rng):
        port, index = rng.randrange(4), rng.choice(INDICES)
        key = (port + 1, index, 0)
        fake.refuse.clear()
        if rng.random() < 0.2:
            fake.refuse[key] = rng.choice(REFUSALS)
        held, code = fake.params.get(key), fake.refuse.get(key)
        if held is None and code is None:
            code = 0x8011
        return Call("read %d %#x" % (port, index), lambda: master.read(port, index),
                    lambda got: got == held, code)

    def isdu_write(rng):
        port, index = rng.randrange(4), rng.choice(INDICES)
        key = (port + 1, index, 0)
        value = b"w%d" % fresh()
        fake.refuse.clear()
        if rng.random() < 0.2:
            fake.refuse[key] = rng.choice(REFUSALS)
        return Call("write %d %#x" % (port, index), lambda: master.write(port, index, 0, value),
                    lambda got: fake.params.get(key) == value, fake.refuse.get(key))

    def pd_in(rng):
        port = rng.randrange(3)
        value = "%04X" % (fresh() & 0xFFFF)
        fake.values["iolinkmaster/port[%d]/iolinkdevice/pdin" % (port + 1)] = value
        return Call("readProcessData %d" % port, lambda: master.readProcessData([port], None),
                    lambda got: got == [bytes.fromhex(value)])

    def pd_out(rng):
        port = rng.randrange(3)
        value = (fresh() & 0xFFFF).to_bytes(2, "big")
        node = "iolinkmaster/port[%d]/iolinkdevice/pdout" % (port + 1)
        return Call("writeProcessData %d" % port,
                    lambda: master.writeProcessData([port], [value], None),
                    lambda got: str(fake.values[node]).upper() == value.hex().upper())

    def port_mode(rng):
        port = rng.randrange(4)
        held = fake.values["iolinkmaster/port[%d]/mode" % (port + 1)]
        return Call("getPortMode %d" % port, lambda: master.getPortMode(port),
                    lambda got: MODES.get(got) == held)

    # Process data goes only to ports in IO-Link mode: the modes change on
    # the last port only.
    def set_mode(rng):
        port, mode = 3, rng.choice(list(MODES))
        node = "iolinkmaster/port[%d]/mode" % (port + 1)
        return Call("setPortConfig %d %s" % (port, mode.name),
                    lambda: master.setPortConfig(port, mode),
                    lambda got: fake.values[node] == MODES[mode])

    def master_info(rng):
        fake.values["deviceinfo/serialnumber"] = held = "SN%06d" % fresh()
        return Call("getMasterInfo", lambda: master.getMasterInfo(),
                    lambda got: got["Serial Number"] == held)

    # Data-storage images the fake holds -> the content written as each.
    contents = {}
    empty = (0, 0, 0, [], {})

    def ds_read(rng):
        port = rng.randrange(4)
        image = fake.ds.get(port + 1, b"")
        held = contents.get(image) if image else empty
        return Call("getDataStorage %d" % port,
                    lambda: tuple(master.getDataStorage(port)[:5]), lambda got: got == held)

    def ds_write(rng):
        port = rng.randrange(4)
        n = fresh()
        content = (0x0102, 0x030405, n, [(0x40, 0), (0x41, 1)],
                   {0x40: {0: b"%d" % n}, 0x41: {1: bytes(rng.randrange(256)
                                                         for _ in range(rng.randrange(1, 200)))}})
        old = fake.ds.get(port + 1)

        def run():
            try:
                return master.setDataStorage(port, *content, None)
            finally:
                # What the fake stored whole, whatever the call got, is
                # what a read gives from now on.
                if fake.ds.get(port + 1) != old:
                    contents[fake.ds.get(port + 1)] = content
        return Call("setDataStorage %d" % port, run,
                    lambda got: fake.ds.get(port + 1) != old)

    def stream(rng):
        # Timed reading of a port's process data, started and stopped.
        port = rng.randrange(3)

        def run():
            master.streamProcessDataStart(port, sampleTimeMs=10)
            try:
                wait_for(lambda: len(master.getStreamTable() or []) >= 2, timeout=1.0)
            finally:
                master.streamProcessDataStop()
            return master.isStreamingActive()
        return Call("stream %d" % port, run, lambda got: got is False)

    mix = [isdu_read] * 4 + [isdu_write] * 3 + [pd_in] * 2 + [pd_out, port_mode, port_mode,
                                                              set_mode, master_info, ds_read,
                                                              ds_write, stream]
    return lambda rng: rng.choice(mix)(rng)


def kind_of(error):
    if isinstance(error, Ostrel.IOLinkException):
        return "iolink"
    if isinstance(error, serial.SerialTimeoutException):
        return "timeout"
    # A reply that is no answer of the request: "Invalid reply ...".
    if isinstance(error, (Ostrel.DriverException, Ostrel.CommException)):
        return "framing"
    return "other"


@pytest.fixture
def usb_line(logger, manager, statistics, monkeypatch):  # noqa: F811
    # The pause of a second before a data-storage write is not waited for;
    # the line's own short waits are.
    quick = types.SimpleNamespace(time=time.time, monotonic=time.monotonic,
                                  sleep=lambda s: s < 0.5 and time.sleep(s))
    monkeypatch.setattr(pv, "time", quick)
    fake = Master()
    front = LossyPty(cut_frame, respond(fake), header_region)
    base = pv.IfmUsbSerialBaseDriver()
    try:
        master = base.getMaster(front.path, {"timeout": T, "receiveRetries": RETRIES,
                                             "activatePorts": "off", "eventCheckPeriod": 0},
                                connect=True)
        yield Line(front.courier, budget=P, wait_bound=OWED, owed_for=OWED,
                   calls=ifm_calls(master, fake), kind_of=kind_of,
                   # Long answers come before the line gives them up.
                   long_range=(1.02, 0.98 * OWED / P))
    finally:
        for m in list(manager.getMasterDrivers()):
            if m.connected():
                m.disconnect()
        if base._active:
            base.close()
        front.close()


@pytest.mark.parametrize("seed", SEEDS)
def test_every_call_gets_its_own_reply_or_a_time_out(usb_line, seed):
    replay = lossy.replay(seed, CALLS, "tests/ifm/test_ifm_usb_lossy_model.py")
    tally = lossy_calls.run(usb_line, seed, CALLS, replay)
    print(tally)
    for text in tally.alikes:
        print("  alike:", text)
