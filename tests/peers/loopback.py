"""The TCP server of the fake masters that take connections on a loopback
address: a thread accepts connections and hands each to the fake's own
`_serve_connection(conn)`, which speaks the fake's protocol; with `threaded`
each connection is served in a thread of its own, otherwise one at a time in
the accepting thread. Every socket waits at most `POLL` seconds before it
looks at the stop flag again; `close` stops and joins every thread."""
import socket
import threading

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
