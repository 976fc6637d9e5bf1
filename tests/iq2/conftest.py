"""Fixtures of the IQ2 tests: the fake IQ2 master behind an in-process
transport, an IQ2 Ethernet base driver on loopback with fake IQ2 masters
behind TCP fronts on 127.0.0.x:10001, and the drivers' clock."""
import signal

import pytest

from brevant.base import _Pelvane as pv
from iq2_rig import LOOPBACK, CtrlC, FakeIq2Transport
from peers.ip_families import (  # noqa: F401  (fixtures)
    close_driver, disconnect_all, loopback_interfaces, statistics)
from peers.iq2_master import Iq2Master
from peers.iq2_tcp import Iq2TcpMaster


@pytest.fixture
def clock(clock, monkeypatch):
    """The shared virtual clock, also as the family module's time."""
    monkeypatch.setattr(pv, "time", clock)
    return clock


@pytest.fixture
def sleeps(clock):
    """The drivers' waits, recorded instead of waited."""
    return clock.sleeps


@pytest.fixture
def peer():
    return Iq2Master()


@pytest.fixture
def iq2(registry, stats, peer):
    drv = FakeIq2Transport(peer)
    drv._getNumPorts()
    return drv


@pytest.fixture
def base(logger, manager, statistics):  # noqa: F811
    drv = pv.Iq2IpBaseDriver(options={"interfaces": [LOOPBACK]})
    yield drv
    disconnect_all(manager)
    close_driver(drv)


@pytest.fixture
def peers():
    made = []

    def make(host="127.0.0.21"):
        p = Iq2TcpMaster(host)
        made.append(p)
        return p
    yield make
    for p in made:
        p.close()


@pytest.fixture
def ctrl_c():
    """Ctrl-C at a chosen step (iq2_rig.CtrlC)."""
    c = CtrlC()
    previous = signal.signal(signal.SIGINT, c.handler)
    yield c
    # A signal sent is handled before the usual handler is back.
    if c.sent:
        c.delivered.wait(5)
    signal.signal(signal.SIGINT, previous)
