"""Host objects of simulated devices as the simulation base driver and the
simulated device driver see them, a recorder of the events a simulated
master raises, a recorder of calls, and attaching a simulated device the way
the host does. (Their tests' setting is the `sim_world` fixture of
tests/sim/conftest.py.)"""
from .sim_device import sensor_device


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
