"""The setting in which the simulation base driver and the simulated device
driver are tested: a fresh driver registry, a registered host object with a
recording logger, the statistics root, host objects of simulated devices, and
a recorder of the events a simulated master raises."""
import types

import pytest

from brevant.base import Ostrel
from brevant.base import _Mirtane as M
from brevant.base import _PelvaneBase as P

from .sim_device import RecordingLogger, sensor_device
from .sim_master import install_neighbours

MD = P.IoddMasterDriver
Mode = MD.Mode


def make_host(factory=sensor_device, options=None, **overrides):
    """A simulated device's host object, with its driver options; it holds
    its device driver once the test has made one, and disconnects through it."""
    host = factory(**overrides)
    host.driverOptions = options or {}
    host._simdrv = None
    host.disconnects = 0

    def disconnect():
        host.disconnects += 1
        if host._simdrv is not None and host._simdrv.connected():
            host._simdrv.disconnect()

    host.disconnect = disconnect
    return host


def spy_events(master):
    """Record the events raised at `master` as (port, code, type, mode), and
    still raise them."""
    raised, trigger = [], master.triggerEvent

    def recording(port, code, evtype, mode, *args, **kwargs):
        raised.append((port, code, evtype, mode))
        return trigger(port, code, evtype, mode, *args, **kwargs)

    master.triggerEvent = recording
    return raised


@pytest.fixture
def sim_world(monkeypatch):
    """A fresh registry, a host with a recording logger and the statistics
    root; base drivers made through it are closed after the test, which
    disconnects their masters and stops their event timers."""
    monkeypatch.setattr(P.IoddBaseDriver, "commonDrivers", Ostrel.CommonDriverManager())
    world = types.SimpleNamespace(logger=RecordingLogger())
    world.host = types.SimpleNamespace(_logger=world.logger)
    monkeypatch.setattr(Ostrel.CommonDriverManager, "iodd", world.host)
    monkeypatch.setattr(P.IoddBaseDriver, "globalStat", Ostrel.Statistics([]))
    monkeypatch.setattr(M.SimBaseDriver, "_masterSerial", 0)
    install_neighbours(monkeypatch)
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
