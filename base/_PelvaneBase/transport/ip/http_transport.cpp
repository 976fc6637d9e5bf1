// HttpBaseDriver: one urllib3 pool manager per base driver, and `_sendRcv`,
// the JSON request of the HTTP families to one master, serialised per master
// address, with the connection-error bookkeeping of `_hasConnErr`.
//
// Bodies are logged with their secret values masked: login and password
// requests of the families go through here, and so do answers that carry
// session tokens.
#include "transport/ip/ip_transport.hpp"

namespace brevant::ip_transport {

// JSON members and form fields whose names mark a secret ("password",
// "newPassword", "token", "Authorization", session ids such as
// "JSESSIONID", ...), with their values.
static const char *const kJsonSecret =
    R"re(("[^"\\]*(?:passw|pwd|secret|token|auth|credential|session|cookie)[^"\\]*"\s*:\s*)("(?:[^"\\]|\\.)*"|[^\s,}\]]+))re";
static const char *const kFormSecret =
    R"re(((?:^|[&?\s])[\w.-]*(?:passw|pwd|secret|token|auth|credential|session|cookie)[\w.-]*=)[^&\s]*)re";

py::str masked(py::handle body) {
    O value = py::reinterpret_borrow<O>(body);
    if (py::isinstance<py::bytes>(value))
        value = value.attr("decode")("utf-8", "replace");
    else if (!py::isinstance<py::str>(value))
        value = text(value);
    O re = import("re");
    O flags = re.attr("IGNORECASE");
    value = re.attr("sub")(kJsonSecret, "\\1\"***\"", value, "flags"_a = flags);
    value = re.attr("sub")(kFormSecret, "\\1***", value, "flags"_a = flags);
    return py::str(value);
}

namespace {

O http_class() { return global("HttpBaseDriver"); }

constexpr int kSendRecvLevel = 11;

// A request or answer body at level debugSendRecv, masked. Masking scans the
// whole body, so it is skipped when the host's logger would drop the line.
void log_body(O logger, const char *fmt, O name, O address, O body) {
    O level = py::getattr(logger, "_logLevel", py::none());
    if (py::isinstance<py::int_>(level) && level.cast<long>() < kSendRecvLevel) return;
    log_to(logger, "debugSendRecv", fmt, name, address, masked(body));
}
O u3_exceptions() { return global("urllib3").attr("exceptions"); }

// ---------------------------------------------------------------------------
// Construction, pool, connected masters

void Http_init(O self, O driverPaths, O options, O portNumbering, O timeout) {
    self.attr("_active") = false;
    self.attr("_http") = py::none();
    self.attr("_connected") = py::list();
    self.attr("_hasConnErr") = py::dict();
    self.attr("_firstPing") = true;
    self.attr("_version") = py::none();
    self.attr("_build") = py::none();
    self.attr("_datum") = py::none();
    self.attr("_httpTimeout") = timeout;
    self.attr("_maxNumParallelDiscoveries") = 32;
    // The families create these two before their first request; made here
    // too when absent, so a family that forgets gets working bookkeeping
    // rather than a failing request.
    if (!py::hasattr(self, "_masterThreadLocks")) self.attr("_masterThreadLocks") = py::dict();
    if (!py::hasattr(self, "_lastEventCheckTime")) self.attr("_lastEventCheckTime") = py::dict();
    // Scan workers still running are stopped with the driver (close).
    self.attr("_discoveryWorkers") = py::list();
    self.attr("_discoveryStop") = global("threading").attr("Event")();
    global("IoddBaseDriver").attr("__init__")(self, driverPaths, options, portNumbering);
    global("EthBaseDriver").attr("__init__")(self);
}

O initHttp(O self, O maxsize) {
    if (O(self.attr("_http")).is_none())
        self.attr("_http") = global("urllib3").attr("PoolManager")(
            "maxsize"_a = maxsize, "timeout"_a = self.attr("_httpTimeout"), "block"_a = true);
    return py::none();
}

// Workers of an address scan that outlived it get a bounded time to finish;
// those that have not started their probe yet leave at once.
void stop_discovery_workers(O self) {
    O workers = py::getattr(self, "_discoveryWorkers", py::none());
    if (workers.is_none()) return;
    self.attr("_discoveryStop").attr("set")();
    O clock = global("time").attr("monotonic");
    double deadline = clock().cast<double>() + 10.0;
    for (auto worker : py::list(workers)) {
        double left = deadline - clock().cast<double>();
        if (left <= 0) break;
        if (is_true(worker.attr("is_alive")())) worker.attr("join")(left);
    }
}

O Http_close(O self) {
    stop_discovery_workers(self);
    O pool = self.attr("_http");
    if (!pool.is_none()) pool.attr("clear")();
    // The next class's close: the root's, or that of the family's other
    // transport (UDP socket, listeners), which ends in the root's.
    super_of(http_class(), self).attr("close")();
    return py::none();
}

O isConnected(O self, O address) {
    return py::bool_(is_true(self.attr("_connected").attr("__contains__")(address)));
}

[[noreturn]] void internal_error() { driver_error(py::str("Internal error. Please contact support")); }

O addConnected(O self, O address) {
    if (is_true(self.attr("isConnected")(address))) internal_error();
    self.attr("_connected").attr("append")(address);
    return py::none();
}

O removeConnected(O self, O address) {
    if (!is_true(self.attr("isConnected")(address))) internal_error();
    self.attr("_connected").attr("remove")(address);
    return py::none();
}

// ---------------------------------------------------------------------------
// Requests

O getHttp(O self, O addr, O headers, O timeout) {
    return self.attr("_reqHttp")("GET", addr, py::none(), headers, timeout);
}

O postHttp(O self, O addr, O body, O headers, O timeout) {
    return self.attr("_reqHttp")("POST", addr, body, headers, timeout);
}

O deleteHttp(O self, O addr, O body, O headers, O timeout) {
    return self.attr("_reqHttp")("DELETE", addr, body, headers, timeout);
}

// The host part of a request address ("host" or "host:port", before the
// path) must name a host and nothing more: a master address from outside
// must not bring user information, a second host or a path of its own into
// the URL.
void check_host(O host, O shown) {
    O match = import("re").attr("fullmatch")(
        R"([A-Za-z0-9._\-]+(:[0-9]{1,5})?|\[[0-9A-Fa-f:.]+\](:[0-9]{1,5})?)", text(host));
    if (match.is_none())
        driver_error(percent("Invalid master address in request: %r", py::make_tuple(shown)));
}

O reqHttp(O self, O meth, O addr, O body, O headers, O timeout) {
    check_host(text(addr).attr("split")("/", 1)[py::int_(0)], addr);
    if (O(self.attr("_http")).is_none()) self.attr("initHttp")();
    O url = py::str("http://") + text(addr);
    O pool = self.attr("_http");
    if (is_true(timeout))
        return pool.attr("request")(meth, url, "body"_a = body, "headers"_a = headers,
                                    "timeout"_a = timeout, "retries"_a = false);
    return pool.attr("request")(meth, url, "body"_a = body, "headers"_a = headers);
}

// The lock of one master address. Two threads that meet a new address at the
// same moment must end up with the same lock: setdefault stores the first
// and hands it to both (no Python code runs inside it for text keys).
O address_lock(O self, O address) {
    O locks = self.attr("_masterThreadLocks");
    O lock = locks.attr("get")(address);
    if (is_true(lock)) return lock;
    O made = global("threading").attr("Lock")();
    lock = locks.attr("setdefault")(address, made);
    if (!is_true(lock)) {
        locks[address] = made;
        lock = made;
    }
    return lock;
}

O sendRcv(O self, O address, O adr, O data, O /*stat*/, O auth, O /*noLock*/, O timeout,
          O /*wait*/, O req) {
    // The TMG IP family keeps a single poll time under this name; only a
    // table of addresses is written here.
    check_host(address, address);
    O lastTimes = py::getattr(self, "_lastEventCheckTime", py::none());
    if (py::isinstance<py::dict>(lastTimes)) lastTimes[address] = now();
    O logger = host_logger();
    O lock = address_lock(self, address);
    O name = self.attr("driverName")();
    O url = address + adr;
    O errors = self.attr("_hasConnErr");

    O response;
    {
        LockHold hold(lock);
        if (is_true(data))
            log_body(logger, "%s %s: send %s", name, address, data);
        else
            log_to(logger, "debugSendRecv", "%s %s: req", name, address);
        py::dict headers;
        headers["Content-Type"] = "application/json";
        O ReqMode = http_class().attr("ReqMode");
        bool post = is_true(data) || (!req.is_none() && req.equal(ReqMode.attr("REQ_POST")));
        bool del = !post && !req.is_none() && req.equal(ReqMode.attr("REQ_DELETE"));
        try {
            if (post || del) {
                if (is_true(auth)) headers["Authorization"] = auth;
                response = self.attr(post ? "postHttp" : "deleteHttp")(url, data, headers, timeout);
            } else {
                response = self.attr("getHttp")(url, headers, timeout);
            }
        } catch (py::error_already_set &e) {
            O ex = u3_exceptions();
            O lost = py::make_tuple(ex.attr("MaxRetryError"), ex.attr("ConnectTimeoutError"),
                                    ex.attr("ReadTimeoutError"));
            if (e.matches(lost) && is_true(self.attr("isConnected")(address))) {
                if (!is_true(errors.attr("get")(address)))
                    log_to(logger, "debug", "%s %s: connection error", name, address);
                errors[address] = true;
            }
            throw;
        }
    }

    if (is_true(errors.attr("get")(address)))
        log_to(logger, "debug", "%s %s: connection back again", name, address);
    errors[address] = false;

    O body = response.attr("data");
    if (py::isinstance<py::bytes>(body)) body = body.attr("decode")("utf-8");
    if (body.is_none()) body = py::str("");
    O status = response.attr("status");
    long code = status.cast<long>();
    bool json_error = py::isinstance<py::str>(body) && is_true(body) &&
                      is_true(body.attr("startswith")("{")) &&
                      is_true(body.attr("__contains__")("\"code\":"));
    if ((200 <= code && code <= 204) || json_error) {
        log_body(logger, "%s %s: recv %s", name, address, body);
        return body;
    }
    driver_error(py::str("Failed to read request for ") + text(address) + py::str(": ") +
                 text(py::int_(code)));
}

}  // namespace

void define_http_transport(py::module_ &m) {
    O cls = m.attr("HttpBaseDriver");
    O none = py::none();
    auto A = [](const char *name) { return py::arg(name); };
    def(cls, "__init__", &Http_init, A("driverPaths") = none, A("options") = none,
        A("portNumbering") = 0, A("timeout") = 5.0);
    def(cls, "close", &Http_close);
    def(cls, "isConnected", &isConnected, A("address"));
    def(cls, "addConnected", &addConnected, A("address"));
    def(cls, "removeConnected", &removeConnected, A("address"));
    def(cls, "initHttp", &initHttp, A("maxsize") = 3,
        py::doc("maxsize: max number of concurrent connections"));
    def(cls, "getHttp", &getHttp, A("addr"), A("headers"), A("timeout") = 0);
    def(cls, "postHttp", &postHttp, A("addr"), A("body"), A("headers"), A("timeout") = 0);
    def(cls, "deleteHttp", &deleteHttp, A("addr"), A("body"), A("headers"), A("timeout") = 0);
    def(cls, "_reqHttp", &reqHttp, A("meth"), A("addr"), A("body"), A("headers"),
        A("timeout") = 0);
    def(cls, "_sendRcv", &sendRcv, A("address"), A("adr"), A("data"), A("stat") = none,
        A("auth") = none, A("noLock") = false, A("timeout") = 0, A("wait") = 0,
        A("req") = none);
}

}  // namespace brevant::ip_transport
