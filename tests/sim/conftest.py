"""Fixtures of the simulator's tests: a fresh statistics root for every test,
the setting of the simulation base driver and the simulated device driver
(`sim_world`), and that of the simulation master driver (`sim_env`, `host`,
`make_master`)."""
import types

import pytest

from brevant.base import Ostrel
from brevant.base import _Mirtane as M
from brevant.base import _PelvaneBase as P
from host.sim_device import sensor_device
from host.sim_drivers import make_host
from support import RecordingLogger


@pytest.fixture(autouse=True)
def statistics_root(monkeypatch):
    """A statistics root of the test's own, also once the vendor module has
    set the process-wide one."""
    monkeypatch.setattr(P.IoddBaseDriver, "globalStat", Ostrel.Statistics([]))


@pytest.fixture
def sim_world(monkeypatch):
    """A fresh registry and a host with a recording logger; base drivers made through it are closed after the test, which
    disconnects their masters and stops their event timers."""
    monkeypatch.setattr(P.IoddBaseDriver, "commonDrivers", Ostrel.CommonDriverManager())
    world = types.SimpleNamespace(logger=RecordingLogger(logLevel=9))
    world.host = types.SimpleNamespace(_logger=world.logger)
    monkeypatch.setattr(Ostrel.CommonDriverManager, "iodd", world.host)
    monkeypatch.setattr(M.SimBaseDriver, "_masterSerial", 0)
    world.bases = []

    def new_base(**options):
        base = M.SimBaseDriver(options=options or None)
        world.bases.append(base)
        return base

    def new_sim(master, port, host=None, **kwargs):
        host = host or make_host()
        sim = M.Sim(master, port, host, **kwargs)
        host._simdrv, host._dev = sim, sim.core
        host._mastercore = sim.master.core if sim.master is not None else None
        return sim

    world.new_base, world.new_sim = new_base, new_sim
    yield world
    for base in world.bases:
        try:
            if base._active:
                base.close()
        finally:
            # A close that failed must not leave event timers running into
            # the next test.
            for master in list(base._simMasterDrivers.values()):
                timer, master._eventTimer = master._eventTimer, None
                if timer is not None:
                    timer.cancel()
                    timer.join(2)


@pytest.fixture
def sim_env(monkeypatch):
    """A fresh driver manager, no host yet, and a simulation base driver."""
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
