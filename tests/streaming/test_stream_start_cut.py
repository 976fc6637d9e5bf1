"""A stream start cut short by Ctrl-C, on a simulated master (its own
generator thread) and on a TMG master over Ethernet (a stream of the master
itself): whatever the start had set going stops with it, and the next stream
runs alone and gives its samples."""
import threading

import pytest

from brevant.base import Ostrel
from brevant.base import _Mirtane as M
from brevant.base import _Pelvane as pv
from brevant.base import _PelvaneBase as pb
from peers.ip_families import close_driver, loopback_interfaces, statistics  # noqa: F401
from peers.tmg_ip_peer import TmgIpPeer, TmgIpPeers, info_payload
from peers.tmg_master import Device
from sim_host import level_sensor
from support import wait_for

Mode = pb.IoddMasterDriver.Mode
# Direct parameter page 1 of a device with two octets in and one out.
PAGE1 = bytes([0, 0, 0x1E, 0x01, 0x11, 0x02, 0x01, 0x01, 0x23, 0x04, 0x56, 0x78, 0, 0, 0, 0])
TMG_ADDRESS = "127.0.0.2"


def stream_threads():
    return [t for t in threading.enumerate()
            if t.name.startswith(("StreamTimer", "StreamPD")) and t.is_alive()]


@pytest.fixture
def sim(monkeypatch):
    """A simulated master with a level sensor on port 1, and a check that
    the master itself streams no more (its generator forgotten)."""
    monkeypatch.setattr(pb.IoddBaseDriver, "commonDrivers", Ostrel.CommonDriverManager())
    host = level_sensor()
    monkeypatch.setattr(Ostrel.CommonDriverManager, "iodd", host)
    base = M.SimBaseDriver()
    master = base.getMaster(base.discover("sim"), {}, connect=True)
    device = M.Sim(master, 1, host)
    host._simdrv, host._dev, host._mastercore = device, device.core, master.core
    device.connect({"portMode": "operate"}, host)
    device.setReadProcessData([(812).to_bytes(2, "big")])
    yield master, lambda: master.core._pdStreamTimer is None, 2
    timer = master._eventTimer
    close_driver(base)
    # A tick running as the timer is cancelled ends before the host goes.
    if timer is not None:
        timer.join(5)


@pytest.fixture
def tmg(logger, manager, statistics, loopback_interfaces, monkeypatch):
    """A TMG master over Ethernet with a device on port 1 (its own stream:
    the check asks the fake master whether it still streams)."""
    peers = TmgIpPeers()
    fake = peers.add(TMG_ADDRESS, TmgIpPeer(info=info_payload(vid=0x0177)))
    monkeypatch.setattr(pv.TmgIpBaseDriver, "initUdp",
                        lambda self, bindPort: pb.UdpBaseDriver.initUdp(self, 0))
    base = pv.TmgIpBaseDriver(options={"timeout": 0.2})
    base._udpport = peers.port
    fake.peer.plug(1, Device(params={(0, 0): PAGE1}))
    master = base.getMaster(TMG_ADDRESS, {"general": {"eventCheckPeriod": 0,
                                                      "activatePorts": "off"}}, connect=True)
    master.setPortConfig(1, Mode.OPERATE)
    fake.peer.pdIn[1] = b"\x0A\x0B"
    yield master, lambda: fake.peer.streaming is None, 1
    close_driver(base)
    peers.close()


def cut_thread_start(monkeypatch, prefix):
    """Ctrl-C in `Thread.start` of the thread named `prefix...`, once its
    thread runs: the moment `start` waits for it to say so."""
    real = threading.Thread.start

    def start(self):
        real(self)
        if self.name.startswith(prefix):
            monkeypatch.setattr(threading.Thread, "start", real)
            raise KeyboardInterrupt
    monkeypatch.setattr(threading.Thread, "start", start)


class CutLogger:
    """The host's logger, Ctrl-C as it is first given the line that starts
    with `text`."""

    def __init__(self, logger, text):
        self.logger, self.text, self.cut = logger, text, False

    def __getattr__(self, name):
        method = getattr(self.logger, name)
        if name.startswith("_") or not callable(method):
            return method

        def log(fmt, *args):
            if not self.cut and str(fmt).startswith(self.text):
                self.cut = True
                raise KeyboardInterrupt
            return method(fmt, *args)
        return log


def cut_after_start_command(monkeypatch, master):
    """Ctrl-C at the first step after the start command: its log line."""
    host = Ostrel.CommonDriverManager.iodd
    monkeypatch.setattr(host, "_logger", CutLogger(host._logger, "Starting PD stream timer"))


def cut_inside_start_command(monkeypatch, master, before_request):
    """Ctrl-C inside the master's start command: before its request goes out
    (as the master's limits are read), or once it is answered."""
    name = "getStreamingSpec" if before_request else "_processTMG"
    real = getattr(master, name)

    def step(*args, **kwargs):
        monkeypatch.delattr(master, name)
        if not before_request:
            real(*args, **kwargs)
        raise KeyboardInterrupt
    monkeypatch.setattr(master, name, step, raising=False)


CUTS = {
    "stream timer start": lambda mp, m: cut_thread_start(mp, "StreamTimer"),
    "generator start": lambda mp, m: cut_thread_start(mp, "StreamPD"),
    "after the start command": cut_after_start_command,
    "in the start command, before its request":
        lambda mp, m: cut_inside_start_command(mp, m, True),
    "in the start command, once answered": lambda mp, m: cut_inside_start_command(mp, m, False),
}


@pytest.mark.parametrize("family, cut", [
    ("sim", "stream timer start"),
    ("sim", "generator start"),
    ("sim", "after the start command"),
    ("tmg", "stream timer start"),
    ("tmg", "after the start command"),
    ("tmg", "in the start command, before its request"),
    ("tmg", "in the start command, once answered"),
])
def test_an_interrupted_start_stops_what_it_started(request, monkeypatch, family, cut):
    master, master_idle, threads_per_stream = request.getfixturevalue(family)
    CUTS[cut](monkeypatch, master)
    with pytest.raises(KeyboardInterrupt):
        master.streamProcessDataStart(1, sampleTimeMs=50)
    assert not master.isStreamingActive()
    assert wait_for(lambda: not stream_threads()), "a stream thread nobody owns runs on"
    assert wait_for(master_idle), "the master still streams"

    # The next stream runs alone and gives the samples asked for.
    master.streamProcessDataStart(1, sampleTimeMs=50)
    try:
        assert len(stream_threads()) == threads_per_stream
        table = master.streamProcessDataStop(maxNumber=5)
    finally:
        if master.isStreamingActive():
            master.streamProcessDataStop()
    assert len(table) == 5
    assert wait_for(master_idle) and not stream_threads()
