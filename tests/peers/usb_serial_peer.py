"""Fake USB serial masters on pseudo-terminals.

Each master is a pty pair: the driver opens the slave path through pyserial,
the peer serves the master side. The wire protocol is family-neutral and just
big enough for the transport's tests: the driver sends a line ``INFO`` and the
master answers with one line, its information dictionary as JSON (``null``
when it is set to have none). Everything else a master receives is recorded
and left unanswered.

One thread serves every pty of a `UsbPeers`, polling with a short select
timeout so that `close` stops it promptly.
"""
import json
import os
import select
import threading
import tty

from peers.loopback import close_pty


class UsbMasterPty:
    """One fake master: its pty, its information and what it received."""

    def __init__(self, info):
        self.info = info
        self.received = []
        self.fd, self._slave = os.openpty()
        # Raw: the line carries bytes, not a terminal session.
        tty.setraw(self._slave)
        self.path = os.ttyname(self._slave)
        self._buffer = b""

    def feed(self, data):
        self._buffer += data
        while b"\n" in self._buffer:
            line, self._buffer = self._buffer.split(b"\n", 1)
            self.received.append(line)
            if line == b"INFO":
                os.write(self.fd, json.dumps(self.info).encode() + b"\n")

    def close(self):
        close_pty(self)


class UsbPeers:
    """The fake masters of one test and the thread that serves them."""

    def __init__(self):
        self._masters = {}
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, name="usb-serial-peers",
                                        daemon=True)
        self._thread.start()

    def add(self, info):
        master = UsbMasterPty(info)
        with self._lock:
            self._masters[master.fd] = master
        return master

    def remove(self, master):
        """Unplug a master: its pty goes away and its path with it."""
        with self._lock:
            self._masters.pop(master.fd, None)
        master.close()

    def _serve(self):
        while not self._stop.is_set():
            with self._lock:
                fds = list(self._masters)
            if not fds:
                self._stop.wait(0.02)
                continue
            try:
                ready, _, _ = select.select(fds, [], [], 0.02)
            except (OSError, ValueError):
                continue  # a pty closed under the select
            for fd in ready:
                with self._lock:
                    master = self._masters.get(fd)
                if master is None:
                    continue
                try:
                    data = os.read(fd, 4096)
                except OSError:
                    continue  # no slave open at the moment
                master.feed(data)

    def close(self):
        self._stop.set()
        self._thread.join(timeout=5)
        with self._lock:
            masters = list(self._masters.values())
            self._masters.clear()
        for master in masters:
            master.close()
