// HttpBaseDriver: one urllib3 pool manager per base driver, and `_sendRcv`,
// the JSON request of the HTTP families to one master, serialised per master
// address, with the connection-error bookkeeping of `_hasConnErr`.
//
// Bodies are logged with their secret values masked: login and password
// requests of the families go through here, and so do answers that carry
// session tokens.
#include "transport/ip/ip_transport.hpp"
#include "transport/ip/socket_deadlines.hpp"

#include <chrono>
#include <optional>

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
        value = value.attr("decode"_n)("utf-8", "replace");
    else if (!py::isinstance<py::str>(value))
        value = text(value);
    O re = import("re"_n);
    O flags = re.attr("IGNORECASE"_n);
    value = re.attr("sub"_n)(kJsonSecret, "\\1\"***\"", value, "flags"_a = flags);
    value = re.attr("sub"_n)(kFormSecret, "\\1***", value, "flags"_a = flags);
    return py::str(value);
}

namespace {

O http_class() { return global("HttpBaseDriver"); }

// A request or answer body at level debugSendRecv, masked. Masking scans the
// whole body, so it is skipped when the host's logger would drop the line.
void log_body(O logger, const char *fmt, O name, O address, O body) {
    if (drops_send_recv(logger)) return;
    log_to(logger, "debugSendRecv", fmt, name, address, masked(body));
}
O u3_exceptions() { return global("urllib3").attr("exceptions"_n); }

// ---------------------------------------------------------------------------
// Construction, pool, connected masters

void Http_init(O self, O driverPaths, O options, O portNumbering, O timeout) {
    self.attr("_active"_n) = false;
    self.attr("_http"_n) = py::none();
    self.attr("_connected"_n) = py::list();
    self.attr("_hasConnErr"_n) = py::dict();
    self.attr("_firstPing"_n) = true;
    self.attr("_version"_n) = py::none();
    self.attr("_build"_n) = py::none();
    self.attr("_datum"_n) = py::none();
    self.attr("_httpTimeout"_n) = timeout;
    self.attr("_maxNumParallelDiscoveries"_n) = 32;
    // The families create these two before their first request; made here
    // too when absent, so a family that forgets gets working bookkeeping
    // rather than a failing request.
    if (!py::hasattr(self, "_masterThreadLocks"_n)) self.attr("_masterThreadLocks"_n) = py::dict();
    if (!py::hasattr(self, "_lastEventCheckTime"_n)) self.attr("_lastEventCheckTime"_n) = py::dict();
    // Scan workers still running are stopped with the driver (close).
    self.attr("_discoveryWorkers"_n) = py::list();
    self.attr("_discoveryStop"_n) = global("threading").attr("Event"_n)();
    global("IoddBaseDriver").attr("__init__"_n)(self, driverPaths, options, portNumbering);
    global("EthBaseDriver").attr("__init__"_n)(self);
}

O initHttp(O self, O maxsize) {
    if (O(self.attr("_http"_n)).is_none())
        self.attr("_http"_n) = global("urllib3").attr("PoolManager"_n)(
            "maxsize"_a = maxsize, "timeout"_a = self.attr("_httpTimeout"_n), "block"_a = true);
    return py::none();
}

// Workers of an address scan that outlived it get a bounded time to finish;
// those that have not started their probe yet leave at once.
void stop_discovery_workers(O self) {
    O workers = py::getattr(self, "_discoveryWorkers"_n, py::none());
    if (workers.is_none()) return;
    self.attr("_discoveryStop"_n).attr("set"_n)();
    O clock = global("time").attr("monotonic"_n);
    double deadline = clock().cast<double>() + 10.0;
    for (auto worker : py::list(workers)) {
        double left = deadline - clock().cast<double>();
        if (left <= 0) break;
        if (is_true(worker.attr("is_alive"_n)())) worker.attr("join"_n)(left);
    }
}

O Http_close(O self) {
    stop_discovery_workers(self);
    O pool = self.attr("_http"_n);
    if (!pool.is_none()) pool.attr("clear"_n)();
    // The next class's close: the root's, or that of the family's other
    // transport (UDP socket, listeners), which ends in the root's.
    super_of(http_class(), self).attr("close"_n)();
    return py::none();
}

O isConnected(O self, O address) {
    return py::bool_(is_true(self.attr("_connected"_n).attr("__contains__"_n)(address)));
}

[[noreturn]] void internal_error() { driver_error(py::str("Internal error. Please contact support")); }

O addConnected(O self, O address) {
    if (is_true(self.attr("isConnected"_n)(address))) internal_error();
    self.attr("_connected"_n).attr("append"_n)(address);
    return py::none();
}

O removeConnected(O self, O address) {
    if (!is_true(self.attr("isConnected"_n)(address))) internal_error();
    self.attr("_connected"_n).attr("remove"_n)(address);
    return py::none();
}

// ---------------------------------------------------------------------------
// Requests

O getHttp(O self, O addr, O headers, O timeout) {
    return self.attr("_reqHttp"_n)("GET", addr, py::none(), headers, timeout);
}

O postHttp(O self, O addr, O body, O headers, O timeout) {
    return self.attr("_reqHttp"_n)("POST", addr, body, headers, timeout);
}

O deleteHttp(O self, O addr, O body, O headers, O timeout) {
    return self.attr("_reqHttp"_n)("DELETE", addr, body, headers, timeout);
}

// The host part of a request address ("host" or "host:port", before the
// path) must name a host and nothing more: a master address from outside
// must not bring user information, a second host or a path of its own into
// the URL.
void check_host(O host, O shown) {
    // Compiled once; kept for the life of the process.
    static py::object *pattern = new py::object(import("re"_n).attr("compile"_n)(
        R"([A-Za-z0-9._\-]+(:[0-9]{1,5})?|\[[0-9A-Fa-f:.]+\](:[0-9]{1,5})?)"));
    O match = pattern->attr("fullmatch"_n)(text(host));
    if (match.is_none())
        driver_error(percent("Invalid master address in request: %r", py::make_tuple(shown)));
}

// ---------------------------------------------------------------------------
// One exchange, bounded
//
// A time-out bounds each receive, not the exchange: a master that sends a
// little before each time-out runs out, or a body without end, would hold the
// caller (and the lock of its master) for as long as it likes. So one request
// has one deadline, and its reply one size cap. The body is read here, in
// pieces, and the socket is shut down at the deadline, so a receive that is
// waiting returns at once.

// IO-Link replies are small; this leaves room for a master's web pages and
// its own API description.
constexpr long kMaxReplyBytes = 4L * 1024 * 1024;
constexpr long kReadPiece = 64 * 1024;
// urllib3's default retry policy: three retries after the first attempt.
constexpr int kDefaultAttempts = 4;

// Deadlines are kept on the steady clock, as the socket watcher keeps them.
using Clock = std::chrono::steady_clock;

// Seconds as a number, or nothing (no bound) for values that are none.
std::optional<double> seconds_of(O value) {
    if (value.is_none()) return std::nullopt;
    try {
        double s = py::float_(value).cast<double>();
        if (s > 0) return s;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
    }
    return std::nullopt;
}

// The bound of one exchange: the request's own time-out (no retries), or the
// pool's time-out for every attempt that the pool's retry policy allows.
std::optional<double> exchange_seconds(O self, O timeout) {
    if (is_true(timeout)) return seconds_of(timeout);
    O pool = self.attr("_http"_n);
    O kw = py::getattr(pool, "connection_pool_kw", py::none());
    O t = py::isinstance<py::dict>(kw) ? O(kw.attr("get"_n)("timeout", self.attr("_httpTimeout"_n)))
                                       : O(self.attr("_httpTimeout"_n));
    std::optional<double> each = seconds_of(t);
    if (!each) return std::nullopt;
    return *each * kDefaultAttempts;
}

// Drops the connection of a reply that is not read to its end: it must not
// go back to the pool in the middle of a body, but its place in the pool
// must (with blocking pools, a lost place would stall later requests).
void drop_connection(O response) {
    try {
        response.attr("close"_n)();
        response.attr("release_conn"_n)();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

// The descriptor of the socket a reply is read from, or -1 when it has none
// (or the pool's objects do not show it).
int socket_fd(O response) {
    try {
        O conn = py::getattr(response, "connection"_n, py::none());
        O sock = conn.is_none() ? O(py::none()) : O(py::getattr(conn, "sock"_n, py::none()));
        if (sock.is_none()) return -1;
        return py::int_(sock.attr("fileno"_n)()).cast<int>();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return -1;
    }
}

// The deadline of one reply's socket, withdrawn when the reply is done with.
class ReplyDeadline {
public:
    ReplyDeadline(O response, double seconds) {
        int fd = socket_fd(response);
        if (fd >= 0) watch_ = watch_socket(fd, seconds);
    }
    ReplyDeadline(const ReplyDeadline &) = delete;
    ReplyDeadline &operator=(const ReplyDeadline &) = delete;
    ~ReplyDeadline() { passed(); }
    // Ends the watch; true when the deadline passed and the socket was shut.
    bool passed() {
        if (watch_.id) {
            fired_ = unwatch_socket(watch_);
            watch_ = {};
        }
        return fired_;
    }

private:
    SocketWatch watch_;
    bool fired_ = false;
};

O master_of(O addr) { return text(addr).attr("split"_n)("/", 1)[py::int_(0)]; }

[[noreturn]] void too_slow(O addr, O url, double bound) {
    O message = percent("HTTP exchange with %s not complete within %g s",
                        py::make_tuple(master_of(addr), bound));
    // The cause says what happened in urllib3's terms: the exchange timed
    // out. `_sendRcv` counts it as a lost connection, as it does urllib3's.
    O cause = u3_exceptions().attr("ReadTimeoutError"_n)(py::none(), url, message);
    O exc = ostrel().attr("CommException"_n)(message);
    exc.attr("__cause__"_n) = cause;
    PyErr_SetObject(py::type::of(exc).ptr(), exc.ptr());
    throw py::error_already_set();
}

[[noreturn]] void too_large(O addr) {
    raise_ostrel("CommException", percent("HTTP reply of %s larger than %d bytes",
                                          py::make_tuple(master_of(addr), kMaxReplyBytes)));
}

// The announced length of a body, when it is a number.
std::optional<long long> announced_length(O headers) {
    O value = headers.attr("get"_n)("Content-Length");
    if (value.is_none()) return std::nullopt;
    try {
        return py::int_(text(value).attr("strip"_n)()).cast<long long>();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_OverflowError)) throw;
        return std::nullopt;
    }
}

// The reply whole, its body read before `deadline` (none: no time bound) and
// within the size cap. The socket's deadline shuts it down when it passes, so
// a receive that waits returns at once.
O read_reply(O response, O meth, O addr, O url, std::optional<Clock::time_point> deadline,
             double bound) {
    O headers = response.attr("headers"_n);
    auto announced = announced_length(headers);
    if (announced && *announced > kMaxReplyBytes) {
        drop_connection(response);
        too_large(addr);
    }
    std::optional<ReplyDeadline> watch;
    if (deadline) {
        double left = std::chrono::duration<double>(*deadline - Clock::now()).count();
        if (left <= 0) {
            drop_connection(response);
            too_slow(addr, url, bound);
        }
        watch.emplace(response, left);
    }
    auto passed = [&] { return watch && watch->passed(); };
    // A body of announced length, not encoded, is read at once: its size is
    // known to be within the cap. Any other is read in pieces and counted.
    O encoding = headers.attr("get"_n)("Content-Encoding");
    const bool whole = announced && (encoding.is_none() || !is_true(encoding));

    py::list pieces;
    long long size = 0;
    bool complete = false;
    try {
        if (whole) {
            response.attr("read"_n)("cache_content"_a = true);
            complete = true;
        }
        while (!complete) {
            O piece = response.attr("read"_n)(kReadPiece);
            // A reply without a body to read gives None.
            py::ssize_t n = piece.is_none() ? 0 : py::len(piece);
            complete = n == 0;
            size += n;
            if (size > kMaxReplyBytes) {
                passed();
                drop_connection(response);
                too_large(addr);
            }
            if (n) pieces.append(piece);
            if (!complete && deadline && Clock::now() >= *deadline) break;
        }
    } catch (py::error_already_set &e) {
        bool fired = passed();
        drop_connection(response);
        if (fired && e.matches(PyExc_Exception)) too_slow(addr, url, bound);
        throw;
    }
    // A socket shut at its deadline ends a body without a length as the
    // end of the body would: only what the deadline says counts.
    if (passed() || !complete) {
        drop_connection(response);
        too_slow(addr, url, bound);
    }
    if (whole) return response;
    // A complete answer, as a request that reads its body at once returns it.
    return global("urllib3").attr("HTTPResponse"_n)(
        "body"_a = import("io"_n).attr("BytesIO"_n)(py::bytes("").attr("join"_n)(pieces)),
        "headers"_a = headers, "status"_a = response.attr("status"_n),
        "version"_a = response.attr("version"_n), "reason"_a = response.attr("reason"_n),
        "preload_content"_a = true, "decode_content"_a = false, "request_method"_a = meth,
        "request_url"_a = url);
}

O reqHttp(O self, O meth, O addr, O body, O headers, O timeout) {
    check_host(master_of(addr), addr);
    if (O(self.attr("_http"_n)).is_none()) self.attr("initHttp"_n)();
    O url = py::str("http://") + text(addr);
    O pool = self.attr("_http"_n);
    std::optional<double> bound = exchange_seconds(self, timeout);
    std::optional<Clock::time_point> deadline;
    if (bound)
        deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(*bound));
    O response;
    if (is_true(timeout))
        response = pool.attr("request"_n)(meth, url, "body"_a = body, "headers"_a = headers,
                                          "timeout"_a = timeout, "retries"_a = false,
                                          "preload_content"_a = false);
    else
        response = pool.attr("request"_n)(meth, url, "body"_a = body, "headers"_a = headers,
                                          "preload_content"_a = false);
    return read_reply(response, meth, addr, url, deadline, bound.value_or(0));
}

// The lock of one master address. Two threads that meet a new address at the
// same moment must end up with the same lock: setdefault stores the first
// and hands it to both (no Python code runs inside it for text keys).
O address_lock(O self, O address) {
    O locks = self.attr("_masterThreadLocks"_n);
    O lock = locks.attr("get"_n)(address);
    if (is_true(lock)) return lock;
    O made = global("threading").attr("Lock"_n)();
    lock = locks.attr("setdefault"_n)(address, made);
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
    O lastTimes = py::getattr(self, "_lastEventCheckTime"_n, py::none());
    if (py::isinstance<py::dict>(lastTimes)) lastTimes[address] = now();
    O logger = host_logger();
    O lock = address_lock(self, address);
    O name = self.attr("driverName"_n)();
    O url = address + adr;
    O errors = self.attr("_hasConnErr"_n);

    O response;
    {
        LockHold hold(lock);
        if (is_true(data))
            log_body(logger, "%s %s: send %s", name, address, data);
        else if (!drops_send_recv(logger))
            log_to(logger, "debugSendRecv", "%s %s: req", name, address);
        py::dict headers;
        headers["Content-Type"] = "application/json";
        O ReqMode = http_class().attr("ReqMode"_n);
        bool post = is_true(data) || (!req.is_none() && req.equal(ReqMode.attr("REQ_POST"_n)));
        bool del = !post && !req.is_none() && req.equal(ReqMode.attr("REQ_DELETE"_n));
        try {
            if (post || del) {
                if (is_true(auth)) headers["Authorization"] = auth;
                response = self.attr(post ? "postHttp" : "deleteHttp")(url, data, headers, timeout);
            } else {
                response = self.attr("getHttp"_n)(url, headers, timeout);
            }
        } catch (py::error_already_set &e) {
            O ex = u3_exceptions();
            O lost = py::make_tuple(ex.attr("MaxRetryError"_n), ex.attr("ConnectTimeoutError"_n),
                                    ex.attr("ReadTimeoutError"_n));
            // An exchange past its bound timed out as well: its CommException
            // carries the read time-out (see too_slow).
            if (is_or_carries(e, lost) && is_true(self.attr("isConnected"_n)(address))) {
                if (!is_true(errors.attr("get"_n)(address)))
                    log_to(logger, "debug", "%s %s: connection error", name, address);
                errors[address] = true;
            }
            throw;
        }
    }

    if (is_true(errors.attr("get"_n)(address)))
        log_to(logger, "debug", "%s %s: connection back again", name, address);
    errors[address] = false;

    O body = response.attr("data"_n);
    if (py::isinstance<py::bytes>(body)) body = body.attr("decode"_n)("utf-8");
    if (body.is_none()) body = py::str("");
    O status = response.attr("status"_n);
    long code = status.cast<long>();
    bool json_error = py::isinstance<py::str>(body) && is_true(body) &&
                      is_true(body.attr("startswith"_n)("{")) &&
                      is_true(body.attr("__contains__"_n)("\"code\":"));
    if ((200 <= code && code <= 204) || json_error) {
        log_body(logger, "%s %s: recv %s", name, address, body);
        return body;
    }
    driver_error(py::str("Failed to read request for ") + text(address) + py::str(": ") +
                 text(py::int_(code)));
}

}  // namespace

void define_http_transport(py::module_ &m) {
    O cls = m.attr("HttpBaseDriver"_n);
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
