// RestMasterDriver: events read from the gateway's event log through the base
// driver, and the process-data streaming hooks (timed reading only).
#include "rest_master.hpp"

namespace brevant::pelvane::restm {
namespace {

using A = py::arg;
const auto none = py::none();

// ---------------------------------------------------------------------------
// Events

O readEvent(O self, O port, O /*stat*/, O timeout, O store) {
    // The gateway's event log can be slow to answer.
    if (timeout < py::float_(7.0)) timeout = py::float_(7.0);
    return self.attr("baseDrv"_n).attr("readGatewayEvent"_n)(
        self.attr("address"_n), self.attr("_sendRcv"_n), port, self.attr("_getStat"_n)(-1), timeout,
        store, self.attr("_eventTimer"_n), self.attr("_parsePorts"_n));
}

O getMasterEventDef() {
    return global("CommonMasterDriver").attr("_masterEvents"_n)[py::str("STD")];
}

O isMasterEventCode(O /*self*/, O code) {
    return py::bool_(is_true(master_class().attr("getMasterEventDef"_n)().attr("__contains__"_n)(code)));
}

O getMasterEventName(O /*self*/, O code, O mode) {
    return global("IoddMasterDriver")
        .attr("getMasterEventNameEx"_n)(master_class().attr("getMasterEventDef"_n)(), code, mode);
}

O ports_asked(O self, O port) {
    if (py::isinstance<py::list>(port)) return port;
    py::list ports;
    if (port.is_none()) {
        long n = py::int_(self.attr("numPorts"_n));
        for (long p = 0; p < n; ++p) ports.append(p);
    } else {
        ports.append(port);
    }
    return ports;
}

O answer(O port, py::list result) {
    if (port.is_none() || py::isinstance<py::list>(port)) return result;
    return result[0];
}

// The gateway's event state is kept per master address.
O status_events(O self) {
    return self.attr("baseDrv"_n).attr("_gatewayStatusEvents"_n)(self.attr("address"_n));
}

O statusEventAvailableDirect(O self, O port) {
    py::list ports = ports_asked(self, port);
    py::list result;
    O modes = self.attr("_portModes"_n);
    for (auto p : ports) {
        bool available = false;
        O mode = modes[p];
        if (py::isinstance(mode, mode_enum()) && is_true(mode.attr("activated"_n)())) {
            if (is_true(status_events(self).attr("__contains__"_n)(p))) {
                available = true;
            } else {
                py::tuple r = self.attr("readEvent"_n)(p, "store"_a = true);
                available = is_true(r[1]);
            }
        }
        result.append(py::bool_(available));
    }
    return answer(port, result);
}

// While the event timer polls, events wait in the mixin's buffer or, when
// the timer read them without storing, in the gateway's per-port state.
O getStatusEventAvailable(O self, O port) {
    if (!is_true(self.attr("_eventTimer"_n))) return self.attr("_getStatusEventAvailableDirect"_n)(port);
    O fromBuffer = self.attr("baseDrv"_n).attr("_getStatusEventAvailableFromBuffer"_n)(
        self.attr("address"_n), port, self.attr("numPorts"_n));
    O status = status_events(self);
    if (py::isinstance<py::list>(fromBuffer)) {
        py::list ports = ports_asked(self, port);
        py::list result;
        for (size_t i = 0; i < py::len(fromBuffer); ++i) {
            O p = i < ports.size() ? O(ports[i]) : O(py::int_(i));
            result.append(py::bool_(is_true(fromBuffer[py::int_(i)]) ||
                                    is_true(status.attr("__contains__"_n)(p))));
        }
        return result;
    }
    return py::bool_(is_true(fromBuffer) || is_true(status.attr("__contains__"_n)(port)));
}

O eventCheckingSwitch(O /*self*/) { return none; }

// ---------------------------------------------------------------------------
// Streaming: REST masters are sampled by timed reading only.

O getStreamingSpec(O /*self*/) {
    bool windows = py::str(import("platform"_n).attr("system"_n)()).equal(py::str("Windows"));
    return py::make_tuple(2147483647, 1, -1, windows ? 50 : 3);
}

O streamStart(O self, O /*port*/, O sampleTimeMs, O timedSampling) {
    py::tuple spec = self.attr("getStreamingSpec"_n)();
    py::tuple r = self.attr("_checkStreamSetup"_n)(sampleTimeMs, spec[1], spec[0], spec[2], spec[3],
                                                 timedSampling);
    if (!is_true(r[2])) raise_ostrel("NotSupportedError", "REST: only SW streaming available");
    return py::make_tuple(-1, O(r[0]) * O(r[1]));
}

O streamParse(O /*self*/, O /*data*/, O /*finish*/) { raise_ostrel("NotSupportedError"); }
O streamStop(O /*self*/) { raise_ostrel("NotSupportedError"); }

}  // namespace

void define_rest_master_events(py::module_ &m) {
    O cls = m.attr("RestMasterDriver"_n);
    def(cls, "readEvent", &readEvent, A("port") = none, A("stat") = none, A("timeout") = 0,
        A("store") = false);
    def(cls, "disableEventChecking", &eventCheckingSwitch);
    def(cls, "enableEventChecking", &eventCheckingSwitch);
    def(cls, "isMasterEventCode", &isMasterEventCode, A("code"));
    def(cls, "getMasterEventName", &getMasterEventName, A("code"), A("mode") = none);
    def_static(cls, "getMasterEventDef", &getMasterEventDef);
    def(cls, "_getStatusEventAvailableDirect", &statusEventAvailableDirect, A("port") = none);
    def(m.attr("RestIpMasterDriver"_n), "getStatusEventAvailable", &getStatusEventAvailable,
        A("port") = none);

    def(cls, "getStreamingSpec", &getStreamingSpec);
    def(cls, "streamProcessDataStartCmd", &streamStart, A("port"), A("sampleTimeMs") = 100,
        A("timedSampling") = none);
    def(cls, "parseStreamProcessDataCmd", &streamParse, A("data"), A("finish"));
    def(cls, "streamProcessDataStopCmd", &streamStop);
}

}  // namespace brevant::pelvane::restm
