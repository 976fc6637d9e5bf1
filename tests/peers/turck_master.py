"""A fake Turck Ethernet master: CRC-protected TCP object frames and the UDP
discovery reply, written from the protocol, not from the driver.

Everything listens on 127.0.0.x only and every socket has a timeout.
"""
import socket
import struct
import threading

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
