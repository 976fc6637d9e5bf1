"""A fake master that speaks HTTP on one loopback address.

Each `HttpPeer` listens on 127.0.0.x with a port of the system's choosing and
answers every request from its route table: `routes[path]` is a pair
(status, body) (body text, bytes or None for no body, or a `Trickle`). A path
without a route answers the master information `info` as JSON. Every request
is recorded with its method, path, headers and body, and `concurrent`/`most`
tell how many requests it served at the same time.

`delays[path]` makes the peer wait that many seconds before it answers a
request for that path. `hold` (a `threading.Event` that is cleared) makes the peer wait before it
answers, at most `HOLD_LIMIT` seconds, so a client with a short time-out sees
a read time-out; `release()` lets waiting requests go on.

A `Trickle` body is a slow or endless reply: `piece` every `every` seconds,
with a "Content-Length" of `length` when given, otherwise chunked without
end. It stops when the client goes away, after `limit` seconds, when the
peer closes, or when `length` bytes are sent; the connection is closed then,
unless `keep` is set and the whole body is sent. `send_trickle` sends one from
any handler of these peers.

A `RawHttpPeer` answers with bytes exactly as given (status line, headers and
body), for answers a well-behaved server never sends: `piece` octets every
`every` seconds, then it closes the connection.
"""
import json
import socket
import threading
import time

from peers.loopback import LoopbackHttpServer, LoopbackTcpServer, QuietHandler

HOLD_LIMIT = 5.0


class Trickle:
    def __init__(self, piece=b"x" * 16384, every=0.2, length=None, limit=20.0, keep=False):
        self.piece, self.every, self.length, self.limit = piece, every, length, limit
        self.keep = keep
        self.sent = 0
        self.ended = threading.Event()  # set when the peer stops sending


def send_trickle(handler, status, trickle, stop):
    """Sends `trickle` as the answer of `handler`; `stop` (an Event) ends it
    early."""
    handler.send_response(status)
    handler.send_header("Content-Type", "application/json")
    if trickle.length is None:
        handler.send_header("Transfer-Encoding", "chunked")
    else:
        handler.send_header("Content-Length", str(trickle.length))
    handler.end_headers()
    handler.close_connection = True
    end = time.monotonic() + trickle.limit
    try:
        while time.monotonic() < end and not stop.is_set():
            piece = trickle.piece
            if trickle.length is not None:
                piece = piece[:trickle.length - trickle.sent]
                if not piece:
                    break
                handler.wfile.write(piece)
            else:
                handler.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            handler.wfile.flush()
            trickle.sent += len(piece)
            if trickle.keep and trickle.sent == trickle.length:
                handler.close_connection = False
                break
            stop.wait(trickle.every)
    except OSError:
        pass  # the client went away
    finally:
        trickle.ended.set()


class _Handler(QuietHandler):
    def _serve(self):
        peer = self.server.fake
        with peer.lock:
            self._record(peer)
            peer.concurrent += 1
            peer.most = max(peer.most, peer.concurrent)
        try:
            delay = peer.delays.get(self.path, peer.delay)
            if delay:
                threading.Event().wait(delay)
            if not peer.hold.is_set():
                peer.hold.wait(HOLD_LIMIT)
            status, answer = peer.routes.get(self.path, (200, json.dumps(peer.info)))
        finally:
            with peer.lock:
                peer.concurrent -= 1
        if isinstance(answer, Trickle):
            send_trickle(self, status, answer, peer.stopping)
        else:
            self._reply(status, answer)

    do_GET = do_POST = do_DELETE = _serve


class HttpPeer(LoopbackHttpServer):
    def __init__(self, host="127.0.0.1", info=None):
        self.info = info if info is not None else {}
        self.routes = {}
        self.requests = []
        self.lock = threading.Lock()
        self.concurrent = self.most = 0
        self.delay = 0
        self.delays = {}
        self.hold = threading.Event()
        self.hold.set()
        self.stopping = threading.Event()
        self._serve_http(host, _Handler)

    def release(self):
        self.hold.set()

    def close(self):
        self.hold.set()
        self.stopping.set()
        super().close()


class RawHttpPeer(LoopbackTcpServer):
    """Answers each request with `reply` as it stands, `piece` octets (None:
    all at once) every `every` seconds. It stops when the client goes away,
    after `limit` seconds or when the peer closes; `ended` is set then."""
    threaded = True

    def __init__(self, host, reply, piece=None, every=0.0, limit=10.0):
        self.reply, self.piece, self.every, self.limit = reply, piece, every, limit
        self.ended = threading.Event()
        self._listen(host, name="raw-http-peer")
        self.address = f"{host}:{self.port}"

    def _serve_connection(self, conn):
        end = time.monotonic() + self.limit
        request = b""
        while b"\r\n\r\n" not in request:
            try:
                got = conn.recv(4096)
            except socket.timeout:
                got = None
            except OSError:
                return
            if got == b"" or self._stop.is_set() or time.monotonic() > end:
                return
            request += got or b""
        conn.settimeout(2)
        step = self.piece or len(self.reply)
        try:
            for at in range(0, len(self.reply), step):
                if self._stop.is_set() or time.monotonic() > end:
                    break
                conn.sendall(self.reply[at:at + step])
                if self.every:
                    self._stop.wait(self.every)
        except OSError:
            pass  # the client went away
        finally:
            self.ended.set()
