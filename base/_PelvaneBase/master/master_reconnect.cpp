// Reconnection of Ethernet masters and the shared steps of every disconnect.
#include "master/master_core.hpp"

#include "master_life.hpp"

#include <unistd.h>

namespace brevant::master_core {
namespace {

using O = py::object;


// Errors of a master that is not reachable (yet): retried at once.
O network_errors() {
    O u3 = global("urllib3").attr("exceptions"_n);
    O sock = import("socket"_n);
    return py::make_tuple(u3.attr("TimeoutError"_n), u3.attr("LocationValueError"_n),
                          u3.attr("RequestError"_n), u3.attr("ConnectTimeoutError"_n),
                          u3.attr("ReadTimeoutError"_n), py::handle(PyExc_TimeoutError),
                          py::handle(PyExc_OSError), sock.attr("gaierror"_n), sock.attr("timeout"_n),
                          import("json.decoder"_n).attr("JSONDecodeError"_n));
}

O reconnect(O self, O /*options*/) {
        bool tcp = py::isinstance(self, global("TcpMasterDriver"));
    bool udp = py::isinstance(self.attr("baseDrv"_n), global("UdpBaseDriver"));
    int attempts = (tcp || udp) ? 5 : 1;
    O address = self.attr("address"_n);
    O commError = ostrel().attr("CommException"_n);
    O netErrors = network_errors();

    O result = py::none();
    for (int i = 0; i < attempts; ++i) {
        try {
            // icmplib is looked up now, so a machine without unprivileged ICMP
            // (and the tests) can put another probe in its place.
            O reply = global("icmplib").attr("ping"_n)(
                address, "count"_a = 1, "timeout"_a = 0.5, "privileged"_a = false);
            if (is_true(reply.attr("is_alive"_n))) {
                if (tcp) self.attr("tcpReconnect"_n)();
                result = self.attr("getMasterInfo"_n)();
                break;
            }
            sleep_s(0.3);
        } catch (py::error_already_set &e) {
            // A CommException that carries one of the network errors (the
            // request layers report urllib3's that way) counts as that error.
            if (is_or_carries(e, netErrors)) {
                if (i == 2) break;
                continue;
            }
            if (e.matches(commError)) {
                sleep_s(0.3);
                continue;
            }
            throw;
        }
    }
    if (is_true(result)) return py::none();

    O info = self.attr("_masterInfo"_n);
    O text = is_true(info) ? O(py::str(info.attr("get"_n)("Product Name")) + py::str(" (") +
                                 py::str(info.attr("get"_n)("Product Code")) + py::str(")"))
                             : O(py::str(result));
    raise_ostrel("DriverException",
                 py::str("Master not found: ") + py::str(address) + py::str(" - ") + text);
}

// Whether this thread runs the event check of this master (also once the
// timer has been stopped, while the check runs to its end): a callback of
// the check that disconnects must not wait for the check to end.
O onOwnEventTimer(O self) {
    O current = import("threading"_n).attr("current_thread"_n)();
    if (!py::isinstance(current, ostrel().attr("RepeatTimer"_n))) return py::bool_(false);
    O function = attr_or(current, "function"_n, py::none());
    return py::bool_(!function.is_none() && function.equal(self.attr("_eventTimerCallback"_n)));
}

// Whether an event check of this master runs in this process: in a child
// made by fork, the flag of a check its parent was running is forgotten
// (that thread is not here).
bool event_check_running(O self) {
    if (!is_true(attr_or(self, "_eventTimerCbActive"_n, py::bool_(false)))) return false;
    O pid = attr_or(self, "_eventTimerCbPid"_n, py::none());
    if (pid.is_none() || pid.equal(py::int_(static_cast<long>(::getpid())))) return true;
    self.attr("_eventTimerCbActive"_n) = false;
    return false;
}

// Lets a running event check of this master finish (bounded wait) before
// its timer is stopped or a subscription it serves goes. The check sets and
// clears its flag under the lock, so the caller waits without it; a
// callback of the check that disconnects does not wait for itself.
O waitForEventCheck(O self) {
    if (is_true(onOwnEventTimer(self))) return py::none();
    for (int i = 0; i < 7; ++i) {
        if (!event_check_running(self)) break;
        sleep_s(0.5);
    }
    return py::none();
}

O disconnectDefault(O self, O ports, O options, O check, O iodd, O defMode) {
    if (!is_true(iodd)) iodd = host();

    if (ports.is_none()) {
        waitForEventCheck(self);
        ThreadLock hold(self);
        self.attr("_stopEventTimer"_n)(true);
    }

    if (is_true(self.attr("isStreamingActive"_n)(ports))) {
        log_to(iodd.attr("_logger"_n), "warning",
               "%s: Disconnecting while streaming active. Stopping it.", self.attr("address"_n));
        self.attr("streamProcessDataStop"_n)(ports);
    }

    if (is_true(options) && !is_true(check)) {
        try {
            O mode = options.attr("get"_n)("disconnectPortMode", defMode);
            if (!mode.is_none()) {
                if (py::isinstance<py::str>(mode))
                    mode = master_driver_class().attr("Mode"_n).attr("fromStr"_n)(mode);
                self.attr("setPortModes"_n)(ports, mode);
            }
        } catch (py::error_already_set &e) {
            // The ports may already be gone with the device; disconnecting goes on.
            if (!e.matches(PyExc_Exception)) throw;
            log_to(iodd.attr("_logger"_n), "info", "%s", py::str(e.value()));
        }
    }
    return py::none();
}

// Each step of the teardown runs even when one before it fails or is cut
// short (a device whose disconnect is interrupted does not keep the master
// registered); the first interrupt, or else the first error, reaches the
// caller once all have run. A forced removal from the registry disconnects
// what an interrupted device teardown left connected.
O disconnectMaster(O self, O options, O force, O removeDriverOrigin, O checkOnly) {
    O registry = brevant::registry();
    O address = self.attr("address"_n);
    if (!is_true(registry.attr("checkActiveMasterDriver"_n)(address))) return py::none();

    O devices = registry.attr("getPorts"_n)(address);
    if (py::len(devices) > 0 && !is_true(force))
        raise_ostrel("TalvoxException",
                     py::str("Master has active connections to devices: ") + py::str(address) +
                         py::str(". Use force to disconnect anyway."));
    if (is_true(checkOnly)) return py::none();

    Undo rest("disconnecting a master", true);
    for (auto item : py::list(devices.attr("values"_n)())) {
        O drv = py::reinterpret_borrow<O>(item);
        rest.step([&] {
            O host = attr_or(drv, "_connectediodd"_n, py::none());
            if (!host.is_none()) host.attr("disconnect"_n)();
            if (is_true(drv.attr("connected"_n)())) drv.attr("disconnect"_n)(options);
        });
    }
    // Cleared before the registry call, which would disconnect a master that
    // still reports itself connected.
    rest.step([&] { self.attr("_connected"_n) = false; });
    if (!is_true(removeDriverOrigin))
        rest.step([&] {
            if (is_true(registry.attr("checkActiveMasterDriver"_n)(address)))
                registry.attr("removeActiveMasterDriver"_n)(address, force);
        });
    rest.finish();
    return py::none();
}

}  // namespace

void define_master_reconnect(py::module_ &m) {
    py::object cls = m.attr("IoddMasterDriver"_n);
    O none = py::none();
    auto A = [](const char *name) { return py::arg(name); };
    def(cls, "reconnect", &reconnect, A("options") = none);
    def(cls, "_waitForEventCheck", &waitForEventCheck);
    def(cls, "_disconnectDefault", &disconnectDefault, A("ports"), A("options") = none,
        A("check") = false, A("iodd") = none, A("defMode") = none);
    def(cls, "_disconnectMaster", &disconnectMaster, A("options") = none, A("force") = false,
        A("removeDriverOrigin") = false, A("checkOnly") = false);
}

}  // namespace brevant::master_core
