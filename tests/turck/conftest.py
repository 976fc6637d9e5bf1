"""Fixtures of the Turck tests: a Turck base driver confined to loopback, fake
Turck masters on 127.0.0.x and connected master drivers."""
import time as real_time
import types

import pytest

from brevant.base import _Pelvane as pv
from brevant.base import _PelvaneBase as pb
from peers.ip_families import (  # noqa: F401  (fixtures)
    close_driver, disconnect_all, loopback_interfaces, statistics)
from peers.turck_master import TurckMaster
from turck_rig import general


@pytest.fixture
def quick_sleep(monkeypatch):
    """Waits of the drivers' own pacing stay; the long settling waits after a
    port configuration (0.7 s, 0.333 s) are cut short."""
    def sleep(seconds):
        real_time.sleep(min(seconds, 0.02))
    fake = types.SimpleNamespace(**{n: getattr(real_time, n) for n in dir(real_time)
                                    if not n.startswith("_")})
    fake.sleep = sleep
    monkeypatch.setattr(pb, "time", fake)
    return fake


@pytest.fixture
def base(logger, manager, statistics, quick_sleep):  # noqa: F811
    drv = pv.TurckIpBaseDriver(None, {"interfaces": [{"addr": "127.0.0.1", "netmask": "/32"}],
                                      "discoverRetries": 1, "udpTimeout": 0.3})
    yield drv
    disconnect_all(manager, force=True)
    close_driver(drv)


@pytest.fixture
def peers():
    made = []

    def make(host="127.0.0.41", **kwargs):
        p = TurckMaster(host, **kwargs)
        made.append(p)
        return p
    yield make
    for p in made:
        p.close()


@pytest.fixture
def fake(peers):
    return peers("127.0.0.41")


@pytest.fixture
def master(base, fake):
    """A master driver connected to `fake`, keep-alive running, no event timer."""
    m = base.getMaster(fake.host, general(), connect=True)
    yield m
    if m.connected():
        m.disconnect(force=True)
