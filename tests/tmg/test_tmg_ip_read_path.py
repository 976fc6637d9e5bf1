"""The steps of a TMG-IP parameter read stay reachable through the objects:
whatever a subclass, an instance or a test puts in place of an exchange
step is what the read runs; and the send/receive trace is written exactly
when the host's logger asks for it."""
import time
import types

import pytest

from brevant.base import Ostrel
from brevant.base import _Pelvane as pv
from brevant.base import _PelvaneBase as pb
from peers.tmg_master import Device
from tmg_rig import A

VALUE = b"ACME sensor"


@pytest.fixture
def master(drv, masters, monkeypatch):
    # The pauses of port activation are not waited for.
    pauses = []
    quick = types.SimpleNamespace(time=time.time, monotonic=time.monotonic, sleep=pauses.append,
                                  pauses=pauses)
    monkeypatch.setattr(pv, "time", quick)
    monkeypatch.setattr(pb, "time", quick)
    masters[0].peer.plug(0, Device(params={(16, 0): VALUE}))
    m = pv.TmgIpMasterDriver(drv, A, connect=True)
    yield m
    m.disconnect()


def test_one_pause_after_the_send(master):
    pauses = pv.time.pauses
    pauses.clear()
    assert master.read(0, 16) == VALUE
    assert pauses == [0.001]


# Every step a read passes, on the object that carries it.
STEPS = [("master", "_processTMG"), ("master", "_checkRefreshConnection"),
         ("master", "_checkPortRet"), ("base", "_processTMG"), ("base", "_sendTMG"),
         ("base", "_sendTMGnoLock"), ("base", "_sendTMGdata"), ("base", "_recvTMG"),
         ("base", "_checkAndStopStreaming")]


@pytest.mark.parametrize("owner, name", STEPS)
@pytest.mark.parametrize("where", ["instance", "class"])
def test_a_replaced_step_is_the_one_run(master, monkeypatch, owner, name, where):
    target = master if owner == "master" else master.baseDrv
    cls = type(target)
    own = getattr(cls, name)
    calls = []

    def step(*args, **kwargs):
        calls.append(args)
        if where == "instance":
            return own(target, *args, **kwargs)
        return own(*args, **kwargs)

    if where == "instance":
        monkeypatch.setattr(target, name, step, raising=False)
    else:
        monkeypatch.setattr(cls, name, step)
    assert master.read(0, 16) == VALUE
    assert len(calls) == 1


def test_the_reply_check_is_the_class_one(master, monkeypatch):
    own = pv.TmgIpBaseDriver._processTMGmsg
    seen = []

    def check(ret, confCode, retPort):
        seen.append((bytes(ret[3:4]), confCode, retPort))
        return own(ret, confCode, retPort)

    monkeypatch.setattr(pv.TmgIpBaseDriver, "_processTMGmsg", staticmethod(check))
    master.baseDrv._processTMGmsg = lambda *a: pytest.fail("the object's check was used")
    assert master.read(0, 16) == VALUE
    assert seen == [(b"\x09", 0x09, True)]


@pytest.mark.parametrize("level, shown", [(11, True), (10, False)])
def test_trace_lines_follow_the_logger_level(master, monkeypatch, capsys, level, shown):
    host = Ostrel.CommonDriverManager.iodd
    monkeypatch.setattr(host, "_logger", Ostrel.Logger(level))
    capsys.readouterr()
    master.read(0, 16)
    out = capsys.readouterr().out
    assert ("DEBUG: TMG-IP 127.0.0.2: send b'" in out) is shown
    assert ("DEBUG: TMG-IP 127.0.0.2: recv b'" in out) is shown


def test_a_logger_with_its_own_level_method_gets_every_line(master, monkeypatch):
    lines = []

    class Own(Ostrel.Logger):
        def debugSendRecv(self, msg, *args):
            lines.append(msg % args)

    monkeypatch.setattr(Ostrel.CommonDriverManager.iodd, "_logger", Own(0))
    master.read(0, 16)
    assert [line.split(":")[0] for line in lines] == ["TMG-IP 127.0.0.2"] * 2
