"""A fake ifm IO-Link master on Ethernet: the JSON request protocol over HTTP.

`IfmMaster` serves HTTP on one loopback address (a port of the system's
choosing unless `port` is given; `address` is "host:port"). Every request is
a POST whose body is one JSON object {"code":"request","cid":N,"adr":...,
["data":{...}], ["auth":{"user":b64,"passwd":b64}]}; the answer is HTTP 200
with {"cid":N,"code":C[,"data":...][,"error":hex]}.

The master's tree is built from `ports` ports and answers "gettree". Values
live in `values`, keyed by the data node's address without the leading "/"
("iolinkmaster/port[1]/mode"); `<node>/getdata` reads one (a value of None
answers 503), `<node>/setdata` writes one, "getdatamulti" reads many. The
ISDU services of a device read and write `params[(port, index, subindex)]`
(bytes; a missing one answers 531 with the IO-Link error 8011); the data
storage of a port is `ds[port]` (bytes) with the chunk size `chunk`;
subscriptions are kept in `subscriptions[(trigger, callback)]`. Ports count
from 1 here, as in the master's tree.

Injection, each keyed by the request address without the leading "/":
- `codes[adr] = code` or `(code, extra members)`: answer that code;
- `item_codes[adr]`: the code of one item of a multi-read;
- `raw[adr] = bytes`: send these bytes as the body;
- `status[adr] = http status`;
- `drop`: a set of addresses whose connection is closed without an answer;
- `hold`: an Event that, while cleared, makes every answer wait (at most
  `HOLD_LIMIT` seconds);
- `late[adr] = seconds`: do what the request asks at once and answer it that
  many seconds later (a master slow to answer that has done the work);
  `answered` is set each time an answer has been written.

Requests are served one after the other in the order they arrive, whichever
connection brings them (a held one steps out of that order). Every request is
recorded in `requests` as the parsed body (or the raw bytes
when it is no JSON); `adrs()` lists their addresses.

Pushes: the master posts notifications to the callback URLs that its
subscriptions named, from its own address, as an HTTP/1.1 POST with a chunked
JSON body and no answer awaited. `push_event(port, raw_hex)` sends an IO-Link
event of a port to every subscriber of that port's event node;
`tick_timer(idx)` counts timer `idx` on and sends its counter and the values
of each subscription's data addresses; `run_timer(idx, interval, count)`
ticks in a thread of its own. `send_push(url, body)` writes any bytes to a
callback URL. `keep_pushing` and `keep_ticking` push events or timer data over
kept-open connections, as a master that pushes often does (`Pusher`).
"""
import base64
import fcntl
import http.server
import json
import select
import socket
import struct
import termios
import threading
import time

HOLD_LIMIT = 5.0


def closed_by_peer(s):
    """Whether the other end of the connected socket `s` has closed it (or
    broke it), without waiting."""
    if not select.select([s], [], [], 0)[0]:
        return False
    try:
        return s.recv(1) == b""
    except OSError:
        return True


def _readable(s, timeout):
    """Whether the socket `s` is readable within `timeout` seconds (any
    descriptor number)."""
    poll = select.poll()
    poll.register(s, select.POLLIN)
    return bool(poll.poll(timeout * 1000))


def _unread(s):
    """Whether bytes wait unread in the connected socket `s` (asked of the
    system without reading: the socket belongs to another thread)."""
    try:
        waiting = fcntl.ioctl(s.fileno(), termios.FIONREAD, b"\0\0\0\0")
    except (OSError, ValueError):
        return False
    return struct.unpack("i", waiting)[0] > 0


def push_message(doc, path="/talvox", chunk=64):
    """The bytes of one push: the JSON text of `doc` in chunks of `chunk`
    bytes."""
    return push_body(json.dumps(doc, separators=(",", ":"), ensure_ascii=False).encode(),
                     path, chunk)


def push_body(body, path="/talvox", chunk=64):
    """The bytes of one push carrying `body` (bytes) in chunks."""
    head = (f"POST {path} HTTP/1.1\r\nHost: callback\r\n"
            "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n").encode()
    parts = [head]
    for i in range(0, len(body), chunk):
        piece = body[i:i + chunk]
        parts.append(b"%x\r\n" % len(piece) + piece + b"\r\n")
    parts.append(b"0\r\n\r\n")
    return b"".join(parts)


def split_url(url):
    """(host, port, path) of an "http://host:port/path" callback URL."""
    rest = url.split("//", 1)[1]
    hostport, _, path = rest.partition("/")
    host, _, port = hostport.rpartition(":")
    return host, int(port), "/" + path


def connect_from(host, target, timeout):
    """A TCP connection from `host` (a loopback address) to `target`, with
    Nagle's delay off: a master writes each push at once."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.settimeout(timeout)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.bind((host, 0))
        s.connect(target)
    except OSError:
        s.close()
        raise
    return s


def data_node(ident, fmt="number", values=None, write=True):
    fmt_obj = {"type": fmt}
    if values is not None:
        fmt_obj = {"type": "enum", "valuation": {"valuelist": values}}
    subs = [{"identifier": "getdata", "type": "service"}]
    if write:
        subs.append({"identifier": "setdata", "type": "service"})
    return {"identifier": ident, "type": "data", "format": fmt_obj, "subs": subs}


def service(ident):
    return {"identifier": ident, "type": "service"}


def structure(ident, subs):
    return {"identifier": ident, "type": "structure", "subs": subs}


MODES = {"0": "disabled", "1": "DI", "2": "DO", "3": "IO-Link"}


def port_tree(n):
    device = structure("iolinkdevice", [
        data_node("status", write=False), data_node("deviceid", write=False),
        data_node("vendorid", write=False), data_node("pdin", "string", write=False),
        data_node("pdout", "string"), data_node("iolinkevent", "string", write=False),
        service("iolreadacyclic"), service("iolwriteacyclic")])
    ds = structure("datastorage", [
        data_node("chunksize", write=False), data_node("size", write=False),
        service("getblobdata"), service("start_stream_set"), service("stream_set")])
    return structure(f"port[{n}]", [
        data_node("mode", values=MODES), data_node("pin2mode"),
        data_node("validation_datastorage_mode"), data_node("validation_vendorid"),
        data_node("validation_deviceid"), data_node("mastercycletime_actual", write=False),
        data_node("pin2in", write=False), data_node("pin2out"),
        structure("powercontrol", [data_node("enable"), data_node("current", write=False)]),
        device, ds])


def default_tree(ports):
    return {"identifier": "", "type": "structure", "subs": [
        service("gettree"), service("getdatamulti"),
        structure("deviceinfo", [
            data_node("productcode", "string", write=False),
            data_node("serialnumber", "string", write=False),
            data_node("swrevision", "string", write=False),
            data_node("hwrevision", "string", write=False),
            data_node("vendor", "string", write=False),
            data_node("fieldbustype", values={"0": "none", "1": "PROFINET"}, write=False),
            data_node("extra", "string", write=False)]),
        structure("devicetag", [data_node("applicationtag", "string"),
                                data_node("machinecode", "string")]),
        structure("iolinkmaster", [port_tree(n) for n in range(1, ports + 1)]),
        structure("processdatamaster", [
            data_node("temperature", write=False),
            structure("supervision", [data_node("current", write=False)])]),
        structure("iotsetup", [
            data_node("accessrights", values={"0": "read only", "1": "read write",
                                              "2": "none"}),
            structure("security", [data_node("securitymode")])]),
        structure("fieldbussetup", [data_node("ipaddress", "string")]),
        structure("firmware", [service("reboot"), service("factoryreset"),
                               service("signal")]),
        structure("timer[1]", [data_node("counter", write=False), data_node("interval")]),
        structure("timer[2]", [data_node("counter", write=False), data_node("interval")]),
    ]}


def smob_tree(ports=4):
    """The default tree with the SMOB settings (target address, port and
    interval, a send flag per port) and timer 0, which pushes SMOB data."""
    tree = default_tree(ports)
    subs = {s["identifier"]: s for s in tree["subs"]}
    subs["iotsetup"]["subs"] += [data_node("smobip", "string"), data_node("smobport"),
                                 data_node("smobinterval")]
    for port in subs["iolinkmaster"]["subs"]:
        port["subs"].append(data_node("senddatatosmob"))
    tree["subs"].append(structure("timer[0]", [data_node("counter", write=False),
                                               data_node("interval")]))
    return tree


def smob_values(ports=4):
    """The values of `smob_tree`'s own nodes: nothing set, no port sending."""
    v = {"iotsetup/smobip": "", "iotsetup/smobport": 0, "iotsetup/smobinterval": 0,
         "timer[0]/counter": 0, "timer[0]/interval": 0}
    v.update({"iolinkmaster/port[%d]/senddatatosmob" % n: 0 for n in range(1, ports + 1)})
    return v


def default_values(ports):
    v = {"deviceinfo/productcode": "AL1350", "deviceinfo/serialnumber": "000174210147",
         "deviceinfo/swrevision": "AL1x5x_cn_if_v3.1.35", "deviceinfo/hwrevision": "AB",
         "deviceinfo/vendor": "ifm electronic gmbh", "deviceinfo/fieldbustype": 1,
         "deviceinfo/extra": "x", "devicetag/applicationtag": "tag one",
         "devicetag/machinecode": "M1", "processdatamaster/temperature": 31,
         "processdatamaster/supervision/current": 120, "iotsetup/accessrights": 1,
         "iotsetup/security/securitymode": 0, "fieldbussetup/ipaddress": "127.0.0.1",
         "timer[1]/counter": 0, "timer[1]/interval": 500,
         "timer[2]/counter": 0, "timer[2]/interval": 500}
    for n in range(1, ports + 1):
        p = f"iolinkmaster/port[{n}]/"
        d = p + "iolinkdevice/"
        v.update({p + "mode": 3, p + "pin2mode": 1, p + "validation_datastorage_mode": 0,
                  p + "validation_vendorid": 0, p + "validation_deviceid": 0,
                  p + "mastercycletime_actual": 2300, p + "pin2in": 0, p + "pin2out": 0,
                  p + "powercontrol/enable": 1, p + "powercontrol/current": 40,
                  d + "status": 2, d + "deviceid": 1234 + n, d + "vendorid": 310,
                  d + "pdin": "0a1b", d + "pdout": "0000", d + "iolinkevent": ""})
    return v


class _Handler(http.server.BaseHTTPRequestHandler):
    timeout = 5
    # Headers and body go out as two writes: without this each answer would
    # wait for the client's delayed acknowledgement.
    disable_nagle_algorithm = True
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_one_request(self):
        try:
            # The request takes its place in the master's order while its
            # bytes still wait in the socket: none can overtake it unseen.
            if _readable(self.connection, self.timeout):
                self.server.arrived(self.connection)
            super().handle_one_request()
        finally:
            self.server.served(self.connection)

    def do_POST(self):
        m = self.server.master
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        try:
            req = json.loads(body)
        except ValueError:
            req = None
        with m.lock:
            m.requests.append(req if req is not None else body)
            m.paths.append(self.path)
        if not m.hold.is_set():
            self.server.served(self.connection)     # held: out of the order
            m.hold.wait(HOLD_LIMIT)
        self.server.wait_turn(self.connection)
        if req is None or not isinstance(req, dict):
            status, answer = 200, json.dumps({"code": 400})
        else:
            adr = str(req.get("adr", "")).lstrip("/")
            if adr in m.drop:
                self.close_connection = True
                self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"co")
                return
            with m.lock:
                status, answer = m.answer(adr, req)
                delay = m.late.get(adr)
            self.server.served(self.connection)
            if delay:
                m.closing.wait(delay)
        data = answer.encode() if isinstance(answer, str) else answer
        try:
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
        finally:
            m.answered.set()


class _Server(http.server.ThreadingHTTPServer):
    # Closing joins the connection threads, after `IfmMaster.close` has shut
    # their sockets, so none outlives the fake.
    daemon_threads = False
    block_on_close = True

    def __init__(self, *args):
        super().__init__(*args)
        self.open = set()
        self.open_lock = threading.Lock()
        # A master serves requests in the order they arrive, whichever
        # connection brings them: connection -> the place of its request
        # read and not yet served.
        self.order = threading.Condition()
        self.turns = {}
        self.next_turn = 0

    def arrived(self, conn=None):
        """Gives the waiting requests their places: those of other
        connections that wait unread came first, then that of `conn`."""
        with self.open_lock:
            others = [s for s in self.open if s is not conn]
        with self.order:
            for s in others + [conn]:
                if s is not None and s not in self.turns and (s is conn or _unread(s)):
                    self.turns[s] = self.next_turn
                    self.next_turn += 1

    def served(self, conn):
        with self.order:
            if self.turns.pop(conn, None) is not None:
                self.order.notify_all()

    def wait_turn(self, conn, limit=1.0):
        """Waits (at most `limit` seconds) while another connection holds a
        request that came first: read and not yet served, or still unread
        (its bytes waiting in the socket)."""
        deadline = time.monotonic() + limit
        with self.order:
            mine = self.turns.get(conn)
            while mine is not None:
                if not any(t < mine for c, t in self.turns.items() if c is not conn):
                    with self.open_lock:
                        others = [s for s in self.open if s is not conn and s not in self.turns]
                    if not any(_unread(s) for s in others):
                        return
                left = deadline - time.monotonic()
                if left <= 0:
                    return
                self.order.wait(min(left, 0.005))

    def process_request(self, request, client_address):
        # What waits on the open connections came before this connection.
        self.arrived()
        with self.open_lock:
            self.open.add(request)
        super().process_request(request, client_address)

    def process_request_thread(self, request, client_address):
        try:
            super().process_request_thread(request, client_address)
        finally:
            with self.open_lock:
                self.open.discard(request)

    def handle_error(self, request, client_address):
        # A client that gave up (time-out, dropped connection) is no fault here.
        pass


class IfmMaster:
    def __init__(self, host="127.0.0.5", ports=4, port=0, tree=None, serve=True):
        self.tree = tree if tree is not None else default_tree(ports)
        self.values = default_values(ports)
        # Direct parameter page 1 of each device: IO-Link 1.1, vendor 310,
        # device 1234 + port.
        self.params = {(n, 0, 0): bytes([0, 0x1e, 0x1e, 0x09, 0x11, 0x82, 0x80, 0x01, 0x36,
                                         0, (1234 + n) >> 8, (1234 + n) & 0xff, 0, 0, 0, 0])
                       for n in range(1, ports + 1)}
        self.ds = {}
        self.chunk = 256
        self.streams = {}
        self.subscriptions = {}
        self.count_pd = False
        self.codes, self.item_codes, self.raw, self.status = {}, {}, {}, {}
        self.drop = set()
        self.late = {}
        self.answered = threading.Event()
        self.closing = threading.Event()
        self.requests, self.paths = [], []
        self.lock = threading.Lock()
        self.hold = threading.Event()
        self.hold.set()
        self.host = host
        self.server = None
        if not serve:  # answered through `answer` by a peer of another transport
            self.address = host
            return
        self.server = _Server((host, port), _Handler)
        self.server.timeout = 5
        self.server.master = self
        self.host = host
        self.address = f"{host}:{self.server.server_address[1]}"
        self._thread = threading.Thread(target=self.server.serve_forever,
                                        kwargs={"poll_interval": 0.05}, daemon=True)
        self._thread.start()

    def close(self):
        self.hold.set()
        self.closing.set()
        if self.server is None:
            return
        self.server.shutdown()
        with self.server.open_lock:
            for sock in list(self.server.open):
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
        self.server.server_close()
        self._thread.join(5)

    # -- what the tests read ------------------------------------------------

    def adrs(self):
        return [r.get("adr") if isinstance(r, dict) else None for r in self.requests]

    def find(self, adr):
        """The recorded requests for one address."""
        return [r for r in self.requests if isinstance(r, dict) and r.get("adr") == adr]

    def clear(self):
        with self.lock:
            self.requests.clear()

    # -- the tree -----------------------------------------------------------

    def node(self, adr):
        node = self.tree
        for ident in [p for p in adr.strip("/").split("/") if p]:
            for sub in node.get("subs", []):
                if sub.get("identifier") == ident:
                    node = sub
                    break
            else:
                return None
        return node

    # -- answers ------------------------------------------------------------

    def answer(self, adr, req):
        cid = req.get("cid")

        def reply(code=200, data=None, **extra):
            obj = {"cid": cid, "code": code}
            if data is not None:
                obj["data"] = data
            obj.update(extra)
            return 200, json.dumps(obj)

        if adr in self.status:
            return self.status[adr], ""
        if adr in self.raw:
            return 200, self.raw[adr]
        if adr in self.codes:
            code = self.codes[adr]
            extra = {}
            if isinstance(code, tuple):
                code, extra = code
            return reply(code, **extra)
        data = req.get("data") if isinstance(req.get("data"), dict) else {}
        if adr == "gettree":
            return reply(data=self.tree)
        if adr == "getdatamulti":
            out = {}
            for a in data.get("datatosend", []):
                key = a.lstrip("/")
                code = self.item_codes.get(key)
                if code is None:
                    code = 200 if key in self.values and self.values[key] is not None else 404
                out[a] = {"code": code, "data": self.values.get(key)} if code == 200 \
                    else {"code": code}
            return reply(data=out)
        head, _, svc = adr.rpartition("/")
        if svc == "getdata" and head in self.values:
            value = self.values[head]
            return reply(503) if value is None else reply(data={"value": value})
        if svc == "setdata" and head in self.values:
            node = self.node(head)
            if node is None or not any(s["identifier"] == "setdata"
                                       for s in node.get("subs", [])):
                return reply(404)
            self.values[head] = data.get("newvalue")
            return reply()
        if svc in ("iolreadacyclic", "iolwriteacyclic") and self.node(adr) is not None:
            port = int(adr.split("port[")[1].split("]")[0])
            key = (port, data.get("index"), data.get("subindex"))
            if svc == "iolwriteacyclic":
                self.params[key] = bytes.fromhex(data.get("value", ""))
                return reply()
            if key not in self.params:
                return reply(531, error="8011")
            return reply(data={"value": self.params[key].hex()})
        if "/datastorage/" in adr + "/" and self.node(adr) is not None:
            return self._datastorage(adr, svc, data, reply)
        if "/datachanged/" in adr:
            trigger, _, rest = adr.partition("/datachanged/")
            if self.node(trigger) is None:
                return reply(404)
            key = (trigger, data.get("callback"))
            if rest == "subscribe":
                self.subscriptions[key] = dict(data, _cid=cid)
                return reply()
            if rest == "unsubscribe":
                self.subscriptions.pop(key, None)
                return reply()
            if rest == "getsubscriptioninfo":
                return reply(data={"subscription": key in self.subscriptions})
            return reply(404)
        node = self.node(adr)
        if node is not None and node.get("type") == "service":
            return reply()
        return reply(404)

    def _datastorage(self, adr, svc, data, reply):
        port = int(adr.split("port[")[1].split("]")[0])
        image = self.ds.get(port, b"")
        if svc == "getdata":
            what = adr.split("/")[-2]
            if what == "chunksize":
                return reply(data={"value": self.chunk})
            return reply(data={"value": len(image)})
        if svc == "getblobdata":
            pos, length = data.get("pos", 0), data.get("length", 0)
            return reply(data={"data": base64.b64encode(image[pos:pos + length]).decode()})
        if svc == "start_stream_set":
            self.streams[port] = (data.get("size"), bytearray())
            return reply()
        if svc == "stream_set":
            size, buf = self.streams[port]
            buf += base64.b64decode(data.get("value", ""))
            if len(buf) >= size:
                self.ds[port] = bytes(buf)
            return reply()
        return reply(404)

    # -- pushes ---------------------------------------------------------------

    def send_push(self, url, data, timeout=3.0, pause=0.0):
        """Writes `data` (bytes, or a list of byte pieces sent `pause` seconds
        apart) to the callback URL, from this master's address, and waits
        until the listener has closed the connection. False when the listener
        cut the connection off while it was written."""
        import time
        host, port, _ = split_url(url)
        pieces = data if isinstance(data, list) else [data]
        with connect_from(self.host, (host, port), timeout) as s:
            try:
                for i, piece in enumerate(pieces):
                    if i and pause:
                        time.sleep(pause)
                    s.sendall(piece)
                s.shutdown(socket.SHUT_WR)
            except OSError:
                return False
            try:
                s.recv(1)  # the listener closes when it has read the message
            except OSError:
                pass
        return True

    def subscribers(self, trigger):
        with self.lock:
            return [dict(data) for (t, _), data in self.subscriptions.items() if t == trigger]

    def _notify(self, sub, srcurl, payload, eventno):
        doc = {"code": "event", "cid": sub.get("_cid"), "adr": "/talvox",
               "data": {"eventno": str(eventno), "srcurl": srcurl, "payload": payload}}
        host, port, path = split_url(sub["callback"])
        doc["adr"] = path
        self.send_push(sub["callback"], push_message(doc, path))

    def push_event(self, port, raw_hex, eventno=1):
        """Sends one IO-Link event of `port` (counted from 1) to its subscribers."""
        node = f"iolinkmaster/port[{port}]/iolinkdevice/iolinkevent"
        for sub in self.subscribers(node):
            self._notify(sub, "src/" + node, {"/" + node: {"code": 200, "data": raw_hex}},
                         eventno)
        self.values[node] = raw_hex

    def tick_timer(self, idx):
        node = f"timer[{idx}]/counter"
        with self.lock:
            self.values[node] = self.values.get(node, 0) + 1
            counter = self.values[node]
        for sub in self.subscribers(node):
            payload = {"/" + node: {"code": 200, "data": counter}}
            for adr in sub.get("datatosend", []):
                if adr:
                    value = self.values.get(adr.lstrip("/"))
                    if self.count_pd and adr.endswith("/pdin"):
                        value = "%04X" % (counter & 0xFFFF)  # each sample its own
                    payload[adr] = {"code": 200, "data": value}
            self._notify(sub, "src/" + node, payload, counter)
        return counter

    def run_timer(self, idx, interval, count):
        """Ticks timer `idx` `count` times, `interval` seconds apart, in a
        thread; returns the thread (joined by the caller)."""
        import time

        def run():
            due = time.monotonic()
            for _ in range(count):
                self.tick_timer(idx)
                due += interval
                pause = due - time.monotonic()
                if pause > 0:
                    time.sleep(pause)

        t = threading.Thread(target=run, daemon=True)
        t.start()
        return t

    def keep_pushing(self, port, raw_hex, interval, **how):
        """Pushes an IO-Link event of `port` (counted from 1) to its first
        subscriber every `interval` seconds the way a master does: over one
        kept-open connection, opening a new one only once it learns that the
        listener closed the last (see `Pusher` for `how`). Returns the running
        `Pusher`."""
        node = f"iolinkmaster/port[{port}]/iolinkdevice/iolinkevent"
        sub = self.subscribers(node)[0]
        _, _, path = split_url(sub["callback"])
        doc = {"code": "event", "cid": sub.get("_cid"), "adr": path,
               "data": {"eventno": "1", "srcurl": "src/" + node,
                        "payload": {"/" + node: {"code": 200, "data": raw_hex}}}}
        message = push_message(doc, path)
        return Pusher(self.host, sub["callback"], lambda n: message, interval, **how)

    def keep_ticking(self, idx, interval, **how):
        """As `keep_pushing`, with the timer data of timer `idx` to its first
        subscriber: each message counts the timer on and carries the counter
        and, as process data of every data address, the counter in hex (four
        digits)."""
        sub = self.subscribers(f"timer[{idx}]/counter")[0]
        return Pusher(self.host, sub["callback"], lambda n: self.timer_message(idx), interval,
                      **how)

    def timer_message(self, idx):
        """The bytes of the next push of timer `idx` to its first subscriber
        (the timer counted on): the counter and, as process data of every
        data address, the counter in hex (four digits)."""
        node = f"timer[{idx}]/counter"
        sub = self.subscribers(node)[0]
        _, _, path = split_url(sub["callback"])
        with self.lock:
            self.values[node] = self.values.get(node, 0) + 1
            counter = self.values[node]
        payload = {"/" + node: {"code": 200, "data": counter}}
        for adr in sub.get("datatosend", []):
            payload[adr] = {"code": 200, "data": "%04X" % (counter & 0xFFFF)}
        doc = {"code": "event", "cid": sub.get("_cid"), "adr": path,
               "data": {"eventno": str(counter), "srcurl": "src/" + node, "payload": payload}}
        return push_message(doc, path)

    def connect_to(self, url, timeout=3.0):
        """A connection to the callback URL from this master's address, kept
        open by the caller."""
        return connect_from(self.host, split_url(url)[:2], timeout)


class Pusher:
    """A master's pushes over kept-open connections, in a thread of its own:
    `sent` messages written whole over `connections` connections; `stop()`
    ends it. `make(n)` gives the bytes of the n-th message.

    With `check_close` (the default) the pusher looks for the listener's close
    before each write, as an HTTP client checks a kept connection before it
    reuses it; without, it learns that a connection ended only when a write
    fails. With `split`, the writes do not end where a message ends: each
    write is the rest of one message and the first `split` bytes of the next,
    as a stream may coalesce them."""

    def __init__(self, host, url, make, interval, check_close=True, split=None):
        self.host, self.make, self.interval = host, make, interval
        self.check_close, self.split = check_close, split
        self.target = split_url(url)[:2]
        self.sent = self.connections = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def stop(self):
        self._stop.set()
        self._thread.join(5)

    def _run(self):
        s = None
        n = 0
        pending = b""   # the start of the next message, written already
        message = self.make(n)
        while not self._stop.is_set():
            try:
                if s is not None and self.check_close and closed_by_peer(s):
                    s.close()
                    s = None
                if s is None:
                    s = connect_from(self.host, self.target, 3)
                    self.connections += 1
                    pending = b""
                if self.split is None:
                    s.sendall(message)
                    self.sent += 1
                    n += 1
                    message = self.make(n)
                else:
                    following = self.make(n + 1)
                    s.sendall(message[len(pending):] + following[:self.split])
                    self.sent += 1
                    n += 1
                    message, pending = following, following[:self.split]
            except OSError:
                if s is not None:
                    s.close()
                s = None
            self._stop.wait(self.interval)
        if s is not None:
            s.close()
