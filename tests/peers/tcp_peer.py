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

from peers.loopback import LoopbackTcpServer


class TcpPeer(LoopbackTcpServer):
    def __init__(self, host="127.0.0.1", info=None, script=("answer",)):
        self.info = info if info is not None else {"Product Name": "TCP fake"}
        self.script = list(script)
        self.requests = []
        self._listen(host)

    def answer(self, request):
        if request == b"INFO":
            return json.dumps(self.info).encode()
        return b"ECHO:" + request

    def _next(self):
        return self.script.pop(0) if len(self.script) > 1 else self.script[0]

    def _serve_connection(self, conn):
        """Serves until the connection ends or is closed here."""
        while not self._stop.is_set():
            try:
                request = conn.recv(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            if not request:
                return
            self.requests.append(request)
            step = self._next()
            if step == "answer":
                conn.sendall(self.answer(request))
            elif isinstance(step, bytes):
                conn.sendall(step)
            elif step == "close":
                conn.shutdown(socket.SHUT_RDWR)
                return
            elif step == "reset":
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                return
