"""What the IQ2 tests build on: an IQ2 master driver over an in-process
transport to the fake IQ2 master, the options of an IQ2 Ethernet base
driver confined to loopback, parameter accesses of several threads at
once on one master, and Ctrl-C at a chosen step of an exchange."""
import signal
import threading
import time

from brevant.base import _Pelvane as pv

LOOPBACK = {"addr": "127.0.0.1", "netmask": "/8", "broadcast": "127.255.255.255"}

# Short waits, so that a silent master costs little.
FAST = {"general": {"tcpTimeout": 0.3, "receiveRetries": 3}}


class FakeBase:
    def __init__(self):
        self.active = True

    def isValid(self):
        return self.active

    def getDriverInfo(self):
        return {"name": "IQ2-FAKE", "version": "1.7.1", "build": "0001", "date": "2025/05/05"}


class FakeIq2Transport(pv.Iq2MasterDriver):
    """The transport family: hands each telegram to the fake master."""

    def __init__(self, peer, address="127.0.0.7", baseDrv=None):
        super().__init__(baseDrv or FakeBase(), address, {}, False, 1)
        self.peer = peer
        self.sent = []
        self.held = []       # whether _threadLock was held at each exchange
        self._connected = True

    @staticmethod
    def driverName():
        return "IQ2-FAKE"

    def connected(self):
        return self._connected

    def clearStatus(self, port):
        # Built by the master event layer; only recorded here.
        self.cleared = getattr(self, "cleared", []) + [port]

    def _iq2sendRcvNoLock(self, data, stat):
        self.sent.append(bytes(data))
        self.held.append(self._threadLock.locked())
        return self.peer.exchange(data)


def accesses_side_by_side(master, device, readers=3, rounds=20):
    """`readers` threads that each read an index of their own and one thread
    that writes an index of its own, side by side on `master` for `rounds`
    accesses each, against the fake IQ2 master `device`. What went wrong:
    (thread, round, what came back or the error)."""
    for i in range(readers):
        device.isdu[(0x40 + i, 0)] = b"value of index %d" % (0x40 + i)
    wrong = []
    start = threading.Barrier(readers + 1)

    def reader(i):
        start.wait(5)
        for r in range(rounds):
            try:
                got = master.read(0, 0x40 + i)
            except Exception as e:  # noqa: BLE001 (every failure is a finding)
                got = e
            if got != b"value of index %d" % (0x40 + i):
                wrong.append((i, r, got))

    def writer():
        start.wait(5)
        for r in range(rounds):
            try:
                got = master.write(0, 0x50, 1, bytes([r]))
            except Exception as e:  # noqa: BLE001
                got = e
            if got != 0:
                wrong.append(("writer", r, got))

    threads = [threading.Thread(target=reader, args=(i,)) for i in range(readers)]
    threads.append(threading.Thread(target=writer))
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert not any(t.is_alive() for t in threads)
    # The writes went through in order: the last one stays.
    if not wrong:
        assert device.isdu[(0x50, 1)] == bytes([rounds - 1])
    return wrong


class CtrlC:
    """Ctrl-C (SIGINT to the main thread) at a chosen step; `delivered` is
    set once the interrupt has reached the main thread, which then raises
    KeyboardInterrupt once. Installed by the `ctrl_c` fixture."""

    def __init__(self):
        self.delivered = threading.Event()
        self.sent = False

    def handler(self, signum, frame):
        if self.delivered.is_set():
            return      # a repeat of the one delivered
        self.delivered.set()
        raise KeyboardInterrupt

    def interrupt(self):
        """Ctrl-C now, sent again until it has been delivered: one that
        comes just before the main thread starts to wait reaches it only
        when the wait ends."""
        self.sent = True
        deadline = time.monotonic() + 5
        while not self.delivered.is_set() and time.monotonic() < deadline:
            signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
            self.delivered.wait(0.05)

    def at_request(self, then=None):
        """A fault for a fake master: once it has the request, Ctrl-C in the
        main thread; only once that was delivered does the master go on, as
        `then` (one of its faults; None: it answers)."""
        def fault():
            self.interrupt()
            return then
        return fault


class InterruptedAfterWrite:
    """Wraps `write` (a socket's send, a serial line's write) so that its
    next call raises KeyboardInterrupt after the bytes went, as a send does
    when Ctrl-C comes while it writes."""

    def __init__(self, write):
        self.write = write
        self.armed = True

    def __call__(self, data):
        result = self.write(data)
        if self.armed:
            self.armed = False
            raise KeyboardInterrupt
        return result


def handler_reads_while_its_thread_waits(master, peer, monkeypatch):
    """Another thread's read holds the turn at `master` (its request held
    at the fake `peer`), the main thread's read waits in line behind it, and
    a signal handler on the main thread reads the same master. Returns what
    the main read, the handler's read (or its error), the seconds the
    handler took and the other thread's read came to."""
    from support import handler_call_while_waiting, watched_gates
    for i in range(3):
        peer.master.isdu[(0x40 + i, 0)] = b"value of index %d" % (0x40 + i)
    reached, go, waiting = threading.Event(), threading.Event(), threading.Event()
    peer.faults = [lambda: reached.set() or go.wait(10) and None]
    watched_gates(monkeypatch, waiting)
    return handler_call_while_waiting(
        lambda: master.read(0, 0x40), reached.is_set, go.set, waiting.is_set,
        lambda: master.read(0, 0x41), lambda: master.read(0, 0x42))
