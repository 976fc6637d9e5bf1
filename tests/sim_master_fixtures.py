"""Fixtures of the simulation master driver's tests: a fresh driver manager
with a simulation base driver (without its initial master), the registered
host object of a small simulated sensor, masters that are stopped again after
the test, a call recorder, and attaching a simulated device the way the host
does. The streaming query of the master-driver interface stands in where the
interface has none yet."""
import pytest

from brevant.base import Ostrel
from brevant.base import _Mirtane as M
from brevant.base import _PelvaneBase as P


@pytest.fixture
def sim_env(monkeypatch):
    """A fresh driver manager, no host yet, and a simulation base driver."""
    from host.sim_master import install_neighbours
    install_neighbours(monkeypatch)
    monkeypatch.setattr(P.IoddBaseDriver, "commonDrivers", Ostrel.CommonDriverManager())
    monkeypatch.setattr(Ostrel.CommonDriverManager, "iodd", None)
    base = M.SimBaseDriver(None, {"initMaster": None})
    yield base
    # No close through __del__ against the next test's manager.
    base._active = False


@pytest.fixture
def host(monkeypatch):
    """The registered host object: a small simulated sensor with a
    recording logger."""
    from host.sim_device import sensor_device
    iodd = sensor_device()
    monkeypatch.setattr(Ostrel.CommonDriverManager, "iodd", iodd)
    return iodd


@pytest.fixture
def make_master(sim_env):
    """Simulation master drivers whose event timers end with the test."""
    made = []

    def make(address="sim", **kwargs):
        drv = M.SimMasterDriver(sim_env, address, **kwargs)
        made.append(drv)
        return drv

    yield make
    for drv in made:
        timer, drv._eventTimer = drv._eventTimer, None
        if timer is not None:
            timer.cancel()
            timer.join(2)


def spy(monkeypatch, obj, name, result=None):
    """Record the calls of `obj.name`; answer `result`, or with the real
    operation when `result` is None."""
    calls = []
    real = getattr(obj, name)

    def recorder(*args, **kwargs):
        calls.append(args + tuple(kwargs.items()))
        return real(*args, **kwargs) if result is None else result

    monkeypatch.setattr(obj, name, recorder, raising=False)
    return calls


def attach(drv, port, iodd):
    """A simulated device of `iodd` at `port`, with the members the host sets
    on the host object of a simulated device."""
    sim = drv.createSimDevice(port, iodd)
    iodd._dev, iodd._simdrv, iodd._mastercore = sim.core, sim, drv.core
    return sim
