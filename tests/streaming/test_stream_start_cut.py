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
    close_driver(base)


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


def cut_after_start_command(monkeypatch, master):
    """Ctrl-C as the master's answer to the start command comes back."""
    real = master.streamProcessDataStartCmd

    def command(*args):
        real(*args)
        monkeypatch.delattr(master, "streamProcessDataStartCmd")
        raise KeyboardInterrupt
    monkeypatch.setattr(master, "streamProcessDataStartCmd", command, raising=False)


CUTS = {
    "stream timer start": lambda mp, m: cut_thread_start(mp, "StreamTimer"),
    "generator start": lambda mp, m: cut_thread_start(mp, "StreamPD"),
    "after the start command": cut_after_start_command,
}


@pytest.mark.parametrize("family, cut", [
    ("sim", "stream timer start"),
    ("sim", "generator start"),
    ("sim", "after the start command"),
    ("tmg", "stream timer start"),
    ("tmg", "after the start command"),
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
