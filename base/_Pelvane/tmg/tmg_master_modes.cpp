// TmgMasterDriver: raw port-mode codes in both directions, and the mode query
// of one port (command 0x0E).
#include "tmg/tmg_master.hpp"

namespace brevant::tmg {
namespace {

O mode_map(const char *name) { return global("TmgIpBaseDriver").attr(name); }

// A raw value is a plain code, a pair (code, detail) or a triple
// (code, detail, "def") that is also the default entry of its code.
bool is_sequence(py::handle raw) { return py::isinstance<py::tuple>(raw); }

O modeToRaw(O modeMap, O pinMode) {
    if (!modeMap.contains(pinMode)) return py::make_tuple(py::none(), 0);
    O raw = modeMap[pinMode];
    if (is_sequence(raw)) return py::make_tuple(raw[py::int_(0)], raw[py::int_(1)]);
    return py::make_tuple(raw, 0);
}

O text_of_key(O key) { return has_attr(key, "name"_n) ? O(key.attr("name"_n)) : O(py::str(key)); }

O modeFromRaw(O modeMap, O pinMode, O detail, O address, O port) {
    O fallback;
    for (auto item : py::reinterpret_borrow<py::dict>(modeMap)) {
        O key = py::reinterpret_borrow<O>(item.first);
        O raw = py::reinterpret_borrow<O>(item.second);
        if (is_sequence(raw)) {
            bool code_matches = eq(raw[py::int_(0)], pinMode);
            if (code_matches && eq(raw[py::int_(1)], detail)) return key;
            if (code_matches && py::len(raw) > 2) fallback = key;
        } else if (eq(raw, pinMode)) {
            return key;
        }
    }
    if (fallback) {
        log("warning", "%s, port %s: unknown port mode detail: %s,%s. Assuming mode %s", address,
            port, pinMode, detail, text_of_key(fallback));
        return fallback;
    }
    log("warning", "%s, port %s: unknown port mode: %s,%s", address, port, pinMode, detail);
    return master_driver_class().attr("Mode"_n).attr("UNKNOWN"_n);
}

O cqToRaw(O pinCQ) { return modeToRaw(mode_map("_modeCQmap"), pinCQ); }
O dioToRaw(O pinDio) { return modeToRaw(mode_map("_modeDIOmap"), pinDio); }
O cqFromRaw(O cqMode, O detail, O address, O port) {
    return modeFromRaw(mode_map("_modeCQmap"), cqMode, detail, address, port);
}
O dioFromRaw(O dioMode, O detail, O address, O port) {
    return modeFromRaw(mode_map("_modeDIOmap"), dioMode, detail, address, port);
}

O getMode(O self, O port, O noLock) {
    auto request = port_request(code::mode_query, u8(port, "port"));
    exchange_args a;
    a.stat = self.attr("_getStat"_n)(port);
    a.retPort = py::bool_(true);
    a.noLock = noLock;
    auto triple = exchange(self, request, a);
    self.attr("_checkPortRet"_n)(port, triple[2]);
    py::bytes payload = payload_of(triple, "port mode");
    byte_view v(payload);
    auto reply = decode_mode_reply(v.span());

    O cycle = py::str("none");
    O actual;
    // Whatever the reply holds, a port whose mode cannot be told is "unknown".
    try {
        if (!reply.raw_mode) driver_error("no mode byte");
        O mode = self.attr("_cqFromRaw"_n)(*reply.raw_mode, 0, self.attr("address"_n), port);
        if (mode.is_none()) driver_error("no mode");
        if (is_true(mode.attr("activated"_n)())) {
            if (!reply.cycle_time) driver_error("no cycle time");
            cycle = base_global("Pelvane").attr("parseCycleTime"_n)(*reply.cycle_time);
            actual = py::str("io-link");
        } else {
            actual = mode.attr("name"_n).attr("lower"_n)();
        }
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        actual = py::str("unknown");
    }

    O did = py::int_(0), vid = py::int_(0);
    if (!eq(py::str(actual), py::str("inactive"))) {
        did = py::int_(0).attr("from_bytes"_n)(to_bytes(reply.did), "big");
        vid = py::int_(reply.vid);
    }
    py::dict record;
    record["DeviceID"] = did;
    record["VendorID"] = vid;
    record["MasterCycleTime"] = cycle;
    record["ActualMode"] = actual;
    return record;
}

}  // namespace

void bind_tmg_modes(py::handle cls) {
    using A = py::arg;
    def(cls, "getMode", &getMode, A("port"), A("noLock") = false);
    def_static(cls, "_cqToRaw", &cqToRaw, A("pinCQ"));
    def_static(cls, "_dioToRaw", &dioToRaw, A("pinDio"));
    def_static(cls, "_modeToRaw", &modeToRaw, A("modeMap"), A("pinMode"));
    def_static(cls, "_cqFromRaw", &cqFromRaw, A("cqMode"), A("detail"), A("address"), A("port"));
    def_static(cls, "_dioFromRaw", &dioFromRaw, A("dioMode"), A("detail"), A("address"),
               A("port"));
    def_static(cls, "_modeFromRaw", &modeFromRaw, A("modeMap"), A("pinMode"), A("detail"),
               A("address"), A("port"));
}

}  // namespace brevant::tmg
