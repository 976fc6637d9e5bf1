"""A TMG-IP exchange never returns the answer to an earlier request. A slow
master answers every copy of a request sent again after a time-out, a read
cut short by Ctrl-C leaves its answer on the way, and what a master sent
before a request waits on the socket: none of it is taken for the answer of
a later read, and a reply lost on the way still leads to a resend."""
import time
import types

import pytest

from brevant.base import _Pelvane as pv
from brevant.base import _PelvaneBase as pb
from peers.tmg_ip_peer import info_payload
from peers.tmg_master import Device, reply, telegram
from tmg_rig import A, STATUS

VALUES = {i: b"value of %#x" % i for i in (0x10, 0x12, 0x13, 0x14)}
# One receive waits 2 x TIMEOUT for a datagram before the request goes again;
# the slow master takes longer than that for each answer.
TIMEOUT = 0.25
SLOW = 0.6


def answer_of(index):
    value = VALUES[index]
    return reply(0x09, 0, bytes([len(value)]) + value)


@pytest.fixture
def master(drv, masters, monkeypatch):
    # The pauses of port activation are not waited for.
    quick = types.SimpleNamespace(time=time.time, monotonic=time.monotonic, sleep=lambda s: None)
    monkeypatch.setattr(pv, "time", quick)
    monkeypatch.setattr(pb, "time", quick)
    masters[0].peer.plug(0, Device(params={(i, 0): v for i, v in VALUES.items()}))
    m = pv.TmgIpMasterDriver(drv, A, connect=True)
    drv.setTimeout(TIMEOUT)
    yield m
    masters[0].slow = 0
    m.disconnect()


def test_reads_after_a_slow_read_get_their_own_values(master, masters, logger):
    fake = masters[0]
    fake.slow = SLOW
    assert master.read(0, 0x10) == VALUES[0x10]
    # The read went again before its answer came: the master answers that
    # copy too, later still.
    assert len(fake.peer.requests_of(0x02)) >= 2
    fake.slow = 0
    for index in (0x12, 0x13, 0x14):
        assert master.read(0, index) == VALUES[index]
    assert ("debug", "TMG-IP 127.0.0.2: dropped a late answer 0x" + answer_of(0x10).hex()) \
        in logger.lines


def test_the_read_after_an_interrupted_read_gets_its_own_value(master, masters, sigint):
    fake = masters[0]
    # The read waits long; the master has its answer, and sends it only once
    # the read was interrupted.
    master.baseDrv.setTimeout(5)
    fake.hold_next()
    sigint.interrupts(lambda: fake.held, lambda: master.read(0, 0x10))
    assert not master.baseDrv._threadLock.locked()
    fake.release()
    assert master.read(0, 0x12) == VALUES[0x12]
    assert master.read(0, 0x13) == VALUES[0x13]


def test_a_lost_answer_leads_to_a_resend(master, masters):
    fake = masters[0]
    before = len(fake.peer.requests_of(0x02))
    fake.peer.answer_next(None)
    assert master.read(0, 0x12) == VALUES[0x12]
    assert len(fake.peer.requests_of(0x02)) == before + 2
    assert master.read(0, 0x13) == VALUES[0x13]


def test_a_late_answer_lost_on_the_way_is_waited_for_no_longer_than_it_is_due(master, masters):
    fake = masters[0]
    fake.slow = SLOW
    # The master answers the first copy; the answer to the second is lost.
    fake.peer.answer_next(answer_of(0x10), None)
    assert master.read(0, 0x10) == VALUES[0x10]
    fake.slow = 0
    assert master.read(0, 0x13) == VALUES[0x13]


def send_from(master, drv, *datagrams):
    master.push(*datagrams, to=("127.0.0.1", drv._udp.getsockname()[1]))


@pytest.mark.parametrize("where", ["socket", "parked"])
def test_what_came_before_the_request_is_not_its_answer(drv, masters, logger, where):
    seen = []
    drv._processEventTmg = lambda ret, address: seen.append((ret, address))
    stale = reply(0x67, 0, b"stale")
    event = telegram(0x04, bytes([1, 0x11, 0x18, 0x00]))
    if where == "parked":
        drv._readBuffer[A] = stale
        send_from(masters[0], drv, event)
    else:
        # Loopback delivery is immediate: all of it waits when sendto returns.
        send_from(masters[0], drv, stale, event)
    assert drv._sendTMG(A, STATUS, None) == reply(0x67, 0, info_payload())
    assert seen == [(event, A)] and drv._readBuffer == {}
    assert ("debug", "TMG-IP 127.0.0.2: dropped a late answer 0x" + stale.hex()) in logger.lines


@pytest.mark.timeout(60)
def test_a_signal_handler_whose_thread_waits_for_the_master_waits_its_turn(master, masters):
    # Another thread's read holds the exchange lock (its answer held at the
    # master), the main thread's read waits for it and a signal handler there
    # reads the same master: the lock has no line, so the handler's read goes
    # as soon as the other thread's is done, and then the one it interrupted.
    from support import WatchedLock, handler_call_while_waiting
    fake = masters[0]
    master.baseDrv.setTimeout(5)
    lock = master.baseDrv._threadLock = master._commThreadLock = WatchedLock()
    fake.hold_next()
    main, handed, took, other = handler_call_while_waiting(
        lambda: master.read(0, 0x10), lambda: fake.held, fake.release, lock.waiting.is_set,
        lambda: master.read(0, 0x12), lambda: master.read(0, 0x13))
    assert (main, handed, other) == (VALUES[0x12], VALUES[0x13], VALUES[0x10])
