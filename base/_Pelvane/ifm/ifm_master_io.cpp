// IfmMasterDriver: ISDU parameter access, device identification, process
// data, digital I/O and multi-data reads. Byte data travels as hexadecimal
// text (lower case on the way out); a value the master sends that is not
// hexadecimal text is refused with an error of our own.
#include "ifm.hpp"

namespace brevant::pelvane::ifm {
namespace {

using A = py::arg;

O master_cls() { return global("IfmMasterDriver"); }
O port_adr(O port) { return master_cls().attr("_getPortAdr"_n)(port); }
O dev_adr(O port) { return master_cls().attr("_getDevAdr"_n)(port); }
bool ostrel_test(const char *fn, O v) { return is_true(ostrel().attr(fn)(v)); }

O from_hex(O self, O value, O adr) {
    if (py::isinstance<py::str>(value)) {
        try {
            return import("builtins"_n).attr("bytes"_n).attr("fromhex"_n)(value);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_ValueError)) throw;
        }
    }
    bad_reply(self.attr("_commAddr"_n), adr, "value is no hexadecimal text");
}

O hex_of(O data) { return data.attr("hex"_n)(); }

O finish(O self, py::list results, O ports) {
    if (is_true(self.attr("isSinglePortRet"_n)(results, ports))) return results[0];
    return results;
}

// ---------------------------------------------------------------------------
// ISDU

py::dict isdu_data(O index, O subIdx) {
    py::dict d;
    d["index"] = index;
    d["subindex"] = subIdx;
    return d;
}

O read(O self, O port, O index, O subIdx, O stat, O iodd, O noLock) {
    if (!is_true(stat)) stat = self.attr("_getStat"_n)(port);
    O adr = dev_adr(port) + py::str("iolreadacyclic");
    O value = self.attr("_getTlgValue"_n)(adr, stat, isdu_data(index, subIdx), "iodd"_a = iodd,
                                        "noLock"_a = noLock);
    return from_hex(self, value, adr);
}

O write(O self, O port, O index, O subIdx, O data, O stat, O iodd) {
    if (!is_true(stat)) stat = self.attr("_getStat"_n)(port);
    py::dict d = isdu_data(index, subIdx);
    d["value"] = hex_of(data);
    try {
        self.attr("_getTlg"_n)(dev_adr(port) + py::str("iolwriteacyclic"), stat, d,
                             "iodd"_a = iodd);
    } catch (py::error_already_set &e) {
        if (!e.matches(ostrel().attr("RequestException"_n))) throw;
        return e.value().attr("code"_n);
    }
    return py::int_(0);
}

// ---------------------------------------------------------------------------
// Device identification

O getDeviceInfo(O self, O ports, O identIndexes, O logger) {
    O list = self.attr("_parsePorts"_n)(ports);
    O iodd = ostrel().attr("CommonDriverManager"_n).attr("iodd"_n);
    if (!is_true(logger)) logger = iodd.attr("_logger"_n);
    if (!has_attr(identIndexes, "__iter__"_n)) {
        py::list one;
        one.append(identIndexes);
        identIndexes = one;
    }
    O core = global("IoddMasterDriver");
    py::list result;
    for (auto p_ : list) {
        O port = py::reinterpret_borrow<O>(p_);
        py::dict info;
        O mode = self.attr("getPortMode"_n)(port);
        if (!has_attr(mode, "activated"_n) || !is_true(mode.attr("activated"_n)())) {
            result.append(info);
            continue;
        }
        bool gotData = false;
        for (auto i_ : identIndexes) {
            O index = py::reinterpret_borrow<O>(i_);
            O var = iodd.attr("_getIndexVar"_n)(index);
            if (!is_true(var)) continue;
            O name = core.attr("getIdentName"_n)(index, var);
            O value;
            try {
                log_to(logger, "rw", "reading index %s", index);
                O stat = self.attr("_getStat"_n)(port);
                O data = self.attr("read"_n)(port, index, 0, stat, iodd);
                if (is_true(data)) gotData = true;
                value = data.attr("replace"_n)(py::bytes("\0", 1), py::bytes("")).attr("decode"_n)("utf-8");
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception)) throw;
                log_to(iodd.attr("_logger"_n), "debug", "%s, port %s: read device info index %s: %s",
                       self.attr("address"_n), port, index, text(e.value()));
                if (index.equal(py::int_(16)) || index.equal(py::int_(18))) break;
                value = py::none();
            }
            info[name] = value;
        }
        result.append(gotData ? info : py::dict());
    }
    if (py::len(result) == 1 && !py::isinstance<py::list>(ports)) return result[0];
    return result;
}

// ---------------------------------------------------------------------------
// Process data and digital I/O

O readProcessDataPorts(O self, O ports, O /*stat*/, O adr, O noLock, O /*pdSel*/) {
    bool several = ostrel_test("is_list_none", ports);
    py::list results;
    O modes = self.attr("_portModes"_n);
    O talvox = ostrel().attr("TalvoxException"_n);
    for (auto p_ : self.attr("_parsePorts"_n)(ports)) {
        O port = py::reinterpret_borrow<O>(p_);
        O mode = port.cast<long>() < static_cast<long>(py::len(modes)) ? O(modes[port]) : O(py::none());
        if (has_attr(mode, "inactive"_n) && is_true(mode.attr("inactive"_n)())) {
            results.append(py::bytearray());
            continue;
        }
        O address = dev_adr(port) + adr + py::str("/getdata");
        try {
            O v = self.attr("_getTlgValue"_n)(address, self.attr("_getStat"_n)(port),
                                            "noLock"_a = noLock);
            results.append(py::bytearray(from_hex(self, v, address)));
        } catch (py::error_already_set &e) {
            if (!several || !e.matches(talvox)) throw;
            results.append(py::none());
        }
    }
    return finish(self, results, ports);
}

O writeProcessDataPorts(O self, O ports, O pdOut, O /*stat*/) {
    bool islist = py::isinstance<py::list>(pdOut) || py::isinstance<py::tuple>(pdOut);
    O length = islist ? O(py::int_(py::len(pdOut))) : O(py::int_(0));
    O core = global("IoddMasterDriver");
    O modes = self.attr("_portModes"_n);
    py::list results;
    long idx = 0;
    for (auto p_ : self.attr("_parsePorts"_n)(ports, pdOut)) {
        O port = py::reinterpret_borrow<O>(p_);
        O mode = port.cast<long>() < static_cast<long>(py::len(modes)) ? O(modes[port]) : O(py::none());
        if (has_attr(mode, "inactive"_n) && is_true(mode.attr("inactive"_n)())) {
            results.append(py::int_(503));
        } else {
            O value = core.attr("extractData"_n)(pdOut, idx, islist, length);
            self.attr("_setTlgValueStr"_n)(dev_adr(port) + py::str("pdout"),
                                         self.attr("_getStat"_n)(port), hex_of(value));
            results.append(py::int_(0));
        }
        ++idx;
    }
    return finish(self, results, ports);
}

O readProcessData(O self, O ports, O stat, O noLock) {
    return self.attr("_readProcessData"_n)(ports, stat, "noLock"_a = noLock);
}
O getWriteProcessData(O self, O ports, O stat) {
    return self.attr("_readProcessData"_n)(ports, stat, "adr"_a = "pdout");
}
O writeProcessData(O self, O ports, O pdOut, O stat) {
    return self.attr("_writeProcessData"_n)(ports, pdOut, stat);
}
O transferProcessData(O self, O ports, O pdOut, O stat) {
    O in = self.attr("readProcessData"_n)(ports, stat);
    self.attr("writeProcessData"_n)(ports, pdOut, stat);
    return in;
}

O readDigitalPorts(O self, O ports, O /*stat*/, O adr) {
    bool pin2 = is_true(adr.attr("startswith"_n)("pin2"));
    bool several = ostrel_test("is_list_none", ports);
    O talvox = ostrel().attr("TalvoxException"_n);
    py::list results;
    for (auto p_ : self.attr("_parsePorts"_n)(ports)) {
        O port = py::reinterpret_borrow<O>(p_);
        O address = (pin2 ? port_adr(port) : dev_adr(port)) + adr + py::str("/getdata");
        try {
            O v = self.attr("_getTlgValue"_n)(address, self.attr("_getStat"_n)(port));
            if (!pin2) {
                O data = from_hex(self, v, address);
                // Empty process data has no first byte to report.
                if (py::len(data) == 0) bad_reply(self.attr("_commAddr"_n), address, "no process data");
                v = data[py::int_(0)];
            }
            results.append(v);
        } catch (py::error_already_set &e) {
            if (!several || !e.matches(talvox)) throw;
            results.append(py::none());
        }
    }
    return finish(self, results, ports);
}

O writeDigitalPorts(O self, O ports, O value, O /*stat*/, O adr) {
    bool islist = ostrel_test("is_list", value);
    O length = islist ? O(py::int_(py::len(value))) : O(py::int_(0));
    bool pin2 = is_true(adr.attr("startswith"_n)("pin2"));
    O core = global("IoddMasterDriver");
    O toint = import("builtins"_n).attr("int"_n);
    long idx = 0;
    for (auto p_ : self.attr("_parsePorts"_n)(ports, value)) {
        O port = py::reinterpret_borrow<O>(p_);
        O stat = self.attr("_getStat"_n)(port);
        O v = toint(core.attr("extractData"_n)(value, idx, islist, length));
        if (pin2) {
            self.attr("_setTlgValue"_n)(port_adr(port) + adr, stat, v);
        } else {
            O byte = v.attr("to_bytes"_n)(1, "big");
            self.attr("_setTlgValueStr"_n)(dev_adr(port) + adr, stat, hex_of(byte));
        }
        ++idx;
    }
    return py::none();
}

O readDigitalInput(O self, O ports, O stat) { return self.attr("_readDigitalInput"_n)(ports, stat); }
O getWriteDigitalOutput(O self, O ports, O stat) {
    return self.attr("_readDigitalInput"_n)(ports, stat, "adr"_a = "pin2out");
}
O readSioInput(O self, O ports, O stat) {
    return self.attr("_readDigitalInput"_n)(ports, stat, "adr"_a = "pdin");
}
O getWriteSioOutput(O self, O ports, O stat) {
    return self.attr("_readDigitalInput"_n)(ports, stat, "adr"_a = "pdout");
}
O writeDigitalOutput(O self, O ports, O value, O stat) {
    return self.attr("_writeDigitalOutput"_n)(ports, value, stat);
}
O writeSioOutput(O self, O ports, O value, O stat) {
    return self.attr("_writeDigitalOutput"_n)(ports, value, stat, "adr"_a = "pdout");
}

// ---------------------------------------------------------------------------
// Multi-data

O prepareMultiData(O self, O func, O globalColl, py::args args) {
    O core = global("IoddMasterDriver");
    O F = global("MultiDataFunc");
    O sel = core.attr("_getMultiDataPort"_n)(func, py::tuple(args))[py::int_(0)];
    O kind = func & F.attr("RW_MASK"_n);
    py::list adrs;
    for (auto p_ : self.attr("_parsePorts"_n)(sel)) {
        O port = py::reinterpret_borrow<O>(p_);
        if (kind.equal(F.attr("READ_PROCESS_DATA"_n)))
            adrs.append(dev_adr(port) + py::str("pdin"));
        else if (kind.equal(F.attr("READ_DIGITAL_INPUT"_n)))
            adrs.append(port_adr(port) + py::str("pin2in"));
        else
            raise_ostrel("DriverException",
                         py::str("Function not supported for multi data by this master"));
    }
    return py::make_tuple(adrs, globalColl);
}

O readMultiData(O self, O coll, O /*globalColl*/) {
    O F = global("MultiDataFunc");
    O stat = self.attr("_getStat"_n)(-1);
    py::list all;
    for (auto entry : coll)
        for (auto a : entry[py::int_(1)]) all.append(a);
    O answer = self.attr("_getTlgMulti"_n)(all, stat);
    py::dict result;
    for (auto entry_ : coll) {
        O entry = py::reinterpret_borrow<O>(entry_);
        O func = entry[py::int_(0)];
        O kind = func & F.attr("RW_MASK"_n);
        bool device = is_true(func & F.attr("DEVICE"_n));
        bool raw = is_true(func & F.attr("RAW"_n));
        for (auto a : entry[py::int_(1)]) {
            O adr = py::reinterpret_borrow<O>(a);
            if (!is_true(answer.attr("__contains__"_n)(adr)))
                bad_reply(self.attr("_commAddr"_n), py::str("/getdatamulti"), "address missing");
            O value = answer[adr];
            const char *key;
            if (kind.equal(F.attr("READ_PROCESS_DATA"_n))) {
                key = "processData";
                value = py::bytearray(from_hex(self, value, adr));
                if (device && !raw)
                    value = entry[py::int_(2)].attr("_readProcessData"_n)("data"_a = value);
            } else if (kind.equal(F.attr("READ_DIGITAL_INPUT"_n))) {
                key = "digitalInput";
            } else {
                raise_ostrel("NotImplementedYet");
            }
            if (!result.contains(key)) result[key] = py::list();
            result[key].attr("append"_n)(value);
        }
    }
    for (auto kv : py::dict(result))
        if (py::len(kv.second) == 1) result[kv.first] = kv.second[py::int_(0)];
    return result;
}

}  // namespace

void define_ifm_io(py::module_ &m) {
    O cls = m.attr("IfmMasterDriver"_n);
    O none = py::none();
    def(cls, "read", &read, A("port"), A("index"), A("subIdx") = 0, A("stat") = none,
        A("iodd") = none, A("noLock") = false);
    def(cls, "write", &write, A("port"), A("index"), A("subIdx"), A("data"), A("stat") = none,
        A("iodd") = none);
    O idents = import("builtins"_n).attr("range"_n)(16, 25);
    def(cls, "getDeviceInfo", &getDeviceInfo, A("ports") = none, A("identIndexes") = idents,
        A("logger") = none);
    def(cls, "readProcessData", &readProcessData, A("ports"), A("stat"), A("noLock") = false);
    def(cls, "writeProcessData", &writeProcessData, A("ports"), A("pdOut"), A("stat"));
    def(cls, "transferProcessData", &transferProcessData, A("ports"), A("pdOut"), A("stat"));
    def(cls, "getWriteProcessData", &getWriteProcessData, A("ports"), A("stat"));
    def(cls, "_readProcessData", &readProcessDataPorts, A("ports"), A("stat"), A("adr") = "pdin",
        A("noLock") = false, A("pdSel") = 1);
    def(cls, "_writeProcessData", &writeProcessDataPorts, A("ports"), A("pdOut"), A("stat"));
    def(cls, "readDigitalInput", &readDigitalInput, A("ports"), A("stat"));
    def(cls, "writeDigitalOutput", &writeDigitalOutput, A("ports"), A("value"), A("stat"));
    def(cls, "getWriteDigitalOutput", &getWriteDigitalOutput, A("ports"), A("stat"));
    def(cls, "readSioInput", &readSioInput, A("ports"), A("stat"));
    def(cls, "writeSioOutput", &writeSioOutput, A("ports"), A("value"), A("stat"));
    def(cls, "getWriteSioOutput", &getWriteSioOutput, A("ports"), A("stat"));
    def(cls, "_readDigitalInput", &readDigitalPorts, A("ports"), A("stat"), A("adr") = "pin2in");
    def(cls, "_writeDigitalOutput", &writeDigitalPorts, A("ports"), A("value"), A("stat"),
        A("adr") = "pin2out");
    def(cls, "prepareMultiData", &prepareMultiData, A("func"), A("globalColl"));
    def(cls, "readMultiData", &readMultiData, A("coll"), A("globalColl"));
}

}  // namespace brevant::pelvane::ifm
