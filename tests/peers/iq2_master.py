"""A fake IQ2 master, written from the telegram format alone.

`Iq2Master.exchange(telegram)` takes one request telegram (length octet,
channel with 6-bit checksum, command, data) and returns the whole answer
telegram, as an IQ2 master on TCP or on its serial line would. It keeps one
port with a state code, process data, an ISDU parameter store and an event
queue, and records every request it was sent. Fault knobs let a test make it
answer wrongly. `Iq2Pty` serves it on the far side of a pseudo-terminal, as
on an IQ2 master's serial line.
"""
import threading

from peers.loopback import PtyServer


def checksum6(telegram):
    """The IO-Link checksum with seed 0x52 over octet 1 (channel bits) on."""
    p = 0x52 ^ (telegram[1] & 0xC0)
    for b in telegram[2:]:
        p ^= b
    bit = [(p >> n) & 1 for n in range(8)]
    return ((bit[7] ^ bit[5] ^ bit[3] ^ bit[1]) << 5 | (bit[6] ^ bit[4] ^ bit[2] ^ bit[0]) << 4
            | (bit[7] ^ bit[6]) << 3 | (bit[5] ^ bit[4]) << 2 | (bit[3] ^ bit[2]) << 1
            | (bit[1] ^ bit[0]))


def frame(channel, body):
    """An answer telegram on `channel` with `body` (confirmation and data)."""
    t = bytearray([len(body) + 1, channel]) + bytes(body)
    t[1] = channel | checksum6(t)
    return bytes(t)


def error_report(code_hi, code_lo, extra=b""):
    return frame(0x00, bytes([code_hi, code_lo]) + bytes(extra))


class Iq2Master:
    def __init__(self):
        self.requests = []          # (channel, command, data) of every request
        self.params = {5: b"A1234", 16: bytes([3, 10])}
        self.state = 0              # port state code, bits 2-0 of the status octet
        self.flags = 0              # other status bits (0x08 ... 0x80)
        self.pdIn = b""
        self.pdOut = None
        self.isdu = {}              # (index, subindex) -> bytes or an int error code
        self.odBusy = 0             # status polls for which the od bit stays set
        self.pdOutBusy = 0          # status polls for which pdOutSet stays set
        self.events = []            # raw 4-octet events
        self.override = []          # answers (bytes) to send instead, used up first
        self.lock = threading.Lock()
        self._result = None

    def commands(self, cmd=None):
        return [(c, d) for ch, c, d in self.requests if cmd is None or c == cmd]

    def exchange(self, telegram):
        telegram = bytes(telegram)
        assert telegram[0] == len(telegram) - 1, "length octet"
        assert telegram[1] & 0x3F == checksum6(telegram), "request checksum"
        ch, cmd, data = telegram[1] & 0xC0, telegram[2], telegram[3:]
        with self.lock:
            self.requests.append((ch, cmd, data))
            if self.override:
                return self.override.pop(0)
            return frame(ch, bytes([cmd | 0x80]) + self._answer(ch, cmd, data))

    def _status(self):
        s = self.state | self.flags
        if self.odBusy:
            self.odBusy -= 1
            s |= 0x40
        if self.pdOutBusy:
            self.pdOutBusy -= 1
            s |= 0x80
        if self.events:
            s |= 0x20
        return s

    def _answer(self, ch, cmd, data):
        if ch == 0xC0:
            return b""
        if cmd == 0x12:
            return self.params.get(data[0], b"")
        if cmd == 0x11:
            self.params[data[0]] = bytes(data[1:])
            return b""
        if cmd == 0x13:
            self.power = data[0]
            return b""
        if cmd == 0x21:
            self.state = {0: 0, 1: 1, 2: 2, 4: 4, 5: 5}[data[0]]
            return b""
        if cmd == 0x22:
            return bytes([self._status()]) + self.pdIn
        if cmd == 0x23:
            self.pdOut = bytes(data)
            return b""
        if cmd in (0x26, 0x24):
            key = (data[0] << 8 | data[1], data[2])
            if cmd == 0x24:
                self.isdu[key] = bytes(data[3:])
                self._result = b"\x00"
            else:
                value = self.isdu.get(key, 0x8011)
                self._result = (b"\x00" + value if isinstance(value, bytes)
                                else value.to_bytes(2, "big"))
            return b""
        if cmd in (0x27, 0x25):
            return self._result
        if cmd == 0x28:
            return self.events.pop(0) if self.events else b""
        return b""


class Iq2Pty(PtyServer):
    """An `Iq2Master` (`master`) on the far side of a pty: requests are cut
    from the byte stream by their length octet, each answered in one write.
    `faults` holds, per request, what to do instead of answering: "silent",
    ("raw", bytes), ("prefix", bytes) (these bytes, then the answer, in one
    write), ("late", seconds), "behind" (answer only once the next
    request is in, before that request's own answer) or ("pieces", n) (the
    first n octets of the answer now, the rest as "behind"); a callable is
    called once the request is in and returns one of these (None: answer).
    `telegrams` records the requests, `written` counts the writes to the
    line."""

    poll = 0.05

    def __init__(self):
        self.master = Iq2Master()
        self.faults = []
        self.telegrams = []
        self.written = 0
        self._buffer = b""
        self._behind = None
        self._open("iq2-pty")

    def _feed(self, data):
        self._buffer += data
        while self._buffer and len(self._buffer) > self._buffer[0]:
            n = self._buffer[0]
            telegram, self._buffer = self._buffer[:n + 1], self._buffer[n + 1:]
            self.telegrams.append(telegram)
            answer = self.master.exchange(telegram)
            if self._behind is not None:
                self.inject(self._behind)
                self.written += 1
                self._behind = None
            fault = self.faults.pop(0) if self.faults else None
            if callable(fault):
                fault = fault()
            if fault == "silent":
                continue
            if fault == "behind":
                self._behind = answer
                continue
            if fault and fault[0] == "pieces":
                self.inject(answer[:fault[1]])
                self._behind = answer[fault[1]:]
                continue
            if fault and fault[0] == "late":
                self._stop.wait(fault[1])
                fault = None
            if fault and fault[0] == "prefix":
                fault = ("raw", fault[1] + answer)
            self.inject(fault[1] if fault else answer)
            self.written += 1
