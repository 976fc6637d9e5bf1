"""TurckIpMasterDriver against a fake Turck master on loopback: discovery,
construction, connecting, the keep-alive, the object access and how the
connection stays in step when replies come in pieces, late, garbled or not
at all."""
import os
import signal
import socket
import threading
import time

import pytest

from brevant.base import Ostrel
from brevant.base import _Pelvane as pv
from peers.turck_master import (
    FIRMWARE, KEEP_ALIVE, PORT_CONFIG, PRODUCT_NAME, UdpResponder, discovery_reply)
from support import (WatchedLock, handler_call_while_waiting, run_python, sigint_rig,
                     wait_for)
from turck_rig import general, turck_threads

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def test_discovery_on_loopback_returns_the_fake_master(base, fake, manager):
    responder = UdpResponder(fake.host, [discovery_reply(fake.host, fake.mac)])
    try:
        found = base.discover(fake.host, {"mac": "00:07:46:0A:0B:0C"})
    finally:
        responder.close()
    # One address asked: one record.
    found = found if isinstance(found, list) else [found]
    assert [(r.address, r.fwVersion, r.productName) for r in found] == \
        [(fake.host, "1.2.3.4", "TBEN-S2-4IOL")]
    # The firmware look-up left no master driver behind.
    assert not manager.checkMasterDriver(fake.host)
    master = base.getMaster(found[0].address, general())
    assert isinstance(master, pv.TurckIpMasterDriver)


def test_check_construction_reads_info_and_closes(base, fake, manager):
    master = base.getMaster(fake.host, general())
    assert not master.connected() and master.numPorts == 0
    assert manager.getMasterDriver(fake.host) is master
    info = master._masterInfo
    assert info == {
        "Address": fake.host, "MAC Address": "00:07:46:0a:0b:0c", "Vendor ID": None,
        "Device ID": None, "Serial Number": None, "Vendor Name": "Turck",
        "Product Name": "TBEN-S2-4IOL", "Product Code": 6814100, "Firmware Version": "1.2.3.4",
        "Stack Version": 0x0103, "Hardware-Revision": 5, "Bootloader-Revision": "3.2.1.0",
        "Application Tag": "master-1"}
    assert master.port == 58554 and isinstance(master.commands, pv.TurckIpMasterDriver.TurckMasterCommands)
    assert fake.requests_of(PORT_CONFIG) == []  # no port detection in check mode
    assert turck_threads() == []
    # The MAC is read once for the life of the driver.
    macs = [r for r in fake.requests if r[1] is None]
    master.connect(check=True)
    assert [r for r in fake.requests if r[1] is None] == macs
    assert turck_threads() == []  # check mode: no keep-alive, no event timer
    master.disconnect()


def test_silent_master_registers_nothing(base, fake, manager):
    fake.faults = ["silent"] * 20
    with pytest.raises(Ostrel.CouldNotOpenMasterException, match="timed out"):
        base.getMaster(fake.host, general())
    assert not manager.checkMasterDriver(fake.host)


def test_connect_runs_keep_alive_until_disconnect(master, fake, manager):
    assert master.connected() and master.numPorts == 4
    assert master.pdInLen == [None] * 4 and master._status == [0] * 8
    assert master._portsActivated == [True] * 4
    timer = master._refreshConnTimer
    assert timer.name == "connection timer" and timer.is_alive()
    # A second start replaces the first timer instead of leaving it running.
    master._startConnRefresh()
    assert wait_for(lambda: not timer.is_alive())
    assert turck_threads() == [master._refreshConnTimer]
    master.disconnect()
    assert master._refreshConnTimer is None and turck_threads() == []
    assert not master.connected() and manager.checkMasterDriver(fake.host)


def test_keep_alive_refreshes_only_an_idle_connection_and_survives_errors(master, fake, logger):
    before = len(fake.requests_of(KEEP_ALIVE))
    master.lastConnTime -= 34.9
    master._checkRefreshConnection()
    assert len(fake.requests_of(KEEP_ALIVE)) == before
    master.lastConnTime -= 0.2
    master._checkRefreshConnection()
    assert len(fake.requests_of(KEEP_ALIVE)) == before + 1
    # A failing refresh is logged; the timer keeps serving.
    fake.faults = ["silent"]
    master.lastConnTime -= 40
    master._checkRefreshConnection()
    assert any("connection refresh failed" in line for line in logger.texts("warning"))
    master.lastConnTime -= 40
    master._checkRefreshConnection()
    assert len(fake.requests_of(KEEP_ALIVE)) == before + 3


def test_event_timer_replaces_keep_alive(base, fake):
    master = base.getMaster(fake.host, general(eventCheckPeriod=0.2), connect=True)
    assert master._eventTimer is not None and master._refreshConnTimer is None
    with master._threadLock:
        master._stopEventTimer(False)
    assert master._refreshConnTimer is not None
    master.disconnect()
    assert wait_for(lambda: turck_threads() == [])


def test_master_with_no_ports_cannot_connect(base, fake, manager):
    fake.port_config = bytearray(6)
    with pytest.raises(Ostrel.MasterMalfunctionException, match='"TBEN-S2-4IOL"'):
        base.getMaster(fake.host, general(), connect=True)
    assert not manager.checkMasterDriver(fake.host)
    assert turck_threads() == []


def test_object_access(master, fake):
    stat = master._getStat(-1)
    assert master._readGomRevision(FIRMWARE) == "1.2.3.4"
    assert master._readGomString(PRODUCT_NAME, stat) == "TBEN-S2-4IOL"
    assert master._readGomInt(bytes.fromhex("160042")) == 6814100
    assert master._readGom(bytes.fromhex("0D003C"), None, 2)[:4] == (102).to_bytes(4, "little")
    assert fake.requests[-1][1:3] == (bytes.fromhex("0D003C"), 2)
    assert master._readIdx(37) == bytes.fromhex("0C0B0A460700")
    assert master._readNetCfg() == {"address": fake.host, "mask": "255.0.0.0",
                                    "gateway": "127.0.0.1"}


@pytest.mark.parametrize("fault", ["split", "close", ("append", b"\xaaGI\x01\x00Z"), "garble", ("raw", b"\xaaGI\x00"), "silent",
                                   ("late", 0.5), ("raw", b"junk!!!!")])
def test_faulty_replies_give_clear_errors_and_keep_step(master, fake, fault):
    before = master._readGom(PRODUCT_NAME, retString=True)
    fake.faults = [fault]
    # A reply in pieces is whole; a closed connection is opened again and the
    # request repeated.
    if fault in ("split", "close") or fault[0] == "append":
        assert master._readGom(PORT_CONFIG) == bytes(fake.port_config)
    else:
        started = time.monotonic()
        with pytest.raises((Ostrel.CommException, socket.timeout, ConnectionError)) as err:
            master._readGom(PORT_CONFIG)
        # Within the time-out (0.3 s here) and its polls, not much later.
        assert time.monotonic() - started < 1.5
        if fault == "garble":
            assert str(err.value).startswith("Invalid checksum: ")
    # Whatever the last reply did, the next request gets its own answer.
    for _ in range(3):
        assert master._readGom(PRODUCT_NAME, retString=True) == before
        assert master._readGom(PORT_CONFIG) == bytes(fake.port_config)


def test_repr_and_names(master):
    text = master.__repr__()
    assert '"portInfo": [\n' in text and '"OPERATE"' in text
    assert pv.TurckIpMasterDriver.driverName() == "Turck-IP"
    assert pv.TurckIpMasterDriver.getDriverType() is pv.TurckIp
    assert pv.TurckIpMasterDriver.getBaseDriverType() is pv.TurckIpBaseDriver


def test_closing_the_base_driver_leaves_no_thread(base, fake, manager):
    master = base.getMaster(fake.host, general(eventCheckPeriod=0.2), connect=True)
    master._stopConnRefresh()
    master._startConnRefresh()
    assert len(turck_threads()) == 2
    base.close()
    assert not master.connected()
    assert wait_for(lambda: turck_threads() == [])


def test_no_timer_thread_outlives_the_process():
    """A host that ends without disconnecting still exits at once."""
    out = run_python('''
        import sys
        sys.path[:0] = [%r, %r]
        from brevant.base import Ostrel
        from brevant.base import _Pelvane as pv
        from support import RecordingLogger
        from host import Talvox
        from peers.turck_master import TurckMaster
        Ostrel.CommonDriverManager.iodd = Talvox(RecordingLogger())
        fake = TurckMaster("127.0.0.47")
        base = pv.TurckIpBaseDriver(None, {"interfaces": [{"addr": "127.0.0.1",
                                                           "netmask": "/32"}]})
        master = base.getMaster(fake.host, {"general": {"eventCheckPeriod": 0.2}}, connect=True)
        master._startConnRefresh()
        print(sorted(t.name.split(" (")[0] for t in __import__("threading").enumerate()
                     if "timer" in t.name.lower()))
    ''' % (TESTS, os.path.join(TESTS, "..", "examples")), timeout=60)
    assert out.strip() == "['EventTimer', 'connection timer']"


# ---------------------------------------------------------------------------
# A signal handler that calls the master its own thread is waiting for

@pytest.fixture
def sigint():
    yield from sigint_rig()


@pytest.mark.parametrize("call", [
    lambda m: m.read(1, 0x40),                    # the ISDU lock of the master
    lambda m: m.getMasterInfo(),                  # the exchange's own lock
], ids=["isdu", "exchange"])
def test_a_signal_handler_calling_its_busy_master_fails_at_once(master, fake, sigint, call):
    reached, go = threading.Event(), threading.Event()
    fake.faults = [("hold", reached, go)]
    seen = []

    def handler(signum, frame):
        sigint.delivered.set()
        start = time.monotonic()
        try:
            call(master)
            seen.append("ran")
        except Ostrel.CommException as e:
            seen.append(str(e))
        seen.append(time.monotonic() - start)
        go.set()
    signal.signal(signal.SIGINT, handler)
    sigint.when(reached.is_set)
    # The main thread waits inside an ISDU read for the held reply.
    assert master.read(1, 0x40) == b"\x00\x2A"
    assert seen[0] == ("Master 127.0.0.41 is busy in this thread "
                       "(a call from a signal handler?)") and seen[1] < 1.0
    assert master.read(1, 0x40) == b"\x00\x2A"


@pytest.mark.timeout(60)
def test_a_signal_handler_whose_thread_waits_for_the_master_waits_its_turn(master, fake):
    # Another thread's read holds the master, the main thread's read waits
    # for it and a signal handler there reads the same master: the master's
    # lock has no line, so the handler's read goes as soon as the other
    # thread's is done, and then the one it interrupted.
    reached, go = threading.Event(), threading.Event()
    fake.faults = [("hold", reached, go)]
    master._commThreadLock = WatchedLock()
    main, handed, took, other = handler_call_while_waiting(
        lambda: master.read(1, 0x40), reached.is_set, go.set,
        master._commThreadLock.waiting.is_set,
        lambda: master.read(1, 0x40), lambda: master.read(1, 0x40))
    assert main == handed == other == b"\x00\x2A"
