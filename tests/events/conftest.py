"""Fixtures of the event-handling tests."""
import pytest

from brevant.base import Ostrel
from brevant.base import _PelvaneBase as pb
from fake_event_master import EventHost, EventMaster


@pytest.fixture
def event_env(monkeypatch):
    """A fresh driver registry and a host with a recording logger; yields the
    host."""
    monkeypatch.setattr(pb.IoddBaseDriver, "commonDrivers", Ostrel.CommonDriverManager())
    host = EventHost()
    monkeypatch.setattr(Ostrel.CommonDriverManager, "iodd", host)
    return host


@pytest.fixture
def evmaster(event_env):
    """A connected four-port master without a running timer; its timer is
    stopped and joined afterwards."""
    m = EventMaster()
    yield m
    m.stop()
