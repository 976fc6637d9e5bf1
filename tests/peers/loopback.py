"""The servers under the fake masters; each fake speaks its own protocol on
them.

- `LoopbackTcpServer`: TCP on a loopback address. A thread accepts
  connections and hands each to the fake's `_serve_connection(conn)`; with
  `threaded` each connection is served in a thread of its own, otherwise one
  at a time in the accepting thread. Every socket waits at most `POLL`
  seconds before it looks at the stop flag again.
- `LoopbackHttpServer`: HTTP on a loopback address and a port of the
  system's choosing, each request in a thread of its own; the fake's handler
  (a `QuietHandler`) finds the fake as `self.server.fake`.
- `PtyServer`: the far side of a pseudo-terminal, as a USB master sits behind
  its virtual serial port. A thread hands what the driver writes to the
  fake's `_feed(data)` and calls its `_tick(now)` after every poll of `poll`
  seconds; `inject` writes to the driver.

`close` stops and joins the server's threads.
"""
import http.server
import os
import select
import socket
import sys
import threading
import time
import tty

POLL = 0.05


class LoopbackTcpServer:
    threaded = False

    def _listen(self, host, port=0, name="tcp-peer"):
        """Starts serving on (host, port); port 0: one of the system's choosing."""
        self.host = host
        self.connections = 0
        self._stop = threading.Event()
        self._threads = []
        self.server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind((host, port))
        self.server.listen(4)
        self.server.settimeout(POLL)
        self.port = self.server.getsockname()[1]
        self._name = name
        self._thread = threading.Thread(target=self._accept, name=name, daemon=True)
        self._thread.start()

    def _accept(self):
        while not self._stop.is_set():
            try:
                conn, _ = self.server.accept()
            except OSError:
                continue
            self.connections += 1
            conn.settimeout(POLL)
            if self.threaded:
                t = threading.Thread(target=self._serve_and_close, args=(conn,),
                                     name=self._name + " connection", daemon=True)
                self._threads.append(t)
                t.start()
            else:
                self._serve_and_close(conn)

    def _serve_and_close(self, conn):
        with conn:
            self._serve_connection(conn)

    def _serve_connection(self, conn):
        raise NotImplementedError

    def _recv_exactly(self, conn, n):
        """The next `n` bytes of `conn`; None when the connection ends or
        fails, or the server stops, before they are all in."""
        data = b""
        while len(data) < n and not self._stop.is_set():
            try:
                piece = conn.recv(n - len(data))
            except socket.timeout:
                continue
            except OSError:
                return None
            if not piece:
                return None
            data += piece
        return data if len(data) == n else None

    def close(self):
        self._stop.set()
        self._thread.join(5)
        for t in self._threads:
            t.join(5)
        self.server.close()


class PtyServer:
    poll = 0.005

    def _open(self, name="pty-peer"):
        """Opens the pseudo-terminal (raw: the line carries bytes) and starts
        serving it; the driver opens `path`."""
        self.fd, self._slave = os.openpty()
        tty.setraw(self._slave)
        tty.setraw(self.fd)
        self.path = os.ttyname(self._slave)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, name=name, daemon=True)
        self._thread.start()

    def inject(self, data):
        os.write(self.fd, bytes(data))

    def _feed(self, data):
        raise NotImplementedError

    def _tick(self, now):
        pass

    def _serve(self):
        while not self._stop.is_set():
            try:
                ready, _, _ = select.select([self.fd], [], [], self.poll)
            except (OSError, ValueError):
                return
            if ready:
                try:
                    data = os.read(self.fd, 4096)
                except OSError:
                    data = b""  # no slave open at the moment
                if data:
                    self._feed(data)
                else:
                    self._stop.wait(self.poll)
            self._tick(time.monotonic())

    def close(self):
        self._stop.set()
        self._thread.join(timeout=5)
        close_pty(self)


def close_pty(peer):
    """Closes both ends of `peer`'s pseudo-terminal (`fd`, `_slave`) once:
    a second close, or a late read of a thread that outlived its join,
    would hit whatever the process opened under that number since."""
    fds, peer.fd, peer._slave = (peer.fd, peer._slave), -1, -1
    for fd in fds:
        if fd < 0:
            continue
        try:
            os.close(fd)
        except OSError:
            pass


class QuietHandler(http.server.BaseHTTPRequestHandler):
    """HTTP/1.1, a time-out on the socket, no log lines."""

    timeout = 5
    protocol_version = "HTTP/1.1"
    # Header and body leave in separate writes: with Nagle's algorithm on,
    # each answer would wait for the client's delayed acknowledgement.
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def _record(self, fake):
        """Reads the body; the request as (method, path, headers, body),
        recorded in the fake's `requests` (its `lock` held by the caller)."""
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        request = dict(method=self.command, path=self.path, headers=dict(self.headers),
                       body=body)
        fake.requests.append(request)
        return request

    def _reply(self, status, data, contentType="application/json", reason=None):
        """Sends the status and `data` (text, bytes or None for no body)."""
        data = data.encode() if isinstance(data, str) else (data or b"")
        self.send_response(status, reason)
        self.send_header("Content-Type", contentType)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if data:
            self.wfile.write(data)


class _HttpServer(http.server.ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        # Drivers cut exchanges short on purpose (deadlines, size caps): a
        # client gone before the answer is written is no fault of the fake.
        if isinstance(sys.exc_info()[1], ConnectionError):
            return
        super().handle_error(request, client_address)


class LoopbackHttpServer:
    def _serve_http(self, host, handler):
        self.host = host
        self.server = _HttpServer((host, 0), handler)
        self.server.daemon_threads = True
        self.server.timeout = 5
        self.server.fake = self
        self.port = self.server.server_address[1]
        self.address = f"{host}:{self.port}"
        self._thread = threading.Thread(target=self.server.serve_forever,
                                        kwargs={"poll_interval": POLL}, daemon=True)
        self._thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self._thread.join(5)
