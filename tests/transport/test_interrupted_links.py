"""Ctrl-C at a chosen step of a master's connect, disconnect or socket
renewal, and of a base driver's close: afterwards the master is connected
and working, or disconnected with nothing left registered, and the next
call works. Each interrupt comes from a step of our own (a hook, the host's
logger, a socket's close) raising KeyboardInterrupt, never from a timer."""
import socket

import pytest

from brevant.base import Ostrel
from brevant.base import _PelvaneBase as pb
from peers.ip_families import (  # noqa: F401  (fixtures)
    FakeTcpBase, FakeTcpMaster, FakeUdpBase, close_driver, loopback_interfaces)
from peers.tcp_peer import TcpPeer

ADDRESS = "127.0.0.2"


class CloseInterrupted(socket.socket):
    """A socket whose (first) close is cut short by Ctrl-C once the
    descriptor is gone, as Python's own close can be."""

    cut = True

    def close(self):
        super().close()
        if self.cut:
            self.cut = False
            raise KeyboardInterrupt


def interrupt_close(sock):
    """`sock`'s connection, in a socket whose close is interrupted."""
    timeout = sock.gettimeout()
    cut = CloseInterrupted(sock.family, sock.type, sock.proto, fileno=sock.detach())
    cut.settimeout(timeout)
    return cut


@pytest.fixture
def tcp_base(logger, manager, statistics):
    b = FakeTcpBase()
    yield b
    for master in manager.getMasterDrivers():
        if master.sock is not None:
            master.sock.close()
        timer, master._eventTimer = master._eventTimer, None
        if timer is not None:
            timer.cancel()
            timer.join(2)
    close_driver(b)


@pytest.fixture
def peer():
    p = TcpPeer(ADDRESS, info={"Product Name": "TCP fake", "Serial Number": "7"})
    yield p
    p.close()


@pytest.fixture
def master(tcp_base, peer):
    return FakeTcpMaster(tcp_base, peer.host, peer.port, {"tcpTimeout": 1.0})


def works(master, manager):
    """The master connects (when it is not connected), exchanges, and
    disconnects, leaving nothing registered."""
    if not master.connected():
        master.connect()
    assert manager.getActiveMasterDriver(ADDRESS) is master
    assert master._tcpWriteRead(b"ping") == b"ECHO:ping"
    master.disconnect()
    assert master.sock is None and not manager.checkActiveMasterDriver(ADDRESS)


def cut_logged_connection(master, logger):
    # The registry logs the new active master through the host after it
    # registered it.
    def debug(fmt, *args):
        if "master connected" in fmt:
            raise KeyboardInterrupt
    logger.debug = debug


def cut_after_opening(master, logger):
    # The socket stands, then the step that opened it is interrupted.
    def opened():
        pb.TcpMasterDriver._connect(master)
        raise KeyboardInterrupt
    master._connect = opened


def cut_timer_start(master, logger):
    # The event timer runs, then its set-up is interrupted.
    def started():
        raise KeyboardInterrupt
    master._startEventCallback = started


@pytest.mark.parametrize("cut", [cut_logged_connection, cut_after_opening, cut_timer_start])
def test_interrupted_connect_is_undone(master, manager, logger, cut):
    cut(master, logger)
    with pytest.raises(KeyboardInterrupt):
        master.connect()
    assert not master.connected() and master.sock is None and not master._connected
    assert not manager.checkActiveMasterDriver(ADDRESS)
    assert master._eventTimer is None
    for name in ("_connect", "_startEventCallback"):
        master.__dict__.pop(name, None)
    logger.__dict__.pop("debug", None)
    works(master, manager)


def test_disconnect_cut_short_before_the_link_leaves_the_master_connected(master, manager):
    master.connect()
    assert master._eventTimer is not None

    def cut(*args, **kwargs):
        raise KeyboardInterrupt
    master.setPortModes = cut
    with pytest.raises(KeyboardInterrupt):
        master.disconnect({"disconnectPortMode": "inactive"})
    del master.setPortModes
    # Connected and working, and its events are checked as before.
    assert master.connected() and master._eventTimer is not None
    works(master, manager)


def test_interrupted_disconnect_leaves_the_master_disconnected(master, manager):
    master.connect()
    sock = master.sock
    master.sock = interrupt_close(sock)
    with pytest.raises(KeyboardInterrupt):
        master.disconnect()
    assert master.sock is None and not master.connected() and not master._connected
    assert not manager.checkActiveMasterDriver(ADDRESS)
    works(master, manager)


def test_interrupted_socket_renewal_leaves_no_closed_socket(master, manager):
    master.connect()
    master.sock = interrupt_close(master.sock)
    with pytest.raises(KeyboardInterrupt):
        master.tcpReconnect()
    # Without its socket the master counts as not connected, as one whose
    # link was lost: an exchange says so, and a new connect works.
    assert master.sock is None and not master.connected()
    with pytest.raises(Ostrel.MasterNotConnectedException):
        master._tcpWriteRead(b"ping")
    works(master, manager)


class InterruptedDevice:
    """A device driver on a port whose disconnect is cut short."""

    _connectediodd = None

    def __init__(self):
        self.cut = True

    def connected(self):
        return True

    def disconnect(self, options=None):
        if self.cut:
            self.cut = False
            raise KeyboardInterrupt


def test_forced_disconnect_cut_short_at_a_device(master, manager):
    master.connect()
    device = InterruptedDevice()
    manager.addPort(ADDRESS, 1, device)
    with pytest.raises(KeyboardInterrupt):
        master.disconnect(force=True)
    # The teardown went on: the device's port went with the forced removal,
    # and the master is neither connected nor registered.
    assert not master.connected() and not manager.checkActiveMasterDriver(ADDRESS)
    with pytest.raises(Ostrel.DriverException, match="already disconnected"):
        master.disconnect(force=True)
    works(master, manager)


def test_interrupted_line_close_leaves_no_line(usb_master, manager):
    line = usb_master.handle

    def cut():
        del line.close
        line.close()
        raise KeyboardInterrupt
    line.close = cut
    with pytest.raises(KeyboardInterrupt):
        usb_master.disconnect()
    assert usb_master.handle is None and not line.is_open and not usb_master.connected()
    assert not manager.checkActiveMasterDriver(usb_master.address)
    usb_master.connect()
    assert usb_master.connected() and usb_master.handle.is_open
    usb_master.disconnect()
    assert usb_master.handle is None


def test_interrupted_udp_close_leaves_no_closed_socket(logger, manager, loopback_interfaces):
    drv = FakeUdpBase(0)
    try:
        drv._udp = interrupt_close(drv._udp)
        with pytest.raises(KeyboardInterrupt):
            drv.close()
        assert drv._udp is None
        drv.close()
        assert not drv._active
    finally:
        close_driver(drv)
