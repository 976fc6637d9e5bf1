"""A fake Turck Ethernet master: CRC-protected TCP object frames and the UDP
discovery reply, written from the protocol, not from the driver.

Everything listens on 127.0.0.x only and every socket has a timeout.
"""
import socket
import struct
import threading

from peers.loopback import LoopbackTcpServer

DISCOVERY_PORT = 58553
TCP_PORT = 58554


def crc16(data):
    """CRC-16/MCRF4XX, the reflected loop form."""
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8408 if crc & 1 else crc >> 1
    return crc


def with_crc(body):
    return bytes(body) + struct.pack("<H", crc16(body))


def reply(service, payload=b"", header_only=False):
    code = 0x41 if header_only else 0x49
    return with_crc(bytes([0xAA, service, code]) + struct.pack("<H", len(payload)) + payload)


def discovery_reply(ip, mac, product="TBEN-S2-4IOL", name="master", rid=0x2D):
    """A 256-byte discovery reply for the master at `ip` (dotted text)."""
    d = bytearray(256)
    d[0:5] = bytes.fromhex("5E13060304")
    d[8:12] = bytes(reversed([int(x) for x in ip.split(".")]))
    d[20:26] = mac
    p = product.encode()[:96]
    d[44:44 + len(p)] = p
    d[141] = rid
    n = name.encode()[:107]
    d[148:148 + len(n)] = n
    return bytes(d)


class UdpResponder:
    """Answers discovery requests on 127.0.0.x:58553 with a fixed set of
    datagrams (a list of bytes, or a function of the request) and records
    what it received."""

    def __init__(self, host, answers):
        self.host = host
        self.answers = answers
        self.requests = []
        self.got_request = threading.Event()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.settimeout(0.05)
        self.sock.bind((host, DISCOVERY_PORT))
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            try:
                data, sender = self.sock.recvfrom(2048)
            except socket.timeout:
                continue
            except OSError:
                return
            self.requests.append(data)
            answers = self.answers(data) if callable(self.answers) else self.answers
            for a in answers:
                self.sock.sendto(a, sender)
            self.got_request.set()

    def close(self):
        self._stop.set()
        self._thread.join(2)
        self.sock.close()


# ---------------------------------------------------------------------------
# The master's objects over TCP

def gom(text):
    return bytes.fromhex(text)


NAME = gom("01002D")
PRODUCT_NAME = gom("030006")
PRODUCT_CODE = gom("160042")
FIRMWARE = gom("010042")
STACK_VERSION = gom("1E0042")
HW_REVISION = gom("250042")
BOOTLOADER = gom("02001C")
NET_CONFIG = gom("18000F")
KEEP_ALIVE = gom("10000F")
IDENT = gom("0E003C")
PORT_CONFIG = gom("391044")
ISDU = gom("09003C")
PD_IN = gom("07003C")
PD_OUT = gom("08003C")
IN_IMAGE = gom("371044")
OUT_IMAGE = gom("381044")
CLOCK = gom("05001C")
HISTORY = gom("18003C")
ACTIVE_EVENTS = gom("1D003C")
STATISTICS = gom("0D003C")
DIAGNOSTICS = gom("13003C")
MAC_ITEM = 0x25

# Operating-mode values of a port block (byte 0, bits 0-3).
MODE_SIO_INPUT = 4
MODE_SIO_PARAM = 8


def swap_words(data):
    """Device bytes as the output image holds them: 16-bit words with their
    bytes exchanged, an odd last byte as 00 dn."""
    out = bytearray()
    for i in range(0, len(data) - 1, 2):
        out += bytes([data[i + 1], data[i]])
    if len(data) % 2:
        out += bytes([0, data[-1]])
    return bytes(out)


def pd_length_code(n):
    """A process-data length as page 1 gives it: in bits up to 2 bytes, else
    as bytes - 1 with the byte flag."""
    return n * 8 if n <= 2 else 0x80 | (n - 1)


class Device:
    """An IO-Link device on a port: identification, parameters by
    (index, subindex), process data and its data-link state."""

    def __init__(self, vid=0x013D, did=0x0A0B0C, name="TS-530", cycle=0x1E,
                 pd_in=b"\x01\x02", pd_out_len=2):
        self.vid, self.did, self.name, self.cycle = vid, did, name, cycle
        # Direct parameter page 1: cycle time, M-sequence capability (ISDU),
        # revision 1.1, PD in 2 bytes, PD out 2 bytes, vendor and device ID.
        page = bytearray(16)
        page[2], page[3], page[4] = cycle, 0x01, 0x11
        page[5], page[6] = pd_length_code(len(pd_in)), pd_length_code(pd_out_len)
        page[7:9] = vid.to_bytes(2, "big")
        page[9:12] = did.to_bytes(3, "big")
        self.params = {(0, 0): bytes(page), (16, 0): b"brevant\x00",
                       (18, 0): name.encode(), (0x40, 0): b"\x00\x2A"}
        self.pd_in = pd_in
        self.pd_out_len = pd_out_len
        # ISDU error code per (index, subindex): the device refuses these.
        self.refuse = {}


class TurckMaster(LoopbackTcpServer):
    """A Turck master on `host`:58554 holding the objects of the object
    catalogue. Each connection is served by its own thread; every request
    frame (sized by its length field, CRC checked) is recorded in `requests`
    as (service, object address or item, port byte, data).

    `faults` holds what to do for the next requests, one entry each:
        "silent"           no reply
        "split"            the reply in two writes, 50 ms apart
        ("late", s)        the reply after s seconds
        ("hold", in_, go)  sets Event `in_` once the request is in, and
                           replies once Event `go` is set (at most 10 s)
        ("raw", bytes)     these bytes in place of the reply
        ("append", bytes)  the reply followed by these bytes
        "garble"           the reply with a wrong CRC
        "close"            close the connection instead of replying
    `write_replies` maps an object address to the payload a write of it is
    answered with (an empty payload is success). `isdu_empty_polls` is the
    number of reads of the ISDU object that find no result yet after each
    request; `isdu_stale` are results (of earlier requests) the next reads of
    the ISDU object find before the current one. With `isdu_queue` set the
    master runs one ISDU request at a time: a request written while another
    runs waits, and starts once the running one's result has been read.
    `stuck_ports` are ports whose mode bits a port-configuration
    write does not change. `raw_objects` maps an object address to bytes that
    a read of it gives in place of the master's own content."""

    threaded = True

    def __init__(self, host, ports=4, devices=None, mac=bytes.fromhex("0007460A0B0C"),
                 port=TCP_PORT):
        self.host = host
        self.mac = mac
        self.ports = ports
        self.lock = threading.RLock()
        self.devices = {p: Device() for p in range(ports)} if devices is None else devices
        self.name = "master-1"
        self.product = "TBEN-S2-4IOL"
        self.requests = []
        self.faults = []
        self.write_replies = {}
        self.isdu_empty_polls = 0
        self.isdu_stale = []
        self.isdu_queue = False
        self._isdu_waiting = []
        self.stuck_ports = set()
        self.raw_objects = {}
        self.sent = 0
        # Port configuration: a 6-byte head and one 16-byte block per port;
        # every port in IO-Link mode without validation, data storage off.
        self.port_config = bytearray(6 + 16 * ports)
        for p in range(ports):
            self.port_config[6 + 16 * p] = 0x30
        self.digital_in = 0
        self.out_image = bytearray(2 + 32 * ports)
        self.isdu_result = b""
        self._isdu_polls = 0
        # Event history: a ring of 8-byte entries, the slot of the oldest at
        # `write_index`; `current` newest entries stamped on the present clock.
        self.ring = [bytes(8)] * 16
        self.write_index = 0
        self.current = 0
        self.clock_ms = 100000
        self.active = []
        self.datalink = {p: 4 for p in range(ports)}
        self.diag = {p: b"\x00\x00" for p in range(ports)}
        self._listen(host, port, "turck-master")

    # -- the master's state ------------------------------------------------

    def mode(self, port):
        return self.port_config[6 + 16 * port] & 0x0F

    def in_iolink(self, port):
        return self.mode(port) not in (MODE_SIO_INPUT, MODE_SIO_PARAM)

    def device(self, port):
        """The device that communicates on `port`, or None."""
        dev = self.devices.get(port)
        return dev if dev is not None and self.in_iolink(port) else None

    def pd_out(self, port):
        """The output process data of `port` in device byte order."""
        slot = self.out_image[2 + 32 * port:34 + 32 * port]
        dev = self.devices.get(port)
        n = dev.pd_out_len if dev else 32
        raw = swap_words(bytes(slot))  # the exchange is its own inverse
        return raw[:n]

    def add_event(self, port, qualifier, code, stamp=None, current=True):
        """Writes one entry into the ring (over the oldest)."""
        with self.lock:
            stamp = self.clock_ms if stamp is None else stamp
            entry = struct.pack("<I", stamp) + bytes([(port + 1) & 0x0F, qualifier]) + \
                struct.pack(">H", code)
            self.ring[self.write_index] = entry
            self.write_index = (self.write_index + 1) % len(self.ring)
            self.current = min(len(self.ring), self.current + 1) if current else 0
            self.clock_ms += 10

    def restart(self):
        """Power cycle: an empty history and the clock from zero."""
        with self.lock:
            self.ring = [bytes(8)] * len(self.ring)
            self.write_index = self.current = 0
            self.clock_ms = 0

    # -- objects -----------------------------------------------------------

    def _ident(self, port):
        d = bytearray(28)
        dev = self.device(port)
        if dev is not None:
            d[0:2] = dev.vid.to_bytes(2, "big")
            d[3:6] = dev.did.to_bytes(3, "big")
            n = dev.name.encode()[:15]
            d[8:8 + len(n)] = n
            d[27] = dev.cycle
        return bytes(d)

    def _in_image(self):
        d = bytearray(4 + 32 * self.ports)
        d[0] = self.digital_in
        for p in range(self.ports):
            dev = self.device(p)
            if dev is not None:
                d[4 + 32 * p:4 + 32 * p + len(dev.pd_in)] = dev.pd_in
        return bytes(d)

    def _history(self):
        return struct.pack("<HH", self.write_index, self.current) + b"".join(self.ring)

    def _statistics(self, port):
        d = bytearray(72)
        struct.pack_into("<6I", d, 0, 100 + port, 99, 1, 0, 0, 2)
        struct.pack_into("<4I", d, 32, 3, 1, 3600, 7 + port)
        struct.pack_into("<I", d, 48, 6)
        d[64] = self.datalink.get(port, 0) if self.device(port) else 0
        d[68] = 4
        return bytes(d)

    def read_object(self, address, port):
        if address in self.raw_objects:
            return self.raw_objects[address]
        if address == NAME:
            return self.name.encode() + b"\x00"
        if address == PRODUCT_NAME:
            return self.product.encode() + b"\x00\x00"
        if address == PRODUCT_CODE:
            return struct.pack("<I", 6814100)
        if address == FIRMWARE:
            return bytes([4, 3, 2, 1])
        if address == STACK_VERSION:
            return struct.pack("<H", 0x0103)
        if address == HW_REVISION:
            return b"\x05"
        if address == BOOTLOADER:
            return bytes([0, 1, 2, 3])
        if address == NET_CONFIG:
            return bytes(reversed([int(x) for x in self.host.split(".")])) + \
                bytes([0, 0, 0, 255]) + bytes([1, 0, 0, 127])
        if address == KEEP_ALIVE:
            return b"\x01\x00"
        if address == IDENT:
            return self._ident(port)
        if address == PORT_CONFIG:
            return bytes(self.port_config)
        if address == ISDU:
            if self.isdu_stale:
                return self.isdu_stale.pop(0)
            if self._isdu_polls > 0:
                self._isdu_polls -= 1
                return b""
            result = self.isdu_result
            if self._isdu_waiting:
                self._run_isdu(self._isdu_waiting.pop(0))
            return result
        if address == PD_IN:
            dev = self.device(port)
            return b"\x00" + (dev.pd_in if dev else b"")
        if address == PD_OUT:
            return b"\x00" + self.pd_out(port)
        if address == IN_IMAGE:
            return self._in_image()
        if address == OUT_IMAGE:
            return bytes(self.out_image)
        if address == CLOCK:
            return struct.pack("<I", self.clock_ms)
        if address == HISTORY:
            return self._history()
        if address == ACTIVE_EVENTS:
            return b"\x00\x00" + b"".join(bytes([q, p & 0x0F]) + struct.pack(">H", c)
                                          for p, q, c in self.active)
        if address == STATISTICS:
            return self._statistics(port)
        if address == DIAGNOSTICS:
            return self.diag.get(port, b"\x00\x00")
        return None

    def write_object(self, address, port, data):
        if address == NAME:
            self.name = data.split(b"\x00")[0].decode()
        elif address == PORT_CONFIG:
            if len(data) != len(self.port_config):
                return b"\x01"
            new = bytearray(data)
            for p in self.stuck_ports:
                i = 6 + 16 * p
                new[i] = (new[i] & 0xF0) | (self.port_config[i] & 0x0F)
            self.port_config[:] = new
        elif address == OUT_IMAGE:
            if len(data) != len(self.out_image):
                return b"\x01"
            self.out_image[:] = data
        elif address == ISDU:
            self._isdu(data)
        else:
            return b"\x01"
        return self.write_replies.get(address, b"")

    def _isdu(self, request):
        if self.isdu_queue and self._isdu_polls > 0:
            self._isdu_waiting.append(request)
        else:
            self._run_isdu(request)

    def _run_isdu(self, request):
        """Runs an ISDU request (08, port + 1, FE 4A, service, index, subindex,
        data) against the device and keeps the result for the read-back."""
        self._isdu_polls = self.isdu_empty_polls
        if len(request) < 8 or request[0] != 8 or request[2:4] != b"\xFE\x4A":
            self.isdu_result = b"\x08\x00\xFE\x4A\x01\xFF\xFF\x00\x00\x01"
            return
        port = request[1] - 1
        service = request[4]
        index = int.from_bytes(request[5:7], "big")
        sub = request[7]
        head = bytes([8, request[1]]) + b"\xFE\x4A"
        echo = request[5:8]
        dev = self.device(port)
        if dev is None:
            self.isdu_result = head + b"\x01" + echo + b"\x00\x00\x80\x00"
            return
        code = dev.refuse.get((index, sub))
        if code is None and service == 3 and (index, sub) not in dev.params:
            code = 0x8011
        if code is not None:
            self.isdu_result = head + b"\x01" + echo + b"\x00\x00" + code.to_bytes(2, "big")
            return
        if service == 2:
            dev.params[(index, sub)] = bytes(request[8:])
            self.isdu_result = head + b"\x00" + echo
        else:
            self.isdu_result = head + b"\x00" + echo + dev.params[(index, sub)]

    # -- frames ------------------------------------------------------------

    def _handle(self, request):
        """The reply frame to one complete request frame, or None."""
        service, command = request[1], request[2]
        if command == 0x01:
            self.requests.append((service, None, None, b""))
            if service == MAC_ITEM:
                return reply(service, bytes(reversed(self.mac)), header_only=True)
            return reply(service, b"", header_only=True)
        address, port = bytes(request[5:8]), request[9]
        n = struct.unpack_from("<H", request, 11)[0]
        data = bytes(request[13:13 + n]) if len(request) > 15 else b""
        self.requests.append((service, address, port, data))
        with self.lock:
            if service == 0x47:
                content = self.read_object(address, port)
                payload = b"" if content is None else content
            else:
                payload = self.write_object(address, port, data)
        return reply(service, payload)

    def _serve_connection(self, conn):
        while not self._stop.is_set():
            head = self._recv_exactly(conn, 5)
            if head is None:
                return
            length = struct.unpack_from("<H", head, 3)[0]
            rest = self._recv_exactly(conn, length + 2)
            if rest is None:
                return
            request = head + rest
            if crc16(request[:-2]) != struct.unpack_from("<H", request, len(request) - 2)[0]:
                self.requests.append(("bad crc", request))
                continue
            answer = self._handle(request)
            fault = self.faults.pop(0) if self.faults else None
            if not self._send(conn, answer, fault):
                return

    def _send(self, conn, answer, fault):
        """Sends the reply as the fault says; False once the connection ends."""
        try:
            if fault == "silent":
                return True
            if fault == "close":
                conn.shutdown(socket.SHUT_RDWR)
                return False
            if fault == "split":
                conn.sendall(answer[:4])
                self._stop.wait(0.05)
                conn.sendall(answer[4:])
            elif isinstance(fault, tuple) and fault[0] == "hold":
                fault[1].set()
                fault[2].wait(10)
                conn.sendall(answer)
            elif isinstance(fault, tuple) and fault[0] == "late":
                self._stop.wait(fault[1])
                conn.sendall(answer)
            elif isinstance(fault, tuple) and fault[0] == "raw":
                conn.sendall(fault[1])
            elif isinstance(fault, tuple) and fault[0] == "append":
                conn.sendall(answer + fault[1])
            elif fault == "garble":
                conn.sendall(answer[:-1] + bytes([answer[-1] ^ 0xFF]))
            else:
                conn.sendall(answer)
            self.sent += 1
        except OSError:
            return False
        return True

    def requests_of(self, address, service=None):
        return [r for r in self.requests
                if len(r) == 4 and r[1] == address and (service is None or r[0] == service)]
