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

#include <memory>
#include <vector>

namespace brevant::pelvane::ifm {
namespace {

using A = py::arg;

O u3_exceptions() { return global("urllib3").attr("exceptions"); }
double now() { return py::float_(global("time").attr("time")()); }

// ---------------------------------------------------------------------------
// Construction and options

void init(O self, O driverPaths, O options, O portNumbering) {
    // Cleared first: an object refused here must not close the registered one.
    self.attr("_active") = false;
    if (options.is_none()) options = py::dict();
    for (const char *name : {"_eventListenerThreads", "_eventListenerPorts", "_smobListenerPorts",
                             "_timerListenerAdrs", "_smobListenerDtMs", "_timerListenerDtMs"})
        py::setattr(self, name, py::dict());
    global("IfmBaseDriver").attr("__init__")(self);
    if (is_true(registry().attr("checkBaseDriverActive")(py::type::of(self))))
        raise_ostrel("DriverException",
                     text(self.attr("driverName")()) + py::str(" already active."));
    for (const char *name : {"_hasConnErr", "_masterThreadLocks", "_pdStreamBuffer",
                             "_dataStreamBuffer", "_pdUnknownStreams"})
        py::setattr(self, name, py::dict());
    global("IfmIpCommDriver").attr("__init__")(self);
    global("HttpBaseDriver").attr("__init__")(self, driverPaths, options, portNumbering, 10.0);
    global("TcpListenerBaseDriver").attr("__init__")(self, driverPaths, options, portNumbering,
                                                     10.0);
    self.attr("_version") = "1.6.13";
    self.attr("_build") = "0005";
    self.attr("_datum") = "2024/11/21";
    self.attr("_lastEventCheckTime") = py::dict();
    self.attr("_eventCheckDisabled") = py::dict();
    self.attr("_active") = true;
    self.attr("_smobUseTimer0") = true;
    self.attr("_cbAdr") = "/talvox";
    self.attr("_discoverRetries") = 3;
    self.attr("_eventListenPort") = 8080;
    self.attr("_maxConnections") = 10;
    self.attr("_eventListenerMaxConnections") = 20;
    self.attr("_smobEnabled") = true;
    self.attr("_timersEnabled") = py::make_tuple(1, 2);
    start_http_base(self, options);
}

O refreshOptions(O self, O given) {
    Options options(given);
    global("IoddBaseDriver").attr("refreshOptions")(self, options.all());
    global("EthBaseDriver").attr("refreshOptions")(self, options.all());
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
    if (options.has("smobEnabled")) self.attr("_smobEnabled") = py::bool_(is_true(options["smobEnabled"]));
    if (options.has("timersEnabled")) self.attr("_timersEnabled") = py::tuple(options["timersEnabled"]);
    if (!timeout.is_none()) set_http_timeout(self, timeout);
    return py::none();
}

// ---------------------------------------------------------------------------
// The exchange

// The request text with the user and password of its auth member masked.
O masked(O data) {
    O t = data;
    if (py::isinstance<py::bytes>(t)) t = t.attr("decode")("utf-8", "replace");
    return import("re").attr("sub")(R"re(("(?:user|passwd)"\s*:\s*)"(?:[^"\\]|\\.)*")re",
                                    "\\1\"***\"", text(t));
}

constexpr long kSendRecvLevel = 11;

// A request or answer at the send/receive level, masked. Masking scans the
// whole text, so it is skipped when the host's logger would drop the line.
void log_exchange(const char *fmt, O address, O body) {
    O iodd = ostrel().attr("CommonDriverManager").attr("iodd");
    if (iodd.is_none()) return;
    O logger = iodd.attr("_logger");
    O level = py::getattr(logger, "_logLevel", py::none());
    if (py::isinstance<py::int_>(level) && level.cast<long>() < kSendRecvLevel) return;
    log_to(logger, "debugSendRecv", fmt, address, masked(body));
}

// The lock of one master address; two threads meeting a new address get the
// same one (setdefault keeps the first).
O address_lock(O self, O address) {
    O locks = self.attr("_masterThreadLocks");
    O lock = locks.attr("get")(address);
    if (!lock.is_none()) return lock;
    return locks.attr("setdefault")(address, global("threading").attr("Lock")());
}

[[noreturn]] void comm_failed(O address, const py::error_already_set &e) {
    restc::raise_in_context(ostrel().attr("CommException"),
                            py::str("ifm-IP ") + text(address) + py::str(": ") + text(e.value()),
                            e);
}

O sendRcv(O self, O address, O data, O /*stat*/, O /*auth*/, O /*noLock*/, O timeout,
          O /*wait*/) {
    self.attr("_lastEventCheckTime")[address] = now();
    O lock = address_lock(self, address);
    O errors = self.attr("_hasConnErr");
    O response;
    {
        LockHold hold(lock);
        log_exchange("ifm-IP %s: send %s", address, data);
        try {
            response = self.attr("postHttp")(address, data, py::none(), timeout);
        } catch (py::error_already_set &e) {
            O ex = u3_exceptions();
            if (e.matches(py::make_tuple(ex.attr("MaxRetryError"), ex.attr("ConnectTimeoutError")))) {
                if (!is_true(errors.attr("get")(address)))
                    host_log("debug", "ifm-IP %s: connection error", address);
                errors[address] = true;
                throw;
            }
            if (e.matches(ex.attr("HTTPError"))) comm_failed(address, e);
            throw;
        }
    }
    if (is_true(errors.attr("get")(address)))
        host_log("debug", "ifm-IP %s: connection back again", address);
    errors[address] = false;
    O status = response.attr("status");
    if (!status.equal(py::int_(200)))
        raise_ostrel("DriverException", py::str("Failed to read request for ") + text(address) +
                                            py::str(": ") + text(status));
    O body = response.attr("data");
    log_exchange("ifm-IP %s: recv %s", address, body);
    return body;
}

// ---------------------------------------------------------------------------
// The request functions bound to this driver's exchange and correlation id

O b_getTlg(O self, O address, O adr, O stat, O data, O auth, O /*cid*/, O noLock) {
    return getTlg(address, self.attr("_sendRcv"), adr, stat, data, auth, self.attr("_cid"),
                  py::none(), noLock, py::int_(0));
}
O b_getTlgData(O self, O address, O adr, O stat, O data, O auth, O /*cid*/, O noLock) {
    return getTlgData(address, self.attr("_sendRcv"), adr, stat, data, auth, self.attr("_cid"),
                      py::none(), noLock, py::int_(0));
}
O b_getTlgValue(O self, O address, O adr, O stat, O data, O auth, O /*cid*/, O noLock) {
    return getTlgValue(address, self.attr("_sendRcv"), adr, stat, data, auth, self.attr("_cid"),
                       py::none(), noLock, py::int_(0));
}
O b_getTlgMulti(O self, O address, O adrs, O stat, O auth, O /*cid*/, O base, O strip,
                O noLock) {
    return getTlgMulti(address, self.attr("_sendRcv"), adrs, stat, auth, self.attr("_cid"),
                       base, strip, py::none(), noLock);
}
O b_setTlgValue(O self, O address, O adr, O stat, O value, O auth, O /*cid*/, O duration,
                O noLock) {
    return setTlgValue(address, self.attr("_sendRcv"), adr, stat, value, auth, self.attr("_cid"),
                       duration, py::none(), noLock, py::bool_(false));
}
O b_setTlgValueStr(O self, O address, O adr, O stat, O value, O auth, O /*cid*/, O duration,
                   O noLock) {
    return setTlgValue(address, self.attr("_sendRcv"), adr, stat, value, auth, self.attr("_cid"),
                       duration, py::none(), noLock, py::bool_(true));
}

// ---------------------------------------------------------------------------
// Masters

O discover(O self, O address, O options, O match) {
    return global("HttpBaseDriver").attr("discover")(self, address, options, match, "00:02:01:");
}

O getMasterInfo(O self, O address, O stat, O noLock) {
    O tree = self.attr("_getTree")(address, self.attr("_sendRcv"), stat, "noLock"_a = noLock);
    O info = global("IfmCommDriver")
                 .attr("_getMasterInfo")(address, tree, py::none(), self.attr("_sendRcv"), stat,
                                         noLock);
    self.attr("_registerMasterIp")(address);
    return info;
}

O discoveryBlink(O self, O target) {
    O address = global("IoddBaseDriver").attr("_targetToAddress")(target);
    O stat = self.attr("_getStat")(address, -1);
    self.attr("_getTlg")(address, "firmware/signal", stat);
    return py::none();
}

O getMaster(O self, O target, O options, O connect) {
    O opts = self.attr("getOptions")(options);
    try {
        return global("IfmIpMasterDriver")(self, target, opts, connect);
    } catch (py::error_already_set &e) {
        O ex = u3_exceptions();
        O opening = py::make_tuple(ex.attr("RequestError"), ex.attr("ConnectTimeoutError"),
                                   ex.attr("MaxRetryError"), global("socket").attr("gaierror"),
                                   import("json.decoder").attr("JSONDecodeError"),
                                   ostrel().attr("CommException"));
        if (!e.matches(opening)) throw;
        restc::raise_in_context(ostrel().attr("CouldNotOpenMasterException"), text(e.value()), e);
    }
}

// The masters go before the listeners: disconnecting a master removes its
// push subscriptions and with the last of them stops the shared listener, so
// no master keeps pushing to a listener that is gone.
O close(O self) {
    for (auto m : registry().attr("getActiveMasterDrivers")()) {
        O master = py::reinterpret_borrow<O>(m);
        if (!O(py::getattr(master, "baseDrv", py::none())).is(self)) continue;
        try {
            master.attr("disconnect")("force"_a = true);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            host_log("error", "ifm-IP %s: disconnect at close failed: %s", master.attr("address"),
                     text(e.value()));
        }
    }
    return import("builtins").attr("super")(global("IfmIpBaseDriver"), self).attr("close")();
}

}  // namespace

void log_request(const char *fmt, O address, O data) { log_exchange(fmt, address, data); }

// The pool is replaced while no exchange runs: every exchange holds the lock
// of its master's address, so holding them all keeps a request from being
// cut off half way by the swap.
void set_http_timeout(O self, O timeout) {
    self.attr("_httpTimeout") = timeout;
    if (O(self.attr("_http")).is_none()) return;
    std::vector<std::unique_ptr<LockHold>> held;
    for (auto lock : py::list(O(self.attr("_masterThreadLocks")).attr("values")()))
        held.push_back(std::make_unique<LockHold>(py::reinterpret_borrow<O>(lock)));
    O old = self.attr("_http");
    self.attr("_http") = py::none();
    self.attr("initHttp")(self.attr("_maxConnections"));
    old.attr("clear")();
}

void define_ifm_base(py::module_ &m) {
    O cls = m.attr("IfmIpBaseDriver");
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
