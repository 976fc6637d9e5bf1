// TmgMasterDriver: multi-data collections. Process-data and digital-I/O items
// of several ports and devices are gathered into one collection and served
// with one all-ports read for every read and one all-ports write for every
// write.
//
// The global collection is a tuple of three port sets: 0 process data,
// 1 (never filled here) the first byte of process data as a flag, 2 digital
// I/O on pin 2.
#include "tmg/tmg_pd_ops.hpp"

#include <algorithm>

namespace brevant::tmg_pd {
namespace {

O mdf(const char *name) { return global("MultiDataFunc").attr(name); }

bool has(py::handle func, const char *flag) { return is_true(func & mdf(flag)); }

// The ports of an item: a device's own port, or the port selection of its
// first argument.
O item_ports(O self, O func, O args) {
    if (py::len(args) == 0) raise_driver("Multi data item without arguments");
    O ports = self.attr("_getMultiDataPort"_n)(func, args)[py::int_(0)];
    return self.attr("_parsePorts"_n)(ports);
}

struct Entry {
    O func, masked, args;
};

Entry split_entry(py::handle item) {
    py::tuple entry(py::reinterpret_borrow<O>(item));
    if (py::len(entry) < 3)
        raise_driver("Multi data entry needs the function, the prepared object and the item's arguments");
    O func = entry[0];
    return {func, func & mdf("RW_MASK"), entry[py::slice(2, py::len(entry), 1)]};
}

py::tuple sets_of(O globalColl) {
    if (globalColl.is_none()) raise_driver("Multi data collection has not been prepared");
    return py::tuple(globalColl);
}

// Keys with one entry hold that entry's value itself.
O collapse(py::dict result) {
    for (auto item : result) {
        py::list values = py::reinterpret_borrow<py::list>(item.second);
        if (py::len(values) == 1) result[item.first] = values[0];
    }
    return result;
}

void append_to(py::dict result, const char *key, O value) {
    if (!result.contains(key)) result[key] = py::list();
    py::list(result[key]).append(value);
}

O multiDataCapabilities() {
    O caps = global("IoddMasterDriver").attr("MultiDataCapabilities"_n);
    return py::make_tuple(caps.attr("READ_PROCESSDATA"_n), caps.attr("READ_DIGITAL_INPUT"_n),
                          caps.attr("WRITE_PROCESSDATA"_n), caps.attr("WRITE_DIGITAL_OUTPUT"_n),
                          caps.attr("MULTI_PORT"_n));
}

O prepareMultiData(O self, O func, O globalColl, py::args args) {
    if (!is_true(func & (mdf("PROCESS_DATA") | mdf("DIGITAL_IO"))))
        raise_driver("Function not supported for multi data by this master");
    O ports = item_ports(self, func, args);
    if (globalColl.is_none()) globalColl = py::make_tuple(py::set(), py::set(), py::set());
    O target = globalColl[py::int_(has(func, "PROCESS_DATA") ? 0 : 2)];
    target.attr("update"_n)(ports);
    return py::make_tuple(py::list(), globalColl);
}

// The value of `port` in a per-port list of readAllPDin; a port outside the
// prepared sets has none.
O by_port(py::handle values, py::handle port) {
    long long p = to_ll(port);
    if (p >= 0 && p < static_cast<long long>(py::len(values))) {
        O value = py::reinterpret_borrow<O>(values)[py::int_(p)];
        if (!value.is_none()) return value;
    }
    raise_driver("Port " + std::to_string(p) + " is not in the prepared multi data collection");
}

O readAllPDin(O self, O stat, O pdPorts) {
    O clock = global("time").attr("time"_n);
    O start = clock();
    py::list data(self.attr("_readProcessData"_n)(py::none(), stat, pd::CMD_PD_IN, 0));
    if (is_true(stat)) stat.attr("sendReceiveDuration"_n).attr("add"_n)(clock() - start);

    py::list sets(pdPorts);
    if (py::len(sets) > 3) raise_driver("At most three multi data port sets");
    py::list result;
    for (int k = 0; k < 3; ++k) result.append(py::none());
    O dio = self.attr("_getDioPort"_n);
    const long long count = static_cast<long long>(py::len(data));
    const long long numPorts = to_ll(self.attr("numPorts"_n));
    for (size_t k = 0; k < py::len(sets); ++k) {
        std::vector<long long> ports;
        for (auto p : sets[k]) ports.push_back(to_ll(p));
        long long top = ports.empty() ? -1 : *std::max_element(ports.begin(), ports.end());
        py::list values;
        for (long long i = 0; i <= top; ++i) values.append(py::none());
        for (long long p : ports) {
            long long source = k == 2 ? to_ll(dio(p)) : p;
            // Only a port of the master has data of its own in the reply.
            if (p < 0 || p >= numPorts || source < 0 || source >= count)
                raise_driver("No process data for port " + std::to_string(p) + " in the reply");
            O value = data[static_cast<size_t>(source)];
            if (k != 0) value = py::bool_(py::len(value) && is_true(value[py::int_(0)]));
            values[static_cast<size_t>(p)] = value;
        }
        result[k] = values;
    }
    return result;
}

O readMultiData(O self, O coll, O globalColl) {
    O stat = self.attr("_getStat"_n)(-1);
    py::list data(self.attr("readAllPDin"_n)(stat, sets_of(globalColl)));
    O pdIn = data[0], digitalIn = data[2];
    O readPd = mdf("READ_PROCESS_DATA"), readDi = mdf("READ_DIGITAL_INPUT");

    py::dict result;
    for (auto item : coll) {
        Entry e = split_entry(item);
        O ports = item_ports(self, e.func, e.args);
        const char *key;
        O source;
        if (e.masked.equal(readPd)) {
            key = "processData";
            source = pdIn;
        } else if (e.masked.equal(readDi)) {
            key = "digitalInput";
            source = digitalIn;
        } else {
            raise_ostrel("NotImplementedYet");
        }
        py::list value;
        for (auto p : ports) value.append(by_port(source, p));
        O entryValue = value;
        if (has(e.func, "DEVICE") && !has(e.func, "RAW") && e.masked.equal(readPd))
            entryValue = e.args[py::int_(0)].attr("_readProcessData"_n)("data"_a = value);
        append_to(result, key, entryValue);
    }
    return collapse(result);
}

O writeMultiData(O self, O coll, O globalColl, O values, O /*mode: every failure raises*/) {
    O stat = self.attr("_getStat"_n)(-1);
    py::tuple sets = sets_of(globalColl);
    O sorted = import("builtins"_n).attr("sorted"_n);
    O pdPorts = sorted(sets[0]), doPorts = sorted(sets[2]);

    O get = values.is_none() ? O(py::dict().attr("get"_n)) : O(values.attr("get"_n));
    O pdValues = get("processData");
    // The device conversions below replace items in a list of our own: the
    // caller's values stay as given, so they can be written again.
    if (is_list(pdValues))
        pdValues = import("builtins"_n).attr("list"_n)(pdValues);
    else if (is_true(pdValues))
        pdValues = py::list(py::make_tuple(pdValues));
    O doValues = get("digitalOutput");

    O writePd = mdf("WRITE_PROCESS_DATA"), writeDo = mdf("WRITE_DIGITAL_OUTPUT");
    py::dict result;
    size_t position = 0;
    for (auto item : coll) {
        Entry e = split_entry(item);
        const char *key;
        if (e.masked.equal(writePd)) {
            key = "processData";
            if (py::len(e.args) == 0) raise_driver("Multi data item without arguments");
            size_t ports;
            if (has(e.func, "DEVICE")) {
                O device = e.args[py::int_(0)];
                if (!has(e.func, "RAW")) {
                    if (!py::isinstance<py::list>(pdValues) || position >= py::len(pdValues))
                        raise_driver("No process data value for the device at position " +
                                     std::to_string(position));
                    if (!is_true(device.attr("getProcessDataSelection"_n)()))
                        device.attr("selectProcessData"_n)();
                    py::list items(pdValues);
                    items[position] = device.attr("_parseProcessDataOut"_n)(items[position]);
                }
                ports = 1;
            } else {
                ports = py::len(self.attr("_parsePorts"_n)(e.args[py::int_(0)]));
            }
            position += ports;
        } else if (e.masked.equal(writeDo)) {
            key = "digitalOutput";
        } else {
            raise_ostrel("NotImplementedYet");
        }
        append_to(result, key, py::int_(0));
    }
    self.attr("_writeProcessDataAll"_n)(pdPorts, pdValues, doPorts, doValues, stat);
    return collapse(result);
}

}  // namespace

void define_multidata(py::module_ &m) {
    O cls = m.attr("TmgMasterDriver"_n);
    auto A = [](const char *name) { return py::arg(name); };
    def(cls, "prepareMultiData", &prepareMultiData, A("func"), A("globalColl"));
    def(cls, "readMultiData", &readMultiData, A("coll"), A("globalColl"));
    def(cls, "readAllPDin", &readAllPDin, A("stat"), A("pdPorts"));
    def(cls, "writeMultiData", &writeMultiData, A("coll"), A("globalColl"), A("values"),
        A("mode"));
    def_static(cls, "multiDataCapabilities", &multiDataCapabilities);
}

}  // namespace brevant::tmg_pd
