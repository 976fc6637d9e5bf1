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
        self.attr("_triggerEvent"_n)(*args);
        return py::none();
    }
    // A thread of its own that the interpreter waits for at exit: it runs
    // through this module's code, which must not be cut off mid-way.
    O name = py::str("SimEvent (Sim: ") + text(self.attr("address"_n)) + py::str(" port ") +
             text(port) + py::str(")");
    O thread = global("threading"_n).attr("Thread"_n)(
        "target"_a = self.attr("_triggerEvent"_n), "args"_a = args, "name"_a = name,
        "daemon"_a = false);
    thread.attr("start"_n)();
    return py::none();
}

O triggerEventNow(O self, O port, O code, O evtype, O mode, O source, O delay) {
    if (delay > py::int_(0)) global("time"_n).attr("sleep"_n)(delay);
    self.attr("checkValid"_n)();
    master_life::resume_events_here(self);

    ThreadLock hold(self);
    O counters = self.attr("eventCounters"_n);
    // A port beyond the lists fails here, before anything changes.
    O counter = O(counters[port]) + py::int_(1);
    counters[port] = counter;
    py::tuple record = py::make_tuple(code, evtype, mode, source, counter, now(), py::none());

    O events = self.attr("events"_n);
    O queue = events[port];
    if (queue.is_none() || py::len(queue) == 0) {
        queue = global("deque"_n)("maxlen"_a = queue_capacity);
        events[port] = queue;
    }
    if (py::len(queue) >= static_cast<size_t>(queue_capacity)) {
        // The full queue drops its oldest event; that event's order entry
        // goes with it, or a later read would find nothing and end the pass.
        try {
            self.attr("eventOrder"_n).attr("remove"_n)(port);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_ValueError)) throw;
        }
        O iodd = host();
        if (is_true(iodd))
            log_to(iodd.attr("_logger"_n), "warning",
                   "%s port %s: event queue full, oldest event dropped", self.attr("address"_n),
                   port);
    }
    queue.attr("append"_n)(record);
    self.attr("_addEventOrder"_n)(port);
    O(core_of(self).attr("evPdOutStatus"_n)[port])[py::int_(0)] = py::bool_(true);

    if (source.equal(event_enum("EventSource", "MASTER"))) {
        const char *rules = tmg_events(self) ? "_processMasterTmgEventsState"
                                             : "_processMasterStdEventsState";
        master_class().attr(rules)(mode, code, py::none(), self.attr("address"_n), port,
                                   self.attr("_wrongDevice"_n), self.attr("_lostDevice"_n));
    }
    return py::none();
}

// Never waits: a simulated master has its events at hand or none.
O readEvent(O self, O port, O /*timeout*/) {
    check_comm(self);
    ThreadLock hold(self);
    try {
        port = self.attr("_removeEventOrder"_n)(port);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_IndexError) && !e.matches(PyExc_ValueError)) throw;
        return no_event();
    }
    O events = self.attr("events"_n);
    if (!PyLong_Check(port.ptr()) || !(py::int_(py::len(events)) > port) || port < py::int_(0))
        return no_event();
    O queue = events[port];
    if (queue.is_none() || py::len(queue) == 0) return no_event();
    O record = queue.attr("popleft"_n)();
    O(core_of(self).attr("evPdOutStatus"_n)[port])[py::int_(0)] = py::bool_(py::len(queue) > 0);
    return py::make_tuple(port, record, false);
}

O getMasterEventDef(O self) {
    return global("CommonMasterDriver"_n).attr("_masterEvents"_n)[event_mode(self)];
}

O isMasterEventCode(O self, O code) {
    return py::bool_(self.attr("getMasterEventDef"_n)().contains(code));
}

O getMasterEventName(O self, O code, O minfo) {
    return master_class().attr("getMasterEventNameEx"_n)(self.attr("getMasterEventDef"_n)(), code,
                                                        minfo);
}

// Events of a simulated master are recorded, not polled from hardware.
O noEffect(O) { return py::none(); }

O getStatusEventAvailable(O self, O port) {
    check_comm(self);
    return core_of(self).attr("getStatusEventAvailable"_n)(port);
}

O getStatusPdInvalid(O self, O port) {
    check_comm(self);
    return core_of(self).attr("getStatusPdInvalid"_n)(port);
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
