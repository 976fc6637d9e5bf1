"""Fake masters that answer a UDP discovery on loopback.

All masters of a `UdpPeers` group share one UDP port P, as the masters of a
family do: each listens on its own 127.0.0.x:P and answers from there, and
one socket bound to the loopback broadcast address 127.255.255.255:P takes
the broadcasts (on Linux only a socket bound to the broadcast address or to
all addresses receives them) and hands them to every master that answers
broadcasts.

The protocol is neutral and small: a master that receives the request
`REQUEST` answers with the datagrams of its `replies` list (bytes, sent in
order to the requester); `reply(values)` makes the usual reply, b"R" and the
eight master values as JSON. Everything a master receives is recorded in
`received`, the broadcasts in `UdpPeers.broadcasts`.
"""
import json
import select
import socket
import threading

REQUEST = b"DISCOVER"


def reply(values):
    return b"R" + json.dumps(values).encode()


def values(address, mac="00:02:72:00:00:01", fw="1.0", vid=0x2A3, did=0x10, name=None,
           vendor="Acme", product="Gateway", code="GW-4"):
    """The eight master values in reply order; the name is the address."""
    return [mac, fw, vid, did, name or address, vendor, product, code]


class UdpMaster:
    def __init__(self, group, address, replies, broadcast):
        self.address = address
        self.replies = list(replies)
        self.broadcast = broadcast
        self.received = []
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.settimeout(1.0)
        self.sock.bind((address, group.port))

    def answer(self, data, sender):
        self.received.append(data)
        if data == REQUEST:
            for datagram in self.replies:
                self.sock.sendto(datagram, sender)


class UdpPeers:
    def __init__(self):
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        probe.bind(("127.255.255.255", 0))
        self.port = probe.getsockname()[1]
        probe.settimeout(1.0)
        self._broadcast = probe
        self.broadcasts = []
        self.masters = []
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, name="udp-peers", daemon=True)
        self._thread.start()

    def add(self, address, replies=None, broadcast=True):
        """A master at `address`; by default it answers with its values."""
        if replies is None:
            replies = [reply(values(address))]
        master = UdpMaster(self, address, replies, broadcast)
        with self._lock:
            self.masters.append(master)
        return master

    def _serve(self):
        while not self._stop.is_set():
            with self._lock:
                socks = {m.sock: m for m in self.masters}
            ready, _, _ = select.select([self._broadcast, *socks], [], [], 0.05)
            for s in ready:
                try:
                    data, sender = s.recvfrom(2048)
                except OSError:
                    continue
                if s is self._broadcast:
                    self.broadcasts.append(data)
                    with self._lock:        # also masters added during the wait
                        current = list(self.masters)
                    for m in current:
                        if m.broadcast:
                            m.answer(data, sender)
                else:
                    socks[s].answer(data, sender)

    def close(self):
        self._stop.set()
        self._thread.join(5)
        for s in [self._broadcast, *(m.sock for m in self.masters)]:
            s.close()
