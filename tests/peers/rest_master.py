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
- any other path: `routes[path]`, a pair (status, body text or None), or
  404 with the error object of code 103.

`ports` is a list of dictionaries, one per port counting from 0.

Every request is recorded (method, path, headers, body) in `requests`;
`replace(path, status, body)` sets a route. The server socket and every
connection have a time-out.
"""
import http.server
import json
import threading
import urllib.parse

ROOT = "/iolink/v1/"


class _Handler(http.server.BaseHTTPRequestHandler):
    timeout = 5
    protocol_version = "HTTP/1.1"
    # Header and body leave in separate writes: with Nagle's algorithm on,
    # each answer would wait for the client's delayed acknowledgement.
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def _answer(self):
        m = self.server.master
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        with m.lock:
            m.requests.append(dict(method=self.command, path=self.path,
                                   headers=dict(self.headers), body=body))
            status, answer = m.route(self.command, self.path)
        data = answer.encode() if isinstance(answer, str) else (answer or b"")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if data:
            self.wfile.write(data)

    do_GET = do_POST = do_DELETE = _answer


class RestMaster:
    def __init__(self, host="127.0.0.3"):
        self.gateway = {"vendorName": "Fake", "productName": "REST gateway",
                        "macAddress": "00:02:72:00:00:01"}
        self.master = {"vendorName": "Fake", "vendorId": 888,
                       "productName": "REST master", "serialNumber": "S1",
                       "firmwareRevision": "1.2.3"}
        self.events = []
        self.ports = [self.new_port() for _ in range(4)]
        self.routes = {}
        self.requests = []
        self.lock = threading.Lock()
        self.server = http.server.ThreadingHTTPServer((host, 0), _Handler)
        self.server.daemon_threads = True
        self.server.timeout = 5
        self.server.master = self
        self.address = f"{host}:{self.server.server_address[1]}"
        self._thread = threading.Thread(target=self.server.serve_forever,
                                        kwargs={"poll_interval": 0.05}, daemon=True)
        self._thread.start()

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

    def route(self, method, path):
        if path in self.routes:
            return self.routes[path]
        parsed = urllib.parse.urlsplit(path)
        if method == "GET" and parsed.path == ROOT + "gateway/identification":
            return 200, json.dumps(self.gateway)
        if method == "GET" and parsed.path == ROOT + "masters/1/identification":
            return 200, json.dumps(self.master)
        if method == "GET" and parsed.path == ROOT + "gateway/events":
            query = urllib.parse.parse_qs(parsed.query)
            bottom = int(query.get("bottom", ["5"])[0])
            return 200, json.dumps(list(reversed(self.events))[:bottom])
        answer = self._port_route(method, parsed.path, self.requests[-1]["body"])
        if answer is not None:
            return answer
        return 404, json.dumps({"code": 103, "text": "Resource not found"})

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

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self._thread.join(5)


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
