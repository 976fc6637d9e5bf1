"""A fake master with the JSON integration for IO-Link REST interface.

`RestMaster` serves HTTP on one loopback address, under "/iolink/v1/":

- GET gateway/identification: `gateway` (JSON);
- GET masters/1/identification: `master` (JSON);
- GET gateway/events?bottom=N: the N newest entries of `events` (a list kept
  oldest first), newest first;
- GET masters/1/capabilities: "numberOfPorts", the length of `ports`;
- GET and POST masters/1/ports/N/configuration, GET .../status: the port's
  "configuration" (a POST merges its body in) and "status"; GET and POST
  .../datastorage: the port's "datastorage" object (a POST replaces it);
- devices/master1portN/...: GET identification; GET and POST
  parameters/I[/subindices/S]/value from the port's "params" (a dictionary
  (index, subindex) -> list of byte values; a missing one answers with the
  IO-Link error 0x8011); GET processdata/getdata/value and
  processdata/setdata/value, the port's "getdata" and "setdata"; POST
  processdata/value, recorded and taken as "setdata"; POST
  blockparametrization: each parameter read from or written to "params"
  (a missing one fails with the IO-Link error 0x8011 without a text);
- POST masters/1/identification: the tags of the body merged into `master`;
  POST gateway/reboot and gateway/reset: recorded in `services`;
- GET openapi: `openapi`, the master's own API description, when set (a SICK
  master serves one); otherwise the 404 error object below;
- any other path: `routes[path]`, a pair (status, body text or None, or a
  slow `Trickle` body of peers.http_peer), or 404 with the error object of
  code 103.

Vendors (`vendor`), told apart by the MAC address of the gateway:

- "balluff": POST /api/balluff/v1/users/login with {"username", "password"}
  answers {"JSESSIONID": id} with a new session id when the pair is one of
  `users`, else 401 with the error object of code 150. Changes need the
  session: a POST or DELETE without "Authorization: Bearer <id>" of a live
  session answers 403 with the error object of code 150 (`require_session`;
  reads stay open).
- "sick": services under /api/ whose replies carry a status header,
  {"header": {"status", "message"}, "data": ...}: POST crown/ac/FindMe with
  {"data": {"Start": b}} sets `find_me`; GET and POST PortOwnerN_Fieldbus
  read and write `owners[N - 1]`. `sick_failure` = (status, message) makes
  every SICK service answer with that status.

`ports` is a list of dictionaries, one per port counting from 0.

`hold`: an Event that, while cleared, makes every answer wait (at most
`HOLD_LIMIT` seconds); the request is recorded before the wait.

Every request is recorded (method, path, headers, body) in `requests`;
`replace(path, status, body)` sets a route; `sent()` lists the requests with
their bodies parsed, `clear()` forgets them. The server socket and every
connection have a time-out.
"""
import itertools
import json
import secrets
import threading
import urllib.parse

from peers.http_peer import Trickle, send_trickle
from peers.loopback import LoopbackHttpServer, QuietHandler

ROOT = "/iolink/v1/"
LOGIN = "/api/balluff/v1/users/login"
MACS = {None: "00:02:72:00:00:01", "balluff": "00:19:31:00:00:01",
        "sick": "00:06:77:00:00:01"}
DENIED = json.dumps({"code": 150, "text": "Permission denied"})
HOLD_LIMIT = 5.0


class _Handler(QuietHandler):
    def _answer(self):
        m = self.server.fake
        with m.lock:
            request = self._record(m)
        if not m.hold.is_set():
            m.hold.wait(HOLD_LIMIT)
        with m.lock:
            status, answer = m.route(self.command, self.path, request)
        if isinstance(answer, Trickle):
            send_trickle(self, status, answer, m.stopping)
        else:
            self._reply(status, answer)

    do_GET = do_POST = do_DELETE = _answer


class RestMaster(LoopbackHttpServer):
    def __init__(self, host="127.0.0.3", vendor=None):
        self.gateway = {"vendorName": "Fake", "productName": "REST gateway",
                        "macAddress": MACS[vendor]}
        self.master = {"vendorName": "Fake", "vendorId": 888,
                       "productName": "REST master", "serialNumber": "S1",
                       "firmwareRevision": "1.2.3"}
        self.events = []
        self.ports = [self.new_port() for _ in range(4)]
        self.routes = {}
        self.requests = []
        self.services = []
        self.openapi = None
        # Balluff login and sessions
        self.users = {"admin": "pw-admin"}
        self.sessions = set()
        self.require_session = vendor == "balluff"
        self._ids = itertools.count(1)
        # SICK services
        self.owners = [0] * len(self.ports)
        self.find_me = None
        self.sick_failure = None
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.hold = threading.Event()
        self.hold.set()
        self._serve_http(host, _Handler)

    def close(self):
        self.hold.set()
        self.stopping.set()
        super().close()

    @staticmethod
    def new_port():
        return {"configuration": {"mode": "IOLINK_AUTOSTART",
                                  "iqConfiguration": "DIGITAL_INPUT"},
                "status": {"statusInfo": "DEVICE_ONLINE"},
                "identification": {"vendorId": 26, "deviceId": 5},
                "params": {(0, 0): [0] * 16},
                "getdata": {"iolink": {"valid": True, "value": [1, 2]}, "iqValue": False},
                "setdata": {"iqValue": False},
                "datastorage": {}}

    def replace(self, path, status, body):
        self.routes[path] = (status, body)

    def route(self, method, path, request):
        if path in self.routes:
            return self.routes[path]
        parsed = urllib.parse.urlsplit(path)
        data = json.loads(request["body"]) if request["body"] else None
        if method == "POST" and parsed.path == LOGIN:
            return self._login(data)
        if method in ("POST", "DELETE") and self.require_session \
                and not self._in_session(request["headers"]):
            return 403, DENIED
        if parsed.path.startswith("/api/"):
            return self._sick(method, parsed.path[len("/api/"):], data)
        if method == "GET" and parsed.path == ROOT + "gateway/identification":
            return 200, json.dumps(self.gateway)
        if method == "GET" and parsed.path == ROOT + "masters/1/identification":
            return 200, json.dumps(self.master)
        if method == "POST" and parsed.path == ROOT + "masters/1/identification":
            self.master.update(data or {})
            return 204, None
        if method == "POST" and parsed.path in (ROOT + "gateway/reboot", ROOT + "gateway/reset"):
            self.services.append(parsed.path[len(ROOT):])
            return 204, None
        if method == "GET" and parsed.path == ROOT + "openapi" and self.openapi is not None:
            return 200, json.dumps(self.openapi)
        if method == "GET" and parsed.path == ROOT + "gateway/events":
            query = urllib.parse.parse_qs(parsed.query)
            bottom = int(query.get("bottom", ["5"])[0])
            return 200, json.dumps(list(reversed(self.events))[:bottom])
        answer = self._port_route(method, parsed.path, request["body"])
        if answer is not None:
            return answer
        return 404, json.dumps({"code": 103, "text": "Resource not found"})

    # Balluff

    def _login(self, data):
        if not isinstance(data, dict) or \
                self.users.get(data.get("username")) != data.get("password"):
            return 401, DENIED
        session = f"sess{next(self._ids)}-{secrets.token_hex(8)}"
        self.sessions.add(session)
        return 200, json.dumps({"JSESSIONID": session})

    def _in_session(self, headers):
        auth = {k.lower(): v for k, v in headers.items()}.get("authorization", "")
        return auth.startswith("Bearer ") and auth[len("Bearer "):] in self.sessions

    # SICK

    def _envelope(self, data=None):
        status, message = self.sick_failure or (0, "OK")
        return 200, json.dumps({"header": {"status": status, "message": message},
                                "data": data})

    def _sick(self, method, name, data):
        if name == "crown/ac/FindMe" and method == "POST":
            if self.sick_failure is None:
                self.find_me = data["data"]["Start"]
            return self._envelope()
        owner = name.startswith("PortOwner") and name.endswith("_Fieldbus")
        number = name[len("PortOwner"):-len("_Fieldbus")] if owner else ""
        if not number.isdigit() or not 1 <= int(number) <= len(self.owners):
            return 404, json.dumps({"code": 103, "text": "Resource not found"})
        if method == "POST":
            if self.sick_failure is None:
                self.owners[int(number) - 1] = data["data"][name]
            return self._envelope()
        return self._envelope({name: self.owners[int(number) - 1]})

    def _port(self, number):
        n = int(number) - 1
        return self.ports[n] if 0 <= n < len(self.ports) else None

    def _port_route(self, method, path, body):
        if not path.startswith(ROOT):
            return None
        parts = path[len(ROOT):].split("/")
        data = json.loads(body) if body else None
        if parts == ["masters", "1", "capabilities"] and method == "GET":
            return 200, json.dumps({"numberOfPorts": len(self.ports)})
        if len(parts) == 5 and parts[:3] == ["masters", "1", "ports"]:
            port = self._port(parts[3]) if parts[3].isdigit() else None
            if port is None:
                return None
            if parts[4] == "configuration" and method == "POST":
                port["configuration"].update(data or {})
                return 204, None
            if parts[4] == "datastorage" and method == "POST":
                port["datastorage"] = data
                return 204, None
            if parts[4] in ("configuration", "status", "datastorage") and method == "GET":
                return 200, json.dumps(port[parts[4]])
            return None
        if len(parts) < 3 or parts[0] != "devices" or not parts[1].startswith("master1port"):
            return None
        number = parts[1][len("master1port"):]
        port = self._port(number) if number.isdigit() else None
        if port is None:
            return None
        rest = parts[2:]
        if rest == ["identification"] and method == "GET":
            return 200, json.dumps(port["identification"])
        if rest[0] == "parameters" and rest[-1] == "value":
            index = int(rest[1])
            sub = int(rest[3]) if len(rest) == 5 and rest[2] == "subindices" else 0
            if method == "POST":
                port["params"][(index, sub)] = list(data["value"])
                return 204, None
            if (index, sub) not in port["params"]:
                return 500, json.dumps({"code": 301, "text": "ISDU error",
                                        "iolinkError": {"code": 0x8011}})
            return 200, json.dumps({"value": port["params"][(index, sub)]})
        if rest == ["blockparametrization"] and method == "POST":
            return 200, json.dumps([self._block_item(port, data["direction"], p)
                                    for p in data["parameters"]])
        if rest[:2] == ["processdata", "value"] and method == "POST":
            port["setdata"] = data
            return 204, None
        if rest[0] == "processdata" and rest[1:] in (["getdata", "value"],
                                                     ["setdata", "value"]):
            return 200, json.dumps(port[rest[1]])
        return None

    @staticmethod
    def _block_item(port, direction, param):
        ident = param["identifier"]
        key = (ident["index"], ident.get("subIndex", 0))
        if direction == "write":
            port["params"][key] = list(param["content"]["value"])
            return {"identifier": ident, "result": {"parameterExchangeResult": "WRITE_SUCCESS"}}
        if key not in port["params"]:
            return {"identifier": ident, "result": {
                "parameterExchangeResult": "READ_FAILED",
                "iolinkError": {"code": 0x8011, "text": ""}}}
        return {"identifier": ident, "result": {"parameterExchangeResult": "READ_SUCCESS",
                                                "content": {"value": port["params"][key]}}}

    def paths(self):
        with self.lock:
            return [r["path"] for r in self.requests]

    def sent(self, method=None):
        """The requests so far as (method, path, body parsed as JSON or None),
        optionally of one method."""
        with self.lock:
            return [(r["method"], r["path"], json.loads(r["body"]) if r["body"] else None)
                    for r in self.requests if method is None or r["method"] == method]

    def clear(self):
        """Forgets the requests so far."""
        with self.lock:
            self.requests.clear()



def install_paths(monkeypatch, cls):
    """The path builders of the REST master driver that identification and
    event reading use, where the driver class does not have them yet."""
    builders = {
        "_getGatewayAdr": lambda: ROOT + "gateway/",
        "_getGatewayEventAdr": lambda: ROOT + "gateway/events",
        "_getMasterAdr": lambda masterNumber, base=None: f"{ROOT}masters/{masterNumber}/",
    }
    for name, fn in builders.items():
        if not hasattr(cls, name):
            monkeypatch.setattr(cls, name, staticmethod(fn), raising=False)
