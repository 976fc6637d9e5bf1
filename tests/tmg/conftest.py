"""Fixtures of the TMG tests.

- The protocol core: a 4-port `TmgPeer` (`peer`) behind the in-process
  transport of fake_tmg_master.py (`tmg`, and `tmg_pd` over Ethernet, then
  over USB), with per-port statistics (`stats`).
- Over Ethernet: fake TMG masters on `A` and `B` behind the UDP front
  (`peers`, `masters`), a TMG-IP base driver on loopback that talks to them
  (`drv`), the Balluff master's fake web server on `B` (`web`) and a base
  driver that reaches it (`base`).
- Over USB: a fake 2-port TMG master on the far side of a pseudo-terminal
  listed as a TMG USB port (`pty`), the TMG USB base driver (`usb_base`) and
  a master driver connected over the line (`master`).

Everywhere: the drivers' clock is virtual (`clock`), and the host knows the
IODD variables of the identification indexes; `sigint` sends Ctrl-C to the
main thread.
"""

import pytest

from brevant.base import Ostrel
from brevant.base import _Pelvane as pv
from brevant.base import _PelvaneBase as pb
from fake_tmg_master import FakeTmgIpMaster, FakeTmgMaster, FakeTmgUsbSerialMaster, Host, Stats
from peers.balluff_web import BalluffWeb
from peers.ip_families import close_driver, loopback_interfaces, statistics  # noqa: F401
from peers.tmg_master import TmgPeer, TmgPty
from serial_ports import port_entry, ports  # noqa: F401  (fixture)
from support import sigint_rig
from tmg_rig import A, B, USB_OPTIONS, drv, loop_base, masters, peers, serve_web  # noqa: F401


@pytest.fixture
def clock(clock, monkeypatch):
    """The shared virtual clock, also as the family module's time."""
    monkeypatch.setattr(pv, "time", clock)
    return clock


@pytest.fixture
def logger(logger, monkeypatch):
    """The shared recording logger, behind a host that knows the IODD
    variables of the identification indexes."""
    monkeypatch.setattr(Ostrel.CommonDriverManager, "iodd", Host(logger), raising=False)
    return logger


# ---------------------------------------------------------------------------
# Protocol core


@pytest.fixture
def stats(monkeypatch):
    root = Stats()
    monkeypatch.setattr(pb.IoddBaseDriver, "globalStat", root)
    return root


@pytest.fixture
def peer():
    return TmgPeer(numPorts=4)


@pytest.fixture
def tmg(peer, clock, logger, stats, registry):
    return FakeTmgMaster(peer)


@pytest.fixture(params=["ip", "usb"])
def tmg_pd(request, peer, clock, logger, stats, registry):
    """A 4-port master over Ethernet, then over USB, whose port count is known."""
    cls = FakeTmgIpMaster if request.param == "ip" else FakeTmgUsbSerialMaster
    master = cls(peer)
    master._status = [0] * (2 * master.numPorts)
    return master


# ---------------------------------------------------------------------------
# Ethernet


@pytest.fixture
def web():
    w = BalluffWeb(B)
    yield w
    w.close()


@pytest.fixture
def base(logger, manager, statistics, peers, masters, web, monkeypatch):
    """A TMG-IP base driver whose HTTP requests to `B` reach `web`."""
    d = loop_base(monkeypatch, peers)
    serve_web(d, {B: web})
    yield d
    close_driver(d)


# ---------------------------------------------------------------------------
# USB


@pytest.fixture
def usb_base(clock, logger, manager, ports, monkeypatch):
    monkeypatch.setattr(pb.IoddBaseDriver, "globalStat", Ostrel.Statistics([pv.TmgUsbSerial]))
    drv = pv.TmgUsbSerialBaseDriver(None, {"debugEventTimer": 1})
    yield drv
    for master in manager.getMasterDrivers():
        if getattr(master, "handle", None) is not None:
            master.handle.close()
    drv._active = False


@pytest.fixture
def pty(ports):
    line = TmgPty(TmgPeer(numPorts=2))
    ports.entries.append(port_entry(line.path))
    yield line
    line.close()


@pytest.fixture
def master(usb_base, pty):
    drv = usb_base.getMaster(pty.path, dict(USB_OPTIONS), True)
    yield drv
    if drv.handle is not None:
        drv.handle.close()


# ---------------------------------------------------------------------------
# Interrupts


@pytest.fixture
def sigint():
    yield from sigint_rig()
