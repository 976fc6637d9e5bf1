// TurckIpMasterDriver: process data and the digital I/O of pin 2 and pin 4,
// through the per-port input and output objects and the input and output
// images of all ports; the streaming hooks (timed software sampling only);
// multi-data over one image read or one image write.
//
// The output image is merged into the image last written, under a lock of
// its own, and read from the master again after every connect and
// disconnect. The digital byte of the images places ports 0 to 3; pin 2 and
// pin 4 of further ports are refused instead of read or written wrongly.
#include "turck_master.hpp"

#include <map>

namespace brevant::pelvane::turck_ip {
namespace {

O image_gom(O idx) { return builtins().attr("bytes"_n)(idx) + py::bytes("\x10\x44", 2); }
O port_gom(O idx) { return builtins().attr("bytes"_n)(idx) + py::bytes("\x00\x3C", 2); }
unsigned first_byte(O idx) { return to_octets(idx).at(0); }

bool is_list(O value) { return is_true(ostrel().attr("is_list"_n)(value)); }
O parse_ports(O self, O ports, O data = py::none()) { return self.attr("_parsePorts"_n)(ports, data); }
O extract(O data, size_t k) {
    bool list = is_list(data);
    return core().attr("extractData"_n)(data, k, list, list ? py::len(data) : 0);
}
bool contains(O seq, long p) { return is_true(seq.attr("__contains__"_n)(py::int_(p))); }
long num_ports(O self) { return py::int_(self.attr("numPorts"_n)).cast<long>(); }

// Pin 2 and pin 4 of ports 4 and up have no place in the digital byte.
void require_bit_ports(O self, O ports) {
    for (auto p : ports) {
        long port = check_port(self, py::reinterpret_borrow<O>(p));
        if (port >= static_cast<long>(tf::kBitPorts))
            raise_ostrel("NotSupportedError",
                         py::str("Turck: pin 2 and pin 4 of port {} have no place in the "
                                 "process-data images")
                             .format(port));
    }
}

void add_duration(O stat, O t0) {
    if (is_true(stat)) stat.attr("sendReceiveDuration"_n).attr("add"_n)(wall_time() - t0);
}

O readAllPdData(O self, O idx) {
    O data = read_gom(self, py::bytes(image_gom(idx)));
    if (first_byte(idx) == kOutImageId) self.attr("_outputCache"_n) = data;
    return data;
}

O readAllPDin(O self, O ports, O stat, O pdPorts, O idx) {
    O t0 = wall_time();
    tf::Bytes image = to_octets(self.attr("_readAllPdData"_n)(idx));
    add_duration(stat, t0);
    O plist = parse_ports(self, ports);
    size_t n = py::len(plist);
    py::list pd, sio, dio;
    for (size_t i = 0; i < n; ++i) {
        pd.append(py::bytearray());
        sio.append(py::int_(0));
        dio.append(py::int_(0));
    }
    size_t pos = first_byte(idx) == kInImageId ? tf::kInImageHead : tf::kOutImageHead;
    unsigned bits = image.empty() ? 0 : image[0];
    size_t i = 0;
    long count = num_ports(self);
    auto slice = [&](size_t from, size_t len) {
        from = std::min(from, image.size());
        len = std::min(len, image.size() - from);
        return py::bytearray(to_bytes(tf::View(image).subspan(from, len)));
    };
    for (long p = 0; p < count; ++p) {
        if (is_true(pdPorts) && contains(pdPorts, p) && i < n) {
            O len = self.attr("pdInLen"_n).is_none() ? O(py::none()) : O(self.attr("pdInLen"_n)[py::int_(p)]);
            if (len.is_none()) len = self.attr("readPage1"_n)(p, py::none(), true)[py::int_(1)];
            pd[i] = len.is_none() ? slice(pos, tf::kSlot)
                                  : slice(pos, std::min<size_t>(py::int_(len).cast<size_t>(), tf::kSlot));
        }
        if (contains(plist, p) && i < n) {
            // Beyond the fourth port the digital byte says nothing.
            bool placed = p < static_cast<long>(tf::kBitPorts);
            sio[i] = placed ? O(py::int_(bits & 1)) : O(py::none());
            dio[i] = placed ? O(py::int_((bits >> 1) & 1)) : O(py::none());
            ++i;
        }
        bits >>= 2;
        pos += tf::kSlot;
    }
    if (is_true(core().attr("isSinglePortRet"_n)(pd, ports)))
        return py::make_tuple(pd[0], sio[0], dio[0]);
    return py::make_tuple(pd, sio, dio);
}

O checkPdInLen(O self, O ports) {
    for (auto p : ports) {
        O port = py::reinterpret_borrow<O>(p);
        if (O(self.attr("pdInLen"_n)[port]).is_none())
            self.attr("readPage1"_n)(port, py::none(), true);
    }
    return py::none();
}

O readProcessData(O self, O ports, O stat, O /*noLock*/, O idx) {
    O plist = parse_ports(self, ports);
    if (py::len(plist) > 1 && first_byte(idx) == kPdInId)
        return self.attr("readAllPDin"_n)(plist, stat, plist)[py::int_(0)];
    py::list entries;
    O g = port_gom(idx);
    for (auto p : plist) {
        O port = py::reinterpret_borrow<O>(p);
        long n = check_port(self, port);
        O mode = self.attr("_portModes"_n)[py::int_(n)];
        if (!mode.is_none() && is_true(mode.attr("inactive"_n)())) {
            entries.append(py::bytearray());
            continue;
        }
        O data = read_gom(self, py::bytes(g), self.attr("_getStat"_n)(n), py::int_(n));
        entries.append(py::bytearray(py::bytes(data[py::slice(1, std::nullopt, std::nullopt)])));
    }
    if (is_true(core().attr("isSinglePortRet"_n)(entries, ports))) return entries[0];
    return entries;
}

O writeAllPDout(O self, O portsPd, O pdOut, O portsDo, O sout, O dout, O stat) {
    O t0 = wall_time();
    O pdList = parse_ports(self, portsPd, pdOut);
    O doList = parse_ports(self, portsDo, dout);
    for (auto p : pdList) check_port(self, py::reinterpret_borrow<O>(p));
    require_bit_ports(self, doList);
    long count = num_ports(self);
    // Every slot is made before anything is sent: process data longer than a
    // slot would shift the outputs of the following ports.
    std::map<long, tf::Bytes> slots;
    if (!pdOut.is_none()) {
        size_t j = 0;
        for (long p = 0; p < count; ++p) {
            if (!contains(pdList, p)) continue;
            tf::Bytes value = to_octets(extract(pdOut, j++));
            if (value.size() > tf::kSlot)
                raise_ostrel("DriverException",
                             py::str("Process data of port {} has {} bytes; a port holds at most {}")
                                 .format(p, value.size(), tf::kSlot));
            slots[p] = tf::output_slot(value);
        }
    }
    O answer;
    {
        LockHold hold(self.attr("_outputLock"_n));
        O cache = self.attr("_outputCache"_n);
        tf::Bytes base = to_octets(is_true(cache) ? cache
                                                   : self.attr("_readAllPdData"_n)(py::bytes("\x38", 1)));
        base.resize(std::max<size_t>(base.size(), tf::kOutImageHead + tf::kSlot * count), 0);
        unsigned bits = 0, cached = base[0];
        size_t k = 0, pos = tf::kOutImageHead;
        tf::Bytes out;
        for (long p = 0; p < count; ++p) {
            if (p < static_cast<long>(tf::kBitPorts)) {
                unsigned shift = 2 * static_cast<unsigned>(p);
                if (contains(doList, p)) {
                    bool d = !dout.is_none() ? is_true(extract(dout, k)) : (cached & 2) != 0;
                    bool s = !sout.is_none() ? is_true(extract(sout, k)) : (cached & 1) != 0;
                    bits |= ((s ? 1u : 0u) + (d ? 2u : 0u)) << shift;
                    ++k;
                } else {
                    bits |= (cached & 3u) << shift;
                }
            }
            auto it = slots.find(p);
            if (it != slots.end())
                out.insert(out.end(), it->second.begin(), it->second.end());
            else
                out.insert(out.end(), base.begin() + static_cast<long>(pos),
                           base.begin() + static_cast<long>(pos + tf::kSlot));
            pos += tf::kSlot;
            cached >>= 2;
        }
        tf::Bytes image = {static_cast<std::uint8_t>(bits & 0xFF), 0x00};
        image.insert(image.end(), out.begin(), out.end());
        py::bytes written = to_bytes(image);
        answer = write_gom(self, py::bytes(image_gom(py::bytes("\x38", 1))), written);
        self.attr("_outputCache"_n) = written;
    }
    add_duration(stat, t0);
    pause_s(0.01);
    return py::int_(is_true(answer) ? 1 : 0);
}

O writeProcessData(O self, O ports, O pdOut, O stat) {
    // The master's refusal (1) is passed on, not turned into success.
    return self.attr("writeAllPDout"_n)(ports, pdOut, py::list(), py::none(), py::none(), stat);
}

O transferProcessData(O self, O ports, O pdOut, O stat) {
    O read = self.attr("readProcessData"_n)(ports, stat);
    self.attr("writeProcessData"_n)(ports, pdOut, stat);
    return read;
}

O getWriteProcessData(O self, O ports, O stat) {
    return self.attr("readProcessData"_n)(ports, stat, "idx"_a = py::bytes("\x08", 1));
}

O bits_of(O self, O ports, O stat, unsigned id, int element) {
    require_bit_ports(self, parse_ports(self, ports));
    return self.attr("readAllPDin"_n)(ports, stat, "idx"_a = py::bytes(std::string(1, static_cast<char>(id))))
        [py::int_(element)];
}

O readSioInput(O self, O ports, O stat) { return bits_of(self, ports, stat, kInImageId, 1); }
O readDigitalInput(O self, O ports, O stat) { return bits_of(self, ports, stat, kInImageId, 2); }
O getWriteSioOutput(O self, O ports, O stat) { return bits_of(self, ports, stat, kOutImageId, 1); }
O getWriteDigitalOutput(O self, O ports, O stat) { return bits_of(self, ports, stat, kOutImageId, 2); }

O writeSioOutput(O self, O ports, O value, O stat) {
    return self.attr("writeAllPDout"_n)(py::list(), py::none(), ports, value, py::none(), stat);
}

O writeDigitalOutput(O self, O ports, O value, O stat) {
    return self.attr("writeAllPDout"_n)(py::list(), py::none(), ports, py::none(), value, stat);
}

O getStatusPdInvalid(O, O) { raise_ostrel("NotSupportedError"); }

// ---------------------------------------------------------------------------
// Streaming: timed software sampling only

O getStreamingSpec(O) {
    bool windows = py::str(global("platform").attr("system"_n)()).equal(py::str("Windows"));
    return py::make_tuple(2147483647, 1, -1, windows ? 50 : 1);
}

O streamProcessDataStartCmd(O self, O /*port*/, O sampleTimeMs, O timedSampling) {
    O spec = self.attr("getStreamingSpec"_n)();
    O check = self.attr("_checkStreamSetup"_n)(sampleTimeMs, spec[py::int_(1)], spec[py::int_(0)],
                                             spec[py::int_(2)], spec[py::int_(3)], timedSampling);
    if (is_true(check[py::int_(2)]))
        return py::make_tuple(-1, O(check[py::int_(0)]) * O(check[py::int_(1)]));
    raise_ostrel("NotSupportedError", "Turck: only SW streaming available");
}

O parseStreamProcessDataCmd(O, O, O) { raise_ostrel("NotSupportedError"); }
O streamProcessDataStopCmd(O) { raise_ostrel("NotSupportedError"); }

// ---------------------------------------------------------------------------
// Multi-data

O func_flag(const char *name) { return global("MultiDataFunc").attr(name); }
bool has_flag(O func, const char *name) { return is_true(py::int_(func) & py::int_(func_flag(name))); }
O masked(O func) { return py::int_(func) & py::int_(func_flag("RW_MASK")); }

O device_port(O device) { return device.attr("port"_n)[py::int_(1)]; }

O item_ports(O self, O func, py::sequence args) {
    O first = args.size() > 0 ? O(args[0]) : O(py::none());
    if (has_flag(func, "DEVICE")) {
        py::list one;
        one.append(device_port(first));
        return parse_ports(self, one);
    }
    return parse_ports(self, first);
}

O multiDataCapabilities() {
    O caps = core().attr("MultiDataCapabilities"_n);
    return py::make_tuple(caps.attr("READ_PROCESSDATA"_n), caps.attr("READ_DIGITAL_INPUT"_n),
                          caps.attr("WRITE_PROCESSDATA"_n), caps.attr("WRITE_DIGITAL_OUTPUT"_n),
                          caps.attr("MULTI_PORT"_n));
}

O prepareMultiData(O self, O func, O globalColl, py::args args) {
    if (!has_flag(func, "PROCESS_DATA") && !has_flag(func, "DIGITAL_IO"))
        raise_ostrel("DriverException", "Function not supported for multi data by this master");
    O ports = item_ports(self, func, args);
    if (masked(func).equal(func_flag("READ_PROCESS_DATA"))) self.attr("_checkPdInLen"_n)(ports);
    if (globalColl.is_none()) globalColl = py::make_tuple(py::set(), py::set(), py::set());
    O target = globalColl[py::int_(has_flag(func, "PROCESS_DATA") ? 0 : 2)];
    for (auto p : ports) target.attr("add"_n)(p);
    return py::make_tuple(py::list(), globalColl);
}

py::sequence args_of(O item) {
    return py::sequence(item[py::slice(2, std::nullopt, std::nullopt)]);
}

void append_to(py::dict &result, const char *key, O value) {
    if (!result.contains(key)) result[key] = py::list();
    result[key].attr("append"_n)(value);
}

O collapse(py::dict result) {
    for (auto kv : result)
        if (py::len(kv.second) == 1) result[kv.first] = kv.second[py::int_(0)];
    return result;
}

O readMultiData(O self, O coll, O globalColl) {
    O stat = stat_of(self, -1);
    O all = self.attr("readAllPDin"_n)(py::none(), stat, globalColl[py::int_(0)]);
    O pd = all[py::int_(0)], dio = all[py::int_(2)];
    if (!is_list(pd)) {  // a master of one port
        pd = py::make_tuple(pd);
        dio = py::make_tuple(dio);
    }
    py::dict result;
    for (auto it : coll) {
        O item = py::reinterpret_borrow<O>(it);
        O func = item[py::int_(0)];
        py::sequence args = args_of(item);
        O ports = item_ports(self, func, args);
        O kind = masked(func);
        py::list value;
        const char *key;
        if (kind.equal(func_flag("READ_PROCESS_DATA"))) {
            key = "processData";
            for (auto p : ports) value.append(pd[py::reinterpret_borrow<O>(p)]);
        } else if (kind.equal(func_flag("READ_DIGITAL_INPUT"))) {
            key = "digitalInput";
            require_bit_ports(self, ports);
            for (auto p : ports) value.append(dio[py::reinterpret_borrow<O>(p)]);
        } else {
            raise_ostrel("NotImplementedYet");
        }
        O entry = value;
        if (has_flag(func, "DEVICE") && !has_flag(func, "RAW") &&
            kind.equal(func_flag("READ_PROCESS_DATA")))
            entry = args[0].attr("_readProcessData"_n)("data"_a = value);
        append_to(result, key, entry);
    }
    return collapse(result);
}

// Each value goes to the port its item names, whatever the order of the
// items; only the ports of write items are written.
O writeMultiData(O self, O coll, O /*globalColl*/, O values, O mode) {
    O stat = stat_of(self, -1);
    O pdValues = values.attr("get"_n)("processData");
    if (!pdValues.is_none() && !is_list(pdValues)) {
        py::list one;
        one.append(pdValues);
        pdValues = one;
    }
    O doValues = values.attr("get"_n)("digitalOutput");
    std::map<long, O> pdMap, doMap;
    size_t counter = 0, doCounter = 0;
    size_t nPd = 0, nDo = 0;
    for (auto it : coll) {
        O item = py::reinterpret_borrow<O>(it);
        O func = item[py::int_(0)];
        py::sequence args = args_of(item);
        O kind = masked(func);
        if (kind.equal(func_flag("WRITE_PROCESS_DATA"))) {
            O ports = item_ports(self, func, args);
            if (has_flag(func, "DEVICE") && !has_flag(func, "RAW")) {
                O device = args[0];
                if (!is_true(device.attr("getProcessDataSelection"_n)())) device.attr("selectProcessData"_n)();
                if (!pdValues.is_none() && counter < py::len(pdValues))
                    pdValues[py::int_(counter)] =
                        device.attr("_parseProcessDataOut"_n)(pdValues[py::int_(counter)]);
            }
            for (auto p : ports) {
                if (pdValues.is_none()) raise_ostrel("DriverException", "No process data to write");
                pdMap[py::reinterpret_borrow<py::int_>(p).cast<long>()] = extract(pdValues, counter++);
            }
            ++nPd;
        } else if (kind.equal(func_flag("WRITE_DIGITAL_OUTPUT"))) {
            O ports = item_ports(self, func, args);
            for (auto p : ports) {
                if (doValues.is_none()) raise_ostrel("DriverException", "No digital output to write");
                doMap[py::reinterpret_borrow<py::int_>(p).cast<long>()] = extract(doValues, doCounter++);
            }
            ++nDo;
        } else {
            raise_ostrel("NotImplementedYet");
        }
    }
    py::list portsPd, pdOut, portsDo, doOut;
    for (auto &kv : pdMap) {
        portsPd.append(kv.first);
        pdOut.append(kv.second);
    }
    for (auto &kv : doMap) {
        portsDo.append(kv.first);
        doOut.append(kv.second);
    }
    O code = py::int_(0);
    if (!pdMap.empty() || !doMap.empty()) {
        bool fail = mode.equal(core().attr("MultiDataWriteMode"_n).attr("MDW_ERR_FAIL"_n));
        try {
            code = self.attr("writeAllPDout"_n)(portsPd, pdMap.empty() ? O(py::none()) : O(pdOut),
                                              portsDo, py::none(),
                                              doMap.empty() ? O(py::none()) : O(doOut), stat);
        } catch (py::error_already_set &e) {
            if (fail || !e.matches(py::make_tuple(ostrel().attr("TalvoxException"_n),
                                                  py::handle(PyExc_OSError))))
                throw;
            O exc = e.value();
            code = attr_or(exc, "code"_n, py::int_(-1));
        }
        if (fail && is_true(code))
            raise_ostrel("DriverException",
                         py::str("Turck-IP {}: the master refused the output write")
                             .format(self.attr("address"_n)));
    }
    py::dict result;
    for (size_t i = 0; i < nPd; ++i) append_to(result, "processData", code);
    for (size_t i = 0; i < nDo; ++i) append_to(result, "digitalOutput", code);
    return collapse(result);
}

}  // namespace

void define_turck_master_pd(py::module_ &m) {
    O cls = m.attr("TurckIpMasterDriver"_n);
    O none = py::none();
    auto A = [](const char *n) { return py::arg(n); };
    def(cls, "readAllPDin", &readAllPDin, A("ports"), A("stat"), A("pdPorts") = none,
        A("idx") = py::bytes("\x37", 1));
    def(cls, "_readAllPdData", &readAllPdData, A("idx"));
    def(cls, "_checkPdInLen", &checkPdInLen, A("ports"));
    def(cls, "readProcessData", &readProcessData, A("ports"), A("stat"), A("noLock") = false,
        A("idx") = py::bytes("\x07", 1));
    def(cls, "writeProcessData", &writeProcessData, A("ports"), A("pdOut"), A("stat"));
    def(cls, "transferProcessData", &transferProcessData, A("ports"), A("pdOut"), A("stat"));
    def(cls, "getWriteProcessData", &getWriteProcessData, A("ports"), A("stat"));
    def(cls, "readDigitalInput", &readDigitalInput, A("ports"), A("stat"));
    def(cls, "readSioInput", &readSioInput, A("ports"), A("stat"));
    def(cls, "writeDigitalOutput", &writeDigitalOutput, A("ports"), A("value"), A("stat"));
    def(cls, "writeSioOutput", &writeSioOutput, A("ports"), A("value"), A("stat"));
    def(cls, "getWriteDigitalOutput", &getWriteDigitalOutput, A("ports"), A("stat"));
    def(cls, "getWriteSioOutput", &getWriteSioOutput, A("ports"), A("stat"));
    def(cls, "writeAllPDout", &writeAllPDout, A("portsPd"), A("pdOut"), A("portsDo"), A("sout"),
        A("dout"), A("stat"));
    def(cls, "getStatusPdInvalid", &getStatusPdInvalid, A("port"));
    def(cls, "getStreamingSpec", &getStreamingSpec);
    def(cls, "streamProcessDataStartCmd", &streamProcessDataStartCmd, A("port"),
        A("sampleTimeMs") = 100, A("timedSampling") = none);
    def(cls, "parseStreamProcessDataCmd", &parseStreamProcessDataCmd, A("data"), A("finish"));
    def(cls, "streamProcessDataStopCmd", &streamProcessDataStopCmd);
    def_static(cls, "multiDataCapabilities", &multiDataCapabilities);
    def(cls, "prepareMultiData", &prepareMultiData, A("func"), A("globalColl"));
    def(cls, "readMultiData", &readMultiData, A("coll"), A("globalColl"));
    def(cls, "writeMultiData", &writeMultiData, A("coll"), A("globalColl"), A("values"), A("mode"));
}

}  // namespace brevant::pelvane::turck_ip
