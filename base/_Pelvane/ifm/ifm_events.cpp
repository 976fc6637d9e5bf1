// Event reading of the ifm masters: a port is either subscribed (its events
// are pushed and wait in the base driver's buffer) or polled (its last event
// is read from the master's tree and reported when it changed). Events that
// the status query read are parked until a read returns them.
//
// The event each port holds when the master's ports are first counted is
// taken as seen then, so that every event raised after the connect is news,
// the first poll's too. An event is marked as seen only once it has been
// processed, so one that fails is tried again instead of being lost.
#include "ifm.hpp"

namespace brevant::pelvane::ifm {
namespace {

using A = py::arg;

O common_drivers() { return global("IoddBaseDriver").attr("commonDrivers"_n); }
bool contains(O c, O v) { return is_true(c.attr("__contains__"_n)(v)); }
bool timer_runs(O self) { return is_true(attr_or(self, "_eventTimer"_n, py::none())); }

O getEventPorts(O self, O port) {
    O address = self.attr("address"_n);
    O subscribed = self.attr("baseDrv"_n).attr("_getSubscribedPorts"_n)(address);
    py::list polled;
    if (port.is_none()) {
        for (auto p : common_drivers().attr("getConnectedDevPorts"_n)(address))
            if (!contains(subscribed, py::reinterpret_borrow<O>(p))) polled.append(p);
        return py::make_tuple(subscribed, polled);
    }
    O wanted = port;
    if (!py::isinstance<py::list>(wanted)) {
        py::list one;
        one.append(port);
        wanted = one;
    }
    py::list subs;
    for (auto p : subscribed)
        if (contains(wanted, py::reinterpret_borrow<O>(p))) subs.append(p);
    for (auto p : wanted)
        if (!contains(subscribed, py::reinterpret_borrow<O>(p))) polled.append(p);
    return py::make_tuple(subs, polled);
}

O no_event() { return py::make_tuple(py::none(), py::none(), false); }

O readEvent(O self, O port, O stat, O timeout) {
    O split = self.attr("_getEventPorts"_n)(port);
    O subscribed = split[py::int_(0)], polled = split[py::int_(1)];
    O address = self.attr("address"_n);
    O baseDrv = self.attr("baseDrv"_n);
    if (is_true(subscribed) && timer_runs(self)) {
        O got = port.is_none() ? O(baseDrv.attr("_readEventBuffer"_n)(address))
                               : O(baseDrv.attr("_readEventBuffer"_n)(address, subscribed[py::int_(0)]));
        if (is_true(got[py::int_(1)])) return py::make_tuple(got[py::int_(0)], got[py::int_(1)], false);
    }
    O parked = self.attr("_statusEvents"_n);
    O ev = py::none(), evPort = py::none();
    if (py::len(polled) == 1 && contains(parked, polled[py::int_(0)])) {
        evPort = polled[py::int_(0)];
        ev = parked.attr("pop"_n)(evPort);
    } else if (port.is_none() && is_true(parked)) {
        O item = parked.attr("popitem"_n)();
        evPort = item[py::int_(0)];
        ev = item[py::int_(1)];
    }
    if (!ev.is_none()) return py::make_tuple(evPort, ev, false);

    O last = self.attr("_lastEvent"_n);
    O masterCls = global("IfmMasterDriver");
    O tail = text(masterCls.attr("STR_IOLINK_EVENT"_n)) + py::str("/getdata");
    for (auto p_ : polled) {
        O p = py::reinterpret_borrow<O>(p_);
        O raw = self.attr("_getTlgValueNotAvail"_n)(masterCls.attr("_getDevAdr"_n)(p) + tail, stat,
                                                  "timeout"_a = timeout);
        if (raw.is_none() || !is_true(raw)) continue;
        if (contains(last, p) && raw.equal(last[p])) continue;
        O bytes = import("builtins"_n).attr("bytes"_n).attr("fromhex"_n)(raw);
        ev = self.attr("_processEvent"_n)(p, bytes, address,
                                        global("CommDriver").attr("_parseTmgRawEvent"_n),
                                        "store"_a = false);
        last[p] = raw;
        evPort = p;
        break;
    }
    if (!is_true(polled) && timer_runs(self)) self.attr("_checkMasterComm"_n)(stat);
    if (ev.is_none()) return no_event();
    return py::make_tuple(evPort, ev, false);
}

O getStatusEventAvailableDirect(O self, O port) {
    py::list ports;
    if (py::isinstance<py::list>(port)) {
        for (auto p : port) ports.append(p);
    } else if (port.is_none()) {
        long n = self.attr("numPorts"_n).cast<long>();
        for (long p = 0; p < n; ++p) ports.append(p);
    } else {
        ports.append(port);
    }
    py::list result;
    O parked = self.attr("_statusEvents"_n);
    O modes = self.attr("_portModes"_n);
    for (auto p_ : ports) {
        O p = py::reinterpret_borrow<O>(p_);
        bool available = false;
        if (is_true(O(modes[p]).attr("activated"_n)())) {
            if (contains(parked, p)) {
                available = true;
            } else {
                O ev = self.attr("readEvent"_n)(p)[py::int_(1)];
                if (is_true(ev)) {
                    available = true;
                    parked[p] = ev;
                }
            }
        }
        result.append(py::bool_(available));
    }
    if (port.is_none() || py::isinstance<py::list>(port)) return result;
    return result[0];
}

O getStatusEventAvailable(O self, O port) {
    O split = self.attr("_getEventPorts"_n)(port);
    O subscribed = split[py::int_(0)], polled = split[py::int_(1)];
    O numPorts = self.attr("numPorts"_n);
    O result = py::none();
    if (is_true(subscribed) && timer_runs(self)) {
        O baseDrv = self.attr("baseDrv"_n);
        result = port.is_none()
                     ? O(baseDrv.attr("_getStatusEventAvailableFromBuffer"_n)(self.attr("address"_n),
                                                                            py::none(), numPorts))
                     : O(baseDrv.attr("_getStatusEventAvailableFromBuffer"_n)(
                           self.attr("address"_n), subscribed[py::int_(0)], numPorts));
    }
    if (is_true(polled)) {
        if (port.is_none()) {
            O direct = self.attr("_getStatusEventAvailableDirect"_n)(polled);
            if (!py::isinstance<py::list>(result)) {
                py::list all;
                for (long i = 0; i < numPorts.cast<long>(); ++i) all.append(false);
                result = all;
            }
            long i = 0;
            for (auto p : polled) result[py::reinterpret_borrow<O>(p)] = direct[py::int_(i++)];
        } else {
            result = self.attr("_getStatusEventAvailableDirect"_n)(polled[py::int_(0)]);
        }
    }
    if (result.is_none()) {
        if (!port.is_none()) return py::bool_(false);
        py::list all;
        for (long i = 0; i < numPorts.cast<long>(); ++i) all.append(false);
        return all;
    }
    return result;
}

O ipProcessEvent(O self, O port, O ret, O address, O parseRawEvent, O processMasterEvents,
                 O store) {
    return self.attr("baseDrv"_n).attr("_processEvent"_n)(port, ret, address, parseRawEvent,
                                                      processMasterEvents, store);
}

O getMasterEventDef() { return global("CommonMasterDriver").attr("_masterEvents"_n)["IFM"]; }
O isMasterEventCode(O code) { return py::bool_(contains(getMasterEventDef(), code)); }
O getMasterEventName(O code, O mode) {
    return global("IoddMasterDriver").attr("getMasterEventNameEx"_n)(getMasterEventDef(), code, mode);
}

}  // namespace

void take_current_events(O self) {
    O last = self.attr("_lastEvent"_n);
    O masterCls = global("IfmMasterDriver");
    O tail = text(masterCls.attr("STR_IOLINK_EVENT"_n)) + py::str("/getdata");
    long n = py::int_(self.attr("numPorts"_n)).cast<long>();
    for (long i = 0; i < n; ++i) {
        py::int_ p(i);
        O raw;
        try {
            raw = self.attr("_getTlgValueNotAvail"_n)(masterCls.attr("_getDevAdr"_n)(p) + tail,
                                                    self.attr("_getStat"_n)(p));
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            // A read that fails here must not fail the connect: the port's
            // first event is then reported, whatever its age.
            host_log("debug", "ifm %s port %s: last event not read: %s", self.attr("address"_n), p,
                     text(e.value()));
            continue;
        }
        if (!raw.is_none() && is_true(raw)) last[p] = raw;
    }
}

void define_ifm_events(py::module_ &m) {
    O none = py::none();
    O master = m.attr("IfmMasterDriver"_n);
    def(master, "readEvent", &readEvent, A("port") = none, A("stat") = none, A("timeout") = 0);
    def(master, "_getEventPorts", &getEventPorts, A("port"));
    def(master, "_getStatusEventAvailableDirect", &getStatusEventAvailableDirect, A("port") = none);
    def_static(master, "isMasterEventCode", &isMasterEventCode, A("code"));
    def_static(master, "getMasterEventName", &getMasterEventName, A("code"), A("mode") = none);
    def_static(master, "getMasterEventDef", &getMasterEventDef);
    O ip = m.attr("IfmIpMasterDriver"_n);
    def(ip, "getStatusEventAvailable", &getStatusEventAvailable, A("port") = none);
    def(ip, "_processEvent", &ipProcessEvent, A("port"), A("ret"), A("address"),
        A("parseRawEvent"), A("processMasterEvents") = none, A("store") = true);
}

}  // namespace brevant::pelvane::ifm
