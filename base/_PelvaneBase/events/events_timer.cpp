// The event timer of a master driver: a RepeatTimer thread that polls the
// master every event-check period and delivers each event it reads to the wait
// events, the log, the per-port collections and the callbacks, in that order;
// its set-up and stop; and the operation that changes the event settings.
//
// A tick holds _threadLock while it matches, logs and files an event, and
// releases it before the host's callbacks run: a callback may call back into
// the driver (read the collection, change the settings) without deadlocking.
// Nothing a tick meets ends the timer: errors are logged, the timer serves on.
#include "events/events.hpp"

#include <optional>

namespace brevant::events {
namespace {

O lock_of(O self) { return self.attr("_threadLock"); }

// ---------------------------------------------------------------------------
// Lock check, set-up and stop

O checkLock(O self) {
    if (!is_true(lock_of(self).attr("locked")()))
        raise_ostrel("DriverException", "Application error. Please send report to support team.");
    return py::none();
}

O setupEventTimer(O self) {
    self.attr("_checkLock")();
    bool enabled = is_true(self.attr("_isEventCollectionEnabled")());
    bool exists = !O(self.attr("_eventTimer")).is_none();
    if (enabled && !exists) {
        O logger = host_logger();
        O address = self.attr("address");
        log_to(logger, "info", "Starting event checking timer: %s", address);
        O name = py::str("EventTimer (") + py::str(self.attr("driverName")()) + py::str(": ") +
                 py::str(address) + py::str(")");
        O timer = ostrel().attr("RepeatTimer")(name, self.attr("_eventCheckPeriod"),
                                               self.attr("_eventTimerCallback"), logger);
        self.attr("_eventTimer") = timer;
        // While debugging a family the timer stands but does not tick.
        if (!is_true(py::getattr(self.attr("baseDrv"), "debugEventTimer", py::int_(0))))
            timer.attr("start")();
        self.attr("_startEventCallback")();
    } else if (exists && !enabled) {
        self.attr("_stopEventTimer")(false);
    }
    // Otherwise a running timer keeps the interval it was made with.
    return py::none();
}

// Cancelling does not wait for a tick in progress; it runs to its end.
O stopEventTimer(O self, O disconnect) {
    self.attr("_checkLock")();
    O timer = self.attr("_eventTimer");
    if (timer.is_none()) return py::none();
    self.attr("_eventTimer") = py::none();
    timer.attr("cancel")();
    log("info", "Stopped event checking timer: %s", self.attr("address"));
    self.attr("_stopEventCallback")(disconnect);
    return py::none();
}

// ---------------------------------------------------------------------------
// Delivery of one event

}  // namespace

void file_event(O self, O port, O drvev, O dioEvent, O collSize, O event) {
    O collections = self.attr("_eventCollections");
    long long n = py::int_(self.attr("numPorts")).cast<long long>();
    if (!is_true(collections)) {
        py::list fresh;
        for (long long i = 0; i < n; ++i) fresh.append(py::none());
        self.attr("_eventCollections") = fresh;
        collections = fresh;
    }
    O fifo = self.attr("eventCollectionFifo");
    if (!is_true(fifo)) {
        py::list fresh;
        for (long long i = 0; i < n; ++i) fresh.append(py::int_(0));
        self.attr("eventCollectionFifo") = fresh;
        fifo = fresh;
    }
    bool inRange = PyLong_Check(port.ptr()) && !(port < py::int_(0)) &&
                   port < py::int_(py::len(collections));
    if (!inRange)
        raise_ostrel("DriverException", py::str("Event out of range: ") +
                                            py::str(self.attr("address")) + py::str(", port ") +
                                            py::str(port) + py::str(", event ") + py::str(event));
    O coll = collections[port];
    if (coll.is_none()) {
        coll = py::list();
        collections[port] = coll;
    }
    O order = self.attr("eventCollectionOrder");
    coll.attr("append")(py::make_tuple(drvev, dioEvent));
    order.attr("append")(port);
    if (greater(py::int_(py::len(coll)), collSize)) {
        coll.attr("pop")(0);
        order.attr("remove")(port);
        O pos = fifo[port];
        if (greater(pos, py::int_(0))) fifo[port] = pos - py::int_(1);
    }
}

namespace {

// The number of parameters the callback declares; nothing is cached, a
// callback may be replaced at any time. A callable without a signature the
// interpreter can inspect counts as taking any number.
long long parameter_count(O callback) {
    try {
        O sig = global("inspect").attr("signature")(callback);
        return static_cast<long long>(py::len(sig.attr("parameters")));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        return -1;
    }
}

// One callback entry (callback, host object). The host object names the event
// in the shape the callback declares; an entry without one gets the event as
// this driver parses it.
void call_back(O self, O entry, O port, O drvev, O dioEvent) {
    auto pair = unpack(entry, 2);
    O callback = pair[0], host = pair[1];
    long long narg = parameter_count(callback);
    O event;
    if (host.is_none()) {
        event = self.attr("_parseEvent")(drvev, dioEvent, py::none())[py::int_(0)];
    } else {
        if (!is_true(host.attr("connected"))) return;
        event = host.attr("_parseEvent")(drvev, port, dioEvent, narg)[py::int_(0)];
    }
    if (py::isinstance<py::tuple>(event)) {
        py::tuple t = event;
        // A callback of six parameters takes the event without its last element.
        if (narg == 6 && t.size() > 0)
            t = py::tuple(t[py::slice(0, static_cast<py::ssize_t>(t.size()) - 1, 1)]);
        callback(*t);
    } else {
        callback(event);
    }
}

// Matches, logs and files the event under the lock; then calls the callbacks
// of all ports and of the event's port without it. A failing callback is
// logged and the next one still runs.
void deliver(O self, O logger, O port, O drvev, O dioEvent) {
    std::vector<O> entries;
    {
        LockHold hold(lock_of(self));
        O collSize = self.attr("_getEventCollectionSize")(port);
        auto parsed = unpack(self.attr("_processWaitEvent")(port, drvev, dioEvent), 2);
        self.attr("logEvent")(port, parsed[0], parsed[1]);
        if (greater(collSize, py::int_(0)))
            file_event(self, port, drvev, dioEvent, collSize, parsed[0]);

        O all = self.attr("_eventCallback");
        if (!all.is_none()) entries.push_back(all);
        O perPort = self.attr("_eventCallbacks");
        if (py::isinstance<py::list>(perPort) && PyLong_Check(port.ptr()) &&
            !(port < py::int_(0)) && port < py::int_(py::len(perPort))) {
            O own = perPort[port];
            if (!own.is_none()) entries.push_back(own);
        }
    }
    for (auto &entry : entries) {
        try {
            call_back(self, entry, port, drvev, dioEvent);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            log_to(logger, "error", "%s port %s: event callback failed: %s", self.attr("address"),
                   port, py::str(e.value()));
        }
    }
}

// ---------------------------------------------------------------------------
// The tick

// Errors of a read that only timed out; never more than a debug message.
O timeout_errors() {
    O u3 = global("urllib3").attr("exceptions");
    py::list errors;
    errors.append(u3.attr("ConnectTimeoutError"));
    errors.append(u3.attr("ReadTimeoutError"));
    errors.append(import("socket").attr("timeout"));
    O module = pelvanebase::pelvanebase();
    if (py::hasattr(module, "serial")) errors.append(module.attr("serial").attr("SerialTimeoutException"));
    return py::tuple(errors);
}

void set_busy(O self, bool busy) {
    LockHold hold(lock_of(self));
    self.attr("_eventTimerCbActive") = py::bool_(busy);
}

bool any_true(O values) {
    if (!is_true(ostrel().attr("is_list")(values))) return is_true(values);
    for (auto v : values)
        if (is_true(v)) return true;
    return false;
}

void tick(O self, O logger) {
    O address = self.attr("address");
    log_to(logger, "debugPeriodic", "Event callback triggered: %s", address);
    if (!is_true(self.attr("_connected"))) return;
    bool hasConnErr = is_true(self.attr("hasConnectionError")());

    O port = py::none(), drvev = py::none(), dioEvent = py::bool_(false);
    try {
        auto read = unpack(self.attr("readEvent")("timeout"_a = 2.0), 3);
        port = read[0];
        drvev = read[1];
        dioEvent = read[2];
        self.attr("_nConnErr") = py::int_(0);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        drvev = py::none();
        O err = e.value();
        if (e.matches(timeout_errors())) {
            log_to(logger, "debug", "Failed to read event: %s", err);
        } else if (hasConnErr || O(self.attr("_nConnErr")) < py::int_(3)) {
            log_to(logger, "debug", "Failed to read event: %s", err);
            self.attr("_nConnErr") = O(self.attr("_nConnErr")) + py::int_(1);
        } else {
            bool verbose = !(O(logger.attr("_logLevel")) < py::int_(9));
            O trace = verbose ? O(ostrel().attr("format_exception")(err)) : O(py::str(""));
            log_to(logger, "warning", "Failed to read event: %s%s", err, trace);
        }
    }

    while (is_true(drvev) && is_true(self.attr("_connected"))) {
        try {
            deliver(self, logger, port, drvev, dioEvent);
        } catch (py::error_already_set &e) {
            // The event is lost to whatever its delivery had not reached; the
            // tick goes on with the next one.
            if (!e.matches(PyExc_Exception)) throw;
            log_to(logger, "error", "%s port %s: event delivery failed: %s", address, port,
                   py::str(e.value()));
        }
        drvev = py::none();
        try {
            if (!is_true(self.attr("isSpeedSlow")()) &&
                any_true(self.attr("getStatusEventAvailable")()) &&
                is_true(self.attr("_connected"))) {
                auto read = unpack(self.attr("readEvent")(), 3);
                port = read[0];
                drvev = read[1];
                dioEvent = read[2];
            }
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            drvev = py::none();
            log_to(logger, "warning", "Failed to read event: %s", e.value());
        }
    }
}

O eventTimerCallback(O self) {
    set_busy(self, true);
    try {
        O logger = host_logger();
        try {
            tick(self, logger);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            log_to(logger, "error", "%s: event check failed: %s", self.attr("address"),
                   py::str(e.value()));
        }
    } catch (py::error_already_set &e) {
        // Without a logger (or with a failing one) the error still goes
        // somewhere a developer sees it; the timer serves on.
        if (!e.matches(PyExc_Exception)) {
            set_busy(self, false);
            throw;
        }
        e.discard_as_unraisable("event timer of a master driver");
    }
    set_busy(self, false);
    return py::none();
}

// ---------------------------------------------------------------------------
// Event settings

O updateEventSettings(O self, O port, O period, O collectionSize, O callback, O iodd) {
    if (period.is_none() && collectionSize.is_none() && callback.is_none()) return py::none();
    LockHold hold(lock_of(self));
    try {
        if (!period.is_none()) {
            O per = self.attr("_setEventCheckPeriod")(period);
            self.attr("_stopEventTimer")(false);
            self.attr("_eventCheckPeriod") = per;
        }
        if (!collectionSize.is_none()) self.attr("_setEventCollectionSize")(port, collectionSize);
        if (!callback.is_none()) self.attr("_setEventCallback")(port, callback, iodd);
    } catch (py::error_already_set &) {
        // A refused setting must not leave event checking stopped: the timer
        // is set up for what stands, then the error is reported.
        self.attr("_setupEventTimer")();
        throw;
    }
    self.attr("_setupEventTimer")();
    return py::none();
}

}  // namespace

void define_event_timer(py::module_ &m) {
    O cls = m.attr("IoddMasterDriver");
    auto A = [](const char *name) { return py::arg(name); };

    def(cls, "_checkLock", &checkLock);
    def(cls, "_setupEventTimer", &setupEventTimer);
    def(cls, "_stopEventTimer", &stopEventTimer, A("disconnect") = false);
    def(cls, "_eventTimerCallback", &eventTimerCallback);
    def(cls, "updateEventSettings", &updateEventSettings, A("port"), A("period"),
        A("collectionSize"), A("callback"), A("iodd"),
        py::doc("Updates the event check period, the event collection size and the event "
                "callback."));
}

}  // namespace brevant::events
