// CommonMasterDriver: construction with per-port caches, and the check after a
// port configuration that the device answers again.
#include "common_master/common_master.hpp"

namespace brevant::common_master {
namespace {

O repeated(O value, O count) {
    py::list one;
    one.append(value);
    return one * count;
}

void init(O self, O baseDrv, O address, O options, O connect, O numPorts) {
    self.attr("_pdByteLenSupport"_n) = false;
    self.attr("_portsActivated"_n) = repeated(py::bool_(false), numPorts);
    self.attr("_status"_n) = repeated(py::int_(0), numPorts);
    self.attr("_pdStreamEnd"_n) = false;
    // The master-driver constructor resets the port count and the mode caches.
    master_core::master_driver_class().attr("__init__"_n)(self, baseDrv, address, options, connect);
    self.attr("numPorts"_n) = numPorts;
    self.attr("_inspLevels"_n) = repeated(py::none(), numPorts);
    O given = options.is_none() ? O(py::dict()) : options;
    py::int_ repeats(given.attr("get"_n)("checkDevSetPortRepeats", 21));
    self.attr("_checkDevSetPortRepeats"_n) = repeats < py::int_(0) ? py::int_(0) : repeats;
}

void updatePortCfg(O self, O port, O pinCQ, O pinDIO, O lastPort, O noLock, O check) {
    bool activated;
    if (pinCQ.is_none()) {
        activated = is_true(self.attr("_portsActivated"_n)[port]);
    } else {
        activated = mode_activated(pinCQ);
        self.attr("_portModes"_n)[port] = pinCQ;
        self.attr("_portsActivated"_n)[port] = py::bool_(activated);
        // A port out of IO-Link mode has no device to be lost or wrong.
        if (!activated) self.attr("clearStatus"_n)(port);
    }
    if (!pinDIO.is_none()) self.attr("_dioModes"_n)[port] = pinDIO;
    if (!is_true(lastPort)) return;

    long long repeats = py::int_(self.attr("_checkDevSetPortRepeats"_n)).cast<long long>();
    if (!(activated && is_true(check) && repeats > 0)) {
        sleep(0.7);
        return;
    }
    // The device needs a moment to start up in its new mode: poll page 1 until
    // it answers.
    O expected = py::make_tuple(ostrel().attr("IOLinkException"_n),
                                ostrel().attr("RequestException"_n));
    for (long long i = 0; i < repeats; ++i) {
        sleep(0.333);
        try {
            if (is_true(self.attr("read"_n)(port, 0, "noLock"_a = noLock))) return;
        } catch (py::error_already_set &e) {
            if (!e.matches(expected)) throw;
            if (i == repeats - 1)
                log("warning", "%s, port %s: set port mode failed reading device: %s",
                    self.attr("address"_n), port, e.value());
        }
    }
}

}  // namespace

void bind_constructor(py::handle cls) {
    def(cls, "__init__", &init, py::arg("baseDrv"), py::arg("address"), py::arg("options"),
        py::arg("connect"), py::arg("numPorts"));
}

void bind_update_port_cfg(py::handle cls) {
    def(cls, "_updatePortCfg", &updatePortCfg, py::arg("port"), py::arg("pinCQ"),
        py::arg("pinDIO"), py::arg("lastPort"), py::arg("noLock"), py::arg("check") = true);
}

}  // namespace brevant::common_master
