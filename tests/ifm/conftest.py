"""Fixtures of the ifm tests: the fake ifm master on loopback, the ifm IP base
driver, a master connected to the fake, and a send function that records
requests and answers with canned replies."""
import json

import pytest

from brevant.base import _Pelvane as pv
from peers.ifm_master import IfmMaster
from peers.ip_families import (  # noqa: F401  (fixtures)
    close_driver, logger, loopback_interfaces, manager, statistics)


@pytest.fixture
def fake():
    m = IfmMaster()
    yield m
    m.close()


@pytest.fixture
def drv(logger, manager):
    d = pv.IfmIpBaseDriver(options={"timeout": 3})
    yield d
    close_driver(d)


@pytest.fixture
def master(drv, fake):
    """A connected master; the fake forgets the requests of connecting."""
    md = drv.getMaster(fake.address, options={"activatePorts": "off",
                                              "checkDevSetPortRepeats": 0},
                       connect=True)
    fake.clear()
    yield md
    if md.connected():
        md.disconnect(force=True)


class Wire:
    """A send function: records each request text (parsed) and answers with
    `replies` in turn (objects are encoded, texts and bytes go as they are);
    the last reply stays."""

    def __init__(self, *replies):
        self.replies = list(replies) or [{"code": 200}]
        self.sent = []
        self.texts = []

    def __call__(self, address, text, stat, auth, noLock, timeout):
        self.texts.append(text)
        self.sent.append(json.loads(text))
        self.args = (address, stat, auth, noLock, timeout)
        reply = self.replies.pop(0) if len(self.replies) > 1 else self.replies[0]
        return reply if isinstance(reply, (str, bytes)) else json.dumps(reply)


@pytest.fixture
def wire():
    return Wire


class _Clock:
    """The `time` module of the driver modules, with `sleep` recorded instead
    of waited."""

    def __init__(self):
        import time
        self._time = time
        self.slept = []

    def sleep(self, seconds):
        self.slept.append(seconds)

    def __getattr__(self, name):
        return getattr(self._time, name)


@pytest.fixture
def clock(monkeypatch):
    from brevant.base import _PelvaneBase as pb
    c = _Clock()
    monkeypatch.setattr(pv, "time", c)
    monkeypatch.setattr(pb, "time", c)
    return c
