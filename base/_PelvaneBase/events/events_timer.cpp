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

#include <unistd.h>

#include <optional>

namespace brevant::events {
namespace {

O lock_of(O self) { return self.attr("_threadLock"_n); }

O this_process() { return py::int_(static_cast<long>(::getpid())); }

// Whether the event timer of the master was made in this process. A child
// made by fork has the timer object of its parent but not its thread.
bool timer_made_here(O self) {
    return O(attr_or(self, "_eventTimerPid"_n, py::none())).equal(this_process());
}

// ---------------------------------------------------------------------------
// Lock check, set-up and stop

O checkLock(O self) {
    if (!is_true(lock_of(self).attr("locked"_n)()))
        raise_ostrel("DriverException", "Application error. Please send report to support team.");
    return py::none();
}

O setupEventTimer(O self) {
    self.attr("_checkLock"_n)();
    bool enabled = is_true(self.attr("_isEventCollectionEnabled"_n)());
    O current = self.attr("_eventTimer"_n);
    // A timer that was started and has ended all the same (its thread met
    // what no tick lets through) is replaced: events must not stop for good.
    if (!current.is_none() && !O(current.attr("ident"_n)).is_none() &&
        !is_true(current.attr("is_alive"_n)())) {
        self.attr("_eventTimer"_n) = py::none();
        current = py::none();
    }
    bool exists = !current.is_none();
    if (enabled && !exists) {
        O logger = host_logger();
        O address = self.attr("address"_n);
        log_to(logger, "info", "Starting event checking timer: %s", address);
        O name = py::str("EventTimer (") + py::str(self.attr("driverName"_n)()) + py::str(": ") +
                 py::str(address) + py::str(")");
        O timer = ostrel().attr("RepeatTimer"_n)(name, self.attr("_eventCheckPeriod"_n),
                                               self.attr("_eventTimerCallback"_n), logger);
        self.attr("_eventTimer"_n) = timer;
        self.attr("_eventTimerPid"_n) = this_process();
        // While debugging a family the timer stands but does not tick.
        if (!is_true(attr_or(self.attr("baseDrv"_n), "debugEventTimer", py::int_(0))))
            timer.attr("start"_n)();
        self.attr("_startEventCallback"_n)();
    } else if (exists && !enabled) {
        self.attr("_stopEventTimer"_n)(false);
    }
    // Otherwise a running timer keeps the interval it was made with.
    return py::none();
}

}  // namespace

// Runs `step` until it goes through without an interrupt (a Ctrl-C or
// SystemExit inside it), `again` ahead of each new run; the first interrupt
// is kept in `held` for the caller to raise once its steps are done. An
// ordinary error leaves at once (after a held interrupt, the interrupt).
template <class Step, class Again>
void through(Step &&step, Again &&again, std::optional<py::error_already_set> &held) {
    for (int tries = 0;; ++tries) {
        try {
            if (tries) again();
            step();
            return;
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception) && tries < 8) {
                if (!held) held.emplace(std::move(e));
                continue;
            }
            if (!held) throw;
            e.discard_as_unraisable("event timer of a master driver");
            py::error_already_set first = std::move(*held);
            held.reset();
            throw first;
        }
    }
}

void raise_held(std::optional<py::error_already_set> &held) {
    if (!held) return;
    py::error_already_set first = std::move(*held);
    held.reset();
    throw first;
}

void setup_event_timer_whole(O self) {
    std::optional<py::error_already_set> held;
    // A set-up cut short may have made a timer, started it or begun the
    // family's own coupling: stopped whole, then set up again.
    through([&] { self.attr("_setupEventTimer"_n)(); },
            [&] { self.attr("_stopEventTimer"_n)(false); }, held);
    raise_held(held);
}

namespace {

// Cancelling does not wait for a tick in progress; it runs to its end. Once
// begun, the stop finishes whatever interrupts it: a timer left running
// beside the next one would poll the master twice. A timer of the process
// this one was forked from is only forgotten: its thread is not here, and its
// wake-up event may have been held by it when the child was made.
O stopEventTimer(O self, O disconnect) {
    self.attr("_checkLock"_n)();
    O timer = self.attr("_eventTimer"_n);
    if (timer.is_none()) return py::none();
    std::optional<py::error_already_set> held;
    auto nothing = [] {};
    if (timer_made_here(self)) through([&] { timer.attr("cancel"_n)(); }, nothing, held);
    self.attr("_eventTimer"_n) = py::none();
    try {
        log("info", "Stopped event checking timer: %s", self.attr("address"_n));
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_Exception)) throw;
        if (!held) held.emplace(std::move(e));
    }
    through([&] { self.attr("_stopEventCallback"_n)(disconnect); }, nothing, held);
    raise_held(held);
    return py::none();
}

// ---------------------------------------------------------------------------
// Delivery of one event

// The text of an error for the log; one without a text (sys.exit(),
// KeyboardInterrupt) is named by its type.
O error_text(py::error_already_set &e) {
    O text = py::str(e.value());
    if (is_true(text)) return text;
    return e.type().attr("__name__"_n);
}

}  // namespace

void file_event(O self, O port, O drvev, O dioEvent, O collSize, O event) {
    O collections = self.attr("_eventCollections"_n);
    long long n = py::int_(self.attr("numPorts"_n)).cast<long long>();
    if (!is_true(collections)) {
        py::list fresh;
        for (long long i = 0; i < n; ++i) fresh.append(py::none());
        self.attr("_eventCollections"_n) = fresh;
        collections = fresh;
    }
    O fifo = self.attr("eventCollectionFifo"_n);
    if (!is_true(fifo)) {
        py::list fresh;
        for (long long i = 0; i < n; ++i) fresh.append(py::int_(0));
        self.attr("eventCollectionFifo"_n) = fresh;
        fifo = fresh;
    }
    bool inRange = PyLong_Check(port.ptr()) && !(port < py::int_(0)) &&
                   port < py::int_(py::len(collections));
    if (!inRange)
        raise_ostrel("DriverException", py::str("Event out of range: ") +
                                            py::str(self.attr("address"_n)) + py::str(", port ") +
                                            py::str(port) + py::str(", event ") + py::str(event));
    O coll = collections[port];
    if (coll.is_none()) {
        coll = py::list();
        collections[port] = coll;
    }
    O order = self.attr("eventCollectionOrder"_n);
    coll.attr("append"_n)(py::make_tuple(drvev, dioEvent));
    order.attr("append"_n)(port);
    if (greater(py::int_(py::len(coll)), collSize)) {
        coll.attr("pop"_n)(0);
        order.attr("remove"_n)(port);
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
        O sig = global("inspect").attr("signature"_n)(callback);
        return static_cast<long long>(py::len(sig.attr("parameters"_n)));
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
        event = self.attr("_parseEvent"_n)(drvev, dioEvent, py::none())[py::int_(0)];
    } else {
        if (!is_true(host.attr("connected"_n))) return;
        event = host.attr("_parseEvent"_n)(drvev, port, dioEvent, narg)[py::int_(0)];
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
        O collSize = self.attr("_getEventCollectionSize"_n)(port);
        auto parsed = unpack(self.attr("_processWaitEvent"_n)(port, drvev, dioEvent), 2);
        self.attr("logEvent"_n)(port, parsed[0], parsed[1]);
        if (greater(collSize, py::int_(0)))
            file_event(self, port, drvev, dioEvent, collSize, parsed[0]);

        O all = self.attr("_eventCallback"_n);
        if (!all.is_none()) entries.push_back(all);
        O perPort = self.attr("_eventCallbacks"_n);
        if (py::isinstance<py::list>(perPort) && PyLong_Check(port.ptr()) &&
            !(port < py::int_(0)) && port < py::int_(py::len(perPort))) {
            O own = perPort[port];
            if (!own.is_none()) entries.push_back(own);
        }
    }
    // A callback is the host's code on the timer's thread: what it raises,
    // sys.exit() and KeyboardInterrupt included, is its failure, not an end
    // of event delivery.
    for (auto &entry : entries) {
        try {
            call_back(self, entry, port, drvev, dioEvent);
        } catch (py::error_already_set &e) {
            log_to(logger, "error", "%s port %s: event callback failed: %s", self.attr("address"_n),
                   port, error_text(e));
        }
    }
}

// ---------------------------------------------------------------------------
// The tick

// Errors of a read that only timed out; never more than a debug message,
// also when the request layer reports one as CommException.
O timeout_errors() {
    O u3 = global("urllib3").attr("exceptions"_n);
    py::list errors;
    errors.append(u3.attr("ConnectTimeoutError"_n));
    errors.append(u3.attr("ReadTimeoutError"_n));
    errors.append(import("socket"_n).attr("timeout"_n));
    O module = pelvanebase::pelvanebase();
    if (has_attr(module, "serial"_n)) errors.append(module.attr("serial"_n).attr("SerialTimeoutException"_n));
    return py::tuple(errors);
}

// The flag says which process runs the check: a child made by fork while
// its parent's check ran must not wait for it (_waitForEventCheck).
void set_busy(O self, bool busy) {
    LockHold hold(lock_of(self));
    self.attr("_eventTimerCbActive"_n) = py::bool_(busy);
    self.attr("_eventTimerCbPid"_n) = this_process();
}

bool any_true(O values) {
    if (!is_true(ostrel().attr("is_list"_n)(values))) return is_true(values);
    for (auto v : values)
        if (is_true(v)) return true;
    return false;
}

void tick(O self, O logger) {
    O address = self.attr("address"_n);
    log_to(logger, "debugPeriodic", "Event callback triggered: %s", address);
    if (!is_true(self.attr("_connected"_n))) return;
    bool hasConnErr = is_true(self.attr("hasConnectionError"_n)());

    O port = py::none(), drvev = py::none(), dioEvent = py::bool_(false);
    try {
        auto read = unpack(self.attr("readEvent"_n)("timeout"_a = 2.0), 3);
        port = read[0];
        drvev = read[1];
        dioEvent = read[2];
        self.attr("_nConnErr"_n) = py::int_(0);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        drvev = py::none();
        O err = e.value();
        if (is_or_carries(e, timeout_errors())) {
            log_to(logger, "debug", "Failed to read event: %s", err);
        } else if (hasConnErr || O(self.attr("_nConnErr"_n)) < py::int_(3)) {
            log_to(logger, "debug", "Failed to read event: %s", err);
            self.attr("_nConnErr"_n) = O(self.attr("_nConnErr"_n)) + py::int_(1);
        } else {
            bool verbose = !(O(logger.attr("_logLevel"_n)) < py::int_(9));
            O trace = verbose ? O(ostrel().attr("format_exception"_n)(err)) : O(py::str(""));
            log_to(logger, "warning", "Failed to read event: %s%s", err, trace);
        }
    }

    while (is_true(drvev) && is_true(self.attr("_connected"_n))) {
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
            if (!is_true(self.attr("isSpeedSlow"_n)()) &&
                any_true(self.attr("getStatusEventAvailable"_n)()) &&
                is_true(self.attr("_connected"_n))) {
                auto read = unpack(self.attr("readEvent"_n)(), 3);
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

// Runs only on the timer's own thread, where no Ctrl-C arrives: whatever a
// tick raises came from the code it called and is logged, and the timer
// serves on.
O eventTimerCallback(O self) {
    set_busy(self, true);
    try {
        O logger = host_logger();
        try {
            tick(self, logger);
        } catch (py::error_already_set &e) {
            log_to(logger, "error", "%s: event check failed: %s", self.attr("address"_n),
                   error_text(e));
        }
    } catch (py::error_already_set &e) {
        // Without a logger (or with a failing one) the error still goes
        // somewhere a developer sees it.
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
            O per = self.attr("_setEventCheckPeriod"_n)(period);
            self.attr("_stopEventTimer"_n)(false);
            self.attr("_eventCheckPeriod"_n) = per;
        }
        if (!collectionSize.is_none()) self.attr("_setEventCollectionSize"_n)(port, collectionSize);
        if (!callback.is_none()) self.attr("_setEventCallback"_n)(port, callback, iodd);
    } catch (py::error_already_set &) {
        // A refused setting (or a Ctrl-C) must not leave event checking
        // stopped: the timer is set up for what stands, then the error is
        // reported.
        setup_event_timer_whole(self);
        throw;
    }
    setup_event_timer_whole(self);
    return py::none();
}

}  // namespace

void define_event_timer(py::module_ &m) {
    O cls = m.attr("IoddMasterDriver"_n);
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
