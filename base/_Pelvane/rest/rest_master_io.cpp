// RestMasterDriver: ISDU parameter access, device identification, process
// data and the levels of pin 2 and pin 4.
#include "rest_master.hpp"

#include "master_life.hpp"

namespace brevant::pelvane::restm {
namespace {

// A pin level of a process-data answer: absent reads as 0; a boolean or an
// integer is taken as it is; anything else is a reply of no accepted form.
O level_of(O self, O value, O adr) {
    if (value.is_none()) return py::int_(0);
    if (!PyLong_Check(value.ptr())) unexpected_reply(self, adr);
    return py::int_(value);
}

using A = py::arg;
const auto none = py::none();

O builtins() { return import("builtins"_n); }
O to_bytes(O values) { return builtins().attr("bytes"_n)(values); }
O to_bytearray(O values) { return builtins().attr("bytearray"_n)(values); }
bool is_list(O obj) { return is_true(ostrel().attr("is_list"_n)(obj)); }

// The code of a failed request; a failure without a code of its own (a reply
// that is no valid JSON) must not read as the 0 of success.
O failure_code(const py::error_already_set &e) {
    O code = e.value().attr("code"_n);
    return is_true(code) ? code : O(py::int_(-1));
}

// ---------------------------------------------------------------------------
// Parameters and identification

O read(O self, O port, O index, O subIdx, O stat, O iodd, O /*noLock*/) {
    master_life::check_port(self, port);
    if (!is_true(stat)) stat = self.attr("_getStat"_n)(port);
    O cls = master_class();
    O adr = cls.attr("_getDevAdr"_n)(port) + cls.attr("_getParamAdr"_n)(index, subIdx) +
            global("RestCommDriver").attr("FORMAT"_n);
    // By position (adr, stat, data, iodd): a call by keyword takes the
    // slower road through the binding's argument matching.
    O reply = self.attr("_getTlg"_n)(adr, stat, py::none(), iodd);
    return to_bytes(param_values(self, reply, adr));
}

O write(O self, O port, O index, O subIdx, O data, O stat, O iodd) {
    master_life::check_port(self, port);
    if (!is_true(stat)) stat = self.attr("_getStat"_n)(port);
    O cls = master_class();
    O adr = cls.attr("_getDevAdr"_n)(port) + cls.attr("_getParamAdr"_n)(index, subIdx);
    try {
        self.attr("_setTlgValue"_n)(adr, stat, data, "iodd"_a = iodd);
    } catch (py::error_already_set &e) {
        if (!e.matches(ostrel().attr("RequestException"_n))) throw;
        return failure_code(e);
    }
    return py::int_(0);
}

O getDeviceInfo(O self, O ports, O /*identIndexes*/, O /*logger*/) {
    py::list result;
    for (auto p : self.attr("_parsePorts"_n)(ports)) {
        O port = py::reinterpret_borrow<O>(p);
        O info = py::dict();
        O adr = master_class().attr("_getDevAdr"_n)(port);
        try {
            info = self.attr("_getTlg"_n)(adr + py::str("identification"), self.attr("_getStat"_n)(port));
        } catch (py::error_already_set &e) {
            rethrow_unless_exception(e);
            log("debug", "%s, port %s: read device info: %s",
                self.attr("address"_n), port, e.value());
        }
        result.append(info);
    }
    if (result.size() == 1 && !py::isinstance<py::list>(ports)) return result[0];
    return result;
}

// ---------------------------------------------------------------------------
// Process data. One answer carries all three items of a port; the items the
// caller did not ask for wait in the cache for the next read of that item.

O readPd(O self, O ports, O /*stat*/, O modeObj, O wr, O sio) {
    master_life::check_ports(self, ports);
    py::list portList = self.attr("_parsePorts"_n)(ports);
    O isSingle = self.attr("isSinglePortRet"_n);
    bool single = is_true(isSingle(portList, ports));
    bool out = is_true(wr), asSio = is_true(sio);
    O cache = self.attr(out ? "_cqIqOutStates" : "_cqIqInStates");
    if (cache.is_none())
        raise_ostrel("DriverException",
                     text(self.attr("address"_n)) + py::str(": process data before the port count"));
    long mode = py::int_(modeObj);
    // A pin-4 level in SIO form is always asked afresh: the cache cannot tell
    // an IO-Link port's process data from a level, and keeps items in the
    // byte form of a plain read.
    if (mode >= 0 && mode <= 2 && !(asSio && mode == 0)) {
        O row = cache[py::int_(mode)];
        bool all = true;
        for (auto p : portList)
            if (O(row[p]).is_none()) {
                all = false;
                break;
            }
        if (all) {
            py::list vals;
            for (auto p : portList) {
                vals.append(row[p]);
                row[p] = none;
            }
            return single ? O(vals[0]) : O(vals);
        }
    }
    py::list cq, iq, valid;
    O cls = master_class();
    for (auto p : portList) {
        O port = py::reinterpret_borrow<O>(p);
        O adr = cls.attr("_getDevAdr"_n)(port) + py::str("processdata/") +
                py::str(out ? "setdata" : "getdata") + py::str("/value") +
                global("RestCommDriver").attr("FORMAT"_n);
        O answer = self.attr("_getTlg"_n)(adr, self.attr("_getStat"_n)(port), none);
        O iol = member_of(answer, {"iolink", "ioLink"});
        // An answer with none of the members of process data must not read
        // as a level of 0.
        if (iol.is_none() && member_of(answer, {"cqValue", "iqValue"}).is_none())
            unexpected_reply(self, adr);
        O item, flag;
        if (!iol.is_none() && is_true(iol)) {
            if (asSio)
                raise_ostrel("NotAvailableException", text(self.attr("address"_n)) +
                                                          py::str(" port ") + text(port) +
                                                          py::str(" SIO input"));
            if (!py::isinstance<py::dict>(iol) || !iol.contains("valid"))
                unexpected_reply(self, adr);
            flag = iol[py::str("valid")];
            item = to_bytearray(param_values(self, iol, adr));
        } else {
            O level = level_of(self, answer.attr("get"_n)("cqValue"), adr);
            flag = none;
            item = asSio ? level : to_bytearray(py::make_tuple(level));
        }
        O iqLevel = level_of(self, answer.attr("get"_n)("iqValue"), adr);
        cq.append(item);
        iq.append(iqLevel);
        valid.append(flag);
        if (!asSio) cache[py::int_(0)][port] = item;
        cache[py::int_(1)][port] = iqLevel;
        cache[py::int_(2)][port] = flag;
        if (mode >= 0 && mode <= 2) cache[py::int_(mode)][port] = none;
    }
    O r[3] = {cq, iq, valid};
    if (single)
        for (auto &x : r) x = x[py::int_(0)];
    if (mode < 0) return py::make_tuple(r[0], r[1], r[2]);
    return r[mode];
}

O writePd(O self, O ports, O pdOut, O dOut, O valid, O /*stat*/, O sio) {
    master_life::check_ports(self, ports);
    O core = global("IoddMasterDriver");
    O extract = core.attr("extractData"_n);
    bool pdList = is_list(pdOut), dList = is_list(dOut), vList = is_list(valid);
    O pdLen = py::int_(pdList ? py::len(pdOut) : 0);
    O dLen = py::int_(dList ? py::len(dOut) : 0);
    O vLen = py::int_(vList ? py::len(valid) : 0);
    py::list portList = self.attr("_parsePorts"_n)(ports, pdOut);
    py::list result;
    O cache = self.attr("_cqIqOutStates"_n);
    O cls = master_class();
    long i = 0;
    for (auto p : portList) {
        O port = py::reinterpret_borrow<O>(p);
        O portMode = self.attr("_portModes"_n)[port];
        O adr = cls.attr("_getDevAdr"_n)(port);
        py::dict body;
        if (!pdOut.is_none()) {
            O item = extract(pdOut, i, pdList, pdLen);
            bool iolink = (!sio.is_none() && !is_true(sio)) ||
                          (sio.is_none() && py::isinstance(portMode, mode_enum()) &&
                           is_true(portMode.attr("activated"_n)()));
            if (iolink) {
                O v = extract(valid, i, vList, vLen);
                py::dict iol;
                iol["valid"] = py::bool_(is_true(v));
                iol["value"] = builtins().attr("list"_n)(item);
                body["iolink"] = iol;
            } else {
                body["cqValue"] = core.attr("getBoolValue"_n)(item);
            }
            cache[py::int_(0)][port] = none;
            cache[py::int_(2)][port] = none;
        }
        if (!dOut.is_none()) {
            body["iqValue"] = py::bool_(is_true(extract(dOut, i, dList, dLen)));
            cache[py::int_(1)][port] = none;
        }
        O code = py::int_(0);
        try {
            self.attr("_getTlg"_n)(adr + py::str("processdata/value"), self.attr("_getStat"_n)(port),
                                 body);
        } catch (py::error_already_set &e) {
            if (!e.matches(ostrel().attr("RequestException"_n))) throw;
            code = failure_code(e);
        }
        result.append(code);
        ++i;
    }
    if (is_true(self.attr("isSinglePortRet"_n)(result, ports))) return result[0];
    return result;
}

O readProcessData(O self, O ports, O stat, O /*noLock*/) {
    return self.attr("_readProcessData"_n)(ports, stat, 0);
}
O readDigitalInput(O self, O ports, O stat) {
    return self.attr("_readProcessData"_n)(ports, stat, 1);
}
O readSioInput(O self, O ports, O stat) {
    return self.attr("_readProcessData"_n)(ports, stat, 0, "sio"_a = true);
}
O getWriteProcessData(O self, O ports, O stat) {
    return self.attr("_readProcessData"_n)(ports, stat, 0, "wr"_a = true);
}
O getWriteDigitalOutput(O self, O ports, O stat) {
    return self.attr("_readProcessData"_n)(ports, stat, 1, "wr"_a = true);
}
O getWriteSioOutput(O self, O ports, O stat) {
    return self.attr("_readProcessData"_n)(ports, stat, 0, "wr"_a = true, "sio"_a = true);
}
O getStatusPdInvalid(O self, O port) {
    if (is_true(self.attr("hasConnectionError"_n)())) return none;
    return py::bool_(!is_true(self.attr("_readProcessData"_n)(port, none, 2)));
}
O writeProcessData(O self, O ports, O pdOut, O stat) {
    return self.attr("_writeProcessData"_n)(ports, pdOut, none, self.attr("_pdOutValid"_n), stat);
}
O writeDigitalOutput(O self, O ports, O value, O stat) {
    return self.attr("_writeProcessData"_n)(ports, none, value, none, stat);
}
O writeSioOutput(O self, O ports, O value, O stat) {
    return self.attr("_writeProcessData"_n)(ports, value, none, self.attr("_pdOutValid"_n), stat,
                                          "sio"_a = true);
}
O transferProcessData(O self, O ports, O pdOut, O stat) {
    O r = self.attr("readProcessData"_n)(ports, stat);
    self.attr("writeProcessData"_n)(ports, pdOut, stat);
    return r;
}

}  // namespace

void define_rest_master_io(py::module_ &m) {
    O cls = m.attr("RestMasterDriver"_n);
    def(cls, "read", &read, A("port"), A("index"), A("subIdx") = 0, A("stat") = none,
        A("iodd") = none, A("noLock") = false);
    def(cls, "write", &write, A("port"), A("index"), A("subIdx"), A("data"), A("stat"),
        A("iodd") = none);
    def(cls, "getDeviceInfo", &getDeviceInfo, A("ports") = none,
        A("identIndexes") = import("builtins"_n).attr("range"_n)(16, 25), A("logger") = none);
    def(cls, "isWrongDevice", &pelvane::is_wrong_device, A("iodd"));

    def(cls, "_readProcessData", &readPd, A("ports"), A("stat"), A("mode") = -1,
        A("wr") = false, A("sio") = false);
    def(cls, "_writeProcessData", &writePd, A("ports"), A("pdOut"), A("dOut"), A("valid"),
        A("stat"), A("sio") = none);
    def(cls, "readProcessData", &readProcessData, A("ports"), A("stat"), A("noLock") = false);
    def(cls, "readDigitalInput", &readDigitalInput, A("ports"), A("stat"));
    def(cls, "readSioInput", &readSioInput, A("ports"), A("stat"));
    def(cls, "getWriteProcessData", &getWriteProcessData, A("ports"), A("stat"));
    def(cls, "getWriteDigitalOutput", &getWriteDigitalOutput, A("ports"), A("stat"));
    def(cls, "getWriteSioOutput", &getWriteSioOutput, A("ports"), A("stat"));
    def(cls, "getStatusPdInvalid", &getStatusPdInvalid, A("port"));
    def(cls, "writeProcessData", &writeProcessData, A("ports"), A("pdOut"), A("stat"));
    def(cls, "writeDigitalOutput", &writeDigitalOutput, A("ports"), A("value"), A("stat"));
    def(cls, "writeSioOutput", &writeSioOutput, A("ports"), A("value"), A("stat"));
    def(cls, "transferProcessData", &transferProcessData, A("ports"), A("pdOut"), A("stat"));
}

}  // namespace brevant::pelvane::restm
