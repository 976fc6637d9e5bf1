// IfmIpBaseDriver: the one ifm base driver on Ethernet per process. It owns
// the HTTP pool and the per-master locks of the exchange, the tree cache and
// the listener bookkeeping, finds ifm masters and makes their drivers, and
// offers the request functions bound to its own exchange and correlation id.
//
// The exchange logs every request at the send/receive level with the
// credentials of its auth member masked, and reports a connection that broke
// off or a master that stays silent as CommException: a broken
// connection is no answer of the master, least of all "element absent".
#include "ifm.hpp"
#include "rest/rest_comm.hpp"
#include "address_locks.hpp"

#include <memory>
#include <vector>

namespace brevant::pelvane::ifm {
namespace {

using A = py::arg;

O u3_exceptions() { return global("urllib3").attr("exceptions"_n); }
double now() { return py::float_(global("time").attr("time"_n)()); }

// ---------------------------------------------------------------------------
// Construction and options

void init(O self, O driverPaths, O options, O portNumbering) {
    // Cleared first: an object refused here must not close the registered one.
    self.attr("_active"_n) = false;
    if (options.is_none()) options = py::dict();
    for (const char *name : {"_eventListenerThreads", "_eventListenerPorts", "_smobListenerPorts",
                             "_timerListenerAdrs", "_smobListenerDtMs", "_timerListenerDtMs"})
        py::setattr(self, name, py::dict());
    global("IfmBaseDriver").attr("__init__"_n)(self);
    if (is_true(registry().attr("checkBaseDriverActive"_n)(py::type::of(self))))
        raise_ostrel("DriverException",
                     text(self.attr("driverName"_n)()) + py::str(" already active."));
    for (const char *name : {"_hasConnErr", "_masterThreadLocks", "_pdStreamBuffer",
                             "_dataStreamBuffer", "_pdUnknownStreams"})
        py::setattr(self, name, py::dict());
    global("IfmIpCommDriver").attr("__init__"_n)(self);
    global("HttpBaseDriver").attr("__init__"_n)(self, driverPaths, options, portNumbering, 10.0);
    global("TcpListenerBaseDriver").attr("__init__"_n)(self, driverPaths, options, portNumbering,
                                                     10.0);
    self.attr("_version"_n) = "1.6.13";
    self.attr("_build"_n) = "0005";
    self.attr("_datum"_n) = "2024/11/21";
    self.attr("_lastEventCheckTime"_n) = py::dict();
    self.attr("_eventCheckDisabled"_n) = py::dict();
    self.attr("_active"_n) = true;
    self.attr("_smobUseTimer0"_n) = true;
    self.attr("_cbAdr"_n) = "/talvox";
    self.attr("_discoverRetries"_n) = 3;
    self.attr("_eventListenPort"_n) = 8080;
    self.attr("_maxConnections"_n) = 10;
    self.attr("_eventListenerMaxConnections"_n) = 20;
    self.attr("_smobEnabled"_n) = true;
    self.attr("_timersEnabled"_n) = py::make_tuple(1, 2);
    start_http_base(self, options);
}

O refreshOptions(O self, O given) {
    Options options(given);
    global("IoddBaseDriver").attr("refreshOptions"_n)(self, options.all());
    global("EthBaseDriver").attr("refreshOptions"_n)(self, options.all());
    O timeout = py::none();
    if (options.has("httpTimeout")) {
        host_log("deprecated", "'httpTimeout': use 'timeout' instead.");
        timeout = options["httpTimeout"];
    }
    if (options.has("timeout")) timeout = options["timeout"];
    options.take_int(self, "eventListenerPort", "_eventListenPort");
    options.take_int(self, "maxConnections", "_maxConnections");
    options.take_int(self, "eventListenerMaxConnections", "_eventListenerMaxConnections");
    options.take(global("IfmIpBaseDriver"), "discoverTimeout", "_discoverTimeout");
    options.take_int(self, "maxNumParallelDiscoveries", "_maxNumParallelDiscoveries");
    if (options.has("smobEnabled")) self.attr("_smobEnabled"_n) = py::bool_(is_true(options["smobEnabled"]));
    if (options.has("timersEnabled")) self.attr("_timersEnabled"_n) = py::tuple(options["timersEnabled"]);
    if (!timeout.is_none()) set_http_timeout(self, timeout);
    return py::none();
}

// ---------------------------------------------------------------------------
// The exchange

// The request text with the user and password of its auth member masked.
O masked(O data) {
    O t = data;
    if (py::isinstance<py::bytes>(t)) t = t.attr("decode"_n)("utf-8", "replace");
    return import("re"_n).attr("sub"_n)(R"re(("(?:user|passwd)"\s*:\s*)"(?:[^"\\]|\\.)*")re",
                                    "\\1\"***\"", text(t));
}

// A request or answer at the send/receive level, masked. Masking scans the
// whole text, so it is skipped when the host's logger would drop the line.
void log_exchange(const char *fmt, O address, O body) {
    O iodd = ostrel().attr("CommonDriverManager"_n).attr("iodd"_n);
    if (iodd.is_none()) return;
    O logger = iodd.attr("_logger"_n);
    if (drops_send_recv(logger)) return;
    log_to(logger, "debugSendRecv", fmt, address, masked(body));
}

[[noreturn]] void comm_failed(O address, const py::error_already_set &e) {
    restc::raise_in_context(ostrel().attr("CommException"_n),
                            py::str("ifm-IP ") + text(address) + py::str(": ") + text(e.value()),
                            e);
}

O sendRcv(O self, O address, O data, O /*stat*/, O /*auth*/, O /*noLock*/, O timeout,
          O /*wait*/) {
    self.attr("_lastEventCheckTime"_n)[address] = now();
    O lock = address_lock(self, address);
    O errors = self.attr("_hasConnErr"_n);
    O response;
    {
        AddressLockHold hold(lock, py::str("ifm-IP"), address);
        log_exchange("ifm-IP %s: send %s", address, data);
        try {
            response = self.attr("postHttp"_n)(address, data, py::none(), timeout);
        } catch (py::error_already_set &e) {
            O ex = u3_exceptions();
            if (e.matches(py::make_tuple(ex.attr("MaxRetryError"_n), ex.attr("ConnectTimeoutError"_n)))) {
                if (!is_true(errors.attr("get"_n)(address)))
                    host_log("debug", "ifm-IP %s: connection error", address);
                errors[address] = true;
                throw;
            }
            if (e.matches(ex.attr("HTTPError"_n))) comm_failed(address, e);
            throw;
        }
    }
    if (is_true(errors.attr("get"_n)(address)))
        host_log("debug", "ifm-IP %s: connection back again", address);
    errors[address] = false;
    O status = response.attr("status"_n);
    if (!status.equal(py::int_(200)))
        raise_ostrel("DriverException", py::str("Failed to read request for ") + text(address) +
                                            py::str(": ") + text(status));
    O body = response.attr("data"_n);
    log_exchange("ifm-IP %s: recv %s", address, body);
    return body;
}

// ---------------------------------------------------------------------------
// The request functions bound to this driver's exchange and correlation id

O b_getTlg(O self, O address, O adr, O stat, O data, O auth, O /*cid*/, O noLock) {
    return getTlg(address, self.attr("_sendRcv"_n), adr, stat, data, auth, self.attr("_cid"_n),
                  py::none(), noLock, py::int_(0));
}
O b_getTlgData(O self, O address, O adr, O stat, O data, O auth, O /*cid*/, O noLock) {
    return getTlgData(address, self.attr("_sendRcv"_n), adr, stat, data, auth, self.attr("_cid"_n),
                      py::none(), noLock, py::int_(0));
}
O b_getTlgValue(O self, O address, O adr, O stat, O data, O auth, O /*cid*/, O noLock) {
    return getTlgValue(address, self.attr("_sendRcv"_n), adr, stat, data, auth, self.attr("_cid"_n),
                       py::none(), noLock, py::int_(0));
}
O b_getTlgMulti(O self, O address, O adrs, O stat, O auth, O /*cid*/, O base, O strip,
                O noLock) {
    return getTlgMulti(address, self.attr("_sendRcv"_n), adrs, stat, auth, self.attr("_cid"_n),
                       base, strip, py::none(), noLock);
}
O b_setTlgValue(O self, O address, O adr, O stat, O value, O auth, O /*cid*/, O duration,
                O noLock) {
    return setTlgValue(address, self.attr("_sendRcv"_n), adr, stat, value, auth, self.attr("_cid"_n),
                       duration, py::none(), noLock, py::bool_(false));
}
O b_setTlgValueStr(O self, O address, O adr, O stat, O value, O auth, O /*cid*/, O duration,
                   O noLock) {
    return setTlgValue(address, self.attr("_sendRcv"_n), adr, stat, value, auth, self.attr("_cid"_n),
                       duration, py::none(), noLock, py::bool_(true));
}

// ---------------------------------------------------------------------------
// Masters

O discover(O self, O address, O options, O match) {
    return global("HttpBaseDriver").attr("discover"_n)(self, address, options, match, "00:02:01:");
}

O getMasterInfo(O self, O address, O stat, O noLock) {
    O tree = self.attr("_getTree"_n)(address, self.attr("_sendRcv"_n), stat, "noLock"_a = noLock);
    O info = global("IfmCommDriver")
                 .attr("_getMasterInfo"_n)(address, tree, py::none(), self.attr("_sendRcv"_n), stat,
                                         noLock);
    self.attr("_registerMasterIp"_n)(address);
    return info;
}

O discoveryBlink(O self, O target) {
    O address = global("IoddBaseDriver").attr("_targetToAddress"_n)(target);
    O stat = self.attr("_getStat"_n)(address, -1);
    self.attr("_getTlg"_n)(address, "firmware/signal", stat);
    return py::none();
}

O getMaster(O self, O target, O options, O connect) {
    O opts = self.attr("getOptions"_n)(options);
    try {
        return global("IfmIpMasterDriver")(self, target, opts, connect);
    } catch (py::error_already_set &e) {
        O ex = u3_exceptions();
        O opening = py::make_tuple(ex.attr("RequestError"_n), ex.attr("ConnectTimeoutError"_n),
                                   ex.attr("MaxRetryError"_n), global("socket").attr("gaierror"_n),
                                   import("json.decoder"_n).attr("JSONDecodeError"_n),
                                   ostrel().attr("CommException"_n));
        if (!e.matches(opening)) throw;
        restc::raise_in_context(ostrel().attr("CouldNotOpenMasterException"_n), text(e.value()), e);
    }
}

// The masters go before the listeners: disconnecting a master removes its
// push subscriptions and with the last of them stops the shared listener, so
// no master keeps pushing to a listener that is gone.
O close(O self) {
    for (auto m : registry().attr("getActiveMasterDrivers"_n)()) {
        O master = py::reinterpret_borrow<O>(m);
        if (!O(attr_or(master, "baseDrv"_n, py::none())).is(self)) continue;
        try {
            master.attr("disconnect"_n)("force"_a = true);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            host_log("error", "ifm-IP %s: disconnect at close failed: %s", master.attr("address"_n),
                     text(e.value()));
        }
    }
    return import("builtins"_n).attr("super"_n)(global("IfmIpBaseDriver"), self).attr("close"_n)();
}

}  // namespace

void log_request(const char *fmt, O address, O data) { log_exchange(fmt, address, data); }

// The pool is replaced while no exchange runs: every exchange holds the lock
// of its master's address, so holding them all keeps a request from being
// cut off half way by the swap.
void set_http_timeout(O self, O timeout) {
    self.attr("_httpTimeout"_n) = timeout;
    if (O(self.attr("_http"_n)).is_none()) return;
    std::vector<std::unique_ptr<AddressLockHold>> held;
    for (auto item : py::dict(address_locks(self)))
        held.push_back(std::make_unique<AddressLockHold>(py::reinterpret_borrow<O>(item.second),
                                                         py::str("ifm-IP"), item.first));
    O old = self.attr("_http"_n);
    self.attr("_http"_n) = py::none();
    self.attr("initHttp"_n)(self.attr("_maxConnections"_n));
    old.attr("clear"_n)();
}

void define_ifm_base(py::module_ &m) {
    O cls = m.attr("IfmIpBaseDriver"_n);
    O none = py::none();
    def(cls, "__init__", &init, A("driverPaths") = none, A("options") = none,
        A("portNumbering") = 0);
    def(cls, "refreshOptions", &refreshOptions, A("options"));
    def(cls, "_sendRcv", &sendRcv, A("address"), A("data"), A("stat") = none, A("auth") = none,
        A("noLock") = false, A("timeout") = 0, A("wait") = 0);
    def(cls, "_getTlgValue", &b_getTlgValue, A("address"), A("adr"), A("stat"),
        A("data") = none, A("auth") = none, A("cid") = -1, A("noLock") = false);
    def(cls, "_getTlgMulti", &b_getTlgMulti, A("address"), A("adrs"), A("stat"),
        A("auth") = none, A("cid") = -1, A("base") = "", A("strip") = none, A("noLock") = false);
    def(cls, "_getTlgData", &b_getTlgData, A("address"), A("adr"), A("stat"), A("data") = none,
        A("auth") = none, A("cid") = -1, A("noLock") = false);
    def(cls, "_setTlgValueStr", &b_setTlgValueStr, A("address"), A("adr"), A("stat"),
        A("value"), A("auth") = none, A("cid") = -1, A("duration") = none, A("noLock") = false);
    def(cls, "_setTlgValue", &b_setTlgValue, A("address"), A("adr"), A("stat"), A("value"),
        A("auth") = none, A("cid") = -1, A("duration") = none, A("noLock") = false);
    def(cls, "_getTlg", &b_getTlg, A("address"), A("adr"), A("stat"), A("data") = none,
        A("auth") = none, A("cid") = -1, A("noLock") = false);
    def(cls, "discover", &discover, A("address") = none, A("options") = none, A("match") = none);
    def(cls, "getMasterInfo", &getMasterInfo, A("address"), A("stat"), A("noLock") = false);
    def(cls, "discoveryBlink", &discoveryBlink, A("target"));
    def(cls, "getMaster", &getMaster, A("target"), A("options") = none, A("connect") = false);
    def(cls, "close", &close);
}

}  // namespace brevant::pelvane::ifm
