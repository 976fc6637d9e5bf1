"""TMG over Ethernet and USB: a telegram that arrives while a request waits
and cannot be its answer, but answers some other request (a second copy of
an earlier answer, another port's reply, a stream stop's confirmation, a
data-storage chunk after its transfer), is dropped and the request still
gets its own answer; only a telegram that no request gets ends the request,
as an unexpected response, and an IO-Link error is only ever the request's
own."""
import time
import types

import pytest

from brevant.base import Ostrel
from brevant.base import _Pelvane as pv
from brevant.base import _PelvaneBase as pb
from peers.tmg_master import Device, iolink_error, master_error, reply, telegram
from tmg_rig import A

Mode = pb.IoddMasterDriver.Mode
PARAMS = {(0x10, 0): b"index 0x10", (0x11, 0): b"index 0x11"}


class Line:
    """A connected master of one kind over its fake, with a device on
    port 1. `stray(*telegrams)` sends telegrams just before the answer to the
    next request."""

    def __init__(self, master, peer, kind):
        self.master, self.peer, self.kind = master, peer, kind
        peer.pdIn[1] = b"\x11\x22"

    def stray(self, *telegrams):
        self.peer.unsolicited.extend(telegrams)


@pytest.fixture(params=["ip", "usb"])
def line(request, monkeypatch):
    if request.param == "ip":
        drv, masters = (request.getfixturevalue(n) for n in ("drv", "masters"))
        quick = types.SimpleNamespace(time=time.time, monotonic=time.monotonic,
                                      sleep=lambda s: None)
        monkeypatch.setattr(pv, "time", quick)
        monkeypatch.setattr(pb, "time", quick)
        peer = masters[0].peer
        peer.plug(1, Device(params=PARAMS))
        m = pv.TmgIpMasterDriver(drv, A, connect=True)
        drv.setTimeout(0.1)
        yield Line(m, peer, "ip")
        m.disconnect()
    else:
        m, pty = request.getfixturevalue("master"), request.getfixturevalue("pty")
        pty.peer.plug(1, Device(params=PARAMS))
        m.setPortConfig(1, Mode.OPERATE)
        yield Line(m, pty.peer, "usb")


# What each call gets right.
CALLS = {
    "read": (lambda m: m.read(1, 0x10), b"index 0x10"),
    "write": (lambda m: m.write(1, 0x11, 0, b"w", None), 0),
    "pd in": (lambda m: m.readProcessData(1, None), None),
    "master info": (lambda m: m.getMasterInfo(), None),
    "port command": (lambda m: m._setCommand(1, 8), None),
    "ds command": (lambda m: m.dataStorageCommand(1, 1), None),
}


@pytest.mark.parametrize("call, strays", [
    # A PD-out write's confirmation delivered twice.
    ("master info", [reply(0x0B, 1, b"\x00")]),
    ("pd in", [reply(0x0B, 1, b"\x00")]),
    # A stale read's confirmation, another write's error answer or
    # confirmation.
    ("write", [reply(0x09, 1, b"\x03old")]),
    ("pd in", [iolink_error(0x03, 1, 0x8030)]),
    ("pd in", [reply(0x08, 1)]),
    ("read", [reply(0x08, 1), iolink_error(0x03, 1, 0x8030)]),
    # Replies for another port of the commands whose replies name it.
    ("port command", [reply(0x01, 2, b"\x00")]),
    ("ds command", [reply(0x15, 0)]),
    ("read", [master_error(0, 5)]),
    # A stream stop's confirmation and data-storage chunks that came after
    # their wait ended.
    ("read", [reply(0x1E, 1), reply(0x1F, 1)]),
    ("pd in", [reply(0x16, 1, b"\x81\x02\x00ab"), reply(0x16, 1, b"\x00\x02\x00cd")]),
])
def test_an_answer_of_another_request_is_dropped(line, logger, call, strays):
    run, expected = CALLS[call]
    right = run(line.master)
    if expected is not None:
        assert right == expected
    line.stray(*strays)
    assert run(line.master) == right
    dropped = [t for t in logger.texts("debug") if "dropped an answer" in t]
    assert len(dropped) >= len(strays), dropped


def test_a_stream_stop_confirmation_never_answers_a_stream_start(line):
    if line.kind == "usb":
        pytest.skip("the USB stop has a code of its own")
    line.stray(reply(0x1E, 1))
    status, _ = line.master.streamProcessDataStartCmd(1, 100, None)
    assert status == 0


@pytest.mark.parametrize("stray, text", [
    (telegram(0x55, b"\x01\x80\x11\x00"), r"^Unexpected response .*: 55\.01\.80\.11\.00$"),
    (telegram(0x81), r"^Unexpected response .*: 81$"),
])
def test_a_telegram_no_request_gets_is_an_unexpected_response(line, stray, text):
    line.stray(stray)
    with pytest.raises(Ostrel.DriverException, match=text) as e:
        line.master.read(1, 0x10)
    assert not isinstance(e.value, Ostrel.IOLinkException)
    # The read's own answer that came behind it is no later answer's.
    assert line.master.read(1, 0x11) == b"index 0x11"


@pytest.mark.parametrize("damaged, lines", [
    (b"\x0c\x00\x02", {"ip"}),                           # the head of a datagram cut short
    (bytes.fromhex("0c00020901"), {"ip"}),               # shorter than its length field
    (bytes.fromhex("0700030901aabb"), {"ip", "usb"}),    # byte 2 is not 0x02
])
def test_a_damaged_telegram_is_dropped(line, logger, damaged, lines):
    if line.kind not in lines:
        pytest.skip("the serial line cuts telegrams by their length")
    line.stray(damaged)
    assert line.master.read(1, 0x10) == b"index 0x10"
    assert any("dropped a damaged telegram" in t for t in logger.texts("debug"))
