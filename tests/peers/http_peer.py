"""A fake master that speaks HTTP on one loopback address.

Each `HttpPeer` listens on 127.0.0.x with a port of the system's choosing and
answers every request from its route table: `routes[path]` is a pair
(status, body) (body text, bytes or None for no body). A path without a route
answers the master information `info` as JSON. Every request is recorded
with its method, path, headers and body, and `concurrent`/`most` tell how
many requests it served at the same time.

`hold` (a `threading.Event` that is cleared) makes the peer wait before it
answers, at most `HOLD_LIMIT` seconds, so a client with a short time-out sees
a read time-out; `release()` lets waiting requests go on.
"""
import json
import threading

from peers.loopback import LoopbackHttpServer, QuietHandler

HOLD_LIMIT = 5.0


class _Handler(QuietHandler):
    def _serve(self):
        peer = self.server.fake
        with peer.lock:
            self._record(peer)
            peer.concurrent += 1
            peer.most = max(peer.most, peer.concurrent)
        try:
            if peer.delay:
                threading.Event().wait(peer.delay)
            if not peer.hold.is_set():
                peer.hold.wait(HOLD_LIMIT)
            status, answer = peer.routes.get(self.path, (200, json.dumps(peer.info)))
        finally:
            with peer.lock:
                peer.concurrent -= 1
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
        self.hold = threading.Event()
        self.hold.set()
        self._serve_http(host, _Handler)

    def release(self):
        self.hold.set()

    def close(self):
        self.hold.set()
        super().close()
