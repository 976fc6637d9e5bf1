// SimMasterDriver: simulated events. Whatever raises an event of a simulated
// port records it here, in the port's queue and in the master's event order;
// the generic event timer reads it back with readEvent like an event read from
// a real master. Master-sourced events keep the wrong-device and lost-device
// state of the port up to date.
//
// Queues, counters, the order and the device state are guarded by the
// driver's _threadLock, which is not reentrant: triggerEvent without a delay
// takes it on the caller's thread.
#include "drivers/sim_master_driver.hpp"

namespace brevant::mirtane::sim_master {
namespace {

constexpr int queue_capacity = 10;

py::tuple no_event() { return py::make_tuple(py::none(), py::none(), false); }

O triggerEvent(O self, O port, O code, O evtype, O mode, O source, O delay) {
    py::tuple args = py::make_tuple(port, code, evtype, mode, source, delay);
    if (!(delay > py::int_(0))) {
        self.attr("_triggerEvent")(*args);
        return py::none();
    }
    // A thread of its own that the interpreter waits for at exit: it runs
    // through this module's code, which must not be cut off mid-way.
    O name = py::str("SimEvent (Sim: ") + text(self.attr("address")) + py::str(" port ") +
             text(port) + py::str(")");
    O thread = global("threading").attr("Thread")(
        "target"_a = self.attr("_triggerEvent"), "args"_a = args, "name"_a = name,
        "daemon"_a = false);
    thread.attr("start")();
    return py::none();
}

O triggerEventNow(O self, O port, O code, O evtype, O mode, O source, O delay) {
    if (delay > py::int_(0)) global("time").attr("sleep")(delay);
    self.attr("checkValid")();

    LockHold hold(self.attr("_threadLock"));
    O counters = self.attr("eventCounters");
    // A port beyond the lists fails here, before anything changes.
    O counter = O(counters[port]) + py::int_(1);
    counters[port] = counter;
    py::tuple record = py::make_tuple(code, evtype, mode, source, counter, now(), py::none());

    O events = self.attr("events");
    O queue = events[port];
    if (queue.is_none() || py::len(queue) == 0) {
        queue = global("deque")("maxlen"_a = queue_capacity);
        events[port] = queue;
    }
    if (py::len(queue) >= static_cast<size_t>(queue_capacity)) {
        // The full queue drops its oldest event; that event's order entry
        // goes with it, or a later read would find nothing and end the pass.
        try {
            self.attr("eventOrder").attr("remove")(port);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_ValueError)) throw;
        }
        O iodd = host();
        if (is_true(iodd))
            log_to(iodd.attr("_logger"), "warning",
                   "%s port %s: event queue full, oldest event dropped", self.attr("address"),
                   port);
    }
    queue.attr("append")(record);
    self.attr("_addEventOrder")(port);
    O(core_of(self).attr("evPdOutStatus")[port])[py::int_(0)] = py::bool_(true);

    if (source.equal(event_enum("EventSource", "MASTER"))) {
        const char *rules = tmg_events(self) ? "_processMasterTmgEventsState"
                                             : "_processMasterStdEventsState";
        master_class().attr(rules)(mode, code, py::none(), self.attr("address"), port,
                                   self.attr("_wrongDevice"), self.attr("_lostDevice"));
    }
    return py::none();
}

// Never waits: a simulated master has its events at hand or none.
O readEvent(O self, O port, O /*timeout*/) {
    check_comm(self);
    LockHold hold(self.attr("_threadLock"));
    try {
        port = self.attr("_removeEventOrder")(port);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_IndexError) && !e.matches(PyExc_ValueError)) throw;
        return no_event();
    }
    O events = self.attr("events");
    if (!PyLong_Check(port.ptr()) || !(py::int_(py::len(events)) > port) || port < py::int_(0))
        return no_event();
    O queue = events[port];
    if (queue.is_none() || py::len(queue) == 0) return no_event();
    O record = queue.attr("popleft")();
    O(core_of(self).attr("evPdOutStatus")[port])[py::int_(0)] = py::bool_(py::len(queue) > 0);
    return py::make_tuple(port, record, false);
}

O getMasterEventDef(O self) {
    return global("CommonMasterDriver").attr("_masterEvents")[event_mode(self)];
}

O isMasterEventCode(O self, O code) {
    return py::bool_(self.attr("getMasterEventDef")().contains(code));
}

O getMasterEventName(O self, O code, O minfo) {
    return master_class().attr("getMasterEventNameEx")(self.attr("getMasterEventDef")(), code,
                                                        minfo);
}

// Events of a simulated master are recorded, not polled from hardware.
O noEffect(O) { return py::none(); }

O getStatusEventAvailable(O self, O port) {
    check_comm(self);
    return core_of(self).attr("getStatusEventAvailable")(port);
}

O getStatusPdInvalid(O self, O port) {
    check_comm(self);
    return core_of(self).attr("getStatusPdInvalid")(port);
}

}  // namespace

void bind_events(O cls) {
    O none = py::none();
    auto A = [](const char *name) { return py::arg(name); };
    def(cls, "triggerEvent", &triggerEvent, A("port"), A("code"), A("evtype"), A("mode"),
        A("source") = event_enum("EventSource", "MASTER"), A("delay") = 0);
    def(cls, "_triggerEvent", &triggerEventNow, A("port"), A("code"), A("evtype"), A("mode"),
        A("source"), A("delay"));
    def(cls, "readEvent", &readEvent, A("port") = none, A("timeout") = 0);
    def(cls, "getMasterEventDef", &getMasterEventDef);
    def(cls, "isMasterEventCode", &isMasterEventCode, A("code"));
    def(cls, "getMasterEventName", &getMasterEventName, A("code"), A("minfo") = none);
    def(cls, "disableEventChecking", &noEffect);
    def(cls, "enableEventChecking", &noEffect);
    def(cls, "getStatusEventAvailable", &getStatusEventAvailable, A("port") = none);
    def(cls, "getStatusPdInvalid", &getStatusPdInvalid, A("port"));
}

}  // namespace brevant::mirtane::sim_master
