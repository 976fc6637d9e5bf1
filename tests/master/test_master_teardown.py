"""A master's teardown cut short by Ctrl-C at a chosen step, in every family
against its fake: once the disconnect has begun to release the link, it
finishes (the master neither connected nor registered, a serial line closed,
a TMG master over Ethernet sent its disconnect telegram) before the
interrupt reaches the caller, and the master connects again. A base
driver's close drops a registration that outlived its master's link. Each
interrupt comes from a step of our own raising KeyboardInterrupt."""
import contextlib
import time as real_time

import pytest

from brevant.base import Ostrel
from brevant.base import _Pelvane as pv
from brevant.base import _PelvaneBase as pb
from peers.ip_families import loopback_interfaces, statistics  # noqa: F401  (fixtures)
from support import Clock
from teardown_rigs import FAMILIES, USB, build, open_descriptors


class Waits(Clock):
    """The drivers' `time`: their sleeps recorded and skipped, the rest real."""

    def __getattr__(self, name):
        return getattr(real_time, name)


@pytest.fixture
def clock(monkeypatch):
    c = Waits()
    monkeypatch.setattr(pb, "time", c)
    monkeypatch.setattr(pv, "time", c)
    return c


@pytest.fixture(params=FAMILIES)
def rig(request, clock, logger, manager, statistics, monkeypatch):  # noqa: F811
    r = build(request.param, monkeypatch)
    r.bases = []

    def new_base():
        b = r.new_base()
        r.bases.append(b)
        return b
    r.base = new_base()
    r.fresh_base = new_base
    yield r
    for master in manager.getMasterDrivers():
        try:
            if master.connected():
                master.disconnect(force=True)
        except Exception:
            pass
    for b in r.bases:
        if b._active:
            b.close()
    for close in r.closers:
        close()


class InterruptedDevice:
    """A device driver on a port whose disconnect is cut short `cuts` times."""

    _connectediodd = None

    def __init__(self, cuts=1):
        self.cuts = cuts
        self.disconnected = False

    def connected(self):
        return not self.disconnected

    def disconnect(self, options=None):
        if self.cuts:
            self.cuts -= 1
            raise KeyboardInterrupt
        self.disconnected = True


def cut_at_device(rig, master, logger, manager):
    manager.addPort(rig.address, 1, InterruptedDevice())
    master.disconnect(force=True)


def cut_at_registry_log(rig, master, logger, manager):
    # The registry logs the master's removal once it has removed it.
    def debug(fmt, *args):
        if "disconnected" in fmt:
            del logger.debug
            raise KeyboardInterrupt
    logger.debug = debug
    master.disconnect()


def connected_master(rig):
    fds = open_descriptors()
    master = rig.make(rig.base, True)
    assert master.connected()
    return master, fds


def torn_down(rig, master, manager, fds, ended):
    assert not master.connected() and not manager.checkActiveMasterDriver(rig.address)
    if rig.usb:
        assert master.handle is None
        assert open_descriptors() <= fds
    if ended is not None:
        assert rig.ended() == ended + 1, "no disconnect telegram"


def works_again(rig, master, manager):
    master.connect()
    assert master.connected() and manager.getActiveMasterDriver(rig.address) is master
    master.disconnect()
    assert not manager.checkActiveMasterDriver(rig.address)


@pytest.mark.parametrize("cut", [cut_at_device, cut_at_registry_log])
def test_cut_disconnect_finishes(rig, logger, manager, cut):
    master, fds = connected_master(rig)
    ended = rig.ended()
    with pytest.raises(KeyboardInterrupt):
        cut(rig, master, logger, manager)
    torn_down(rig, master, manager, fds, ended)
    with pytest.raises(Ostrel.DriverException, match="already disconnected"):
        master.disconnect(force=True)
    works_again(rig, master, manager)


def test_close_drops_a_registration_that_outlived_the_link(rig, logger, manager):
    master, fds = connected_master(rig)
    # Cut twice: at the device, then at its removal with the registration.
    manager.addPort(rig.address, 1, InterruptedDevice(cuts=2))
    with pytest.raises(KeyboardInterrupt):
        master.disconnect(force=True)
    assert not master.connected() and manager.getActiveMasterDriver(rig.address) is master
    if rig.usb:
        assert master.handle is None
    rig.base.close()
    assert not manager.checkActiveMasterDriver(rig.address)
    assert not manager.checkMasterDriver(rig.address)
    # The old master says it is not connected, nothing worse.
    with pytest.raises(Ostrel.DriverException, match="already disconnected"):
        master.disconnect()
    rig.base = rig.fresh_base()
    again = rig.make(rig.base, True)
    assert again.connected() and manager.getActiveMasterDriver(rig.address) is again
    again.disconnect()


@contextlib.contextmanager
def usb_base(family, monkeypatch):
    """A USB family's rig and a base driver of its own, both closed after."""
    rig = build(family, monkeypatch)
    base = rig.new_base()
    try:
        yield rig, base
    finally:
        base.close()
        for close in rig.closers:
            close()


@pytest.mark.parametrize("family", USB)
def test_device_connect_on_a_master_without_its_line(family, clock, logger, manager,
                                                      statistics, monkeypatch):  # noqa: F811
    with usb_base(family, monkeypatch) as (rig, base):
        master = rig.make(base, False)
        assert not master.connected()
        device = {"TMG-USB": pv.TmgUsbSerial, "ifm-USB": pv.IfmUsbSerial,
                  "IQ2-USB": pv.Iq2UsbSerial}[family]
        drv = device(master, 0, None)
        with pytest.raises(Ostrel.MasterNotConnectedException):
            drv.connect()
        assert not manager.checkActiveMasterDriver(rig.address)


@pytest.mark.parametrize("family", USB)
def test_a_master_whose_line_is_gone_is_not_connected(family, clock, logger, manager,
                                                      statistics, monkeypatch):  # noqa: F811
    with usb_base(family, monkeypatch) as (rig, base):
        master = rig.make(base, True)
        master.disconnect()
        for call in (lambda: master.getPortConfig(0), lambda: master.read(0, 0x10)):
            with pytest.raises(Ostrel.MasterNotConnectedException):
                call()


def test_connect_after_the_base_driver_was_closed(rig, manager):
    # A clear error of the package's, and nothing left open or registered.
    master = rig.make(rig.base, True)
    master.disconnect()
    rig.base.close()
    with pytest.raises(Ostrel.TalvoxException) as caught:
        master.connect()
    assert not isinstance(caught.value, KeyError)
    assert not master.connected()
    assert not manager.checkActiveMasterDriver(rig.address)


NO_DATA = ("device reports readiness to read but returned no data (device disconnected or "
           "multiple access on port?)")


@pytest.mark.parametrize("fault", ["read", "write"])
@pytest.mark.parametrize("family", USB)
def test_a_line_that_fails_while_the_master_connects(family, fault, clock, logger, manager,
                                                     statistics, monkeypatch):  # noqa: F811
    # Unplugged, or answering another process that opened it too: the
    # serial library's error never leaves connect, and the line is closed.
    import serial
    with usb_base(family, monkeypatch) as (rig, base):
        master = rig.make(base, True)
        master.disconnect()
        error = serial.SerialTimeoutException("Write timeout") if fault == "write" \
            else serial.SerialException(NO_DATA)

        def failing(self, *args):
            raise error
        with pytest.MonkeyPatch.context() as line:
            line.setattr(serial.Serial, fault, failing)
            with pytest.raises(Ostrel.CouldNotOpenMasterException,
                               match=str(error)[:20]) as caught:
                master.connect()
        assert caught.value.__context__ is error
        assert not master.connected() and master.handle is None
        master.connect()
        assert master.connected()


class CutPop(dict):
    def pop(self, *args):
        raise KeyboardInterrupt


@pytest.mark.parametrize("rig", ["TMG-IP", "Balluff"], indirect=True)
def test_session_cut_in_release_is_ended(rig, manager):
    master, fds = connected_master(rig)
    ended = rig.ended()
    rig.base._pdStreamBuffer = CutPop(rig.base._pdStreamBuffer)
    with pytest.raises(KeyboardInterrupt):
        master.disconnect()
    rig.base._pdStreamBuffer = dict(rig.base._pdStreamBuffer)
    torn_down(rig, master, manager, fds, ended)
    works_again(rig, master, manager)


@pytest.mark.parametrize("rig", ["TMG-IP", "Balluff"], indirect=True)
def test_disconnect_telegram_cut_before_it_went_goes_with_the_next_disconnect(rig, manager):
    master, fds = connected_master(rig)
    ended = rig.ended()
    real = rig.base._processTMG

    def cut(address, data, *args, **kwargs):
        if data[3] == 0x9A:
            del rig.base._processTMG
            raise KeyboardInterrupt
        return real(address, data, *args, **kwargs)
    rig.base._processTMG = cut
    with pytest.raises(KeyboardInterrupt):
        master.disconnect()
    assert rig.ended() == ended
    assert not master.connected() and not manager.checkActiveMasterDriver(rig.address)
    master.disconnect(force=True)
    assert rig.ended() == ended + 1
    with pytest.raises(Ostrel.DriverException, match="already disconnected"):
        master.disconnect(force=True)
    works_again(rig, master, manager)


@pytest.mark.parametrize("rig", ["TMG-IP", "Balluff"], indirect=True)
def test_connect_cut_after_the_master_accepted_it_ends_the_session(rig, logger, manager):
    master = rig.make(rig.base, False)
    ended = rig.ended()

    def debug(fmt, *args):
        # The registry logs the new active master once it has registered it.
        if "master connected" in fmt:
            del logger.debug
            raise KeyboardInterrupt
    logger.debug = debug
    with pytest.raises(KeyboardInterrupt):
        master.connect()
    assert not master.connected() and not manager.checkActiveMasterDriver(rig.address)
    assert rig.ended() == ended + 1
    with pytest.raises(Ostrel.DriverException, match="already disconnected"):
        master.disconnect()
    works_again(rig, master, manager)
