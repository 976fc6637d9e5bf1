"""A fake master reached over one TCP connection, on a loopback address.

The protocol is neutral: each request is one `send` of the client. The peer
takes what one receive brings as the request and acts on the next entry of
`script` (the last entry stays once the others are used up):

    "answer"  send `answer(request)`: the master information as JSON for
              b"INFO", b"ECHO:" + the request otherwise
    "silent"  send nothing
    "close"   close the connection (end-of-file for the client)
    "reset"   close the connection with a reset (SO_LINGER 0)
    bytes     send these bytes

`requests` records every request, `connections` counts accepted
connections. One thread serves one connection at a time; every socket has a
time-out, and `close` stops the thread.
"""
import json
import socket
import struct
import threading


class TcpPeer:
    def __init__(self, host="127.0.0.1", info=None, script=("answer",)):
        self.info = info if info is not None else {"Product Name": "TCP fake"}
        self.script = list(script)
        self.requests = []
        self.connections = 0
        self._stop = threading.Event()
        self.server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind((host, 0))
        self.server.listen(4)
        self.server.settimeout(0.05)
        self.host = host
        self.port = self.server.getsockname()[1]
        self._thread = threading.Thread(target=self._serve, name="tcp-peer", daemon=True)
        self._thread.start()

    def answer(self, request):
        if request == b"INFO":
            return json.dumps(self.info).encode()
        return b"ECHO:" + request

    def _next(self):
        return self.script.pop(0) if len(self.script) > 1 else self.script[0]

    def _serve(self):
        while not self._stop.is_set():
            try:
                conn, _ = self.server.accept()
            except OSError:
                continue
            self.connections += 1
            conn.settimeout(0.05)
            with conn:
                if not self._serve_connection(conn):
                    continue

    def _serve_connection(self, conn):
        """Serves until the connection ends; False once it was closed here."""
        while not self._stop.is_set():
            try:
                request = conn.recv(4096)
            except socket.timeout:
                continue
            except OSError:
                return True
            if not request:
                return True
            self.requests.append(request)
            step = self._next()
            if step == "answer":
                conn.sendall(self.answer(request))
            elif isinstance(step, bytes):
                conn.sendall(step)
            elif step == "close":
                conn.shutdown(socket.SHUT_RDWR)
                return False
            elif step == "reset":
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                return False
        return True

    def close(self):
        self._stop.set()
        self._thread.join(5)
        self.server.close()
