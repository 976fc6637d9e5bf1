"""IQ2 over TCP and over USB on a lossy link: seeded runs of mixed calls
(ISDU reads and writes of several indices, process data in and out, master
parameters, the port configuration, the master's information) while the
link loses, delays, duplicates, splits, garbles or holds back answers and
the device refuses some accesses with IO-Link errors; every outcome is
judged against the fake (tests/lossy_calls.py).

A long run: `tools/lossy-link` (seeds and calls from
BREVANT_LOSSY_SEEDS and BREVANT_LOSSY_CALLS)."""
import socket
import time

import pytest
import serial
import serial.tools.list_ports

import lossy
import lossy_calls
from brevant.base import Ostrel
from brevant.base import _Pelvane as pv
from iq2_rig import LOOPBACK
from lossy_calls import Call, Line
from peers.ip_families import close_driver, disconnect_all
from peers.iq2_master import Iq2Master
from peers.lossy_front import LossyIq2Tcp, LossyPty, iq2_framing_region
from serial_ports import PortList, port_entry
from support import wait_for

# The receive budget: the TCP line's time-out for an answer, the USB line's
# for each copy of a request.
P = 0.1
SEEDS = lossy.seeds([1, 2])
CALLS = lossy.calls(60)
INDICES = (0x40, 0x41, 0x42, 0x43)
REFUSALS = (0x8011, 0x8023, 0x8030, 0x8033)
HOST = "127.0.0.31"
# A garble may hit the length octet too, which frames the answer: what it
# announces must cost no later call.
REGION = iq2_framing_region


class Device(Iq2Master):
    """The fake IQ2 master with the port configuration's parameters and
    ISDU writes the device refuses (`refuse[(index, subindex)]`: the IO-Link
    error)."""

    def __init__(self):
        super().__init__()
        self.refuse = {}
        self.params.update({24: b"\x11", 25: b"\x00", 26: b"\x01\x36", 27: b"\x00\x04\xd2",
                            40: b"p40", 60: b"\x00", 61: b"\x00", 62: b"\x00"})
        self.isdu.update({(i, 0): b"index %#x" % i for i in INDICES})

    def _answer(self, ch, cmd, data):
        if cmd == 0x24 and ch != 0xC0:
            code = self.refuse.get((data[0] << 8 | data[1], data[2]))
            if code is not None:
                self._result = code.to_bytes(2, "big")
                return b""
        return super()._answer(ch, cmd, data)


def iq2_calls(master, device):
    """The mix of calls on `master` against `device`."""
    counter = [0]

    def fresh(prefix):
        counter[0] += 1
        return b"%s%d" % (prefix, counter[0])

    def isdu_read(rng):
        key = (rng.choice(INDICES), 0)
        if rng.random() < 0.2:
            device.isdu[key] = rng.choice(REFUSALS)
        held = device.isdu[key]
        return Call("read %#x" % key[0], lambda: master.read(0, key[0]),
                    lambda got: got == held,
                    held if isinstance(held, int) else None)

    def isdu_write(rng):
        key = (rng.choice(INDICES), 0)
        value = fresh(b"w")
        device.refuse.clear()
        code = rng.choice(REFUSALS) if rng.random() < 0.2 else None
        if code is not None:
            device.refuse[key] = code
        return Call("write %#x" % key[0], lambda: master.write(0, key[0], 0, value),
                    lambda got: got == 0 and device.isdu[key] == value, code)

    def pd_in(rng):
        device.pdIn = fresh(b"i")[-2:].rjust(2, b"0")
        held = device.pdIn
        return Call("readProcessData", lambda: master.readProcessData([0], None),
                    lambda got: got == held)

    def pd_out(rng):
        value = fresh(b"o")[-2:].rjust(2, b"0")
        return Call("writeProcessData", lambda: master.writeProcessData([0], value, None),
                    lambda got: got == 0 and device.pdOut == value)

    def param_read(rng):
        par = rng.choice((5, 16, 26, 27, 40))
        held = device.params[par]
        return Call("readParam %d" % par, lambda: master._readParam(par, None),
                    lambda got: got == held)

    def param_write(rng):
        par = rng.choice((26, 27, 40))
        value = {26: fresh(b"")[-2:].rjust(2, b"0"), 27: fresh(b"")[-3:].rjust(3, b"0"),
                 40: fresh(b"p")}[par]
        return Call("writeParam %d" % par, lambda: master._writeParam(par, value, None),
                    lambda got: device.params[par] == value)

    def port_config(rng):
        vid = int.from_bytes(device.params[26], "big")
        did = int.from_bytes(device.params[27], "big")
        return Call("getPortConfig", lambda: master.getPortConfig(0),
                    lambda got: (got["vid"], got["did"]) == (vid, did))

    def master_info(rng):
        serial_number = device.params[5].decode()
        return Call("getMasterInfo", lambda: master.getMasterInfo(),
                    lambda got: got["Serial Number"] == serial_number
                    and got["Stack Version"] == "3.10")

    def ds_upload(rng):
        # The device is asked for an upload: its system command, index 2.
        key = (2, 0)
        device.isdu[key] = b""
        device.refuse.clear()
        code = rng.choice(REFUSALS) if rng.random() < 0.2 else None
        if code is not None:
            device.refuse[key] = code
        return Call("dataStorageCommand UPLOAD",
                    lambda: master.dataStorageCommand(0, pv.Iq2MasterDriver.DataStorageCmd.UPLOAD),
                    lambda got: got is None and device.isdu[key] == b"\x05", code)

    def stream(rng):
        # Timed reading of the port's process data, started and stopped.
        def run():
            master.streamProcessDataStart(0, sampleTimeMs=10)
            try:
                wait_for(lambda: len(master.getStreamTable() or []) >= 2, timeout=1.0)
            finally:
                master.streamProcessDataStop()
            return master.isStreamingActive()
        return Call("stream", run, lambda got: got is False)

    mix = [isdu_read] * 4 + [isdu_write] * 3 + [pd_in] * 2 + [pd_out, param_read, param_write,
                                                              port_config, master_info,
                                                              ds_upload, stream]
    return lambda rng: rng.choice(mix)(rng)


def key_of(request):
    """What an IQ2 answer tells of its request: channel and command."""
    return (request[1] & 0xC0, request[2]) if len(request) > 2 else None


def kind_of(usb):
    def kind(error):
        if isinstance(error, Ostrel.IOLinkException):
            return "iolink"
        if isinstance(error, (socket.timeout, serial.SerialTimeoutException)):
            return "timeout"
        # Over USB a request that got no length octet for any of its copies.
        if usb and isinstance(error, Ostrel.DriverException) \
                and str(error) == "Invalid message size":
            return "timeout"
        if isinstance(error, Ostrel.DriverException):
            return "framing"
        return "other"
    return kind


@pytest.fixture
def tcp_line(logger, manager, statistics):
    front = LossyIq2Tcp(HOST, Device(), REGION)
    base = pv.Iq2IpBaseDriver(options={"interfaces": [LOOPBACK]})
    try:
        master = base.getMaster(HOST, {"general": {"tcpTimeout": P, "receiveRetries": 3}},
                                connect=True)
        # When each request was sent: on a busy machine the fake may read it
        # well after, and the driver's wait runs from the send.
        sent, write = [], master._tcpWriteNoLock

        def timed(data):
            sent.append(time.monotonic())
            return write(data)
        master._tcpWriteNoLock = timed
        # An answer is awaited for P after its exchange timed out.
        yield Line(front.courier, budget=P, wait_bound=1.5 * P, owed_for=2 * P,
                   calls=iq2_calls(master, front.master), kind_of=kind_of(False),
                   key_of=key_of, sent=sent)
    finally:
        disconnect_all(manager)
        close_driver(base)
        front.close()


def cut_telegram(buffer):
    if buffer and len(buffer) > buffer[0]:
        return buffer[:buffer[0] + 1], buffer[buffer[0] + 1:]
    return None


@pytest.fixture
def usb_line(logger, manager, statistics, monkeypatch):
    device = Device()
    front = LossyPty(cut_telegram, device.exchange, REGION)
    listing = PortList()
    listing.entries = [port_entry(front.path, vid=0x1234, pid=0x77, serial_number="Q1")]
    monkeypatch.setattr(serial.tools.list_ports, "comports", listing)
    base = pv.Iq2UsbSerialBaseDriver()
    try:
        master = base.getMaster(front.path, {"timeout": P, "receiveRetries": 3}, connect=True)
        # A copy's answer is awaited for P after its exchange ended, which may
        # be as soon as an earlier copy's answer came.
        yield Line(front.courier, budget=P, wait_bound=1.5 * P, owed_for=P,
                   calls=iq2_calls(master, device), kind_of=kind_of(True), key_of=key_of)
    finally:
        for m in list(manager.getMasterDrivers()):
            if m.connected():
                m.disconnect()
        if base._active:
            base.close()
        front.close()


@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize("which", ["tcp", "usb"])
def test_every_call_gets_its_own_answer_or_a_time_out(request, which, seed):
    line = request.getfixturevalue(which + "_line")
    replay = lossy.replay(seed, CALLS, "tests/iq2/test_iq2_lossy_model.py", which)
    tally = lossy_calls.run(line, seed, CALLS, replay)
    print(tally)
    for text in tally.alikes:
        print("  alike:", text)


def test_a_time_out_is_judged_from_the_drivers_send():
    # A busy machine: the fake reads the request 60 ms after the driver sent
    # it and answers 50 ms later, in time as the fake sees it, past the
    # driver's wait of P from its send.
    class Rec:
        fate, garbled, orphan, t_copy, t_first = None, False, False, None, None
        request = b"\x03\x41\x24"
    rec = Rec()
    rec.t_in, rec.t_done = 10.06, 10.11
    rec.t_sent = rec.t_done
    courier = type("Courier", (), {"answers": [rec]})()
    line = Line(courier, budget=P, wait_bound=1.5 * P, calls=None, kind_of=kind_of(False),
                key_of=key_of)
    tally = lossy.Tally(0)
    lossy_calls.judge(line, tally, "read", Call("read", None, None), "error", socket.timeout(),
                      [rec], 10.0, 10.12, sends=[10.0])
    assert (tally.counts["timeout"], tally.wrongs) == (1, [])
