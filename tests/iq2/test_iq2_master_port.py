"""IQ2 port status, ISDU parameter access and device identification over the
fake IQ2 master."""
import re
import threading
import types

import pytest

from brevant.base import Ostrel
from brevant.base import _Pelvane as pv
from peers.iq2_master import frame

Mode = pv.IoddMasterDriver.Mode


@pytest.mark.parametrize("octet, decoded", [
    (0xA3, dict(state=3, pdOutInvalid=False, pdInInvalid=False, event=True, od=False,
                pdOutSet=True)),
    (0x1C, dict(state=4, pdOutInvalid=True, pdInInvalid=True, event=False, od=False,
                pdOutSet=False)),
    (0x47, dict(state=7, pdOutInvalid=False, pdInInvalid=False, event=False, od=True,
                pdOutSet=False)),
])
def test_status_octet_decoding(iq2, peer, octet, decoded):
    peer.state, peer.flags = octet & 7, octet & 0xF8 & ~0x20
    if octet & 0x20:
        peer.events.append(b"\x00\x00\x00\x00")
    d = iq2._getStatus(None)
    assert d == decoded and list(d) == list(decoded)


def test_status_answer_and_fresh_reads(iq2, peer):
    peer.state, peer.pdIn = 5, bytes.fromhex("112233")
    assert iq2._getStatusPdIn(None) == bytes.fromhex("05112233")
    assert iq2._getStatusEx(None) == 5
    iq2._getStatusOd(None)
    iq2._getStatusPdOutSet(None)
    assert peer.commands() == [(0x22, b"")] * 4


def test_empty_status_answer_fails(iq2, peer):
    peer.override.append(frame(0x40, b"\xa2"))
    with pytest.raises(Ostrel.DriverException, match="status"):
        iq2._getStatusEx(None)


def test_read_start_wait_fetch(iq2, peer, sleeps):
    peer.isdu[(0x10, 0)] = b"ABC"
    peer.odBusy = 3
    assert iq2.read(0, 0x10) == b"ABC"
    assert peer.commands() == [(0x26, bytes.fromhex("001000"))] + [(0x22, b"")] * 4 + [
        (0x27, b"")]
    assert sleeps == [0.001] * 3


def test_read_empty_value_and_stat(iq2, peer, sleeps):
    peer.isdu[(0x20, 1)] = b""
    seen = []
    orig = iq2._iq2sendRcvNoLock
    iq2._iq2sendRcvNoLock = lambda data, stat: (seen.append(stat), orig(data, stat))[1]
    assert iq2.read(0, 0x20, 1) == b""
    assert set(map(id, seen)) == {id(iq2._getStat(0))}
    mine = object()
    seen.clear()
    iq2.read(0, 0x20, 1, stat=mine)
    assert all(s is mine for s in seen)


@pytest.mark.parametrize("result, code", [(0x8011, 0x8011), (0x7F01, 0x7F01)])
def test_read_device_error(iq2, peer, sleeps, result, code):
    peer.isdu[(0x10, 0)] = result
    with pytest.raises(Ostrel.IOLinkException) as exc:
        iq2.read(0, 0x10)
    assert exc.value.code == code


@pytest.mark.parametrize("fetch", [b"", b"\x80"])
def test_fetch_without_its_fields_fails(iq2, peer, sleeps, fetch):
    peer.override[:] = [frame(0x40, b"\xa6"), frame(0x40, b"\xa2\x00"),
                        frame(0x40, b"\xa7" + fetch)]
    with pytest.raises(Ostrel.DriverException, match="ISDU result"):
        iq2.read(0, 0x10)


def test_read_wait_is_bounded(iq2, peer, sleeps):
    peer.odBusy = 10 ** 9
    with pytest.raises(Ostrel.DriverException, match="did not finish"):
        iq2.read(0, 0x10)


def test_write(iq2, peer, sleeps):
    assert iq2.write(0, 0x40, 1, b"\x01\x02") == 0
    assert peer.commands()[0] == (0x24, bytes.fromhex("0040010102"))
    assert peer.commands()[-1] == (0x25, b"")
    assert iq2.held[0] is True


def test_no_lock_access_while_another_threads_access_runs(iq2, peer):
    # A caller that holds the master's lock reads with noLock while the read
    # of another thread waits for the master to finish: each gets its own.
    peer.isdu.update({(0x10, 0): b"theirs", (0x11, 0): b"mine"})
    peer.odBusy = 200
    polling = threading.Event()
    exchange = peer.exchange
    peer.exchange = lambda telegram: (telegram[2] == 0x22 and polling.set(), exchange(telegram))[1]
    theirs = []
    other = threading.Thread(target=lambda: theirs.append(iq2.read(0, 0x10)))
    other.start()
    assert polling.wait(5)
    with iq2._threadLock:
        mine = iq2.read(0, 0x11, noLock=True)
    other.join(10)
    assert not other.is_alive()
    assert (theirs, mine) == ([b"theirs"], b"mine")


class Gates:
    """The module's `threading`, except that its locks note the threads that
    wait for one that is held (`waits(thread)` waits until `thread` does)."""

    def __init__(self):
        self.changed = threading.Condition()
        self.waiting = set()

    def __getattr__(self, name):
        return getattr(threading, name)

    def Lock(self):
        return Gate(threading.Lock(), self)

    def waits(self, thread):
        with self.changed:
            return self.changed.wait_for(lambda: thread in self.waiting, 5)


class Gate:
    def __init__(self, lock, gates):
        self._lock, self._gates = lock, gates

    def acquire(self, blocking=True, timeout=-1):
        if self._lock.acquire(False):
            return True
        if not blocking:
            return False
        me, gates = threading.current_thread(), self._gates
        with gates.changed:
            gates.waiting.add(me)
            gates.changed.notify_all()
        try:
            return self._lock.acquire(True, timeout)
        finally:
            with gates.changed:
                gates.waiting.discard(me)

    def release(self):
        self._lock.release()

    def locked(self):
        return self._lock.locked()


def test_a_waiting_thread_waits_for_the_access_in_progress_only(iq2, peer, monkeypatch):
    # The main thread makes parameter accesses back to back, each kept busy
    # by the master for a few status polls; another thread reads process data
    # in a loop and asks again each time. Each of the main thread's accesses
    # goes on only once the other thread waits for the master (for its turn,
    # or for the master's lock).
    peer.isdu[(0x10, 0)] = b"value"
    gates = Gates()
    monkeypatch.setattr(pv, "threading", gates)
    iq2._threadLock = Gate(iq2._threadLock, gates)
    log = []
    exchange = peer.exchange

    def busy_when_waited_for(telegram):
        log.append((threading.current_thread().name, telegram[2]))
        if telegram[2] == 0x26:
            assert gates.waits(reader)
            peer.odBusy = 3
        return exchange(telegram)
    peer.exchange = busy_when_waited_for
    done = threading.Event()

    def read_in_a_loop():
        while not done.is_set():
            iq2.readProcessData(0, None)
    reader = threading.Thread(target=read_in_a_loop, name="reader")
    reader.start()
    try:
        for _ in range(3):
            assert iq2.read(0, 0x10) == b"value"
    finally:
        done.set()
        reader.join(10)
    assert not reader.is_alive()
    # Between two accesses of the main thread the reader had its turn: the
    # main thread's starts (s) and fetches (f), the reader's exchanges (r).
    order = "".join({0x26: "s", 0x27: "f"}.get(cmd, "") if name == "MainThread" else "r"
                    for name, cmd in log)
    assert order.count("s") == 3 and order.count("f") == 3
    assert [("r" in gap) for gap in re.findall(r"f([^sf]*)s", order)] == [True, True]


def test_ctrl_c_while_waiting_for_the_master(iq2, peer, ctrl_c, monkeypatch):
    # Another thread's access holds the master; the main thread asks for it
    # and is interrupted while it waits. The other thread, the main thread
    # and a third thread that waits meanwhile all get their turns.
    peer.isdu.update({(0x10, 0): b"theirs", (0x11, 0): b"mine", (0x12, 0): b"third"})
    gates = Gates()
    monkeypatch.setattr(pv, "threading", gates)
    started, release = threading.Event(), threading.Event()
    exchange = peer.exchange

    def held(telegram):
        if telegram[2] == 0x26 and telegram[4] == 0x10:
            started.set()
            assert release.wait(5)
        return exchange(telegram)
    peer.exchange = held
    results = {}
    other = threading.Thread(target=lambda: results.setdefault("other", iq2.read(0, 0x10)))
    other.start()
    assert started.wait(5)

    def interrupt():
        assert gates.waits(threading.main_thread())
        ctrl_c.interrupt()
        assert ctrl_c.delivered.is_set()
        third.start()
        assert gates.waits(third)
        release.set()
    third = threading.Thread(target=lambda: results.setdefault("third", iq2.read(0, 0x12)))
    helper = threading.Thread(target=interrupt)
    helper.start()
    with pytest.raises(KeyboardInterrupt):
        iq2.read(0, 0x11)
    helper.join(10)
    other.join(10)
    third.join(10)
    assert results == {"other": b"theirs", "third": b"third"}
    assert iq2.read(0, 0x11) == b"mine"
    assert not iq2._threadLock.locked()


@pytest.mark.parametrize("index, sub", [(-1, 0), (0x10000, 0), (0x10, 256)])
def test_isdu_address_out_of_range_sends_nothing(iq2, peer, index, sub):
    with pytest.raises(Ostrel.DriverException):
        iq2.read(0, index, sub)
    with pytest.raises(Ostrel.DriverException):
        iq2.write(0, index, sub, b"")
    assert peer.requests == []


def test_write_value_too_long_sends_nothing(iq2, peer):
    with pytest.raises(Ostrel.DriverException, match="too big"):
        iq2.write(0, 0x40, 0, bytes(252))
    assert peer.requests == []


class Host:
    def __init__(self, indexes):
        self.indexes = indexes
        self.lines = []
        self._logger = types.SimpleNamespace(
            rw=lambda f, *a: self.lines.append(("rw", f % a)),
            debug=lambda f, *a: self.lines.append(("debug", f % a)))

    def _getIndexVar(self, index):
        return {"name": "var%d" % index} if index in self.indexes else None

    def _getErrorText(self, code):
        return "error %d" % code


@pytest.fixture
def host(monkeypatch):
    h = Host({16, 17, 18})
    monkeypatch.setattr(Ostrel.CommonDriverManager, "iodd", h)
    return h


def test_device_info(iq2, peer, host, sleeps):
    peer.state = 3
    peer.isdu.update({(16, 0): b"AB\x00\x00", (18, 0): b"Prod"})  # 17 fails
    info = iq2.getDeviceInfo()
    assert info == {"vendorName": "AB", "vendorText": None, "productName": "Prod"}
    assert [c for c, d in peer.commands() if c == 0x26] == [0x26] * 3
    assert any("read device info index 17" in t for lv, t in host.lines if lv == "debug")
    assert iq2.getDeviceInfo([0], 16) == [{"vendorName": "AB"}]


def test_device_info_stops_when_vendor_name_fails(iq2, peer, host, sleeps):
    peer.state = 3
    peer.isdu.update({(17, 0): b"x", (18, 0): b"Prod"})
    assert iq2.getDeviceInfo(0) == {}
    assert len(peer.commands(0x26)) == 1


def test_device_info_of_sio_port_reads_nothing(iq2, peer, host):
    peer.state = 2
    iq2.getPortMode = lambda port, noLock=False: Mode.SIO_INPUT
    assert iq2.getDeviceInfo() == {}
    assert peer.commands(0x26) == []


class Stop:
    """An argument whose conversion is interrupted by Ctrl-C."""

    def __index__(self):
        raise KeyboardInterrupt

    __int__ = __index__

    def __bytes__(self):
        raise KeyboardInterrupt


def interrupted_read(iq2):
    reads = []

    def read(*args, **kwargs):
        reads.append(args)
        raise KeyboardInterrupt

    iq2.read = read
    try:
        iq2.getDeviceInfo()
    finally:
        del iq2.read
        assert len(reads) == 1


@pytest.mark.parametrize("call", [
    interrupted_read,
    lambda iq2: iq2.read(0, Stop()),
    lambda iq2: iq2.read(0, 0x10, Stop()),
    lambda iq2: iq2.write(0, 0x10, 0, Stop()),
    lambda iq2: iq2.setPortConfig(0, vid=Stop()),
    lambda iq2: pv.Iq2IpBaseDriver._processDiscoverData(None, Stop(), "127.0.0.9"),
], ids=["device info", "ISDU index", "ISDU subindex", "ISDU value", "vendor ID",
        "discovery answer"])
def test_ctrl_c_reaches_the_caller_at_once(iq2, peer, host, sleeps, call):
    peer.state = 3
    peer.isdu[(0x10, 0)] = b"AB"
    with pytest.raises(KeyboardInterrupt):
        call(iq2)
    # Nothing went out after the interrupt but the port status read before it.
    assert all(c == 0x22 for c, d in peer.commands())
    assert iq2.read(0, 0x10) == b"AB"
    assert iq2.getDeviceInfo(0, 16) == {"vendorName": "AB"}


@pytest.mark.parametrize("wrong, lost, result", [(False, None, False), (True, False, True),
                                                 (True, True, False)])
def test_is_wrong_device(iq2, wrong, lost, result):
    asked = []

    class H:
        def _checkInspectionLevelWrongDev(self):
            return wrong

        def _checkLostDev(self):
            asked.append(1)
            return lost
    assert iq2.isWrongDevice(H()) is result
    assert bool(asked) == wrong


def test_multi_data_not_supported(iq2):
    for call in (lambda: iq2.prepareMultiData(1, 2, 3, 4), lambda: iq2.readMultiData(1, 2)):
        with pytest.raises(Ostrel.NotSupportedError, match="Not supported by this master"):
            call()
