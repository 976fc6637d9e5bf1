"""Fake TMG masters over UDP on loopback.

Each `TmgIpMaster` listens on its own 127.0.0.x and answers the telegrams it
receives from whoever sent them, with the telegram logic of
`peers.tmg_master.TmgPeer` plus the master-level commands of the Ethernet
form: status and information (0x67), discovery (0x96), blink (0x98), connect
(0x99), disconnect (0x9A), set clock (0xB5), read clock (0xB6) and factory
reset (0x9D). The clock is a count of seconds, written and read back most
significant byte first. All masters of a `TmgIpPeers` group share one UDP
port, as real masters share port 1999. `push` sends a telegram to the driver
unasked (events, streams); while a stream runs, a sample of the streamed port
goes to the last sender every sample period.

A slow master (`slow`: seconds per answer) works through its requests one
after the other, as a master does with the one device of a port: each answer
leaves `slow` seconds after the one before it, or after its request came,
whichever is later; every copy of a request sent again is answered in turn.
Answers already due keep their places when `slow` changes. `answered` counts
the answers sent (a request answered with nothing counts none).

The way back may lose or delay answers, one answer (all the telegrams of one
request) at a time: `lose_next`, `delay_next` and `hold_next` script the fate
of the next answers, in order. A delayed answer leaves when its time comes,
whatever left meanwhile; one held (`hold_next`) leaves when the next request comes (of a
given command, if one is named), just before that request's answer.
Where no fate is scripted, a seeded lossy link (`link`, a `lossy.LossyLink`)
may draw one for every answer; its damage stays in `garble_region` (the
envelope, command and port, which the driver can tell from a good answer)
and each piece of a split answer is a datagram of its own. `log` records,
per answered request, (arrival time, request, answer telegrams, fate).
"""
import select
import socket
import struct
import threading
import time

from peers.tmg_master import TmgPeer, reply, telegram

INFO, DISCOVERY, BLINK, CONNECT, DISCONNECT = 0x67, 0x96, 0x98, 0x99, 0x9A
FACTORY_RESET, SET_CLOCK, READ_CLOCK = 0x9D, 0xB5, 0xB6


def info_payload(fw=b"310", vid=888, did=0x010203, stack=b"123"):
    return fw + b"\0\0\0" + struct.pack(">H", vid) + did.to_bytes(3, "big") + stack + b"\0"


def discovery_reply(mac=bytes.fromhex("001A2B3C4D5E"), name=b"master", fw=b"310", vid=888,
                    did=0x010203):
    body = (b"\0\0" + mac + bytes(9) + name + b"\0" + fw + bytes(3) + struct.pack(">H", vid)
            + did.to_bytes(3, "big") + bytes(4))
    return telegram(DISCOVERY, body)


class TmgIpPeer(TmgPeer):
    def __init__(self, numPorts=4, info=None, **kw):
        super().__init__(numPorts, **kw)
        self.info = info if info is not None else info_payload()
        self.discovery = discovery_reply()
        self.connected = False
        self.clock = 0


    def _cmd_67(self, data):
        return [reply(INFO, 0, self.info)]

    def _cmd_96(self, data):
        return [self.discovery]

    def _cmd_98(self, data):
        return [reply(BLINK, 0)]

    def _cmd_99(self, data):
        self.connected = True
        return [reply(CONNECT, 0, b"\x00")]   # status 0: accepted

    def _cmd_9A(self, data):
        self.connected = False
        self.clock = 0

        return [reply(DISCONNECT, 0)]

    def _cmd_B5(self, data):
        self.clock = int.from_bytes(data[1:], "big")
        return [reply(SET_CLOCK, 0)]

    def _cmd_B6(self, data):
        return [reply(READ_CLOCK, 0, self.clock.to_bytes(4, "big"))]

    def _cmd_9D(self, data):
        return [reply(FACTORY_RESET, 0)]


class TmgIpMaster:
    def __init__(self, address, port, peer):
        self.address = address
        self.peer = peer
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.settimeout(1.0)
        self.sock.bind((address, port))
        self.client = None          # the last sender, where `push` goes
        self.nextSample = None
        self.slow = 0
        self.late = []              # (when, datagrams, to) not yet sent, in order
        self.answered = 0
        self.fates = []             # what happens to the next answers on the way
        self.delayed = []           # (when, datagrams, to) delayed on the way
        self.held = []              # (command or None, datagrams, to) held back
        self.link = None            # a lossy.LossyLink drawing each answer's fate
        self.garble_region = (0, 5)
        self.log = []               # (arrived, request, datagrams, fate) under `link`
        self.request = b""          # the request being answered

    def lose_next(self, count=1):
        """The next `count` answers are lost on the way."""
        self.fates.extend([None] * count)

    def delay_next(self, *delays):
        """The next answers come these seconds late (0: on time)."""
        self.fates.extend(delays)

    def hold_next(self, until=None):
        """The next answer comes after the next request (with the command
        `until`, if given)."""
        self.fates.append(("held", until))

    def release(self):
        """Sends every answer held back, now."""
        held, self.held = self.held, []
        for _, datagrams, to in held:
            for d in datagrams:
                self.sock.sendto(d, to)

    def release_held(self, request):
        keep = []
        for until, datagrams, to in self.held:
            if until is not None and request[3:4] != bytes([until]):
                keep.append((until, datagrams, to))
                continue
            for d in datagrams:
                self.sock.sendto(d, to)
        self.held = keep

    def answer(self, datagrams, to, now):
        if datagrams and not self.fates and self.link is not None:
            self.answer_through_link(datagrams, to, now)
            return
        if datagrams and self.fates:
            fate = self.fates.pop(0)
            if fate is None:
                return
            if isinstance(fate, tuple):
                self.held.append((fate[1], datagrams, to))
                return
            if fate > 0:
                self.delayed.append((now + fate, datagrams, to))
                self.delayed.sort(key=lambda d: d[0])
                return
        if self.slow or self.late:
            start = self.late[-1][0] if self.late else now
            self.late.append((max(start, now) + self.slow, datagrams, to))
            return
        for d in datagrams:
            self.sock.sendto(d, to)
        self.answered += bool(datagrams)

    def answer_through_link(self, datagrams, to, now):
        fate = self.link.fate()
        self.log.append((now, self.request, list(datagrams), fate))
        self.answered += 1
        pieces = [p for d in datagrams for p in fate.pieces(d, self.garble_region)]
        if fate.held:
            self.held.append((None, [piece for _, piece in pieces], to))
            return
        for delay, piece in pieces:
            if delay <= 0:
                self.sock.sendto(piece, to)
            else:
                self.delayed.append((now + delay, [piece], to))
        self.delayed.sort(key=lambda d: d[0])

    def send_due(self, now):
        while self.delayed and self.delayed[0][0] <= now:
            _, datagrams, to = self.delayed.pop(0)
            for d in datagrams:
                self.sock.sendto(d, to)
        while self.late and self.late[0][0] <= now:
            _, datagrams, to = self.late.pop(0)
            for d in datagrams:
                self.sock.sendto(d, to)
            self.answered += bool(datagrams)

    def stream(self, now):
        streaming = self.peer.streaming
        if streaming is None or self.client is None:
            self.nextSample = None
            return
        port, steps = streaming
        period = max(steps, 1) / 100.0          # steps of 10 ms over Ethernet
        if self.nextSample is None:
            self.nextSample = now + period
        elif now >= self.nextSample:
            self.nextSample += period
            self.sock.sendto(self.peer.sample(port), self.client)

    def push(self, *datagrams, to=None):
        for d in datagrams:
            self.sock.sendto(d, to or self.client)


class TmgIpPeers:
    def __init__(self):
        self.port = None
        self.masters = {}
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, name="tmg-ip-peers", daemon=True)
        self._started = False

    def add(self, address, peer=None):
        master = TmgIpMaster(address, self.port or 0, peer or TmgIpPeer())
        self.port = master.sock.getsockname()[1]
        with self._lock:
            self.masters[address] = master
        if not self._started:
            self._started = True
            self._thread.start()
        return master

    def _serve(self):
        while not self._stop.is_set():
            with self._lock:
                socks = {m.sock: m for m in self.masters.values()}
            streaming = any(m.peer.streaming for m in socks.values())
            wait = 0.002 if streaming else 0.05
            due = [m.late[0][0] for m in socks.values() if m.late]
            due += [m.delayed[0][0] for m in socks.values() if m.delayed]
            if due:
                wait = min(wait, max(0.0, min(due) - time.monotonic()))
            ready, _, _ = select.select(list(socks), [], [], wait)
            for s in ready:
                master = socks[s]
                try:
                    data, sender = s.recvfrom(2048)
                except OSError:
                    continue
                master.client = sender
                master.request = data
                try:
                    master.release_held(data)
                except OSError:
                    pass
                # What the master sends on its own after a request (the
                # confirmation of a stream stop) follows at once.
                out = master.peer.handle(data)
                out, master.peer.unsolicited = out + master.peer.unsolicited, []
                try:
                    master.answer(out, sender, time.monotonic())
                except OSError:
                    pass
            now = time.monotonic()
            for master in socks.values():
                try:
                    master.send_due(now)
                    master.stream(now)
                except OSError:
                    pass

    def close(self):
        self._stop.set()
        if self._started:
            self._thread.join(5)
        for m in self.masters.values():
            m.sock.close()
