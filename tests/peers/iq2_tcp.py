"""The fake IQ2 master behind a TCP front, as an IQ2 Ethernet master serves
its telegrams on TCP port 10001 of a loopback address.

A request is its length octet and that many octets; the answer is what
`Iq2Master.exchange` makes of it, sent in one write. `faults` holds what to
do instead for the next requests, one entry each:

    "silent"          send nothing
    "split"           send the answer in two writes, 50 ms apart
    ("late", s)       send the answer after s seconds
    ("raw", bytes)    send these bytes instead
    ("prefix", bytes) send these bytes, then the answer
    ("pieces", n)     send the first n octets of the answer now, the rest
                      once the next request is in (as "behind")
    "behind"          send the answer only once the next request is in,
                      before that request's own answer (a master that
                      answers late, but in order)
    "close"           close the connection
    a callable        called once the request is in, before anything is
                      sent (the test's moment to interrupt); what it
                      returns is what to do instead (None: answer)

`connections` counts accepted connections, `sent` the writes that finished
an answer (or the bytes sent in its place). Every socket has a time-out;
`close` stops the thread.
"""
import socket
import time

from peers.iq2_master import Iq2Master
from peers.loopback import LoopbackTcpServer

IQ2_TCP_PORT = 10001


def requests_of(server, conn):
    """The requests a client sends on `conn` (a length octet, then as many
    octets), until it closes the connection or `server` stops."""
    while not server._stop.is_set():
        try:
            first = conn.recv(1)
        except socket.timeout:
            continue
        except OSError:
            return
        if not first:
            return
        rest = server._recv_exactly(conn, first[0])
        if rest is None:
            return
        yield first + rest


class Iq2TcpMaster(LoopbackTcpServer):
    def __init__(self, host, master=None):
        self.master = master or Iq2Master()
        self.faults = []
        self.sent = 0
        self._listen(host, IQ2_TCP_PORT, "iq2-tcp")

    def _serve_connection(self, conn):
        behind = None    # an answer owed until the next request is in
        for request in requests_of(self, conn):
            answer = self.master.exchange(request)
            if behind is not None:
                conn.sendall(behind)
                self.sent += 1
                behind = None
            fault = self.faults.pop(0) if self.faults else None
            if callable(fault):
                fault = fault()
            if fault == "silent":
                continue
            if fault == "close":
                conn.shutdown(socket.SHUT_RDWR)
                return
            if fault == "behind":
                behind = answer
                continue
            if isinstance(fault, tuple) and fault[0] == "pieces":
                conn.sendall(answer[:fault[1]])
                behind = answer[fault[1]:]
                continue
            if fault == "split":
                conn.sendall(answer[:2])
                time.sleep(0.05)
                conn.sendall(answer[2:])
            elif isinstance(fault, tuple) and fault[0] == "late":
                time.sleep(fault[1])
                conn.sendall(answer)
            elif isinstance(fault, tuple) and fault[0] == "prefix":
                conn.sendall(fault[1] + answer)
            elif isinstance(fault, tuple) and fault[0] == "raw":
                conn.sendall(fault[1])
            else:
                conn.sendall(answer)
            self.sent += 1
