"""TcpMasterDriver and IpMasterDriver: the connection of a master reached
over TCP, its options, the status queries forwarded to the base driver, and
the exchanges over the socket, against a fake master on 127.0.0.x."""
import json
import socket
import threading
import time
import types

import pytest

from brevant.base import Ostrel
from brevant.base import _PelvaneBase as pb
from peers.ip_families import (  # noqa: F401  (fixtures)
    FakeTcpBase, FakeTcpMaster, close_driver, loopback_interfaces, statistics)
from peers.tcp_peer import TcpPeer


@pytest.fixture
def base(logger, manager, statistics):
    b = FakeTcpBase()
    yield b
    for master in manager.getMasterDrivers():
        if master.sock is not None:
            master.sock.close()
    close_driver(b)


@pytest.fixture
def peer():
    p = TcpPeer("127.0.0.2", info={"Product Name": "TCP fake", "Serial Number": "7"})
    yield p
    p.close()


@pytest.fixture
def master(base, peer, logger):
    m = FakeTcpMaster(base, peer.host, peer.port, {"tcpTimeout": 1.0})
    logger.lines.clear()
    return m


@pytest.fixture
def connected(master, logger):
    master.connect()
    master.calls.clear()
    logger.lines.clear()
    return master


# ---------------------------------------------------------------------------
# IP master status


def test_masters_share_the_base_drivers_lock(base, peer):
    a = FakeTcpMaster(base, "127.0.0.2", peer.port)
    b = FakeTcpMaster(base, "127.0.0.3", peer.port)
    assert a._commThreadLock is b._commThreadLock is base._threadLock
    assert a._threadLock is not b._threadLock and a._threadLock is not base._threadLock


def test_status_queries_go_to_the_base_driver(base, master):
    assert master.hasConnectionError() is False
    base._hasConnErr["127.0.0.2"] = True
    assert master.hasConnectionError() is True
    assert master.getLostDeviceInfo(1) is False and master._getWrongDeviceInfo(1) is None
    base._lostDevice["127.0.0.2"] = {1: True}
    base._wrongDevice["127.0.0.2"] = {1: {"vid": 5}}
    assert master.getLostDeviceInfo(1) is True
    assert master._getWrongDeviceInfo(1) == {"vid": 5}
    assert master.clearStatus(1) is None
    assert (master.getLostDeviceInfo(1), base._wrongDevice["127.0.0.2"][1]) == (False, False)


def test_core_constructor_after_the_mixin_leaves_no_shared_lock(base):
    class Wrong(FakeTcpMaster):
        def __init__(self, baseDrv, address):
            pb.IpMasterDriver.__init__(self, baseDrv, address)
            pb.IoddMasterDriver.__init__(self, baseDrv, address)
    assert Wrong(base, "127.0.0.4")._commThreadLock is None


# ---------------------------------------------------------------------------
# Construction and options


def test_new_master(base):
    m = FakeTcpMaster(base, "127.0.0.2", 5000)
    assert (m.sock, m.port, m.tcpTimeout, m._recvRetries) == (None, 5000, 2.0, 30)
    assert m.connected() is False
    assert pb.TcpMasterDriver.__mro__[:3] == (pb.TcpMasterDriver, pb.IpMasterDriver,
                                              pb.IoddMasterDriver)


@pytest.mark.parametrize("value,expected", [(0, 1), ("5", 5), (7.9, 7), (None, 30)])
def test_receive_retries(master, value, expected):
    master.refreshOptions({"receiveRetries": value})
    assert master._recvRetries == expected


def test_bad_receive_retries_change_nothing(master):
    with pytest.raises(ValueError):
        master.refreshOptions({"receiveRetries": "many", "tcpTimeout": 9.0})
    assert (master._recvRetries, master.tcpTimeout) == (30, 1.0)


def test_time_out_without_a_socket_is_kept_for_the_next(master, peer):
    master.refreshOptions({"tcpTimeout": 5.0})
    assert master.sock is None and peer.connections == 0
    master.connect()
    assert master.sock.gettimeout() == 5.0


def test_time_out_on_a_connected_master_replaces_the_socket(connected, peer):
    old = connected.sock
    connected.refreshOptions({"tcpTimeout": 1.0})          # also the same value
    assert connected.sock is not old and old.fileno() == -1
    assert connected.sock.gettimeout() == 1.0
    assert connected._tcpWriteRead(b"ping") == b"ECHO:ping"
    assert peer.connections == 2


# ---------------------------------------------------------------------------
# Connect and disconnect


def test_connect(master, manager, peer, statistics):
    opts = {"activatePorts": "auto"}
    master.connect(opts)
    assert master.names() == ["getMasterInfo", "_getNumPorts", "_activatePorts"]
    assert master.calls[1:] == [("_getNumPorts", opts), ("_activatePorts", None, opts)]
    assert master._masterInfo == peer.info and master.numPorts == 4
    assert master._connected and master.connected()
    assert manager.getActiveMasterDriver("127.0.0.2") is master
    assert master.sock.getsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR) == 1
    assert master.sock.getpeername() == ("127.0.0.2", peer.port)
    assert len(statistics.masters["127.0.0.2"].masterConnectDuration.samples) == 1


def test_connect_for_a_check(master, manager, statistics):
    master.connect(check=True)
    assert master.names() == ["getMasterInfo"]
    assert master._connected and manager.checkActiveMasterDriver("127.0.0.2")
    assert statistics.masters["127.0.0.2"].masterConnectDuration.samples == []


def test_connect_with_known_ports_and_without_activation(master):
    master.numPorts = 2
    master.connect(activatePorts=False)
    assert master.names() == ["getMasterInfo"]


def test_second_connect_is_refused(connected, peer):
    sock = connected.sock
    with pytest.raises(Ostrel.DriverException, match=r"^Master 127\.0\.0\.2 already connected\.$"):
        connected.connect()
    assert connected.sock is sock and peer.connections == 1


def test_master_not_found_leaves_nothing_open(master, manager, peer):
    master.infoOverride = {}
    with pytest.raises(Ostrel.DriverException, match=r"^TCPFAKE master not found at 127\.0\.0\.2$"):
        master.connect()
    assert master.sock is None and not master.connected() and not master._connected
    assert not manager.checkActiveMasterDriver("127.0.0.2")
    master.infoOverride = None
    master.connect()
    assert master.connected()


def test_failed_hook_undoes_the_connect(master, manager):
    def broken(ports=None, options=None, noLock=False):
        raise Ostrel.DriverException("port activation failed")
    master._activatePorts = broken
    with pytest.raises(Ostrel.DriverException, match="port activation failed"):
        master.connect()
    assert master.sock is None and not manager.checkActiveMasterDriver("127.0.0.2")


def test_failure_after_registration_withdraws_it(master, manager):
    def broken():
        raise Ostrel.DriverException("no timer")
    master._setupEventTimer = broken
    with pytest.raises(Ostrel.DriverException, match="no timer"):
        master.connect()
    assert not master._connected and master.sock is None
    assert not manager.checkActiveMasterDriver("127.0.0.2")


def test_refused_connection(base, peer):
    m = FakeTcpMaster(base, "127.0.0.2", 1)
    with pytest.raises(ConnectionRefusedError):
        m.connect()
    assert m.sock is None


def test_disconnect(connected, manager):
    sock = connected.sock
    connected.disconnect()
    assert sock.fileno() == -1 and connected.sock is None and not connected._connected
    assert not manager.checkActiveMasterDriver("127.0.0.2")
    with pytest.raises(Ostrel.DriverException,
                       match=r"^Master 127\.0\.0\.2 already disconnected\.$"):
        connected.disconnect()
    connected.disconnect(removeDriverOrigin=True)
    assert connected.sock is None


def test_disconnect_refused_while_devices_are_connected(connected, manager):
    manager._ports["127.0.0.2"][1] = object()
    with pytest.raises(Ostrel.TalvoxException, match="Master has active connections to devices"):
        connected.disconnect()
    assert connected.sock is not None and connected._connected
    manager._ports["127.0.0.2"].clear()


def test_reconnect_replaces_the_socket(connected, peer):
    old = connected.sock
    connected.tcpReconnect()
    assert old.fileno() == -1 and connected.sock is not old
    assert connected._tcpWriteRead(b"a") == b"ECHO:a" and peer.connections == 2


# ---------------------------------------------------------------------------
# Exchanges


def test_answer(connected, base, logger):
    assert connected._tcpWriteRead(b"abc") == b"ECHO:abc"
    assert base._hasConnErr["127.0.0.2"] is False and logger.lines == []
    base._hasConnErr["127.0.0.2"] = True
    assert connected._tcpWriteReadLock(b"x") == b"ECHO:x"
    assert logger.texts("debug") == ["TCPFAKE 127.0.0.2: connection back again"]


def test_receive_size(connected, peer):
    peer.script = [b"0123456789ABCDEF"]
    assert connected._tcpWriteRead(b"q", 8) == b"01234567"
    assert connected._tcpReadNoLock(100) == b"89ABCDEF"


def test_silent_master(connected, peer, base, logger):
    connected.refreshOptions({"tcpTimeout": 0.2})
    peer.script = ["silent"]
    for _ in range(2):
        with pytest.raises(TimeoutError):
            connected._tcpWriteRead(b"q")
    assert base._hasConnErr["127.0.0.2"] is True
    assert logger.texts("debug") == ["TCPFAKE 127.0.0.2: connection error"]
    assert logger.texts("warning") == []                     # not retried


def test_closed_connection_is_a_failed_exchange(connected, peer, base, logger):
    connected.refreshOptions({"receiveRetries": 3})
    peer.script = ["close"]
    with pytest.raises(ConnectionResetError, match="connection closed by the master"):
        connected._tcpWriteReadNoLock(b"q")
    assert base._hasConnErr["127.0.0.2"] is True
    assert logger.texts("debug") == ["TCPFAKE 127.0.0.2: connection error"]


def test_closed_connection_is_recovered_by_the_retry(connected, peer, logger):
    peer.script = ["close", "answer"]
    assert connected._tcpWriteRead(b"q") == b"ECHO:q"
    assert peer.connections == 2
    assert logger.texts("warning")[0] == "TCPFAKE 127.0.0.2 connection reset - retry"


def test_reset_then_answer(connected, peer, logger):
    peer.script = ["reset", "answer"]
    assert connected._tcpWriteRead(b"q") == b"ECHO:q"
    assert logger.texts("warning").count("TCPFAKE 127.0.0.2 connection reset - retry") == 1


def test_resets_at_every_attempt(connected, peer, logger, monkeypatch):
    pauses = []
    monkeypatch.setattr(pb, "time", types.SimpleNamespace(time=time.time, sleep=pauses.append))
    peer.script = ["reset"]
    with pytest.raises(ConnectionResetError):
        connected._tcpWriteRead(b"q")
    assert logger.texts("warning").count("TCPFAKE 127.0.0.2 connection reset - retry") == 1
    assert pauses.count(0.2) == 9 and peer.requests.count(b"q") == 10


class BrokenPipe:
    def __init__(self):
        self.closed = False

    def sendall(self, data):
        raise BrokenPipeError(32, "Broken pipe")

    def close(self):
        self.closed = True


def test_broken_pipe_reconnects_and_sends_again(connected, peer, logger):
    connected.sock.close()
    connected.sock = BrokenPipe()
    assert connected._tcpWriteRead(b"again") == b"ECHO:again"
    assert logger.texts("warning") == ["TCPFAKE 127.0.0.2 broken pipe - reconnect"]
    assert peer.requests[-1] == b"again" and peer.connections == 2


def test_no_lock_works_while_the_caller_holds_it(connected):
    result = []

    def run():
        with connected._threadLock:
            result.append(connected._tcpWriteRead(b"n", noLock=True))
    t = threading.Thread(target=run)
    t.start()
    t.join(5)
    assert result == [b"ECHO:n"]


def test_exchange_without_a_connection(master):
    with pytest.raises(Ostrel.MasterNotConnectedException):
        master._tcpWriteRead(b"q")


def test_master_information_over_the_exchange(connected, peer):
    assert json.loads(connected._tcpWriteRead(b"INFO")) == peer.info
