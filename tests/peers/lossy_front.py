"""Fake masters behind a lossy link: the answers a fake gives go back through
the fates of a `lossy.LossyLink`, in order, as one byte stream does.

`Courier` carries the answers of one line. `request()` is called as each
request comes in (held answers leave then, before the request's own);
`answer(rec, octets)` draws the answer's fate and sends its pieces when
due, never before the pieces of earlier answers (a master answers one
request after the other). Each request is an `Answer` record: when it came
(`t_in`), its fate, and when the answer as meant was whole on the line
(`t_done`; None while it is not, and for a lost or garbled answer), when
its first octets left (`t_first`) and when a duplicate's second copy left
(`t_copy`). Without a link every
answer goes at once.

`LossyIq2Tcp` serves an `Iq2Master` on TCP port 10001 of a loopback
address, `LossyPty` any fake on the far side of a pseudo-terminal, with the
requests cut from the byte stream by `cut` and answered by `respond`.
"""
import collections
import threading
import time

from peers.iq2_master import Iq2Master
from peers.iq2_tcp import IQ2_TCP_PORT, requests_of
from peers.loopback import LoopbackTcpServer, PtyServer


class Answer:
    def __init__(self, seq, request):
        self.seq = seq
        self.request = request
        self.t_in = time.monotonic()
        self.fate = None
        self.octets = b""
        self.t_done = None
        self.t_copy = None
        self.t_first = None     # when its first octets left
        self.t_sent = None      # when the answer as meant had been written whole
        self.orphan = False     # its call took another answer in its place

    @property
    def garbled(self):
        return self.fate is not None and self.fate.kind == "garble"


class Courier:
    def __init__(self, write, region=None):
        self.write = write
        self.region = region        # answer -> (start, end) a garble may touch
        self.link = None
        self.answers = []
        self._queue = collections.deque()   # (due, octets, record, completes, copy)
        self._held = []
        self._cond = threading.Condition()
        self._stop = False
        self._thread = threading.Thread(target=self._run, name="lossy-courier", daemon=True)
        self._thread.start()

    def request(self, request=b""):
        now = time.monotonic()
        with self._cond:
            rec = Answer(len(self.answers), request)
            self.answers.append(rec)
            for held, pieces in self._held:
                self._enqueue(held, pieces, now)
            self._held.clear()
            self._cond.notify()
        return rec

    def answer(self, rec, octets):
        octets = bytes(octets)
        with self._cond:
            fate = self.link.fate() if self.link is not None else None
            rec.fate, rec.octets = fate, octets
            if fate is None:
                pieces = [(0.0, octets)]
            else:
                pieces = fate.pieces(octets, self.region(octets) if self.region else None)
            if fate is not None and fate.held:
                self._held.append((rec, pieces))
            else:
                self._enqueue(rec, pieces, time.monotonic())
            self._cond.notify()

    def _enqueue(self, rec, pieces, base):
        kind = rec.fate.kind if rec.fate else "deliver"
        for i, (delay, octets) in enumerate(pieces):
            last = i == len(pieces) - 1
            completes = kind != "garble" and (i == 0 if kind == "duplicate" else last)
            copy = kind == "duplicate" and i == 1
            self._queue.append((base + delay, octets, rec, completes, copy))

    def _run(self):
        while True:
            with self._cond:
                while not self._stop and not self._queue:
                    self._cond.wait(0.5)
                if self._stop:
                    return
                due, octets, rec, completes, copy = self._queue[0]
                left = due - time.monotonic()
                if left > 0:
                    self._cond.wait(left)
                    continue
                self._queue.popleft()
            # Marked before they leave: whoever reads them finds them marked.
            now = time.monotonic()
            if rec.t_first is None:
                rec.t_first = now
            if completes:
                rec.t_done = now
            if copy:
                rec.t_copy = now
            try:
                self.write(octets)
            except OSError:
                rec.t_done = rec.t_copy = None
            else:
                if completes:
                    rec.t_sent = time.monotonic()

    def idle(self, limit=5.0):
        """Waits until nothing is due to leave (held answers aside)."""
        deadline = time.monotonic() + limit
        while self._queue and time.monotonic() < deadline:
            time.sleep(0.005)
        return not self._queue

    def close(self):
        with self._cond:
            self._stop = True
            self._cond.notify()
        self._thread.join(5)


def iq2_region(answer):
    """Where a garble of an IQ2 answer always shows: its channel and
    checksum octet."""
    return (1, min(2, len(answer)))


def iq2_framing_region(answer):
    """The same with the length octet, which frames the answer."""
    return (0, min(2, len(answer)))


class LossyIq2Tcp(LoopbackTcpServer):
    """An `Iq2Master` (`master`) on TCP, its answers through a `Courier`
    (`courier`), one connection at a time."""

    def __init__(self, host, master=None, region=iq2_region):
        self.master = master or Iq2Master()
        self.courier = Courier(self._send, region)
        self._conn = None
        self._listen(host, IQ2_TCP_PORT, "iq2-lossy-tcp")

    def _send(self, octets):
        conn = self._conn
        if conn is None:
            raise OSError("no connection")
        conn.sendall(octets)

    def _serve_connection(self, conn):
        self._conn = conn
        try:
            for request in requests_of(self, conn):
                rec = self.courier.request(request)
                self.courier.answer(rec, self.master.exchange(request))
        finally:
            self._conn = None

    def close(self):
        self.courier.close()
        super().close()


class LossyPty(PtyServer):
    """A fake on the far side of a pseudo-terminal: `cut(buffer)` gives
    (request, rest) or None while no request is whole; `respond(request)`
    the answer's octets. Its answers go through `courier`."""

    poll = 0.002

    def __init__(self, cut, respond, region=None):
        self.cut, self.respond = cut, respond
        self._buffer = b""
        self.courier = Courier(self.inject, region)
        self._open("lossy-pty")

    def _feed(self, data):
        self._buffer += data
        while True:
            got = self.cut(self._buffer)
            if got is None:
                return
            request, self._buffer = got
            rec = self.courier.request(request)
            self.courier.answer(rec, self.respond(request))

    def close(self):
        self.courier.close()
        super().close()
