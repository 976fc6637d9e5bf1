// SimMasterDriver: multi-data read and write. Nothing is batched: each entry
// of the collection runs as one single operation, of this master for a master
// entry or of the host's device object for a device entry, and every result
// lands in one mapping.
//
// An entry is (function flags, prepared object, operation arguments...): a
// master entry starts its arguments with the port, a device entry with the
// device object; READ and WRITE entries go on with index and subindex.
#include "drivers/sim_master_driver.hpp"

namespace brevant::mirtane::sim_master {
namespace {

O mdf(const char *member) { return global("MultiDataFunc"_n).attr(member); }

struct Entry {
    O func;         // the function, the flags masked with RW_MASK
    bool device;    // a device entry
    bool raw;       // raw process data of a device
    py::list args;  // the operation arguments
};

Entry take_apart(O item) {
    py::list parts(item);
    if (py::len(parts) < 2) raise(py::handle(PyExc_ValueError), "not enough values to unpack");
    O flags = parts[0];
    Entry e{flags & mdf("RW_MASK"), is_true(flags & mdf("DEVICE")), is_true(flags & mdf("RAW")),
            py::list()};
    for (size_t i = 2; i < py::len(parts); ++i) e.args.append(parts[i]);
    return e;
}

bool is(const Entry &e, const char *member) { return e.func.equal(mdf(member)); }

// The first argument of the entry, an index error when it has none.
O arg(const Entry &e, size_t i) {
    if (i >= py::len(e.args)) raise(py::handle(PyExc_IndexError), "list index out of range");
    return e.args[i];
}

// (index, subindex), or the index alone for subindex 0.
O variable_key(const Entry &e) {
    O index = arg(e, 1), subIdx = arg(e, 2);
    if (subIdx.equal(py::int_(0))) return index;
    return py::make_tuple(index, subIdx);
}

O location(const Entry &e) {
    if (e.device) return py::str("device");
    return py::str("port ") + text(arg(e, 0));
}

O location_key(const Entry &e) {
    if (e.device) return py::none();
    return py::str("port_") + text(arg(e, 0));
}

// The operation arguments after the device object or the port.
py::tuple after_first(const Entry &e) {
    py::list rest;
    for (size_t i = 1; i < py::len(e.args); ++i) rest.append(e.args[i]);
    return py::tuple(rest);
}

O setdefault(O map, O key, O value) { return map.attr("setdefault"_n)(key, value); }

// Lists of one element become that element; "variable" stays a mapping.
py::dict flattened(py::dict result) {
    for (auto item : result) {
        if (py::str(item.first).equal(py::str("variable"))) continue;
        O value = py::reinterpret_borrow<O>(item.second);
        if (py::isinstance<py::list>(value) && py::len(value) == 1) result[item.first] = value[py::int_(0)];
    }
    return result;
}

// The variable mapping to store a result in: per location in multi-port mode.
O variable_target(py::dict result, const Entry &e, bool multiPort) {
    O variables = setdefault(result, py::str("variable"), py::dict());
    if (multiPort) variables = setdefault(variables, location(e), py::dict());
    return variables;
}

O iolink_error() { return ostrel_exc("IOLinkException"); }

O readMultiData(O self, O coll, O /*globalColl*/) {
    O stat = self.attr("_getStat"_n)(-1);
    bool multiPort = is_true(self.attr("_isMultiPortVar"_n)(coll));
    py::dict result;
    for (auto item : coll) {
        Entry e = take_apart(py::reinterpret_borrow<O>(item));
        O key, value;
        if (is(e, "READ_PROCESS_DATA")) {
            key = py::str("processData");
            O first = arg(e, 0);
            value = e.device ? first.attr(e.raw ? "readProcessDataRaw" : "readProcessData")()
                             : self.attr("readProcessData"_n)(first, stat);
        } else if (is(e, "READ_DIGITAL_INPUT")) {
            key = py::str("digitalInput");
            O first = arg(e, 0);
            value = e.device ? first.attr("readDigitalInput"_n)()
                             : self.attr("readDigitalInput"_n)(first, stat);
        } else if (is(e, "READ")) {
            O varKey = variable_key(e);
            setdefault(result, py::str("variable"), py::dict());
            try {
                value = e.device ? arg(e, 0).attr("read"_n)(*after_first(e))
                                 : self.attr("read"_n)(*py::tuple(e.args), "stat"_a = stat);
            } catch (py::error_already_set &err) {
                if (!err.matches(iolink_error())) throw;
                value = err.value();
            }
            variable_target(result, e, multiPort)[varKey] = value;
            continue;
        } else {
            raise(py::handle(PyExc_NotImplementedError));
        }
        setdefault(result, key, py::list()).attr("append"_n)(value);
    }
    return flattened(result);
}

// The value of a process-data or digital-output entry: one for all entries,
// or the next of a sequence.
O next_value(O values, const char *name, size_t &counter) {
    O item = values.attr("get"_n)(name);
    if (!is_true(ostrel_exc("is_list")(item))) return item;
    return item[py::int_(counter++)];
}

O variable_name(O varKey) {
    if (py::isinstance<py::tuple>(varKey))
        return py::str("index_") + text(varKey[py::int_(0)]) + py::str("_") +
               text(varKey[py::int_(1)]);
    return py::str("index_") + text(varKey);
}

O writeMultiData(O self, O coll, O /*globalColl*/, O values, O mode) {
    O stat = self.attr("_getStat"_n)(-1);
    bool multiPort = is_true(self.attr("_isMultiPortVar"_n)(coll));
    bool failFast = mode.equal(master_enum("MultiDataWriteMode", "MDW_ERR_FAIL"));
    size_t pdCount = 0, doCount = 0;
    py::dict result;
    for (auto item : coll) {
        Entry e = take_apart(py::reinterpret_borrow<O>(item));
        O loc = location(e), locKey = location_key(e);
        O indexText = py::str("");
        O key, res;
        if (is(e, "WRITE_PROCESS_DATA")) {
            key = py::str("processData");
            O value = next_value(values, "processData", pdCount);
            O first = arg(e, 0);
            res = e.device ? first.attr(e.raw ? "writeProcessDataRaw" : "writeProcessData")(value)
                           : self.attr("writeProcessData"_n)(first, value, stat);
        } else if (is(e, "WRITE_DIGITAL_OUTPUT")) {
            key = py::str("digitalOutput");
            O value = next_value(values, "digitalOutput", doCount);
            O first = arg(e, 0);
            res = e.device ? first.attr("writeDigitalOutput"_n)(value)
                           : self.attr("writeDigitalOutput"_n)(first, value, stat);
        } else if (is(e, "WRITE")) {
            key = py::str("variable");
            O varKey = variable_key(e);
            O data = values[py::str("variable")];
            if (multiPort)
                data = (locKey.is_none() || data.contains(loc)) ? O(data[loc]) : O(data[locKey]);
            O value = data.attr("get"_n)(varKey);
            if (value.is_none()) {
                varKey = variable_name(varKey);
                value = data[varKey];
            }
            indexText = text(varKey);
            setdefault(result, py::str("variable"), py::dict());
            try {
                if (e.device) {
                    py::tuple rest = after_first(e);
                    res = arg(e, 0).attr("write"_n)(*rest, value);
                } else {
                    res = self.attr("write"_n)(*py::tuple(e.args), value, "stat"_a = stat);
                }
            } catch (py::error_already_set &err) {
                if (!err.matches(iolink_error())) throw;
                res = err.value();
            }
            variable_target(result, e, multiPort)[varKey] = res;
        } else {
            raise(py::handle(PyExc_NotImplementedError));
        }
        if (!is(e, "WRITE")) setdefault(result, key, py::list()).attr("append"_n)(res);
        if (failFast && !res.equal(py::int_(0)))
            raise_driver_text(py::str("Failed writing ") + key + py::str(" at ") + loc +
                              py::str(" ") + indexText + py::str(": ") + text(res));
    }
    return flattened(result);
}

}  // namespace

void bind_multidata(O cls) {
    auto A = [](const char *name) { return py::arg(name); };
    def(cls, "readMultiData", &readMultiData, A("coll"), A("globalColl"));
    def(cls, "writeMultiData", &writeMultiData, A("coll"), A("globalColl"), A("values"),
        A("mode"));
}

}  // namespace brevant::mirtane::sim_master
