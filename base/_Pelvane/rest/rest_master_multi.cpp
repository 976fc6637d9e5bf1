// RestMasterDriver: multi-data collections of one port, executed as one
// block-parameterisation request.
#include "rest_master.hpp"

namespace brevant::pelvane::restm {
namespace {

using A = py::arg;
const auto none = py::none();

O flags() { return import("brevant.base._PelvaneBase"_n).attr("MultiDataFunc"_n); }
long flag(const char *name) { return py::int_(flags().attr(name)); }
long kind_of(O func) { return long(py::int_(func)) & flag("RW_MASK"); }

[[noreturn]] void refuse(const char *message) { raise_ostrel("DriverException", py::str(message)); }

O port_of(O self, O func, O args) {
    py::tuple r = global("IoddMasterDriver").attr("_getMultiDataPort"_n)(func, args);
    return py::list(self.attr("_parsePorts"_n)(r[0]))[0];
}

O entry_key(py::tuple args) {
    O sub = args[2];
    if (sub.equal(py::int_(0))) return args[1];
    return py::make_tuple(args[1], sub);
}

// Reply items name their parameter by index and, when not 0, subindex.
std::pair<O, O> identifier(O item) {
    O id = item[py::str("identifier")];
    O sub = id.attr("get"_n)("subIndex");
    return {id[py::str("index")], sub.is_none() ? O(py::int_(0)) : sub};
}

O prepare(O self, O func, O globalColl, py::args rest) {
    py::tuple args = rest;
    py::tuple mp = global("IoddMasterDriver").attr("_getMultiDataPort"_n)(func, args);
    py::list ports = self.attr("_parsePorts"_n)(mp[0]);
    if (ports.size() > 1) refuse("Multi port access not supported");
    for (auto p : ports) {
        long kind = kind_of(func);
        long rd = flag("READ"), wr = flag("WRITE");
        if (kind != rd && kind != wr) refuse("Function not supported for multi data by this master");
        if (args.size() < 3)
            raise(PyExc_ValueError, percent("not enough values to unpack (expected 3, got %d)",
                                            py::int_(args.size())));
        O index = args[1], sub = args[2];
        const char *direction = kind == rd ? "read" : "write";
        py::list entries, params;
        py::dict body;
        if (is_true(globalColl)) {
            entries = globalColl[py::int_(0)];
            body = globalColl[py::int_(1)];
            if (!O(body[py::str("direction")]).equal(py::str(direction)))
                refuse("Mixing methods not allowed");
            for (auto e : entries) {
                py::tuple entry = py::reinterpret_borrow<py::tuple>(e);
                if (!port_of(self, entry[0], entry[1]).equal(py::reinterpret_borrow<O>(p)))
                    refuse("Multi port access not supported");
            }
            params = body[py::str("parameters")];
        } else {
            body["direction"] = direction;
            body["parameters"] = params;
            py::list coll;
            coll.append(entries);
            coll.append(body);
            globalColl = coll;
        }
        if ((long(py::int_(func)) & flag("DEVICE")) && py::isinstance<py::str>(index)) {
            py::tuple var = O(mp[1]).attr("_getVarEx"_n)(index, sub);
            index = O(var[0])[py::str("index")];
            sub = var[1];
        }
        py::dict id;
        id["index"] = index;
        if (is_true(sub)) id["subIndex"] = sub;
        py::dict param;
        param["identifier"] = id;
        if (kind == wr) {
            py::dict content;
            content["value"] = none;
            param["content"] = content;
        }
        params.append(param);
        entries.append(py::make_tuple(func, args));
    }
    return py::make_tuple(py::list(), globalColl);
}

O block_path(O self, py::list entries) {
    py::tuple first = entries[0];
    return master_class().attr("_getBlockAdr"_n)(port_of(self, first[0], first[1])) +
           global("RestCommDriver").attr("FORMAT"_n);
}

bool raw_device(O func) {
    long f = py::int_(func);
    return (f & flag("DEVICE")) && !(f & flag("RAW"));
}

O readMultiData(O self, O /*coll*/, O globalColl) {
    O stat = self.attr("_getStat"_n)(-1);
    if (py::len(globalColl) != 2)
        raise(PyExc_ValueError, py::str("a multi data collection has two elements"));
    py::list entries = globalColl[py::int_(0)];
    O body = globalColl[py::int_(1)];
    if (!O(body[py::str("direction")]).equal(py::str("read")))
        refuse("Is not a read multi data collection");
    py::list params = body[py::str("parameters")];
    O path = block_path(self, entries);
    O reply = self.attr("_getTlg"_n)(path, stat, body);
    py::dict result;
    for (auto it : reply) {
        O item = py::reinterpret_borrow<O>(it);
        auto [index, sub] = identifier(item);
        O res = item[py::str("result")];
        O value;
        bool failed = !O(res[py::str("parameterExchangeResult")]).equal(py::str("READ_SUCCESS"));
        if (!failed) {
            value = param_values(self, res[py::str("content")], path);
        } else {
            O err = res[py::str("iolinkError")];
            O code = err[py::str("code")];
            O msg = member_of(err, {"text", "message"});
            if (!is_true(msg)) msg = text(code);
            value = ostrel().attr("IOLinkException"_n)(msg, code);
        }
        size_t n = std::min(params.size(), entries.size());
        for (size_t i = 0; i < n; ++i) {
            py::tuple entry = entries[i];
            if (kind_of(entry[0]) != flag("READ")) {
                PyErr_SetNone(PyExc_NotImplementedError);
                throw py::error_already_set();
            }
            auto [pi, ps] = identifier(params[i]);
            if (!pi.equal(index) || !ps.equal(sub)) continue;
            py::tuple args = entry[1];
            O key = entry_key(args);
            O out = value;
            if (!failed) {
                if (raw_device(entry[0]))
                    out = O(args[0]).attr("_readEx"_n)(index, sub, "data"_a = value);
                else
                    out = import("builtins"_n).attr("bytearray"_n)(value);
            }
            if (!result.contains("variable")) result["variable"] = py::dict();
            result[py::str("variable")][key] = out;
            break;
        }
    }
    return result;
}

O writeMultiData(O self, O /*coll*/, O globalColl, O values, O /*mode*/) {
    O stat = self.attr("_getStat"_n)(-1);
    if (py::len(globalColl) != 2)
        raise(PyExc_ValueError, py::str("a multi data collection has two elements"));
    py::list entries = globalColl[py::int_(0)];
    O body = globalColl[py::int_(1)];
    if (!O(body[py::str("direction")]).equal(py::str("write")))
        refuse("Is not a write multi data collection");
    py::list params = body[py::str("parameters")];
    O path = block_path(self, entries);
    O table = values[py::str("variable")];
    size_t n = std::min(params.size(), entries.size());
    for (size_t i = 0; i < n; ++i) {
        py::tuple entry = entries[i];
        if (kind_of(entry[0]) != flag("WRITE")) continue;
        O param = params[i];
        auto [index, sub] = identifier(param);
        py::tuple args = entry[1];
        // An entry named by a variable carries its name; its identifier holds
        // the numbers that name resolved to when it was prepared.
        bool named = py::isinstance<py::str>(O(args[1]));
        if (!named && !(O(args[1]).equal(index) && O(args[2]).equal(sub)))
            refuse("Write index mismatch. Please contact support!");
        O value = table[entry_key(args)];
        if (raw_device(entry[0]))
            value = O(args[0]).attr("_getWriteData"_n)(index, sub, value, "doLog"_a = false)[py::int_(0)];
        O builtins = import("builtins"_n);
        param[py::str("content")][py::str("value")] =
            builtins.attr("list"_n)(builtins.attr("bytes"_n)(value));
    }
    O reply = self.attr("_getTlg"_n)(path, stat, body);
    py::dict variable;
    for (auto it : reply) {
        O item = py::reinterpret_borrow<O>(it);
        auto [index, sub] = identifier(item);
        O key = sub.equal(py::int_(0)) ? index : O(py::make_tuple(index, sub));
        O res = item[py::str("result")];
        variable[key] = O(res[py::str("parameterExchangeResult")]).equal(py::str("WRITE_SUCCESS"))
                            ? O(py::int_(0))
                            : O(res[py::str("iolinkError")][py::str("code")]);
    }
    py::dict result;
    result["variable"] = variable;
    return result;
}

O multiDataCapabilities() {
    O caps = global("IoddMasterDriver").attr("MultiDataCapabilities"_n);
    return py::make_tuple(caps.attr("READ"_n), caps.attr("WRITE"_n));
}

}  // namespace

void define_rest_master_multi(py::module_ &m) {
    O cls = m.attr("RestMasterDriver"_n);
    def(cls, "prepareMultiData", &prepare, A("func"), A("globalColl"));
    def(cls, "readMultiData", &readMultiData, A("coll"), A("globalColl"));
    def(cls, "writeMultiData", &writeMultiData, A("coll"), A("globalColl"), A("values"), A("mode"));
    def_static(cls, "multiDataCapabilities", &multiDataCapabilities);
}

}  // namespace brevant::pelvane::restm
