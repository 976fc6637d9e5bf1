// The event mixins. Every event a master reports enters through _processEvent:
// a raw-event parser makes the driver event (code, type, mode, source,
// counter, time, text) and counts it, a master event updates the wrong-device
// and lost-device flags of its port, and the driver event is buffered per
// port until the master driver's readEvent takes it out.
//
// CommDriver is the root; UsbCommDriver keeps the buffers of one USB master by
// port, IpCommDriver those of all masters of an Ethernet family by master
// address and then by port. The mixins take no lock while they store; the
// readers take the holder's _threadLock after _checkUpdateEvents.
#include "events/events.hpp"
#include "master/master_core.hpp"

namespace brevant::events {
namespace {

using master_core::abstract_op;

O comm_driver() { return global("CommDriver"); }
O lock_of(O self) { return self.attr("_threadLock"_n); }

// ---------------------------------------------------------------------------
// CommDriver

void CommDriver_init(O self) {
    self.attr("events"_n) = py::dict();
    self.attr("eventCounters"_n) = py::dict();
    self.attr("eventOrder"_n) = py::none();
    self.attr("_eventBufferSize"_n) = py::int_(10);
    self.attr("_wrongDevice"_n) = py::dict();
    self.attr("_lostDevice"_n) = py::dict();
}

// A TMG event telegram: byte 4 is the port, the payload follows from byte 5.
// A record too short to hold an event is dropped with a warning: it must not
// end the exchange or discovery during which it arrived.
constexpr Py_ssize_t kTmgEventRecord = 5;

O processEventTmg(O self, O ret, O address) {
    O port = ret[py::int_(4)];
    O payload = ret[py::slice(py::int_(5), py::none(), py::none())];
    if (py::len(payload) < kTmgEventRecord) {
        O iodd = ostrel().attr("CommonDriverManager"_n).attr("iodd"_n);
        if (!iodd.is_none())
            log_to(iodd.attr("_logger"_n), "warning", "%s: short event record dropped: %s", address,
                   payload.attr("hex"_n)());
        return py::none();
    }
    self.attr("_processEvent"_n)(port, payload, address, comm_driver().attr("_parseTmgRawEvent"_n));
    return py::none();
}

// Advance the port's counter and return the new count.
O count_event(O eventCounters, O port) {
    O count = O(eventCounters.attr("get"_n)(port, 0)) + py::int_(1);
    eventCounters[port] = count;
    return count;
}

O processEventEx(O port, O ret, O address, O events, O eventOrder, O eventCounters,
                 O eventBufferSize, O parseRawEvent, O processMasterEventsState, O store) {
    auto result = unpack(parseRawEvent(ret, port, address, eventCounters), 4);
    O drvev = result[0], instance = result[1], master = result[2];
    port = result[3];
    if (is_true(master))
        processMasterEventsState(drvev[py::int_(2)], drvev[py::int_(0)], instance, address, port);
    if (!is_true(store)) return drvev;

    O queue = events.attr("get"_n)(port);
    if (queue.is_none()) {
        queue = global("deque")("maxlen"_a = eventBufferSize);
        events[port] = queue;
    }
    O maxlen = queue.attr("maxlen"_n);
    if (!maxlen.is_none()) {
        if (!greater(maxlen, py::int_(0))) return drvev;  // a buffer that holds nothing
        // A full buffer drops its oldest event, and the order drops that
        // event's entry with it: the order never names an event that is gone.
        if (!greater(maxlen, py::int_(py::len(queue))) &&
            is_true(eventOrder.attr("__contains__"_n)(port)))
            remove_order_entries(eventOrder, port, 1);
    }
    queue.attr("append"_n)(drvev);
    eventOrder.attr("append"_n)(port);
    return drvev;
}

O parseTmgRawEvent(O ret, O port, O /*address*/, O eventCounters) {
    O instance = ret[py::int_(0)];
    O common = global("CommonMasterDriver");
    O mode = common.attr("_evModeFromRaw"_n)(ret[py::int_(1)]);
    O type = common.attr("_evTypeFromRaw"_n)(ret[py::int_(2)]);
    bool master = greater(ret[py::int_(4)], py::int_(0));
    O builtins = import("builtins"_n);
    O codeBytes = builtins.attr("bytes"_n)(ret[py::slice(py::int_(5), py::int_(7), py::none())]);
    O code = builtins.attr("int"_n).attr("from_bytes"_n)(codeBytes, "little");
    O count = count_event(eventCounters, port);
    O source = global("Pelvane").attr("EventSource"_n).attr("fromSimple"_n)(py::bool_(master));
    O now = pelvanebase::now();
    O drvev = py::make_tuple(code, type, mode, source, count, now, py::none());
    return py::make_tuple(drvev, instance, py::bool_(master), port);
}

// The time stamp of a REST event. Durations and the "days:hh:mm:ss.f" form
// count from the master's start-up and stay durations; an ISO date and time
// and a time of day are taken as they are; anything else stays text.
O rest_event_time(O t) {
    long long colons = py::int_(t.attr("count"_n)(":")).cast<long long>();
    bool hasT = is_true(t.attr("__contains__"_n)("T"));
    O isodate = global("isodate");
    O dt = global("datetime");
    if (is_true(t.attr("startswith"_n)("P"))) {
        O d = isodate.attr("parse_duration"_n)(t);
        // Years and months have no fixed length: counted from now.
        if (py::isinstance(d, isodate.attr("Duration"_n)))
            d = d.attr("totimedelta"_n)("start"_a = dt.attr("datetime"_n).attr("now"_n)());
        return d;
    }
    if (hasT) return isodate.attr("parse_datetime"_n)(t);
    if (colons == 2) return isodate.attr("parse_time"_n)(t);
    if (colons == 3) {
        auto parts = unpack(t.attr("split"_n)(":", 1), 2);
        O days = import("builtins"_n).attr("int"_n)(parts[0]);
        O clock = dt.attr("datetime"_n).attr("strptime"_n)(parts[1], "%H:%M:%S.%f");
        return dt.attr("timedelta"_n)("days"_a = days, "hours"_a = clock.attr("hour"_n),
                                    "minutes"_a = clock.attr("minute"_n),
                                    "seconds"_a = clock.attr("second"_n),
                                    "microseconds"_a = clock.attr("microsecond"_n));
    }
    return t;
}

O parseRestEvent(O ret, O /*port*/, O /*address*/, O eventCounters) {
    O EventSource = global("Pelvane").attr("EventSource"_n);
    O type = global("Pelvane").attr("EventType"_n).attr("fromStr"_n)(ret["severity"]);
    O origin = ret["origin"];
    O port = origin.attr("get"_n)("portNumber");
    O alias = origin.attr("get"_n)("deviceAlias");
    O source = py::none();
    if (is_true(alias))
        source = EventSource.attr("DEVICE"_n);
    else if (is_true(port))
        source = EventSource.attr("PORT"_n);
    else if (is_true(origin.attr("get"_n)("masterNumber")))
        source = EventSource.attr("MASTER"_n);
    else if (is_true(origin.attr("get"_n)("gateway")))
        source = EventSource.attr("GATEWAY"_n);
    O message = ret["message"];
    O code = message["code"];
    O mode = global("Pelvane").attr("EventMode"_n).attr("fromStr"_n)(message["mode"]);
    O text = message.attr("get"_n)("text");
    O time = rest_event_time(ret["time"]);
    // Counted only once every field was read.
    O count = count_event(eventCounters, port);
    O drvev = py::make_tuple(code, type, mode, source, count, time, text);
    return py::make_tuple(drvev, py::none(), py::bool_(!is_true(alias)), port);
}

// ---------------------------------------------------------------------------
// UsbCommDriver

O Usb_processEvent(O self, O port, O ret, O address, O parseRawEvent, O processMasterEvents,
                   O store) {
    if (is_true(store) && O(self.attr("eventOrder"_n)).is_none())
        self.attr("eventOrder"_n) = global("deque")();
    O processor = is_true(processMasterEvents) ? processMasterEvents
                                               : O(self.attr("_processUsbMasterTmgEventsState"_n));
    return comm_driver().attr("_processEventEx"_n)(
        port, ret, address, self.attr("events"_n), self.attr("eventOrder"_n),
        self.attr("eventCounters"_n), self.attr("_eventBufferSize"_n), parseRawEvent, processor,
        store);
}

O Usb_tmgState(O self, O mode, O code, O instance, O address, O port) {
    return global("IoddMasterDriver")
        .attr("_processMasterTmgEventsState"_n)(mode, code, instance, address, port,
                                              self.attr("_wrongDevice"_n), self.attr("_lostDevice"_n));
}

O Usb_stdState(O self, O mode, O code, O instance, O address, O port) {
    return global("IoddMasterDriver")
        .attr("_processMasterStdEventsState"_n)(mode, code, instance, address, port,
                                              self.attr("_wrongDevice"_n), self.attr("_lostDevice"_n));
}

// Whether a port's buffer holds an event: one port, or each of the ports.
O buffered(O events, O port, O numPorts) {
    if (!port.is_none()) return py::bool_(is_true(events.attr("get"_n)(port)));
    py::list out;
    long long n = py::int_(numPorts).cast<long long>();
    for (long long p = 0; p < n; ++p) out.append(py::bool_(is_true(events.attr("get"_n)(p))));
    return out;
}

O Usb_statusEventAvailable(O self, O port) {
    self.attr("_checkUpdateEvents"_n)();
    LockHold hold(lock_of(self));
    return buffered(self.attr("events"_n), port, self.attr("numPorts"_n));
}

// ---------------------------------------------------------------------------
// IpCommDriver

void Ip_init(O self) {
    comm_driver().attr("__init__"_n)(self);
    self.attr("eventOrder"_n) = py::dict();
    // The transports record connection errors here; a family without an
    // HTTP transport still answers the query.
    if (!has_attr(self, "_hasConnErr"_n)) self.attr("_hasConnErr"_n) = py::dict();
}

O Ip_hasConnectionError(O self, O address) {
    O errors = self.attr("_hasConnErr"_n);
    if (is_true(address)) return errors.attr("get"_n)(address, false);
    return errors;
}

O Ip_getLostDeviceInfo(O self, O address, O port) {
    O flags = self.attr("_lostDevice"_n).attr("get"_n)(address);
    return flags.is_none() ? O(py::bool_(false)) : O(flags.attr("get"_n)(port, false));
}

O Ip_clearStatus(O self, O address, O port) {
    for (const char *name : {"_lostDevice", "_wrongDevice"}) {
        O flags = self.attr(name).attr("get"_n)(address);
        if (flags.is_none() || !is_true(flags.attr("__contains__"_n)(port))) continue;
        if (is_true(flags[port])) flags[port] = py::bool_(false);
    }
    return py::none();
}

O Ip_getWrongDeviceInfo(O self, O address, O port) {
    O flags = self.attr("_wrongDevice"_n).attr("get"_n)(address);
    return flags.is_none() ? flags : O(flags.attr("get"_n)(port));
}

O Ip_readEventBuffer(O self, O address, O port) {
    self.attr("_checkUpdateEvents"_n)(address);
    LockHold hold(lock_of(self));
    O none = py::none();
    O order = self.attr("eventOrder"_n).attr("get"_n)(address);
    if (is_true(order)) {
        if (port.is_none())
            port = order.attr("popleft"_n)();
        else if (is_true(order.attr("__contains__"_n)(port)))
            order.attr("remove"_n)(port);
        else
            return py::make_tuple(none, none);
    }
    if (port.is_none()) return py::make_tuple(none, none);
    O queue = O(self.attr("events"_n).attr("get"_n)(address, py::dict())).attr("get"_n)(port);
    if (!is_true(queue)) return py::make_tuple(none, none);
    return py::make_tuple(port, queue.attr("popleft"_n)());
}

O Ip_processEvent(O self, O port, O ret, O address, O parseRawEvent, O processMasterEvents,
                  O store) {
    // Events are taken only from masters this process knows: whoever can send
    // to an event socket must not fill the buffers or flip the device flags
    // of an address of their choosing.
    if (!is_true(registry().attr("checkMasterDriver"_n)(address))) {
        log("debug", "Event from unknown master %s dropped", address);
        return py::none();
    }
    O events = self.attr("events"_n), order = self.attr("eventOrder"_n);
    O store_events = py::none(), store_order = py::none();
    if (is_true(store)) {
        if (!is_true(events.attr("__contains__"_n)(address))) {
            events[address] = py::dict();
            order[address] = global("deque")();
        }
        store_events = events[address];
        store_order = order[address];
    }
    O counters = self.attr("eventCounters"_n);
    if (!is_true(counters.attr("__contains__"_n)(address))) counters[address] = py::dict();
    O wrong = self.attr("_wrongDevice"_n);
    if (!is_true(wrong.attr("__contains__"_n)(address))) {
        wrong[address] = py::dict();
        self.attr("_lostDevice"_n)[address] = py::dict();
    }
    O processor = is_true(processMasterEvents) ? processMasterEvents
                                               : O(self.attr("_processIpMasterTmgEventsState"_n));
    return comm_driver().attr("_processEventEx"_n)(port, ret, address, store_events, store_order,
                                                 counters[address], self.attr("_eventBufferSize"_n),
                                                 parseRawEvent, processor, store);
}

O Ip_tmgState(O self, O mode, O code, O instance, O address, O port) {
    return global("IoddMasterDriver")
        .attr("_processMasterTmgEventsState"_n)(mode, code, instance, address, port,
                                              self.attr("_wrongDevice"_n)[address],
                                              self.attr("_lostDevice"_n)[address]);
}

O Ip_stdState(O self, O mode, O code, O instance, O address, O port) {
    return global("IoddMasterDriver")
        .attr("_processMasterStdEventsState"_n)(mode, code, instance, address, port,
                                              self.attr("_wrongDevice"_n)[address],
                                              self.attr("_lostDevice"_n)[address]);
}

O Ip_statusEventAvailable(O self, O address, O port, O numPorts) {
    self.attr("_checkUpdateEvents"_n)(address);
    LockHold hold(lock_of(self));
    return buffered(self.attr("events"_n).attr("get"_n)(address, py::dict()), port, numPorts);
}

// The firmware version of a master, as a text also when the master cannot be
// read. A master driver made here only to ask is not left registered: a
// later getMaster for that address would be refused as already active.
O Ip_tryGetFwVer(O self, O addr) {
    O registry = brevant::registry();
    bool known = is_true(registry.attr("checkMasterDriver"_n)(addr));
    O result;
    std::optional<py::error_already_set> failure;
    try {
        O master = known ? O(registry.attr("getMasterDriver"_n)(addr))
                         : O(self.attr("getMaster"_n)(addr));
        result = master.attr("getCachedMasterInfo"_n)()["Firmware Version"];
    } catch (py::error_already_set &e) {
        if (!e.matches(ostrel().attr("DriverException"_n))) {
            failure = std::move(e);
        } else {
            O exc = e.value();
            O text = attr_or(exc, "message"_n, py::str(exc));
            O detail = is_true(text) ? O(py::str(" (") + py::str(text) + py::str(")"))
                                     : O(py::str(""));
            O message = py::str("failed to read master") + detail;
            log("warning", "%s: %s", addr, message);
            result = py::str("Error: ") + message;
        }
    }
    if (!known && is_true(registry.attr("checkMasterDriver"_n)(addr))) {
        O made = registry.attr("getMasterDriver"_n)(addr);
        if (!is_true(made.attr("connected"_n)())) registry.attr("removeMasterDriver"_n)(addr);
    }
    if (failure) throw std::move(*failure);
    return result;
}

}  // namespace

void define_event_mixins(py::module_ &m) {
    O none = py::none();
    auto A = [](const char *name) { return py::arg(name); };

    O comm = m.attr("CommDriver"_n);
    def(comm, "__init__", &CommDriver_init);
    def(comm, "_processEventTmg", &processEventTmg, A("ret"), A("address") = none);
    def(comm, "_processEvent", &abstract_op<O, O, O, O, O, O>, A("port"), A("ret"),
        A("address"), A("parseRawEvent"), A("processMasterEvents") = none, A("store") = true);
    def(comm, "_processMasterEventsState", &abstract_op<O, O, O, O, O>, A("mode"), A("code"),
        A("instance"), A("address"), A("port"));
    def(comm, "_checkUpdateEvents", &abstract_op<O>, A("address") = none);
    def_static(comm, "_processEventEx", &processEventEx, A("port"), A("ret"), A("address"),
               A("events"), A("eventOrder"), A("eventCounters"), A("eventBufferSize"),
               A("parseRawEvent"), A("processMasterEventsState"), A("store"));
    def_static(comm, "_parseTmgRawEvent", &parseTmgRawEvent, A("ret"), A("port"), A("address"),
               A("eventCounters"));
    def_static(comm, "_parseRestEvent", &parseRestEvent, A("ret"), A("port"), A("address"),
               A("eventCounters"));

    O usb = m.attr("UsbCommDriver"_n);
    def(usb, "_processEvent", &Usb_processEvent, A("port"), A("ret"), A("address"),
        A("parseRawEvent"), A("processMasterEvents") = none, A("store") = true);
    def(usb, "_processUsbMasterTmgEventsState", &Usb_tmgState, A("mode"), A("code"),
        A("instance"), A("address"), A("port"));
    def(usb, "_processUsbMasterStdEventsState", &Usb_stdState, A("mode"), A("code"),
        A("instance"), A("address"), A("port"));
    def(usb, "_getStatusEventAvailableFromBuffer", &Usb_statusEventAvailable, A("port") = none,
        py::doc("Returns event available of event buffer."));

    O ip = m.attr("IpCommDriver"_n);
    def(ip, "__init__", &Ip_init);
    def(ip, "hasConnectionError", &Ip_hasConnectionError, A("address") = none,
        py::doc("Returns connection error state."));
    def(ip, "getLostDeviceInfo", &Ip_getLostDeviceInfo, A("address"), A("port"));
    def(ip, "clearStatus", &Ip_clearStatus, A("address"), A("port"));
    def(ip, "_getWrongDeviceInfo", &Ip_getWrongDeviceInfo, A("address"), A("port"));
    def(ip, "_readEventBuffer", &Ip_readEventBuffer, A("address"), A("port") = none);
    def(ip, "_processEvent", &Ip_processEvent, A("port"), A("ret"), A("address"),
        A("parseRawEvent"), A("processMasterEvents") = none, A("store") = true);
    def(ip, "_processIpMasterTmgEventsState", &Ip_tmgState, A("mode"), A("code"),
        A("instance"), A("address"), A("port"));
    def(ip, "_processIpMasterStdEventsState", &Ip_stdState, A("mode"), A("code"),
        A("instance"), A("address"), A("port"));
    def(ip, "_getStatusEventAvailableFromBuffer", &Ip_statusEventAvailable, A("address"),
        A("port") = none, A("numPorts") = 0, py::doc("Returns event available of event buffer."));
    def(ip, "_tryGetFwVer", &Ip_tryGetFwVer, A("addr"));
}

}  // namespace brevant::events
