"""TMG-IP exchanges over a link that loses, delays or holds back answers:
each call gets its own answer (a value, a confirmation, its device's or its
master's error) or a time-out, never another request's, and no wait for an
answer still owed lasts longer than its bound; a lost reply times out within
its budget while events or streams keep coming."""
import threading
import time
import types

import pytest

from brevant.base import Ostrel
from brevant.base import _Pelvane as pv
from brevant.base import _PelvaneBase as pb
from peers.tmg_master import Device, master_error, reply, telegram
from support import wait_for
from tmg_rig import A

# One receive waits RETRIES x TIMEOUT for a datagram: the receive budget P.
TIMEOUT, RETRIES = 0.1, 2
P = TIMEOUT * RETRIES
REFUSED = 0x30
VALUES = {(port, index): b"%d:%#x" % (port, index) for port in range(4) for index in (0x10, 0x12)}


@pytest.fixture
def master(drv, masters, monkeypatch):
    # The pauses of port activation are not waited for.
    quick = types.SimpleNamespace(time=time.time, monotonic=time.monotonic, sleep=lambda s: None)
    monkeypatch.setattr(pv, "time", quick)
    monkeypatch.setattr(pb, "time", quick)
    peer = masters[0].peer
    for port in range(4):
        peer.plug(port, Device(params={(i, 0): v for (p, i), v in VALUES.items() if p == port}))
        peer.isdu_errors[(port, REFUSED)] = 0x8011
    m = pv.TmgIpMasterDriver(drv, A, connect=True)
    drv.setTimeout(TIMEOUT)
    assert drv._recvRetries == RETRIES
    yield m
    masters[0].fates.clear()
    m.disconnect()


def requests(fake, command):
    return len(fake.peer.requests_of(command))


def longest_wait(drv):
    """How long from now the answers still owed by the master are awaited."""
    now = time.monotonic()
    return max([until - now for _, _, until in drv._answersDue.get(A, [])], default=0)


# ---------------------------------------------------------------------------
# Error answers


def write_losing(master, fake, lost):
    fake.lose_next(lost)
    master.write(0, 0x14, 0, b"w", None)


def write_answered_late(master, fake, late):
    # The first copy's confirmation comes after the second copy's.
    fake.delay_next(late * P)
    master.write(0, 0x14, 0, b"w", None)


def write_and_config_losing(master, fake, lost):
    write_losing(master, fake, lost)
    fake.lose_next(lost)
    master.getPortConfig(0)


@pytest.mark.parametrize("before, lost", [
    (write_losing, 1),
    (write_losing, 3),
    (write_and_config_losing, 3),
    (write_answered_late, 1.1),
])
def test_an_error_answer_after_lost_replies_of_another_kind_is_the_answer(master, masters, drv,
                                                                           before, lost):
    """A read refused by its device after a write or a configuration read of
    the same port whose replies were lost or late."""
    fake = masters[0]
    before(master, fake, lost)
    reads = requests(fake, 0x02)
    with pytest.raises(Ostrel.IOLinkException) as e:
        master.read(0, REFUSED)
    assert e.value.code == 0x8011
    # One copy, and nothing was waited for: no answer owed could pass for
    # the read's.
    assert requests(fake, 0x02) == reads + 1
    assert longest_wait(drv) <= 1.5 * P
    assert master.read(0, 0x10) == VALUES[0, 0x10]


def test_a_master_error_that_may_be_an_earlier_answer_leaves_the_request_owed(master, masters):
    fake = masters[0]
    # The write's first answer is a master error that comes only once the
    # read went out; the write takes the answer of its second copy.
    fake.peer.answer_next(master_error(0, 5))
    fake.hold_next(until=0x02)
    master.write(0, 0x14, 0, b"w", None)
    # The read's own answer comes after the master error, the next read's
    # later still.
    fake.delay_next(P / 4, 0.8 * P)
    with pytest.raises(Ostrel.DriverException, match="^Unexpected master error code 127.0.0.2: 5$"):
        master.read(0, 0x10)
    # Whichever request the master error answered, the read's own answer may
    # still come: the next read does not take it.
    assert master.read(0, 0x12) == VALUES[0, 0x12]


# ---------------------------------------------------------------------------
# The wait for answers still owed


@pytest.mark.parametrize("lost", [1, 2, 3])
def test_the_wait_after_lost_replies_stays_within_its_bound(master, masters, drv, lost):
    fake = masters[0]
    fake.lose_next(lost)
    assert master.read(0, 0x10) == VALUES[0, 0x10]
    # Each copy's answer is awaited from its own send.
    assert drv._answersDue[A] and longest_wait(drv) <= 1.5 * P
    assert master.read(0, 0x12) == VALUES[0, 0x12]


def test_the_wait_after_an_interrupted_read_stays_within_its_bound(master, masters, drv, sigint):
    fake = masters[0]
    fake.lose_next(4)
    before = requests(fake, 0x02)
    sigint.interrupts(lambda: requests(fake, 0x02) > before, lambda: master.read(0, 0x10))
    assert drv._answersDue[A] and longest_wait(drv) <= 1.5 * P
    fake.fates.clear()
    assert master.read(0, 0x12) == VALUES[0, 0x12]


# ---------------------------------------------------------------------------
# Replies of other ports


def test_a_late_reply_for_another_port_is_never_the_answer(master, masters, drv, logger):
    fake = masters[0]
    # All four copies of a refused read on port 1 lose their replies but the
    # last, which comes only after the next request, once no answer is owed.
    fake.lose_next(3)
    fake.hold_next()
    with pytest.raises(TimeoutError):
        master.read(1, REFUSED)
    assert wait_until_nothing_owed(drv)
    assert master.write(0, 0x14, 0, b"w", None) is not None
    late = reply(0x02, 1, b"\x80\x11")
    assert ("debug", "TMG-IP 127.0.0.2: dropped an answer for another port 0x" + late.hex()) \
        in logger.lines


def wait_until_nothing_owed(drv):
    return wait_for(lambda: longest_wait(drv) <= 0, timeout=5 * P)


# ---------------------------------------------------------------------------
# Traffic while an answer is awaited


EVENT = telegram(0x04, bytes([1, 0x11, 0x18, 0x00]))


@pytest.mark.parametrize("kind, handling", [
    ("event", 0),
    ("stream", 0),
    # Events come faster than they are handled: the socket is never empty.
    ("event", TIMEOUT / 2),
])
def test_a_lost_reply_times_out_while_other_traffic_keeps_coming(master, masters, drv, kind,
                                                                  handling):
    fake = masters[0]
    drv._processEventTmg = lambda ret, address: time.sleep(handling)
    datagram = EVENT if kind == "event" else reply(0x20, 1, b"\x01\x02")
    to = ("127.0.0.1", drv._udp.getsockname()[1])
    stop = threading.Event()
    pushed = []
    # Far longer than the exchange's whole budget.
    pushing_for = 20 * 4 * P

    def push():
        end = time.monotonic() + pushing_for
        while not stop.is_set() and time.monotonic() < end:
            fake.push(datagram, to=to)
            pushed.append(datagram)
            stop.wait(TIMEOUT / 4)
    pusher = threading.Thread(target=push)
    fake.lose_next(4)
    pusher.start()
    try:
        # Some already wait when the request goes.
        assert wait_for(lambda: len(pushed) >= 3, timeout=5)
        with pytest.raises(TimeoutError):
            master.read(0, 0x10)
        # The read ended while the traffic went on.
        assert pusher.is_alive()
    finally:
        stop.set()
        pusher.join(5)
    drv._pdUnknownStreams.clear()
