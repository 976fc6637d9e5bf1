// TmgMasterDriver: the digital inputs and outputs of pin 2 and of C/Q in SIO
// mode, carried as process data with a pin selection, and the mapping and
// naming of master events and pin-2 events.
#include "tmg/tmg_master.hpp"

namespace brevant::tmg {
namespace {

// Process-data selections: pin 2 (DI/DO) and C/Q in SIO mode.
constexpr int sel_pin2 = 2;
constexpr int sel_sio = 3;
// Process-data commands: read in (0x0A), write out (0x0B).
constexpr int pd_read = 0x0A;
constexpr int pd_write = 0x0B;

O read_pins(O self, O ports, O stat, int sel) {
    return self.attr("_readProcessData"_n)(ports, stat, pd_read, sel);
}

// Several ports go out in one all-ports telegram; one port, or a master with
// a single port, by per-port telegrams.
O write_pins(O self, O ports, O value, O stat, int sel) {
    if (is_true(self.attr("_isMultiPorts"_n)(ports))) {
        if (sel == sel_pin2)
            return self.attr("_writeProcessDataAll"_n)(py::list(), py::none(), ports, value, stat,
                                                     pd_write, sel);
        return self.attr("_writeProcessDataAll"_n)(ports, value, py::list(), py::none(), stat,
                                                 pd_write, sel);
    }
    if (ports.is_none()) ports = import("builtins"_n).attr("list"_n)(
        import("builtins"_n).attr("range"_n)(self.attr("numPorts"_n)));
    return self.attr("_writeProcessData"_n)(ports, value, stat, pd_write, sel);
}

O readDigitalInput(O self, O ports, O stat) { return read_pins(self, ports, stat, sel_pin2); }
O readSioInput(O self, O ports, O stat) { return read_pins(self, ports, stat, sel_sio); }
O writeDigitalOutput(O self, O ports, O value, O stat) {
    return write_pins(self, ports, value, stat, sel_pin2);
}
O writeSioOutput(O self, O ports, O value, O stat) {
    return write_pins(self, ports, value, stat, sel_sio);
}
// The master reports the state of an output as the input of the same pin.
O getWriteDigitalOutput(O self, O ports, O stat) {
    return self.attr("readDigitalInput"_n)(ports, stat);
}
O getWriteSioOutput(O self, O ports, O stat) { return self.attr("readSioInput"_n)(ports, stat); }

// ---------------------------------------------------------------------------
// Events

O processDioEvent(O self, O port, O event) {
    bool dio = false;
    if (!port.is_none()) {
        O numPorts = self.attr("numPorts"_n);
        if (port >= numPorts) {
            dio = true;
            port = port - numPorts;
        }
    }
    return py::make_tuple(port, event, py::bool_(dio));
}

O getMasterEventDef() { return base_global("CommonMasterDriver").attr("_masterEvents"_n)["TMG"]; }

O isMasterEventCode(O code) { return py::bool_(getMasterEventDef().contains(code)); }

O getMasterEventName(O code, O mode) {
    return master_driver_class().attr("getMasterEventNameEx"_n)(getMasterEventDef(), code, mode);
}

}  // namespace

void bind_tmg_dio(py::handle cls) {
    using A = py::arg;
    def(cls, "readDigitalInput", &readDigitalInput, A("ports"), A("stat"));
    def(cls, "writeDigitalOutput", &writeDigitalOutput, A("ports"), A("value"), A("stat"));
    def(cls, "getWriteDigitalOutput", &getWriteDigitalOutput, A("ports"), A("stat"));
    def(cls, "readSioInput", &readSioInput, A("ports"), A("stat"));
    def(cls, "writeSioOutput", &writeSioOutput, A("ports"), A("value"), A("stat"));
    def(cls, "getWriteSioOutput", &getWriteSioOutput, A("ports"), A("stat"));
    def(cls, "_processDioEvent", &processDioEvent, A("port"), A("event"));
    def_static(cls, "isMasterEventCode", &isMasterEventCode, A("code"));
    def_static(cls, "getMasterEventName", &getMasterEventName, A("code"), A("mode") = py::none());
    def_static(cls, "getMasterEventDef", &getMasterEventDef);
}

}  // namespace brevant::tmg
