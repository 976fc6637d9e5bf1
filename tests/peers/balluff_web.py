"""A fake Balluff web-server master: the HTTP side of a Balluff IO-Link master.

Written from the pages and forms the master serves, not from the driver. One
`BalluffWeb` listens on 127.0.0.x with a port of the system's choosing and
serves:

- the start page "/" and, for the oldest page generation, "/home.htm": the
  identification table (a label cell ">Label:<" on one line, the value cell
  "<td>value</td>" on the next), the product name as a script assignment
  `var productName = "..."`, and the PLC connection cell
  `<td id="plcConnection">...</td>`;
- "/js/BniData.js" (newest generation: the product name as
  `Bni.tmpProductName = "..."`) and "/js/SvnRev.js" (`SvnRevision="..."`);
- "/log.htm": the web version row (or the AddSvnRev script block), the
  system uptime as RunTimeManip(milliseconds) and the free flash space;
- the forms: "/user.htm" (login with "Password", "Logout=Logout"),
  "/config.htm" (ModuleDesc, ModuleLoca, ModuleCont), "/reset" ("cnf=true"
  with HTTP basic authentication), "/intf.jsn" ("command=ClearLog");
- the JSON documents "/log.jsn" and "/index.jsn" (LED states).

`generation` is 2013, 2016 or 2017. `status[path]` forces an HTTP status
for a path (an error page, the form is not applied); paths in `missing`
answer 404 and labels in `omit` are left out of the pages. Every request is
recorded in `requests` with its method, path, headers and body.
"""
import base64
import json
import threading
import urllib.parse

from peers.loopback import LoopbackHttpServer, QuietHandler

LABELS_2013 = ["Order Code", "Module Description", "Module Location", "Firmware Revision",
               "Hardware Revision", "Device name", "IP Address", "Subnet Mask",
               "Gateway Address", "MAC Address", "Link Speed Port 1", "Link Speed Port 2"]
LABELS_2016 = ["Order Code", "Name", "Location", "Contact", "Firmware Revision",
               "Hardware Revision", "Station name", "IP Address", "Subnet Mask",
               "Gateway Address", "MAC Address", "Link Speed Port 1", "Link Speed Port 2"]

REASONS = {200: "OK", 401: "Unauthorized", 403: "Forbidden", 404: "Not Found",
           500: "Internal Server Error", 503: "Service Unavailable"}


def _table(values, labels, omit=()):
    rows = []
    for label in labels:
        if label in omit:
            continue
        rows.append('      <tr><td class="label">%s:</td>' % label)
        rows.append("        <td>%s</td></tr>" % values[label])
    return rows


class _Handler(QuietHandler):
    disable_nagle_algorithm = True   # headers and body go out at once

    def _serve(self):
        web = self.server.fake
        path = self.path
        with web.lock:
            body = self._record(web)["body"]
            forced = web.status.get(path)
            if forced is not None:
                status, data = forced, b"<html><body>Error %d</body></html>" % forced
            else:
                status, data = web.answer(self.command, path, body, self.headers)
        if isinstance(data, str):
            data = data.encode("utf-8")
        self._reply(status, data, "text/html", REASONS.get(status))

    do_GET = do_POST = _serve


class BalluffWeb(LoopbackHttpServer):
    def __init__(self, host="127.0.0.1", generation=2016, webVersion="1.5.2", numPorts=4):
        self.generation = generation
        self.webVersion = webVersion        # None: the AddSvnRev form of the log page
        self.svn = ("2.0.", "1234")         # log-page text and SvnRev.js revision
        self.productName = "BNI IOL-302-000-K006"
        self.uptimeMs = "123456"
        self.freeFlash = "1024 kB"
        self.plc = "Not connected"
        self.password = "balluff"
        self.user = ("admin", "secret-reboot")
        self.values = {
            "Order Code": "BNI0077", "Name": "Line 1", "Module Description": "Line 1",
            "Location": "Hall 3", "Module Location": "Hall 3", "Contact": "J. Doe",
            "Firmware Revision": "1.2", "Hardware Revision": "3", "Station name": "bni-1",
            "Device name": "bni-1", "IP Address": host, "Subnet Mask": "255.0.0.0",
            "Gateway Address": "0.0.0.0", "MAC Address": "00:19:31:AA:BB:CC",
            "Link Speed Port 1": "100 MBit", "Link Speed Port 2": "No link"}
        self.log = [[1, 3, "2024-01-01 12:00:00", 9, "System started"],
                    [2, 6, "2024-01-01 12:00:01", 4, "Device plugged"]]
        self.leds = {"p%02dLed" % n: "gnst" for n in range(2 * numPorts)}
        self.leds.update(US="gnst", UA="bkst", MODST="rdfl", NETST="bkst", US2="gnst", UA2="rdst")
        self.missing = set()                # paths answered 404
        self.omit = set()                   # labels left out of the pages
        self.status = {}
        self.requests = []
        self.reboots = 0
        self.lock = threading.Lock()
        self._serve_http(host, _Handler)

    # -- pages ----------------------------------------------------------------

    def _start_page(self):
        lines = ["<html><head><title>BNI</title>", "<script>"]
        if self.generation != 2017:
            lines.append('  var productName = "%s";' % self.productName)
        lines += ["</script></head><body>", "    <table>"]
        if self.generation != 2013:
            lines += _table(self.values, LABELS_2016, self.omit)
            lines.append('      <tr><td>PLC Connection:</td></tr><tr>')
            lines.append('      <td id="plcConnection">%s</td></tr>' % self.plc)
        lines += ["    </table>", "</body></html>"]
        return "\r\n".join(lines)

    def _home_page(self):
        lines = ["<html><body>", "    <table>"] + _table(self.values, LABELS_2013, self.omit)
        lines.append('      <td id="plcConnection">%s</td>' % self.plc)
        lines += ["    </table>", "</body></html>"]
        return "\n".join(lines)

    def _log_page(self):
        uptime = "System uptime" if self.generation >= 2017 else "System Uptime"
        lines = ["<html><head><script>"]
        if self.webVersion is None:
            lines += ["function AddSvnRev()", "{",
                      '  rev.textContent = "%s";' % self.svn[0], "}"]
        lines += ["</script></head><body><table>"]
        if self.webVersion is not None:
            lines += ["<tr><td>Web Version</td>", "<td>%s</td></tr>" % self.webVersion]
        lines += ["<tr><td>%s:</td>" % uptime,
                  "<td><script>RunTimeManip(%s)</script></td></tr>" % self.uptimeMs,
                  "<tr><td>Free flash space:</td>", "<td>%s</td></tr>" % self.freeFlash,
                  "</table></body></html>"]
        return "\n".join(lines)

    def _login_answer(self, code, message):
        return "\n".join([
            "<html><head><script>",
            "function chkDialog()",
            "{",
            '  switch ("%s")' % code,
            "  {",
            '    case "%s":' % code,
            "      // result of the last request",
            "      var msg;",
            '      msg = "%s";' % message,
            "      break;",
            "  }",
            "}",
            "</script></head><body onload=\"chkDialog()\"></body></html>"])

    # -- requests -------------------------------------------------------------

    def _authorised(self, headers):
        value = headers.get("Authorization") or ""
        if not value.startswith("Basic "):
            return False
        try:
            user, _, password = base64.b64decode(value[6:]).decode().partition(":")
        except ValueError:
            return False
        return (user, password) == self.user

    def answer(self, method, path, body, headers):
        if path in self.missing:
            return 404, "<html>Not Found</html>"
        form = dict(urllib.parse.parse_qsl(body.decode("utf-8"), keep_blank_values=True))
        if method == "GET":
            if path == "/":
                return 200, self._start_page()
            if path == "/home.htm" and self.generation == 2013:
                return 200, self._home_page()
            if path == "/js/BniData.js" and self.generation == 2017:
                return 200, 'var Bni = {};\nBni.tmpProductName = "%s";\n' % self.productName
            if path == "/js/SvnRev.js":
                return 200, 'var SvnRevision="%s";\n' % self.svn[1]
            if path == "/log.htm":
                return 200, self._log_page()
            if path == "/log.jsn":
                return 200, json.dumps(self.log if self.log else ["No entries"])
            if path == "/index.jsn":
                return 200, json.dumps([self.leds, {"other": 1}])
        elif path == "/user.htm":
            if form.get("Logout") == "Logout":
                return 200, self._login_answer("2", "Logged out.")
            if form.get("Password") == self.password:
                return 200, self._login_answer("0", "Successfully logged in.")
            return 200, self._login_answer("1", "Wrong password.")
        elif path == "/config.htm":
            fields = {"ModuleDesc": ("Name", "Module Description"),
                      "ModuleLoca": ("Location", "Module Location"),
                      "ModuleCont": ("Contact",)}
            for field, keys in fields.items():
                if field in form:
                    for key in keys:
                        self.values[key] = form[field]
            return 200, "<html>saved</html>"
        elif path == "/reset":
            if not self._authorised(headers):
                return 401, "<html>Unauthorized</html>"
            if form.get("cnf") == "true":
                self.reboots += 1
            return 200, "<html>rebooting</html>"
        elif path == "/intf.jsn":
            if form.get("command") == "ClearLog":
                self.log = []
            return 200, "{}"
        return 404, "<html>Not Found</html>"

    def posts(self, path):
        return [r for r in self.requests if r["method"] == "POST" and r["path"] == path]
