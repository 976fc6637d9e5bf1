"""Fixtures of the USB serial transport's tests: the fake family's base
driver on the virtual clock, fake masters on ptys plugged into the listing of
serial ports, and a connected master. (The Ethernet transports' tests take
their fixtures from peers/ip_families.py.)"""
import pytest

from brevant.base import Ostrel
from brevant.base import _PelvaneBase as pb
from fake_usb_serial import FakeSerialBase, FakeUsbDevice, master_info
from peers.usb_serial_peer import UsbPeers
from serial_ports import port_entry, ports  # noqa: F401  (fixture)


@pytest.fixture
def statistics(monkeypatch):
    root = Ostrel.Statistics([FakeUsbDevice])
    monkeypatch.setattr(pb.IoddBaseDriver, "globalStat", root)
    return root


@pytest.fixture
def peers():
    p = UsbPeers()
    yield p
    p.close()


@pytest.fixture
def base(clock, logger, manager, statistics, ports, peers):
    """The family's base driver; its event timers stand but never tick."""
    drv = FakeSerialBase({"debugEventTimer": 1})
    yield drv
    for master in manager.getMasterDrivers():
        if getattr(master, "handle", None) is not None:
            master.handle.close()
    # Closed now: collected later, it would close the next test's driver.
    drv._active = False


_OWN = object()


@pytest.fixture
def plug(base, peers, ports):
    """Plug in a fake master: a pty peer listed as a USB serial port. `info`
    is what it reports about itself (None: nothing)."""
    def plug(serialNo="T0001", info=_OWN, **entry):
        peer = peers.add(master_info(serialNo) if info is _OWN else info)
        ports.entries.append(port_entry(peer.path, serial_number=serialNo, **entry))
        return peer
    return plug


@pytest.fixture
def usb_master(base, plug):
    """A connected master on its pty."""
    peer = plug()
    master = base.getMaster(peer.path, {"timeout": 1.0}, True)
    master.peer = peer
    master.calls.clear()
    return master
