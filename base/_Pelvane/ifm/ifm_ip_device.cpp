// IfmIp: the device driver of one port of an ifm master on Ethernet. Reads
// and writes go to the master with the port; connecting subscribes the port's
// IO-Link events when the master collects events, disconnecting removes the
// subscription again.
//
// A driver object that is no longer connected, or whose port another driver
// has taken since, changes nothing when it is disconnected: the port, its
// registration and its subscription are the other driver's.
#include "ifm.hpp"

#include "device_body.hpp"

namespace brevant::pelvane::ifm {
namespace {

using A = py::arg;
using device_body::master_of;

bool listens_for_events(O self) { return is_true(self.attr("baseDrv"_n).attr("_eventListenPort"_n)); }

void subscribe(O self) {
    O master = master_of(self);
    if (!listens_for_events(self) || !is_true(master.attr("_isEventCollectionEnabled"_n)())) return;
    ThreadLock hold(master);
    master.attr("_addEventListener"_n)(self.attr("port"_n));
}

bool holds_port(O self) {
    if (!is_true(self.attr("_connected"_n))) return false;
    try {
        O ports = registry().attr("getPorts"_n)(master_of(self).attr("address"_n));
        return O(ports.attr("get"_n)(self.attr("port"_n))).is(self);
    } catch (py::error_already_set &e) {
        if (!e.matches(ostrel().attr("DriverException"_n))) throw;
        return false;
    }
}

// The subscription goes once an event callback that may be running on
// another thread has finished (bounded wait, without the master's lock); a
// callback that disconnects does not wait for itself. The port leaves the
// listener and the subscription list whatever interrupts: a Ctrl-C during
// the wait goes on to the unsubscription, and one that keeps it from running
// (the wait for the master's lock) takes the port off the listener without
// telling the master, whose next subscription of the port takes the place of
// the one left there. The first interrupt reaches the caller after.
//
// It also undoes a connect cut short inside `subscribe`: a port whose
// subscription was not made, or taken back already, has nothing to remove.
void unsubscribe(O self) {
    O master = master_of(self), port = self.attr("port"_n);
    if (!listens_for_events(self) || !is_true(master.attr("_hasEventListener"_n)(port))) return;
    Undo undo("taking an event subscription off the listener");
    undo.step([&] { master.attr("_waitForEventCheck"_n)(); });
    undo.step([&] {
        ThreadLock hold(master);
        remove_event_listener_logged(master, port);
    });
    undo.step([&] {
        if (!is_true(master.attr("_hasEventListener"_n)(port))) return;
        master.attr("baseDrv"_n).attr("_stopEventListener"_n)(
            master.attr("address"_n), port, master.attr("_getEventCallbackAddr"_n)());
    });
    undo.finish();
}

const device_body::DeviceSteps kSteps{.now = &now,
                                      .after_register = &subscribe,
                                      .holds_port = &holds_port,
                                      .after_release = &unsubscribe};

O notSupported(O, O) { raise_ostrel("NotSupportedError"); }

// Only the time-out changes: the base driver's other settings stay.
O updateTimeout(O self, O minTimeout) {
    O base = self.attr("baseDrv"_n);
    if (minTimeout > O(base.attr("_httpTimeout"_n))) set_http_timeout(base, minTimeout);
    return py::none();
}

}  // namespace

void define_ifm_ip_device(py::module_ &m) {
    O cls = m.attr("IfmIp"_n);
    device_body::bind<kSteps>(cls);
    def(cls, "setWriteProcessDataValid", &notSupported, A("pdValid"));
    def(cls, "_updateTimeout", &updateTimeout, A("minTimeout"));
}

}  // namespace brevant::pelvane::ifm
