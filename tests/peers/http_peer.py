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
import http.server
import json
import threading

HOLD_LIMIT = 5.0


class _Handler(http.server.BaseHTTPRequestHandler):
    timeout = 5                 # every server socket has one
    protocol_version = "HTTP/1.1"
    # Header and body leave in separate writes: with Nagle's algorithm on,
    # each answer would wait for the client's delayed acknowledgement.
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def _serve(self):
        peer = self.server.peer
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        with peer.lock:
            peer.requests.append(dict(method=self.command, path=self.path,
                                      headers=dict(self.headers), body=body))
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
        data = answer.encode() if isinstance(answer, str) else answer
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data or b"")))
        self.end_headers()
        if data:
            self.wfile.write(data)

    do_GET = do_POST = do_DELETE = _serve


class HttpPeer:
    def __init__(self, host="127.0.0.1", info=None):
        self.info = info if info is not None else {}
        self.routes = {}
        self.requests = []
        self.lock = threading.Lock()
        self.concurrent = self.most = 0
        self.delay = 0
        self.hold = threading.Event()
        self.hold.set()
        self.server = http.server.ThreadingHTTPServer((host, 0), _Handler)
        self.server.daemon_threads = True
        self.server.peer = self
        self.host = host
        self.port = self.server.server_address[1]
        self.address = f"{host}:{self.port}"
        self._thread = threading.Thread(target=self.server.serve_forever,
                                        kwargs={"poll_interval": 0.05}, daemon=True)
        self._thread.start()

    def release(self):
        self.hold.set()

    def close(self):
        self.hold.set()
        self.server.shutdown()
        self.server.server_close()
        self._thread.join(5)
