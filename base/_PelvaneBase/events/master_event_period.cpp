// The switch and the clock of event checking: the default and minimum
// event-check periods, the property through which a caller changes the period
// at run time, the condition under which the event timer is needed, and the
// hooks a family couples its own machinery to the timer with.
//
// A family overrides the periods and the hooks in its master-driver class;
// every use calls them through the driver object, so the override applies.
#include "master/master_core.hpp"

#include "events/events.hpp"

namespace brevant::master_core {
namespace {

using O = py::object;

O getDefaultEventCheckPeriod() { return py::float_(0.5); }
O getMinEventCheckPeriod() { return py::float_(0.1); }

O eventCheckPeriod_get(O self) { return self.attr("_eventCheckPeriod"_n); }

// Every assignment restarts polling with the new period, also the same one;
// a refused value leaves the period and the running timer as they were.
// Once the timer is stopped, one is set up again whatever interrupts.
void eventCheckPeriod_set(O self, O value) {
    ThreadLock hold(self);
    O period = self.attr("_setEventCheckPeriod"_n)(value);
    try {
        self.attr("_stopEventTimer"_n)(false);
        self.attr("_eventCheckPeriod"_n) = period;
    } catch (py::error_already_set &) {
        events::setup_event_timer_whole(self);
        throw;
    }
    events::setup_event_timer_whole(self);
}

// The period to use for `value`; stores nothing.
O setEventCheckPeriod(O self, O value) {
    O minimum = self.attr("getMinEventCheckPeriod"_n)();
    if (!is_true(minimum)) raise_ostrel("DriverException", "Events not supported by this master");
    py::int_ zero(0);
    if (value > zero && value < minimum) {
        log("warning", "Increasing event check period %s to %ss.", value, minimum);
        return minimum;
    }
    return value;
}

// The timer is needed while the master is connected, the period is positive
// and events have a consumer: a collection or a callback of a port. The
// callback for all ports alone does not keep a timer running.
O isEventCollectionEnabled(O self) {
    if (!is_true(self.attr("connected"_n)())) return py::bool_(false);
    if (!(O(self.attr("_eventCheckPeriod"_n)) > py::int_(0))) return py::bool_(false);
    O sizes = self.attr("_eventCollectionSizes"_n);
    if (py::isinstance<py::list>(sizes)) {
        for (auto size : sizes)
            if (is_true(size)) return py::bool_(true);
    } else if (is_true(sizes)) {
        return py::bool_(true);
    }
    O callbacks = self.attr("_eventCallbacks"_n);
    if (!callbacks.is_none())
        for (auto entry : callbacks)
            if (!entry.is_none()) return py::bool_(true);
    return py::bool_(false);
}

O startEventCallback(O) { return py::none(); }
O stopEventCallback(O, O) { return py::none(); }

}  // namespace

void define_master_event_period(py::module_ &m) {
    py::object cls = m.attr("IoddMasterDriver"_n);
    def_static(cls, "getDefaultEventCheckPeriod", &getDefaultEventCheckPeriod);
    def_static(cls, "getMinEventCheckPeriod", &getMinEventCheckPeriod);
    def_property(cls, "eventCheckPeriod", &eventCheckPeriod_get, &eventCheckPeriod_set,
                 "Event check period in seconds: the interval at which the driver checks for "
                 "new events and adds them to the event collection and/or calls the event "
                 "callback. Setting it to zero disables event checking, and with it event "
                 "collection and the event callback.");
    def(cls, "_setEventCheckPeriod", &setEventCheckPeriod, py::arg("value"));
    def(cls, "disableEventChecking", &abstract_op<>);
    def(cls, "enableEventChecking", &abstract_op<>);
    def(cls, "_isEventCollectionEnabled", &isEventCollectionEnabled);
    def(cls, "_startEventCallback", &startEventCallback);
    def(cls, "_stopEventCallback", &stopEventCallback, py::arg("disconnect") = false);
}

}  // namespace brevant::master_core
