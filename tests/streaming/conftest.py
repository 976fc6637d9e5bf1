"""Fixtures of the process-data streaming tests."""
import pytest

from brevant.base import Ostrel
from brevant.base import _PelvaneBase as pb
from fake_stream import PdHost, StreamMaster, matplotlib


@pytest.fixture
def host(monkeypatch):
    """The host set as the driver manager's host object (its logger logs)."""
    monkeypatch.setattr(pb.IoddBaseDriver, "commonDrivers", Ostrel.CommonDriverManager())
    h = PdHost()
    monkeypatch.setattr(Ostrel.CommonDriverManager, "iodd", h)
    return h


@pytest.fixture
def sm(host):
    """A stream master; a stream still running at the end is stopped."""
    m = StreamMaster()
    yield m
    timer = m._pdTimer
    if timer is not None:
        timer.cancel()
        timer.join(5)
    if m._pdFile is not None:
        m._pdFile.close()
    if matplotlib is not None:
        import matplotlib.pyplot as plt
        plt.close("all")
