// Iq2MasterDriver: process data in and out, the SIO byte, the refused digital
// I/O operations, and the event side (waiting flag, fetch, raw decoding,
// master-event table).
#include "iq2_master.hpp"

namespace brevant::pelvane::iq2m {
namespace {

constexpr int kMaxPdOutPolls = 200;

O readProcessData(O self, O /*ports*/, O stat, O noLock) {
    iq2::Bytes data = octets(self.attr("_getStatusPdIn"_n)(stat, noLock), "IQ2 status answer");
    guarded([&] { return iq2::status_octet(data); });
    return to_bytes(iq2::View(data).subspan(1));
}

O writeProcessData(O self, O /*ports*/, O pdOut, O stat) {
    iq2::Bytes out = octets(pdOut, "process data out");
    iol_cmd(self, 0x23, to_bytes(out), stat, false);
    O sleep = global("time").attr("sleep"_n);
    for (int i = 0; i < kMaxPdOutPolls; ++i) {
        if (!is_true(self.attr("_getStatusPdOutSet"_n)(stat))) return py::int_(0);
        sleep(0.001);
    }
    // Still pending: the master has not taken the output over, so the caller
    // must not take the write for done.
    driver_error("IQ2 process data output still pending after " +
                 std::to_string(kMaxPdOutPolls) + " status polls");
}

O transferProcessData(O self, O ports, O pdOut, O stat) {
    O in = self.attr("readProcessData"_n)(ports, stat);
    self.attr("writeProcessData"_n)(ports, pdOut, stat);
    return in;
}

O readSioInput(O self, O ports, O stat) {
    iq2::Bytes in = octets(self.attr("readProcessData"_n)(ports, stat), "process data in");
    if (in.empty()) driver_error("IQ2 device delivered no process data in");
    return py::int_(in[0]);
}

O writeSioOutput(O self, O ports, O value, O stat) {
    if (py::isinstance<py::int_>(value) && !py::isinstance<py::bool_>(value)) {
        iq2::Bytes one{octet(value, "SIO output value")};
        value = to_bytes(one);
    }
    return self.attr("writeProcessData"_n)(ports, value, stat);
}

O flag_for(O port, bool flag) {
    if (port.is_none() || py::isinstance<py::list>(port)) {
        py::list l;
        l.append(py::bool_(flag));
        return l;
    }
    return py::bool_(flag);
}

std::uint8_t port0_status(O self) {
    return octet(self.attr("_getStatusEx"_n)(self.attr("_getStat"_n)(0)), "IQ2 port status");
}

O getStatusPdInvalid(O self, O port) { return flag_for(port, iq2::decode_status(port0_status(self)).pdInInvalid); }

O getStatusEventAvailable(O self, O port) {
    return flag_for(port, iq2::decode_status(port0_status(self)).event);
}

O readEvent(O self, O /*port*/, O /*stat*/, O /*timeout*/) {
    if (!is_true(self.attr("getStatusEventAvailable"_n)(0)))
        return py::make_tuple(py::none(), py::none(), false);
    O stat = self.attr("_getStat"_n)(0);
    O raw = iol_cmd(self, 0x28, py::bytes(""), stat, false);
    iq2::Bytes r = octets(raw, "IQ2 event record");
    if (r.size() < 4) driver_error("IQ2 event record too short: " + std::to_string(r.size()) + " Bytes");
    O ev = self.attr("_iq2processEvent"_n)(0, raw, self.attr("address"_n),
                                        self.attr("_parseRawEvent"_n), "store"_a = false);
    return py::make_tuple(0, ev, false);
}

O parseRawEvent(O ret, O port, O /*address*/, O eventCounters) {
    iq2::Bytes r = octets(ret, "IQ2 event record");
    if (r.size() < 4) driver_error("IQ2 event record too short: " + std::to_string(r.size()) + " Bytes");
    unsigned code = (unsigned(r[1]) << 8) | r[2];
    std::uint8_t q = r[3];
    bool master = (q & 0x08) != 0;
    O CMD = global("CommonMasterDriver");
    O type = CMD.attr("_evTypeFromRaw"_n)(q);
    O mode = CMD.attr("_evModeFromRaw"_n)(q);
    if (!eventCounters.contains(port)) eventCounters[port] = 0;
    eventCounters[port] = O(eventCounters[port]) + py::int_(1);
    O source = global("Pelvane").attr("EventSource"_n).attr("fromSimple"_n)(py::bool_(master));
    O ev = py::make_tuple(py::int_(code), type, mode, source, eventCounters[port],
                          global("time").attr("time"_n)(), py::none());
    return py::make_tuple(ev, py::int_(q & 0x07), py::bool_(master), port);
}

O masterEventDef() {
    return global("CommonMasterDriver").attr("_masterEvents"_n)[py::str("STD")];
}

O isMasterEventCode(O code) {
    O table = global("Iq2MasterDriver").attr("getMasterEventDef"_n)();
    return py::bool_(table.contains(code));
}

O getMasterEventName(O code, O mode) {
    O table = global("Iq2MasterDriver").attr("getMasterEventDef"_n)();
    return global("IoddMasterDriver").attr("getMasterEventNameEx"_n)(table, code, mode);
}

}  // namespace

void bind_iq2_pd(O cls) {
    using py::arg;
    O none = py::none();
    def(cls, "readProcessData", &readProcessData, arg("ports"), arg("stat"),
        arg("noLock") = false);
    def(cls, "writeProcessData", &writeProcessData, arg("ports"), arg("pdOut"), arg("stat"));
    def(cls, "transferProcessData", &transferProcessData, arg("ports"), arg("pdOut"),
        arg("stat"));
    def(cls, "readSioInput", &readSioInput, arg("ports"), arg("stat"));
    def(cls, "writeSioOutput", &writeSioOutput, arg("ports"), arg("value"), arg("stat"));
    def(cls, "getStatusPdInvalid", &getStatusPdInvalid, arg("port"));
    for (const char *name : {"getWriteProcessData", "readDigitalInput", "getWriteDigitalOutput",
                             "getWriteSioOutput"})
        def(cls, name, &not_supported<O, O>, arg("ports"), arg("stat"));
    def(cls, "writeDigitalOutput", &not_supported<O, O, O>, arg("ports"), arg("value"),
        arg("stat"));
    def(cls, "getStatusEventAvailable", &getStatusEventAvailable, arg("port") = none);
    def(cls, "readEvent", &readEvent, arg("port") = none, arg("stat") = none,
        arg("timeout") = 0);
    def_static(cls, "_parseRawEvent", &parseRawEvent, arg("ret"), arg("port"), arg("address"),
               arg("eventCounters"));
    def_static(cls, "isMasterEventCode", &isMasterEventCode, arg("code"));
    def_static(cls, "getMasterEventName", &getMasterEventName, arg("code"), arg("mode") = none);
    def_static(cls, "getMasterEventDef", &masterEventDef);
}

}  // namespace brevant::pelvane::iq2m
