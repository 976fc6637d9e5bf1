"""A fake ifm IO-Link master on USB: the ifm JSON requests of the fake
Ethernet master, framed for the serial line, on the master side of a
pseudo-terminal.

A frame is the bytes 01 01, ten hexadecimal digits of the payload length XOR
0x1000000000, and the payload; requests and replies alike. The answers come
from an `IfmMaster` without its HTTP server (`master`), so the tree, values
and parameters are the same as on Ethernet.

`faults` holds, per request in turn, what to do instead of answering:
"silent" (no answer), ("raw", bytes) (these bytes instead of the reply),
("late", seconds) (the reply after a pause), ("hold", event) (the reply
once `event` is set; at most 10 s), or ("trickle", bytes, seconds) (these
bytes one at a time, `seconds` apart). A master answers one request after
the other: nothing else is answered while a reply waits. `frames` records
every request frame as it arrived, `written` counts the replies written
(after a trickle, none).
"""
import json
import os
import select
import threading
import tty

from peers.loopback import close_pty

from peers.ifm_master import IfmMaster

MASK = 0x1000000000


def frame(payload):
    return b"\x01\x01" + b"%X" % (len(payload) ^ MASK) + payload


class IfmUsbPty:
    def __init__(self, ports=4):
        self.master = IfmMaster(ports=ports, serve=False)
        self.faults = []
        self.frames = []
        self.written = 0
        self.fd, self._slave = os.openpty()
        tty.setraw(self._slave)
        tty.setraw(self.fd)
        self.path = os.ttyname(self._slave)
        self._buffer = b""
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, name="ifm-usb-pty", daemon=True)
        self._thread.start()

    def requests(self):
        return [json.loads(f[12:]) for f in self.frames]

    def _serve(self):
        while not self._stop.is_set():
            ready, _, _ = select.select([self.fd], [], [], 0.05)
            if not ready:
                continue
            try:
                self._buffer += os.read(self.fd, 4096)
            except OSError:
                continue
            while len(self._buffer) >= 12:
                if self._buffer[:2] != b"\x01\x01":
                    self._buffer = b""  # a peer out of step drops what it has
                    break
                n = int(self._buffer[2:12], 16) ^ MASK
                if len(self._buffer) < 12 + n:
                    break
                request, self._buffer = self._buffer[:12 + n], self._buffer[12 + n:]
                self.frames.append(request)
                self._answer(request[12:])

    def _answer(self, payload):
        req = json.loads(payload)
        adr = str(req.get("adr", "")).lstrip("/")
        with self.master.lock:
            self.master.requests.append(req)
            _, text = self.master.answer(adr, req)
        reply = frame(text.encode() if isinstance(text, str) else text)
        fault = self.faults.pop(0) if self.faults else None
        if fault == "silent":
            return
        if fault and fault[0] == "late":
            self._stop.wait(fault[1])
            fault = None
        if fault and fault[0] == "hold":
            fault[1].wait(10)
            fault = None
        if fault and fault[0] == "trickle":
            for i in range(len(fault[1])):
                if i and self._stop.wait(fault[2]):
                    return
                os.write(self.fd, fault[1][i:i + 1])
            return
        os.write(self.fd, fault[1] if fault else reply)
        self.written += 1

    def close(self):
        self._stop.set()
        self._thread.join(5)
        close_pty(self)
