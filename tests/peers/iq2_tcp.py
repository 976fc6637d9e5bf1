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
    "close"           close the connection

`connections` counts accepted connections, `sent` the writes that finished
an answer (or the bytes sent in its place). Every socket has a time-out;
`close` stops the thread.
"""
import socket
import time

from peers.iq2_master import Iq2Master
from peers.loopback import LoopbackTcpServer

IQ2_TCP_PORT = 10001


class Iq2TcpMaster(LoopbackTcpServer):
    def __init__(self, host, master=None):
        self.master = master or Iq2Master()
        self.faults = []
        self.sent = 0
        self._listen(host, IQ2_TCP_PORT, "iq2-tcp")

    def _serve_connection(self, conn):
        while not self._stop.is_set():
            try:
                first = conn.recv(1)
            except socket.timeout:
                continue
            except OSError:
                return
            if not first:
                return
            rest = self._recv_exactly(conn, first[0])
            if rest is None:
                return
            answer = self.master.exchange(first + rest)
            fault = self.faults.pop(0) if self.faults else None
            if fault == "silent":
                continue
            if fault == "close":
                conn.shutdown(socket.SHUT_RDWR)
                return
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
