// What an ifm master on Ethernet is told to push, and what the base driver
// expects to receive: the listener registries of the base driver (one shared
// listener per callback address), the callback address and URL of a master,
// the IO-Link event subscriptions of ports, the timer subscriptions that push
// process data, and the SMOB settings.
//
// The registry and the master are kept in step: a port is registered with the
// listener before the master is told to push to it (so the master never
// pushes to an address where nobody of ours listens), and the registration
// goes again when the master refuses.
#include "ifm.hpp"

namespace brevant::pelvane::ifm {
namespace {

using A = py::arg;

O common_drivers() { return global("IoddBaseDriver").attr("commonDrivers"_n); }
O comm() { return global("IfmCommDriver"); }
O base_of(O self) { return self.attr("baseDrv"_n); }
O talvox_exception() { return ostrel().attr("TalvoxException"_n); }

bool contains(O container, O value) { return is_true(container.attr("__contains__"_n)(value)); }

// ---------------------------------------------------------------------------
// Registry queries of the base driver

O getEventListenerAddrPorts(O self, O netAddr) {
    return self.attr("_eventListenerPorts"_n).attr("get"_n)(netAddr);
}
O getSmobListenerAddrPorts(O self, O netAddr) {
    return self.attr("_smobListenerPorts"_n).attr("get"_n)(netAddr);
}
O getTimerListenerAddrAdrs(O self, O netAddr) {
    return self.attr("_timerListenerAdrs"_n).attr("get"_n)(netAddr);
}
O getSmobListenerDtMs(O self, O address) {
    return self.attr("_smobListenerDtMs"_n).attr("get"_n)(address, 0);
}
O getTimerListenerDtMs(O self, O tmr, O address) {
    return self.attr("_timerListenerDtMs"_n).attr("get"_n)(py::make_tuple(address, tmr), 0);
}

O getTimerActiveIndexes(O self, O address) {
    py::list result;
    for (auto item : O(self.attr("_timerListenerDtMs"_n)).attr("items"_n)()) {
        O key = item[py::int_(0)], dt = item[py::int_(1)];
        O idx = key[py::int_(1)];
        if (!contains(result, idx) && is_true(dt) && O(key[py::int_(0)]).equal(address))
            result.append(idx);
    }
    return result;
}

O hasSubscribedPort(O address, O port, O portList) {
    if (port.is_none()) return py::bool_(is_true(portList));
    O ports = portList.attr("get"_n)(address);
    if (ports.is_none() || !is_true(ports)) return py::bool_(false);
    return py::bool_(contains(ports, port));
}
O hasEventSubscribedPort(O self, O address, O port) {
    return hasSubscribedPort(address, port, self.attr("_eventSubscribedPorts"_n));
}
O hasTimerSubscribedPort(O self, O address, O port) {
    return hasSubscribedPort(address, port, self.attr("_timerSubscribedPorts"_n));
}

// ---------------------------------------------------------------------------
// Registration onto the shared listener

O shared_registries(O self) {
    return py::make_tuple(self.attr("_smobListenerPorts"_n), self.attr("_timerListenerAdrs"_n),
                          self.attr("_eventListenerPorts"_n));
}

void start_one(O self, O address, O port, O netAddr, const char *name, O portAdr, O portList,
               O subscribed, O dtMs, O dtMsAdr, O listenerDtMs) {
    self.attr("_startListener"_n)(address, port, netAddr, name, self.attr("_eventListenerThreads"_n),
                                portAdr, portList, subscribed, self.attr("_eventListener"_n), dtMs,
                                dtMsAdr, listenerDtMs, true);
}

void stop_one(O self, O address, O port, O netAddr, const char *name, O portAdr, O portList,
              O subscribed, O dtMsAdr, O listenerDtMs) {
    self.attr("_stopListener"_n)(address, port, netAddr, name, self.attr("_eventListenerThreads"_n),
                               portAdr, portList, subscribed, dtMsAdr, listenerDtMs,
                               shared_registries(self));
}

O startEventListener(O self, O address, O port, O netAddr) {
    start_one(self, address, port, netAddr, "event", py::make_tuple(address, port),
              self.attr("_eventListenerPorts"_n), self.attr("_eventSubscribedPorts"_n), py::none(),
              py::none(), py::none());
    return py::none();
}
O stopEventListener(O self, O address, O port, O netAddr) {
    stop_one(self, address, port, netAddr, "event", py::make_tuple(address, port),
             self.attr("_eventListenerPorts"_n), self.attr("_eventSubscribedPorts"_n), py::none(),
             py::none());
    return py::none();
}

O startTimerListener(O self, O address, O tmr, O adrs, O dtMs, O netAddr) {
    O key = py::make_tuple(address, tmr);
    for (auto adr : adrs)
        start_one(self, address, O(py::reinterpret_borrow<O>(adr)), netAddr, "timer",
                  py::make_tuple(address, tmr, adr), self.attr("_timerListenerAdrs"_n),
                  self.attr("_timerSubscribedPorts"_n), dtMs, key, self.attr("_timerListenerDtMs"_n));
    return py::none();
}

// A period entry goes with the last registration that used it: a timer or
// SMOB that serves nobody must not look busy while other registrations keep
// the shared listener running. It goes also when stopping the listener
// fails or is cut short once the registration is gone.
O stopTimerListener(O self, O address, O tmr, O adrs, O netAddr) {
    O key = py::make_tuple(address, tmr);
    auto forgetPeriod = [&] {
        O left = self.attr("_timerListenerAdrs"_n).attr("get"_n)(netAddr, py::list());
        for (auto entry : left)
            if (O(entry[py::int_(0)]).equal(address) && O(entry[py::int_(1)]).equal(tmr)) return;
        self.attr("_timerListenerDtMs"_n).attr("pop"_n)(key, py::none());
    };
    try {
        for (auto adr : adrs)
            stop_one(self, address, O(py::reinterpret_borrow<O>(adr)), netAddr, "timer",
                     py::make_tuple(address, tmr, adr), self.attr("_timerListenerAdrs"_n),
                     self.attr("_timerSubscribedPorts"_n), key, self.attr("_timerListenerDtMs"_n));
    } catch (py::error_already_set &) {
        forgetPeriod();
        throw;
    }
    forgetPeriod();
    return py::none();
}

O startSmobListener(O self, O address, O ports, O dtMs, O netAddr) {
    for (auto port : ports)
        start_one(self, address, O(py::reinterpret_borrow<O>(port)), netAddr, "smob",
                  py::make_tuple(address, port), self.attr("_smobListenerPorts"_n), py::none(),
                  dtMs, address, self.attr("_smobListenerDtMs"_n));
    return py::none();
}
O stopSmobListener(O self, O address, O ports, O netAddr) {
    for (auto port : ports)
        stop_one(self, address, O(py::reinterpret_borrow<O>(port)), netAddr, "smob",
                 py::make_tuple(address, port), self.attr("_smobListenerPorts"_n), py::none(),
                 address, self.attr("_smobListenerDtMs"_n));
    O left = self.attr("_smobListenerPorts"_n).attr("get"_n)(netAddr, py::list());
    for (auto entry : left)
        if (O(entry[py::int_(0)]).equal(address)) return py::none();
    self.attr("_smobListenerDtMs"_n).attr("pop"_n)(address, py::none());
    return py::none();
}

// ---------------------------------------------------------------------------
// Callback address of a master

// The host of a master address; a test master on loopback is "host:port".
O address_host(O address) {
    O s = text(address);
    if (s.attr("count"_n)(":").cast<long>() == 1) return s.attr("rpartition"_n)(":")[py::int_(0)];
    return s;
}

O initEventCallbackIp(O self) {
    return global("TcpListenerBaseDriver").attr("_initCallbackIp"_n)(address_host(self.attr("address"_n)));
}

O getEventCallbackAddr(O self) { return py::make_tuple(self.attr("_netip"_n), self.attr("_netport"_n)); }

O getSubscriptionCallback(O self, O callbackAddr) {
    O start = self.attr("_urlStart"_n);
    O cbAdr = base_of(self).attr("_cbAdr"_n);
    if (py::isinstance<py::tuple>(callbackAddr)) {
        O path = py::len(callbackAddr) == 3 ? O(callbackAddr[py::int_(2)]) : cbAdr;
        return start + text(callbackAddr[py::int_(0)]) + py::str(":") +
               text(callbackAddr[py::int_(1)]) + path;
    }
    if (py::isinstance<py::str>(callbackAddr) && is_true(callbackAddr) &&
        !is_true(callbackAddr.attr("startswith"_n)("/")))
        return callbackAddr;
    O path = callbackAddr.is_none() ? cbAdr : callbackAddr;
    return start + text(self.attr("_netip"_n)) + py::str(":") + text(self.attr("_netport"_n)) + path;
}

// ---------------------------------------------------------------------------
// IO-Link event subscriptions

O subscribeIolEvents(O self, O port, O callbackAddr, O stat, O auth, O cid) {
    O adr = self.attr("_getIolEventAdr"_n)(port);
    O url = self.attr("_getSubscriptionCallback"_n)(callbackAddr);
    host_log("debug", "%s", py::str("ifm (") + text(self.attr("address"_n)) + py::str(" port ") +
                               text(port) + py::str("): subscribe to IO-Link events at ") + url);
    comm().attr("_subscribe"_n)(self.attr("_commAddr"_n), self.attr("_sendRcv"_n), adr, stat, url,
                              py::str(""), auth, cid);
    return py::none();
}

O unsubscribeIolEvents(O self, O port, O callbackAddr, O stat, O auth, O cid) {
    host_log("debug", "%s", py::str("ifm (") + text(self.attr("address"_n)) + py::str(" port ") +
                               text(port) + py::str("): unsubscribe from IO-Link events"));
    O adr = self.attr("_getIolEventAdr"_n)(port);
    O url = self.attr("_getSubscriptionCallback"_n)(callbackAddr);
    comm().attr("_unsubscribe"_n)(self.attr("_commAddr"_n), self.attr("_sendRcv"_n), adr, stat, url,
                                auth, cid);
    return py::none();
}

O getIolEventsSubscriptionInfo(O self, O port, O callbackAddr, O stat, O auth, O cid) {
    O adr = self.attr("_getIolEventAdr"_n)(port);
    O url = self.attr("_getSubscriptionCallback"_n)(callbackAddr);
    return comm().attr("_getSubscriptionInfo"_n)(self.attr("_commAddr"_n), self.attr("_sendRcv"_n), adr,
                                               stat, url, auth, cid);
}

O addEventListener(O self, O port) {
    O netAddr = self.attr("_getEventCallbackAddr"_n)();
    O base = base_of(self);
    O address = self.attr("address"_n);
    bool registered = false;
    try {
        O stat = self.attr("_getStat"_n)(port);
        base.attr("_startEventListener"_n)(address, port, netAddr);
        registered = true;
        self.attr("_subscribeIolEvents"_n)(port, py::none(), stat, "cid"_a = base.attr("_cid"_n));
    } catch (py::error_already_set &e) {
        if (!e.matches(talvox_exception())) {
            // Failed otherwise, or interrupted (the master may be slow to
            // answer): the registration goes all the same, so the port is
            // not left registered with nobody subscribed. A subscription
            // the master may still make is not chased with a request now;
            // the port's next subscription takes its place.
            if (registered) {
                try {
                    base.attr("_stopEventListener"_n)(address, port, netAddr);
                } catch (py::error_already_set &undo) {
                    undo.discard_as_unraisable("undoing an event subscription");
                }
            }
            throw;
        }
        O why = text(e.value());
        if (registered) {
            // The master refused: nobody is to wait for its pushes.
            try {
                base.attr("_stopEventListener"_n)(address, port, netAddr);
            } catch (py::error_already_set &undo) {
                if (!undo.matches(talvox_exception())) throw;
            }
        }
        host_log("debug", "%s",
                 py::str("ifm failed to subscribe IO-Link events at ") + text(address) +
                     py::str(" port ") + text(port) + py::str(": callback ") +
                     text(netAddr[py::int_(0)]) + py::str(":") + text(netAddr[py::int_(1)]) +
                     py::str(": ") + why + py::str(". Use polling instead..."));
    }
    return py::none();
}

// The port goes off the listener whatever the unsubscription does, an
// interrupt while the master answers included: the port is being given up,
// and a registration left behind would keep the listener running for it.
O removeEventListener(O self, O port) {
    O netAddr = self.attr("_getEventCallbackAddr"_n)();
    O base = base_of(self);
    O address = self.attr("address"_n);
    try {
        self.attr("_unsubscribeIolEvents"_n)(port, py::none(), self.attr("_getStat"_n)(port),
                                           "cid"_a = base.attr("_cid"_n));
    } catch (py::error_already_set &e) {
        try {
            base.attr("_stopEventListener"_n)(address, port, netAddr);
        } catch (py::error_already_set &undo) {
            undo.discard_as_unraisable("taking an event subscription off the listener");
        }
        throw;
    }
    base.attr("_stopEventListener"_n)(address, port, netAddr);
    return py::none();
}

O hasEventListener(O self, O port) {
    return base_of(self).attr("_hasEventSubscribedPort"_n)(self.attr("address"_n), port);
}

O startEventCallback(O self) {
    for (auto port : common_drivers().attr("getConnectedDevPorts"_n)(self.attr("address"_n)))
        self.attr("_addEventListener"_n)(port);
    return py::none();
}

// Ports without a push subscription are skipped, and a port whose removal
// fails is logged and left: the others are still removed, so a disconnect
// always gets through.
O stopEventCallback(O self, O /*disconnect*/) {
    for (auto p : common_drivers().attr("getConnectedDevPorts"_n)(self.attr("address"_n))) {
        O port = py::reinterpret_borrow<O>(p);
        if (is_true(self.attr("_hasEventListener"_n)(port))) remove_event_listener_logged(self, port);
    }
    return py::none();
}

// ---------------------------------------------------------------------------
// Timer subscriptions

O getTimerInterval(O self, O idx, O stat, O auth, O cid) {
    return self.attr("_getTlgData"_n)(self.attr("_getTimerIntervalAdr"_n)(idx) + py::str("/getdata"),
                                    stat, "auth"_a = auth, "cid"_a = cid);
}

O setTimerInterval(O self, O idx, O intervalMs, O stat, O auth, O cid) {
    self.attr("_setTlgValue"_n)(self.attr("_getTimerIntervalAdr"_n)(idx), stat, intervalMs, auth, cid);
    return py::none();
}

O getTimerSubscriptionInfo(O self, O idx, O callbackAddr, O stat, O auth, O cid) {
    return comm().attr("_getSubscriptionInfo"_n)(
        self.attr("_commAddr"_n), self.attr("_sendRcv"_n), self.attr("_getTimerCounterAdr"_n)(idx), stat,
        self.attr("_getSubscriptionCallback"_n)(callbackAddr), auth, cid);
}

O subscribeTimer(O self, O idx, O callbackAddr, O adrs, O stat, O auth, O cid) {
    O adr = self.attr("_getTimerCounterAdr"_n)(idx);
    O url = self.attr("_getSubscriptionCallback"_n)(callbackAddr);
    host_log("debug", "ifm (%s): subscribe to timer[%s] at %s", self.attr("address"_n), idx, url);
    comm().attr("_subscribe"_n)(self.attr("_commAddr"_n), self.attr("_sendRcv"_n), adr, stat, url,
                              py::list(adrs), auth, cid);
    return py::none();
}

O unsubscribeTimer(O self, O idx, O callbackAddr, O stat, O auth, O cid, O check) {
    if (is_true(check)) {
        O info = self.attr("_getTimerSubscriptionInfo"_n)(idx, callbackAddr, stat, auth, cid);
        if (py::isinstance<py::dict>(info) && is_true(info)) {
            O sub = info.attr("get"_n)("subscription");
            if (sub.is(py::bool_(false))) return py::none();
        }
    }
    O adr = self.attr("_getTimerCounterAdr"_n)(idx);
    O url = self.attr("_getSubscriptionCallback"_n)(callbackAddr);
    host_log("debug", "ifm (%s): unsubscribe from timer[%s] at %s", self.attr("address"_n), idx, url);
    comm().attr("_unsubscribe"_n)(self.attr("_commAddr"_n), self.attr("_sendRcv"_n), adr, stat, url,
                                auth, cid);
    return py::none();
}

O resubscribeTimer(O self, O idx, O netAddr, O add, O remove) {
    O address = self.attr("address"_n);
    O entries = base_of(self).attr("_getTimerListenerAddrAdrs"_n)(netAddr);
    py::list current;
    if (!entries.is_none())
        for (auto e : entries)
            if (O(e[py::int_(0)]).equal(address) && O(e[py::int_(1)]).equal(idx))
                current.append(e[py::int_(2)]);
    if (!add.is_none() && is_true(add)) {
        for (auto a : add)
            if (contains(current, py::reinterpret_borrow<O>(a)))
                raise_ostrel("DriverException",
                             py::str("ifm timer cannot add elements: already registered for timer ") +
                                 text(idx));
        for (auto a : add) current.append(a);
    }
    if (!remove.is_none() && is_true(remove)) {
        for (auto r : remove) {
            if (!contains(current, py::reinterpret_borrow<O>(r)))
                raise_ostrel("DriverException",
                             py::str("ifm timer cannot remove elements: not registered for timer ") +
                                 text(idx));
            current.attr("remove"_n)(r);
        }
    }
    O stat = self.attr("_getStat"_n)(-1);
    O cid = base_of(self).attr("_cid"_n);
    if (is_true(current))
        self.attr("_subscribeTimer"_n)(idx, py::none(), current, stat, "cid"_a = cid);
    else
        self.attr("_unsubscribeTimer"_n)(idx, py::none(), stat, "cid"_a = cid);
    return py::none();
}

// One step of a clean-up: an ordinary failure is logged, and the first
// interrupt is kept for the caller to raise once every step has run.
template <typename Step>
void cleanup_step(const char *what, O address, std::optional<py::error_already_set> &cut,
                  Step &&step) {
    try {
        step();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) {
            if (!cut) cut.emplace(std::move(e));
            return;
        }
        host_log("debug", "ifm (%s): %s: %s", address, py::str(what), text(e.value()));
    }
}

// The listener is registered first, so the master never pushes where nobody
// of ours listens; a subscription that fails takes the registration back.
// One the master refused (it answered with an error) made nothing there;
// for one that failed otherwise (no answer, or one too late) the master may
// have subscribed all the same, so the timer's list is sent once more
// without our addresses. A subscription cut short keeps its registration:
// the stop that undoes the stream start takes it down at the master and
// here. The result tells the caller whether the timer now pushes.
O addTimerListener(O self, O idx, O adrs, O dtMs, O netAddr) {
    O base = base_of(self);
    O address = self.attr("address"_n);
    bool registered = false;
    try {
        O entries = base.attr("_getTimerListenerAddrAdrs"_n)(netAddr);
        if (!entries.is_none())
            for (auto adr : adrs)
                if (contains(entries, py::make_tuple(address, idx, adr)))
                    raise_ostrel("DriverException",
                                 py::str("ifm timer cannot add elements: already registered for timer ") +
                                     text(idx));
        base.attr("_startTimerListener"_n)(address, idx, adrs, dtMs, netAddr);
        registered = true;
        // The registry holds the new addresses now: the subscription sends
        // the whole list.
        self.attr("_resubscribeTimer"_n)(idx, netAddr);
        return py::bool_(true);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        O why = text(e.value());
        bool refused = e.matches(ostrel().attr("RequestException"_n));
        std::optional<py::error_already_set> cut;
        if (registered) {
            cleanup_step("taking back a timer registration", address, cut, [&] {
                base.attr("_stopTimerListener"_n)(address, idx, adrs, netAddr);
            });
            if (!refused)
                cleanup_step("taking back a timer subscription", address, cut,
                             [&] { self.attr("_resubscribeTimer"_n)(idx, netAddr); });
        }
        host_log("debug", "ifm failed to subscribe timer %s at %s: callback %s:%s: %s. Use polling instead...",
                 idx, address, netAddr[py::int_(0)], netAddr[py::int_(1)], why);
        if (cut) throw std::move(*cut);
        return py::bool_(false);
    }
}

// The registration goes whatever the unsubscription does: a push given up
// must not hold the timer, its period or the listener for good. The request
// goes first, so the listener takes what the master pushes until it is
// told. A request cut short may not have gone out: it is sent once more
// (best effort) before the interrupt goes on, so the master does not push
// for nobody.
O removeTimerListener(O self, O idx, O adrs, O netAddr) {
    O base = base_of(self);
    O address = self.attr("address"_n);
    try {
        self.attr("_resubscribeTimer"_n)(idx, netAddr, "remove"_a = adrs);
    } catch (py::error_already_set &e) {
        bool interrupted = !e.matches(PyExc_Exception);
        std::optional<py::error_already_set> cut;
        cleanup_step("taking a timer registration off the listener", address, cut, [&] {
            base.attr("_stopTimerListener"_n)(address, idx, adrs, netAddr);
        });
        if (interrupted)
            cleanup_step("unsubscribing a timer once more", address, cut,
                         [&] { self.attr("_resubscribeTimer"_n)(idx, netAddr); });
        throw;
    }
    base.attr("_stopTimerListener"_n)(address, idx, adrs, netAddr);
    return py::none();
}

// Whether any data address of this master is registered for timer `idx`.
O hasTimerListener(O self, O idx) {
    O address = self.attr("address"_n);
    for (auto entries : O(base_of(self).attr("_timerListenerAdrs"_n)).attr("values"_n)())
        for (auto e : entries)
            if (O(e[py::int_(0)]).equal(address) && O(e[py::int_(1)]).equal(idx))
                return py::bool_(true);
    return py::bool_(false);
}

// Clean-up at connect. "Nothing to clean" is no failure: a master that lacks
// a timer, or answers that the service is not there, is simply clean.
template <typename F>
void tolerant(F &&step) {
    try {
        step();
    } catch (py::error_already_set &e) {
        if (!e.matches(ostrel().attr("RequestException"_n))) throw;
        O code = attr_or(e.value(), "code", py::none());
        if (!(code.equal(py::int_(404)) || code.equal(py::int_(503)))) throw;
    }
}

O unsubscribeTimers(O self) {
    O stat = self.attr("_getStat"_n)(-1);
    O tree = self.attr("_getTree"_n)();
    O cid = base_of(self).attr("_cid"_n);
    auto has_counter = [&](int i) {
        return hasService(tree, self.attr("_getTimerCounterAdr"_n)(i));
    };
    if (has_counter(0)) {
        tolerant([&] { self.attr("_unsubscribeSmobTimer"_n)(); });
        // Timer 0 also pushes streams to our own callback URL.
        tolerant([&] {
            self.attr("_unsubscribeTimer"_n)(0, py::none(), stat, "cid"_a = cid, "check"_a = true);
        });
    }
    for (int i : {1, 2})
        if (has_counter(i))
            tolerant([&] {
                self.attr("_unsubscribeTimer"_n)(i, py::none(), stat, "cid"_a = cid,
                                               "check"_a = true);
            });
    return py::none();
}

O unsubscribeSmobTimer(O self) {
    self.attr("_unsubscribeTimer"_n)(0, "/", self.attr("_getStat"_n)(-1), "cid"_a = 5002,
                                   "check"_a = true);
    return py::none();
}

// ---------------------------------------------------------------------------
// SMOB

O smob_adr(O self, const char *leaf) { return self.attr("_getSmobAdr"_n)() + py::str(leaf); }

O setSmobAddr(O self, O callbackAddr, O stat, O auth, O cid) {
    self.attr("_setTlgValue"_n)(smob_adr(self, "ip"), stat, callbackAddr, auth, cid);
    self.attr("_setTlgValue"_n)(smob_adr(self, "port"), stat, self.attr("_netport"_n), auth, cid);
    return py::none();
}
O setSmobInterval(O self, O intervalMs, O stat, O auth, O cid) {
    self.attr("_setTlgValue"_n)(smob_adr(self, "interval"), stat, intervalMs, auth, cid);
    return py::none();
}
O setSmobSendData(O self, O port, O value, O stat, O auth, O cid) {
    self.attr("_setTlgValue"_n)(self.attr("_getPortAdr"_n)(port) + py::str("senddatatosmob"), stat,
                              value, auth, cid);
    return py::none();
}
O enableSmobPort(O self, O port, O stat, O auth, O cid) {
    return self.attr("_setSmobSendData"_n)(port, 1, stat, auth, cid);
}
O disableSmobPort(O self, O port, O stat, O auth, O cid) {
    return self.attr("_setSmobSendData"_n)(port, 0, stat, auth, cid);
}

O disableSmobAll(O self, O stat) {
    py::list adrs;
    long n = self.attr("numPorts"_n).cast<long>();
    for (long p = 0; p < n; ++p)
        adrs.append(self.attr("_getPortAdr"_n)(p) + py::str("senddatatosmob"));
    O strip = global("IfmMasterDriver").attr("STR_IOLINK_MASTER"_n);
    O values = self.attr("_getTlgMulti"_n)(adrs, stat, "strip"_a = strip);
    py::list ports;
    for (auto item : values.attr("items"_n)())
        if (is_true(item[py::int_(1)]))
            ports.append(self.attr("_parseAdrPort"_n)(item[py::int_(0)], 5));
    if (is_true(ports)) {
        host_log("info", "ifm disable all smobs: %s ports %s", self.attr("address"_n), ports);
        for (auto p : ports) self.attr("_disableSmobPort"_n)(p, stat);
    }
    self.attr("_unsubscribeSmobTimer"_n)();
    return py::none();
}

}  // namespace

void remove_event_listener_logged(O master, O port) {
    try {
        master.attr("_removeEventListener"_n)(port);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        host_log("error", "ifm failed to unsubscribe IO-Link events at %s port %s: %s",
                 master.attr("address"_n), port, text(e.value()));
        // We stop waiting for the port's events all the same: the port is
        // being given up, and its registration must not trip the next step.
        try {
            base_of(master).attr("_stopEventListener"_n)(master.attr("address"_n), port,
                                                       master.attr("_getEventCallbackAddr"_n)());
        } catch (py::error_already_set &undo) {
            if (!undo.matches(PyExc_Exception)) throw;
        }
    }
}

void define_ifm_subscriptions(py::module_ &m) {
    O none = py::none();
    O base = m.attr("IfmIpBaseDriver"_n);
    def(base, "_getEventListenerAddrPorts", &getEventListenerAddrPorts, A("netAddr"));
    def(base, "_getSmobListenerAddrPorts", &getSmobListenerAddrPorts, A("netAddr"));
    def(base, "_getTimerListenerAddrAdrs", &getTimerListenerAddrAdrs, A("netAddr"));
    def(base, "_getSmobListenerDtMs", &getSmobListenerDtMs, A("address"));
    def(base, "_getTimerListenerDtMs", &getTimerListenerDtMs, A("tmr"), A("address"));
    def(base, "_getTimerActiveIndexes", &getTimerActiveIndexes, A("address"));
    def(base, "_hasEventSubscribedPort", &hasEventSubscribedPort, A("address"), A("port"));
    def(base, "_hasTimerSubscribedPort", &hasTimerSubscribedPort, A("address"), A("port"));
    def_static(base, "_hasSubscribedPort", &hasSubscribedPort, A("address"), A("port"),
               A("portList"));
    def(base, "_startEventListener", &startEventListener, A("address"), A("port"), A("netAddr"));
    def(base, "_stopEventListener", &stopEventListener, A("address"), A("port"), A("netAddr"));
    def(base, "_startTimerListener", &startTimerListener, A("address"), A("tmr"), A("adrs"),
        A("dtMs"), A("netAddr"));
    def(base, "_stopTimerListener", &stopTimerListener, A("address"), A("tmr"), A("adrs"),
        A("netAddr"));
    def(base, "_startSmobListener", &startSmobListener, A("address"), A("ports"), A("dtMs"),
        A("netAddr"));
    def(base, "_stopSmobListener", &stopSmobListener, A("address"), A("ports"), A("netAddr"));

    O master = m.attr("IfmMasterDriver"_n);
    def(master, "_subscribeIolEvents", &subscribeIolEvents, A("port"), A("callbackAddr"),
        A("stat"), A("auth") = none, A("cid") = -1);
    def(master, "_unsubscribeIolEvents", &unsubscribeIolEvents, A("port"), A("callbackAddr"),
        A("stat"), A("auth") = none, A("cid") = -1);
    def(master, "_getIolEventsSubscriptionInfo", &getIolEventsSubscriptionInfo, A("port"),
        A("callbackAddr"), A("stat"), A("auth") = none, A("cid") = -1);
    def(master, "_getTimerInterval", &getTimerInterval, A("idx"), A("stat"), A("auth") = none,
        A("cid") = -1);
    def(master, "_setTimerInterval", &setTimerInterval, A("idx"), A("intervalMs"), A("stat"),
        A("auth") = none, A("cid") = -1);
    def(master, "_getTimerSubscriptionInfo", &getTimerSubscriptionInfo, A("idx"),
        A("callbackAddr"), A("stat"), A("auth") = none, A("cid") = -1);
    def(master, "_subscribeTimer", &subscribeTimer, A("idx"), A("callbackAddr"), A("adrs"),
        A("stat"), A("auth") = none, A("cid") = -1);
    def(master, "_unsubscribeTimer", &unsubscribeTimer, A("idx"), A("callbackAddr"), A("stat"),
        A("auth") = none, A("cid") = -1, A("check") = false);
    def(master, "_setSmobAddr", &setSmobAddr, A("callbackAddr"), A("stat"), A("auth") = none,
        A("cid") = -1);
    def(master, "_setSmobInterval", &setSmobInterval, A("intervalMs"), A("stat"),
        A("auth") = none, A("cid") = -1);
    def(master, "_setSmobSendData", &setSmobSendData, A("port"), A("value"), A("stat"),
        A("auth") = none, A("cid") = -1);
    def(master, "_enableSmobPort", &enableSmobPort, A("port"), A("stat"), A("auth") = none,
        A("cid") = -1);
    def(master, "_disableSmobPort", &disableSmobPort, A("port"), A("stat"), A("auth") = none,
        A("cid") = -1);

    O ip = m.attr("IfmIpMasterDriver"_n);
    def(ip, "_initEventCallbackIp", &initEventCallbackIp);
    def(ip, "_getEventCallbackAddr", &getEventCallbackAddr);
    def(ip, "_getSubscriptionCallback", &getSubscriptionCallback, A("callbackAddr"));
    def(ip, "_addEventListener", &addEventListener, A("port"));
    def(ip, "_removeEventListener", &removeEventListener, A("port"));
    def(ip, "_hasEventListener", &hasEventListener, A("port"));
    def(ip, "_startEventCallback", &startEventCallback);
    def(ip, "_stopEventCallback", &stopEventCallback, A("disconnect") = false);
    def(ip, "_resubscribeTimer", &resubscribeTimer, A("idx"), A("netAddr"), A("add") = none,
        A("remove") = none);
    def(ip, "_addTimerListener", &addTimerListener, A("idx"), A("adrs"), A("dtMs"), A("netAddr"));
    def(ip, "_removeTimerListener", &removeTimerListener, A("idx"), A("adrs"), A("netAddr"));
    def(ip, "_hasTimerListener", &hasTimerListener, A("idx"));
    def(ip, "_unsubscribeTimers", &unsubscribeTimers);
    def(ip, "_unsubscribeSmobTimer", &unsubscribeSmobTimer);
    def(ip, "_disableSmobAll", &disableSmobAll, A("stat"));
}

}  // namespace brevant::pelvane::ifm
