"""A fake TMG master: answers TMG telegrams as the protocol defines them.

Written from the telegram format, not from the driver: every telegram is
[total length LE16][0x02][command][data], a per-port request carries its port
first, and every reply echoes the port. The peer is transport-free: `handle`
takes one request and returns the telegrams the master sends back, in order
(unsolicited event telegrams first, then the answer, or a run of chunks).

State per port: the configuration (raw pin modes, revision, data storage,
validation, process-data lengths), the plugged device (vendor ID, device ID,
cycle-time byte, parameters), and a data-storage image. Faults are scripted
with `answer_next`, `isdu_errors` and `stuck`.

Process data per channel (C/Q of port p is channel p, its pin 2 channel
numPorts + p): the data in with its sensor status byte, and the data last
written out. A started stream sends its samples as `sample` makes them; the
stop request is answered later, among the telegrams the master sends on its
own (`unsolicited`).
"""
import struct
import threading
import time

from peers.loopback import PtyServer

# Command codes.
PORT_COMMAND, ISDU_READ, ISDU_WRITE, EVENT = 0x01, 0x02, 0x03, 0x04
ISDU_WRITE_CONF, ISDU_READ_CONF = 0x08, 0x09
MODE_QUERY, SET_CONFIG, GET_CONFIG = 0x0E, 0x0F, 0x10
DS_COMMAND, DS_READ, DS_CHUNK, DS_WRITE_START = 0x15, 0x16, 0x17, 0x18
PD_IN, PD_OUT, PD_TRANSFER, PD_OUT_READ = 0x0A, 0x0B, 0x0C, 0x0D
STREAM_START, STREAM_STOP_USB, STREAM_DATA = 0x1E, 0x1F, 0x20
STATUS = 0x67
ALL_PORTS = 0xFF

# Raw port-mode codes of pin 4.
RAW_INACTIVE, RAW_PREOPERATE, RAW_SIO_IN, RAW_OPERATE = 0, 1, 3, 12


def telegram(code, body=b""):
    """A telegram with its envelope."""
    return struct.pack("<HBB", 4 + len(body), 2, code) + bytes(body)


def reply(code, port, body=b""):
    """A per-port reply."""
    return telegram(code, bytes([port]) + bytes(body))


def iolink_error(request_code, port, code):
    """The error reply of a device that refuses a request."""
    return reply(request_code, port, struct.pack(">H", code))


def master_error(port, code):
    """The six-byte error reply of the master itself."""
    return telegram(0x02, bytes([port, code]))


class Device:
    def __init__(self, vid=0x0123, did=0x045678, cycle=0x1E, params=None):
        self.vid, self.did, self.cycle = vid, did, cycle
        self.params = dict(params or {})   # (index, subindex) -> bytes


class Port:
    def __init__(self):
        self.detail, self.mode = 0, RAW_INACTIVE
        self.iolRev, self.ds, self.insp = 0x11, 0, 0
        self.vid, self.did = 0, 0
        self.inBytes = self.outBytes = 0
        self.dioDetail, self.dioMode = 0, 0
        self.actual = RAW_INACTIVE


class TmgPeer:
    """The master. `requests` records every request telegram it received,
    `arrived` when each came (time.monotonic())."""

    def __init__(self, numPorts=4, chunkSize=128):
        self.numPorts = numPorts
        self.ports = [Port() for _ in range(numPorts)]
        self.devices = {}          # port -> Device
        self.isdu_errors = {}      # (port, index) -> IO-Link error code
        self.stuck = {}            # port -> raw mode the port stays in
        self.images = {}           # port -> data-storage image (bytes)
        self.dsCommands = []       # (port, command)
        self.chunkSize = chunkSize
        self.readChunkSize = chunkSize
        self.readOrder = None      # order of chunk numbers of a read transfer
        self.requests = []
        self.arrived = []
        self.scripted = []         # answers for the next requests, in order
        self.unsolicited = []      # telegrams sent before the next answer
        self._incoming = {}        # port -> chunks of a write transfer
        channels = 2 * numPorts
        self.pdIn = [b""] * channels
        self.pdStatus = [0x01] * channels
        self.pdOut = [b""] * channels
        self.writeResult = 0       # the result byte of a PD-out write
        self.transferAllCode = PD_IN   # reply code of an all-ports transfer
        self.startStatus = 0       # stream start: status, confirmed steps
        self.startSteps = "echo"   # (None: a reply without them)
        self.streaming = None      # (port, steps) while a stream runs
        # What the status request reports: firmware and stack as three
        # characters each, the master's own vendor and device IDs.
        self.firmware, self.stack = "320", "110"
        self.masterVid, self.masterDid = 0x0177, 0x000201
        # A USB master answers only the last chunk of a data-storage write.
        self.answerEveryChunk = True

    def requests_of(self, code):
        """The request telegrams received of one command code."""
        return [r for r in self.requests if r[3] == code]

    # -- scripting ------------------------------------------------------------

    def answer_next(self, *answers):
        """Answer the next requests with these telegrams (a list of several
        telegrams answers one request with all of them; None: no answer)."""
        self.scripted.extend(answers)

    def plug(self, port, device=None):
        self.devices[port] = device or Device()

    def set_mode(self, port, raw, detail=0):
        p = self.ports[port]
        p.mode, p.detail = raw, detail
        self._settle(port)

    # -- protocol -------------------------------------------------------------

    def handle(self, request):
        request = bytes(request)
        self.requests.append(request)
        self.arrived.append(time.monotonic())
        assert len(request) >= 4 and struct.unpack_from("<H", request)[0] == len(request), \
            "malformed request %s" % request.hex()
        assert request[2] == 0x02
        out, self.unsolicited = self.unsolicited, []
        if self.scripted:
            answer = self.scripted.pop(0)
            if answer is None:
                return out
            return out + (list(answer) if isinstance(answer, list) else [answer])
        code, data = request[3], request[4:]
        handler = getattr(self, "_cmd_%02X" % code, None)
        if handler is None:
            return out + [telegram(code ^ 0x80)]
        return out + handler(data)

    def _settle(self, port):
        p = self.ports[port]
        if port in self.stuck:
            p.actual = self.stuck[port]
        elif p.mode in (RAW_OPERATE, RAW_PREOPERATE) and port not in self.devices:
            p.actual = RAW_PREOPERATE
        else:
            p.actual = p.mode

    def _cmd_01(self, data):
        port, cmd = data[0], data[2]
        if port < self.numPorts:
            p = self.ports[port]
            if cmd == 0:
                p.actual = RAW_INACTIVE
            elif cmd == 1:
                p.actual = self.stuck.get(port, RAW_OPERATE)
        return [reply(PORT_COMMAND, port, b"\x00")]

    def _cmd_02(self, data):
        port, index, sub = data[0], data[1] | data[2] << 8, data[3]
        err = self._isdu_check(port, index)
        if err:
            return [iolink_error(ISDU_READ, port, err)]
        value = self.devices[port].params.get((index, sub), b"")
        return [reply(ISDU_READ_CONF, port, bytes([len(value)]) + value)]

    def _cmd_03(self, data):
        port, index, sub, n = data[0], data[1] | data[2] << 8, data[3], data[4]
        assert len(data) == 5 + n
        err = self._isdu_check(port, index)
        if err:
            return [iolink_error(ISDU_WRITE, port, err)]
        self.devices[port].params[(index, sub)] = bytes(data[5:])
        return [reply(ISDU_WRITE_CONF, port)]

    def _isdu_check(self, port, index):
        if (port, index) in self.isdu_errors:
            return self.isdu_errors[(port, index)]
        if port not in self.devices or self.ports[port].actual != RAW_OPERATE:
            return 0x8000       # no device communication
        return 0

    def _cmd_0E(self, data):
        port = data[0]
        p = self.ports[port]
        dev = self.devices.get(port) if p.actual in (RAW_OPERATE, RAW_PREOPERATE) else None
        body = bytes([0, p.actual, dev.cycle if dev else 0, 0, 0])
        body += struct.pack(">H", dev.vid if dev else 0)
        body += struct.pack(">I", dev.did if dev else 0)[1:]
        return [reply(MODE_QUERY, port, body)]

    def _cmd_0F(self, data):
        assert len(data) == 32
        port = data[0]
        if port >= 2 * self.numPorts:
            return [master_error(port, 3)]
        if port >= self.numPorts:
            p = self.ports[port - self.numPorts]
            p.dioDetail, p.dioMode = data[1], data[2]
            assert data[3:] == bytes(29)
            return [reply(SET_CONFIG, port)]
        p = self.ports[port]
        p.detail, p.mode, p.iolRev, p.ds = data[1], data[2], data[3], data[4]
        p.insp = data[8]
        p.vid = struct.unpack(">H", data[9:11])[0]
        p.did = int.from_bytes(data[11:14], "big")
        p.inBytes, p.outBytes = data[30], data[31]
        self._settle(port)
        return [reply(SET_CONFIG, port)]

    def _cmd_10(self, data):
        port = data[0]
        if port >= self.numPorts:
            p = self.ports[port - self.numPorts]
            return [reply(GET_CONFIG, port, bytes([0, p.dioDetail, p.dioMode]) + bytes(29))]
        p = self.ports[port]
        body = bytes([0, p.detail, p.mode, p.iolRev, p.ds, 0, 0, 0, p.insp])
        body += struct.pack(">H", p.vid) + p.did.to_bytes(3, "big") + bytes(16)
        body += bytes([p.inBytes, p.outBytes])
        assert len(body) == 32
        return [reply(GET_CONFIG, port, body)]

    def _cmd_67(self, data):
        body = self.firmware.encode() + bytes(3) + struct.pack(">H", self.masterVid)
        body += self.masterDid.to_bytes(3, "big") + self.stack.encode() + bytes(1)
        return [reply(STATUS, data[0] if data else 0, body)]

    def _cmd_15(self, data):
        self.dsCommands.append((data[0], data[1]))
        return [reply(DS_COMMAND, data[0])]

    def _cmd_16(self, data):
        port = data[0]
        image = self.images.get(port)
        if not image:
            return [reply(DS_READ, port, b"\x00")]
        size = self.readChunkSize
        pieces = [image[i:i + size] for i in range(0, len(image), size)]
        order = self.readOrder or range(len(pieces))
        out = []
        for nr in order:
            cnt = nr | (0x80 if nr == len(pieces) - 1 else 0)
            out.append(reply(DS_READ, port,
                             bytes([cnt]) + struct.pack("<H", len(pieces[nr])) + pieces[nr]))
        return out

    def _cmd_18(self, data):
        port = data[0]
        self._incoming[port] = {}
        return [reply(DS_WRITE_START, port, b"\x00" + struct.pack("<H", self.chunkSize))]

    def _cmd_17(self, data):
        port, cnt, n = data[0], data[1], struct.unpack_from("<H", data, 2)[0]
        assert len(data) == 4 + n
        chunks = self._incoming.setdefault(port, {})
        chunks[cnt & 0x7F] = bytes(data[4:])
        if cnt & 0x80:
            self.images[port] = b"".join(chunks[i] for i in range(len(chunks)))
        elif not self.answerEveryChunk:
            return []
        return [reply(DS_CHUNK, port)]

    # -- process data -----------------------------------------------------------

    def sample(self, port, usb=False):
        """A stream telegram of `port`: its PD in and status (USB: one byte not
        interpreted and the sample length first)."""
        data = self.pdIn[port] + bytes([self.pdStatus[port]])
        head = bytes([0, len(data)]) if usb else b""
        return reply(STREAM_DATA, port, head + data)

    def _block(self, ch, code):
        if code == PD_IN:
            return self.pdIn[ch] + bytes([self.pdStatus[ch]])
        return self.pdOut[ch]

    def _pd_reply(self, code, port, reply_code=None):
        if port != ALL_PORTS:
            return reply(reply_code or code, port, self._block(port, code))
        blocks = b"".join(bytes([len(b)]) + b for b in
                          (self._block(ch, code) for ch in range(2 * self.numPorts)))
        return reply(reply_code or code, port, blocks)

    def _cmd_0A(self, data):
        assert len(data) == 1
        return [self._pd_reply(PD_IN, data[0])]

    def _cmd_0D(self, data):
        assert len(data) == 1
        return [self._pd_reply(PD_OUT_READ, data[0])]

    def _store_out(self, port, data):
        if port != ALL_PORTS:
            assert len(data) <= 32
            self.pdOut[port] = bytes(data)
            return
        # Process-data section, then digital-output section: one
        # length-prefixed entry per port each.
        pos = 0
        for section in range(2):
            for k in range(self.numPorts):
                n = data[pos]
                assert pos + 1 + n <= len(data), "entry runs past the telegram"
                if n:
                    self.pdOut[section * self.numPorts + k] = bytes(data[pos + 1:pos + 1 + n])
                pos += 1 + n
        assert pos == len(data), "bytes after the digital-output section"

    def _cmd_0B(self, data):
        self._store_out(data[0], data[1:])
        return [reply(PD_OUT, data[0], bytes([self.writeResult]))]

    def _cmd_0C(self, data):
        self._store_out(data[0], data[1:])
        code = self.transferAllCode if data[0] == ALL_PORTS else PD_TRANSFER
        return [self._pd_reply(PD_IN, data[0], code)]

    def _cmd_1E(self, data):
        port = data[0]
        if len(data) == 1:                      # the Ethernet stop request
            return self._stop(STREAM_START, port)
        assert len(data) == 5 and data[2:] == bytes(3)
        steps = data[1] if self.startSteps == "echo" else self.startSteps
        if self.startStatus == 0:
            self.streaming = (port, data[1])
        body = bytes([self.startStatus]) + (b"" if steps is None else bytes([steps]))
        return [reply(STREAM_START, port, body)]

    def _cmd_1F(self, data):                    # the USB stop request
        assert len(data) == 1
        return self._stop(STREAM_STOP_USB, data[0])

    def _stop(self, code, port):
        self.streaming = None
        self.unsolicited.append(reply(code, port))
        return []


class TmgPty(PtyServer):
    """A `TmgPeer` on the far side of a pseudo-terminal, as a TMG USB master
    sits behind its virtual serial port: requests are cut from the byte
    stream by their length field, the answers written back as bytes. While a
    stream runs, a sample of the streamed port goes out every sample period.
    `inject` writes raw bytes, for telegrams the master sends on its own or
    a line that misbehaves. A silent master records the requests and answers
    only with what `reply_next` gives it, one answer per request. A slow one
    (`slow`: seconds per answer) works through its requests one after the
    other, each answer `slow` seconds after the one before it or after its
    request, whichever is later.

    A seeded lossy link (`link`, a `lossy.LossyLink`) may draw the fate of
    every answer, its damage kept in `garble_region` (STX, command and port:
    the length octet is left whole, as a line without a checksum could not
    find the telegrams behind a damaged one); a held answer is written when
    the next request comes. The line carries one thing at a time: nothing
    else is written between the pieces of a split answer. `log` records, per
    answered request, (arrival time, request, answer bytes, fate). `push`
    writes a telegram the master sends unasked.

    One thread serves the pty (`PtyServer`)."""

    def __init__(self, peer):
        self.peer = peer
        peer.answerEveryChunk = False
        self.lock = threading.Lock()
        self.silent = False       # True: requests are recorded, never answered
        self.slow = 0
        self._replies = []        # answers of a silent master to its next requests
        self._late = []           # (when, bytes) not yet written, in order
        self.link = None          # a lossy.LossyLink drawing each answer's fate
        self.garble_region = (2, 5)
        self.log = []             # (arrived, request, answer, fate) under `link`
        self._timed = []          # [when, order, pieces] on their way, by time
        self._flight = None       # [when, pieces] of a split answer being written
        self._order = 0
        self._held = []           # answers held until the next request
        self._buffer = b""
        self._nextSample = None
        self._open("tmg-pty")

    def push(self, data):
        with self.lock:
            self._write(0, [(0, bytes(data))])

    def _write(self, delay, pieces):
        """Writes `pieces` ((seconds after the one before, octets)) from
        `delay` seconds on, one after the other, with nothing else between
        them; under the lock."""
        if delay <= 0 and self._flight is None and not self._due(time.monotonic()):
            self.inject(pieces[0][1])
            if len(pieces) > 1:
                self._flight = [time.monotonic() + pieces[1][0], pieces[1:]]
            return
        self._order += 1
        self._timed.append([time.monotonic() + delay, self._order, pieces])
        self._timed.sort(key=lambda t: (t[0], t[1]))

    def _due(self, now):
        return bool(self._timed) and self._timed[0][0] <= now

    def _send_due(self, now):
        while True:
            if self._flight is not None:
                if self._flight[0] > now:
                    return
                _, pieces = self._flight
                self.inject(pieces[0][1])
                self._flight = [now + pieces[1][0], pieces[1:]] if len(pieces) > 1 else None
                continue
            if not self._due(now):
                return
            _, _, pieces = self._timed.pop(0)
            self._flight = [now, pieces]

    def reply_next(self, *answers):
        with self.lock:
            self._replies.extend(answers)

    def _answer(self, data):
        if self.slow or self._late:
            now = time.monotonic()
            start = self._late[-1][0] if self._late else now
            self._late.append((max(start, now) + self.slow, data))
        else:
            self.inject(data)

    def _feed(self, data):
        self._buffer += data
        while len(self._buffer) >= 2:
            n = struct.unpack_from("<H", self._buffer)[0]
            if n < 4 or len(self._buffer) < n:
                return
            request, self._buffer = self._buffer[:n], self._buffer[n:]
            with self.lock:
                held, self._held = self._held, []
                for pieces in held:
                    self._write(0, pieces)
                if self.silent:
                    self.peer.requests.append(request)
                    self.peer.arrived.append(time.monotonic())
                    answers = [self._replies.pop(0)] if self._replies else []
                else:
                    answers = self.peer.handle(request)
                    # On a serial line what the master says on its own
                    # (a stream stop's answer) follows at once.
                    answers += self.peer.unsolicited
                    self.peer.unsolicited = []
                if answers and self.link is not None:
                    self._through_link(request, b"".join(answers))
                elif answers:
                    self._answer(b"".join(answers))

    def _through_link(self, request, answer):
        fate = self.link.fate()
        self.log.append((time.monotonic(), request, answer, fate))
        pieces = fate.pieces(answer, self.garble_region)
        if fate.kind == "split":
            # One answer in pieces: the gaps between them, from the first.
            units = [(pieces[0][0], [(0, pieces[0][1])] +
                      [(b[0] - a[0], b[1]) for a, b in zip(pieces, pieces[1:])])]
        else:
            units = [(delay, [(0, piece)]) for delay, piece in pieces]
        for delay, unit in units:
            if fate.held:
                self._held.append(unit)
            else:
                self._write(delay, unit)

    def _tick(self, now):
        with self.lock:
            while self._late and self._late[0][0] <= now:
                self.inject(self._late.pop(0)[1])
            self._send_due(now)
        streaming = self.peer.streaming
        if streaming is None:
            self._nextSample = None
            return
        port, steps = streaming
        period = max(steps, 1) / 1000.0
        if self._nextSample is None:
            self._nextSample = now + period
        elif now >= self._nextSample:
            self._nextSample += period
            # Nothing goes between the pieces of an answer on its way.
            with self.lock:
                self._write(0, [(0, self.peer.sample(port, usb=True))])
