// IfmMasterDriver: construction and text form, the tree addresses of ports,
// devices, timers and the IoT setup, the request layer that binds every tree
// request to the master's address, send function and the base driver's
// correlation id, and the typed tree values read and written by the master's
// own description of its tree.
#include "ifm.hpp"

#include "master_life.hpp"

namespace brevant::pelvane::ifm {
namespace {

using A = py::arg;

O master_class() { return global("IfmMasterDriver"); }
O builtins() { return import("builtins"_n); }

// ---------------------------------------------------------------------------
// Construction, wrong device, capabilities, text form

void init(O self, O baseDrv, O address, O options, O connect, O numPorts) {
    self.attr("_commAddr"_n) = py::none();
    self.attr("_timerWithIntervals"_n) = py::list();
    self.attr("_lastEvent"_n) = py::dict();
    self.attr("_statusEvents"_n) = py::dict();
    global("CommonMasterDriver").attr("__init__"_n)(self, baseDrv, address, options, connect,
                                                  numPorts);
}

O isWrongDevice(O /*self*/, O iodd) {
    if (!is_true(iodd.attr("_checkInspectionLevelWrongDev"_n)())) return py::bool_(false);
    return py::bool_(!is_true(iodd.attr("_checkLostDev"_n)()));
}

O multiDataCapabilities() {
    O caps = global("IoddMasterDriver").attr("MultiDataCapabilities"_n);
    return py::make_tuple(caps.attr("READ_PROCESSDATA"_n), caps.attr("READ_DIGITAL_INPUT"_n),
                          caps.attr("MULTI_PORT"_n));
}

O repr(O self) {
    return master_life::text_form(self, !master_life::lock_held(self), &master_life::mode_name);
}

// ---------------------------------------------------------------------------
// Tree addresses

O getPortAdr(O port) {
    return text(master_class().attr("STR_IOLINK_MASTER"_n)) + py::str("port[") +
           text(port + py::int_(1)) + py::str("]/");
}
O getDevAdr(O port) {
    return getPortAdr(port) + text(master_class().attr("STR_IOLINK_DEVICE"_n));
}
O getDsAdr(O port) { return getPortAdr(port) + py::str("datastorage/"); }
O getPortEventAdr(O port) { return getPortAdr(port) + py::str("portevent"); }
O getIolEventAdr(O port) { return getDevAdr(port) + text(master_class().attr("STR_IOLINK_EVENT"_n)); }
O getPdInAdrs(O ports) {
    py::list adrs;
    for (auto p : ports) adrs.append(getDevAdr(py::reinterpret_borrow<O>(p)) + py::str("pdin"));
    return py::tuple(adrs);
}
O getTimerAdr(O idx) { return py::str("/timer[") + text(idx) + py::str("]/"); }
O getTimerIntervalAdr(O idx) { return getTimerAdr(idx) + py::str("interval"); }
O getTimerCounterAdr(O idx) { return getTimerAdr(idx) + text(master_class().attr("STR_COUNTER"_n)); }
O getIotSetupAdr() { return py::str("/") + text(master_class().attr("STR_IOT_SETUP"_n)) + py::str("/"); }
O getSmobAdr() { return getIotSetupAdr() + py::str("smob"); }
O parseAdrPort(O key, O prefixlen) {
    O rest = key[py::slice(prefixlen.cast<py::ssize_t>(), py::len(key), 1)];
    return builtins().attr("int"_n)(rest.attr("split"_n)("]")[py::int_(0)]) - py::int_(1);
}

// ---------------------------------------------------------------------------
// The request layer

O addr(O self) { return self.attr("_commAddr"_n); }
O send(O self) { return self.attr("_sendRcv"_n); }
O cid(O self) { return self.attr("baseDrv"_n).attr("_cid"_n); }

O m_getTlg(O self, O adr, O stat, O data, O auth, O, O iodd, O noLock, O timeout) {
    return getTlg(addr(self), send(self), adr, stat, data, auth, cid(self), iodd, noLock, timeout);
}
O m_getTlgData(O self, O adr, O stat, O data, O auth, O, O iodd, O noLock) {
    return getTlgData(addr(self), send(self), adr, stat, data, auth, cid(self), iodd, noLock,
                      py::int_(0));
}
O m_getTlgValue(O self, O adr, O stat, O data, O auth, O, O iodd, O noLock, O timeout) {
    return getTlgValue(addr(self), send(self), adr, stat, data, auth, cid(self), iodd, noLock,
                       timeout);
}
O m_getTlgMulti(O self, O adrs, O stat, O auth, O, O base, O strip, O iodd, O noLock) {
    return getTlgMulti(addr(self), send(self), adrs, stat, auth, cid(self), base, strip, iodd,
                       noLock);
}
O m_setTlgValue(O self, O adr, O stat, O value, O auth, O, O duration, O iodd, O noLock) {
    return setTlgValue(addr(self), send(self), adr, stat, value, auth, cid(self), duration, iodd,
                       noLock, py::bool_(false));
}
O m_setTlgValueStr(O self, O adr, O stat, O value, O auth, O, O duration, O iodd, O noLock) {
    return setTlgValue(addr(self), send(self), adr, stat, value, auth, cid(self), duration, iodd,
                       noLock, py::bool_(true));
}

bool refused_with(const py::error_already_set &e, O noneCode) {
    if (!e.matches(ostrel().attr("RequestException"_n))) return false;
    return attr_or(e.value(), "code", py::none()).equal(noneCode);
}

O getTlgValueWithNoneCode(O self, O adr, O stat, O noneCode, O data, O auth, O cid_, O iodd,
                          O noLock, O timeout) {
    try {
        return self.attr("_getTlgValue"_n)(adr, stat, data, auth, cid_, iodd, noLock, timeout);
    } catch (py::error_already_set &e) {
        if (refused_with(e, noneCode)) return py::none();
        throw;
    }
}
O setTlgValueWithNoneCode(O self, O adr, O stat, O value, O noneCode, O auth, O cid_,
                          O duration, O iodd, O noLock) {
    try {
        self.attr("_setTlgValue"_n)(adr, stat, value, auth, cid_, duration, iodd, noLock);
        return py::bool_(true);
    } catch (py::error_already_set &e) {
        if (refused_with(e, noneCode)) return py::bool_(false);
        throw;
    }
}
O getTlgValueNotExist(O self, O adr, O stat, O data, O auth, O cid_, O iodd, O noLock) {
    return self.attr("_getTlgValueWithNoneCode"_n)(adr, stat, 404, data, auth, cid_, iodd, noLock);
}
O getTlgValueNotAvail(O self, O adr, O stat, O data, O auth, O cid_, O iodd, O noLock,
                      O timeout) {
    return self.attr("_getTlgValueWithNoneCode"_n)(adr, stat, 503, data, auth, cid_, iodd, noLock,
                                                 timeout);
}
O setTlgValueNotExist(O self, O adr, O stat, O value, O auth, O cid_, O duration, O iodd,
                      O noLock) {
    return self.attr("_setTlgValueWithNoneCode"_n)(adr, stat, value, 404, auth, cid_, duration,
                                                 iodd, noLock);
}

// ---------------------------------------------------------------------------
// Typed tree values

O m_getTree(O self, O auth, O cid_) {
    O tree = self.attr("baseDrv"_n).attr("_getTree"_n)(self.attr("address"_n), send(self),
                                                   self.attr("_getStat"_n)(-1), auth, cid_);
    O timers = self.attr("_timerWithIntervals"_n);
    if (!is_true(timers))
        for (int i = 0; i < 3; ++i)
            if (hasService(tree, getTimerIntervalAdr(py::int_(i)))) timers.attr("append"_n)(i);
    return tree;
}

O enum_text(O values, O value) {
    bool hashable = !py::isinstance<py::dict>(value) && !py::isinstance<py::list>(value);
    return hashable ? O(values.attr("get"_n)(value)) : O(py::none());
}

O getTlgMultiTreeValues(O self, O name, O adrs, O stat, O auth, O cid_, O base, O strip,
                        O raw) {
    O tree = self.attr("_getTree"_n)();
    py::dict treeValues;
    if (!is_true(raw))
        for (auto a : adrs) {
            O values = getTreeValueInfo(tree, py::reinterpret_borrow<O>(a), name,
                                        py::bool_(false))[py::int_(0)];
            if (is_true(values)) treeValues[a] = values;
        }
    O data = self.attr("_getTlgMulti"_n)(adrs, stat, auth, cid_, base, strip);
    if (is_true(raw)) return data;
    for (auto kv : treeValues) {
        O key = py::reinterpret_borrow<O>(kv.first);
        if (is_true(key.attr("endswith"_n)("/getdata"))) key = key[py::slice(0, -8, 1)];
        if (!strip.is_none() && is_true(key.attr("startswith"_n)(strip)))
            key = key[py::slice(py::len(strip), py::len(key), 1)];
        if (is_true(data.attr("__contains__"_n)(key)))
            data[key] = enum_text(py::reinterpret_borrow<O>(kv.second), data[key]);
    }
    return data;
}

O getTlgTreeValue(O self, O name, O adr, O stat, O auth, O cid_, O raw, O check) {
    bool doCheck = is_true(check) || !is_true(raw);
    O values = py::none();
    if (doCheck) {
        O tree = self.attr("_getTree"_n)();
        O info = getTreeValueInfo(tree, adr, name, py::bool_(false));
        values = info[py::int_(0)];
        if (O(info[py::int_(1)]).equal(py::str("structure"))) {
            O adrs = getServices(tree, adr, py::str("getdata"), py::str(""), name,
                                 py::bool_(false), py::none());
            O strip = is_true(adr.attr("startswith"_n)("/")) ? adr : O(py::str("/") + adr);
            if (!is_true(strip.attr("endswith"_n)("/"))) strip = strip + py::str("/");
            return self.attr("_getTlgMultiTreeValues"_n)(name, adrs, stat, "strip"_a = strip,
                                                       "raw"_a = raw);
        }
    }
    if (!is_true(adr.attr("endswith"_n)("/getdata"))) adr = adr + py::str("/getdata");
    O value = self.attr("_getTlgValue"_n)(adr, stat, py::none(), auth, cid_);
    if (!is_true(raw) && is_true(values)) return enum_text(values, value);
    return value;
}

O setTlgTreeValue(O self, O name, O adr, O stat, O value, O auth, O cid_) {
    O tree = self.attr("_getTree"_n)();
    O info = getTreeValueInfo(tree, adr, name, py::bool_(false));
    O values = info[py::int_(0)], type = info[py::int_(1)], valuation = info[py::int_(2)];
    O print = builtins().attr("print"_n);
    if (py::isinstance<py::str>(value) && value.equal(py::str("?"))) {
        if (is_true(values)) {
            print(name);
            for (auto kv : values.cast<py::dict>())
                print(py::str("  value ") + text(kv.first) + py::str(" : ") + text(kv.second));
        } else {
            O line = text(name) + py::str(": ") + text(type);
            if (py::isinstance<py::dict>(valuation) && is_true(valuation)) {
                py::list parts;
                for (auto kv : valuation.cast<py::dict>())
                    parts.append(text(kv.first) + py::str(": ") + text(kv.second));
                line = line + py::str(" (") + py::str(", ").attr("join"_n)(parts) + py::str(")");
            }
            print(line);
        }
        return py::none();
    }
    if (is_true(values)) value = global("IoddBaseDriver").attr("_getSetValue"_n)(values, value);
    return self.attr("_setTlgValue"_n)(adr, stat, value, auth, cid_);
}

}  // namespace

void define_ifm_master(py::module_ &m) {
    O cls = m.attr("IfmMasterDriver"_n);
    O none = py::none();
    def(cls, "__init__", &init, A("baseDrv"), A("address"), A("options"), A("connect"),
        A("numPorts"));
    def(cls, "isWrongDevice", &isWrongDevice, A("iodd"));
    def(cls, "__repr__", &repr);
    def_static(cls, "multiDataCapabilities", &multiDataCapabilities);

    def_static(cls, "_getIolEventAdr", &getIolEventAdr, A("port"));
    def_static(cls, "_getPortEventAdr", &getPortEventAdr, A("port"));
    def_static(cls, "_getTimerIntervalAdr", &getTimerIntervalAdr, A("idx"));
    def_static(cls, "_getTimerCounterAdr", &getTimerCounterAdr, A("idx"));
    def_static(cls, "_getTimerAdr", &getTimerAdr, A("idx"));
    def_static(cls, "_getSmobAdr", &getSmobAdr);
    def_static(cls, "_getIotSetupAdr", &getIotSetupAdr);
    def_static(cls, "_getPdInAdrs", &getPdInAdrs, A("ports"));
    def_static(cls, "_getDevAdr", &getDevAdr, A("port"));
    def_static(cls, "_getDsAdr", &getDsAdr, A("port"));
    def_static(cls, "_getPortAdr", &getPortAdr, A("port"));
    def_static(cls, "_parseAdrPort", &parseAdrPort, A("key"), A("prefixlen"));

    def(cls, "_getTree", &m_getTree, A("auth") = none, A("cid") = -1);
    def(cls, "_getTlgValueNotAvail", &getTlgValueNotAvail, A("adr"), A("stat"),
        A("data") = none, A("auth") = none, A("cid") = -1, A("iodd") = none,
        A("noLock") = false, A("timeout") = 0);
    def(cls, "_getTlgValueNotExist", &getTlgValueNotExist, A("adr"), A("stat"),
        A("data") = none, A("auth") = none, A("cid") = -1, A("iodd") = none,
        A("noLock") = false);
    def(cls, "_getTlgValueWithNoneCode", &getTlgValueWithNoneCode, A("adr"), A("stat"),
        A("noneCode"), A("data") = none, A("auth") = none, A("cid") = -1, A("iodd") = none,
        A("noLock") = false, A("timeout") = 0);
    def(cls, "_getTlgTreeValue", &getTlgTreeValue, A("name"), A("adr"), A("stat"),
        A("auth") = none, A("cid") = -1, A("raw") = false, A("check") = true);
    def(cls, "_getTlgValue", &m_getTlgValue, A("adr"), A("stat"), A("data") = none,
        A("auth") = none, A("cid") = -1, A("iodd") = none, A("noLock") = false,
        A("timeout") = 0);
    def(cls, "_getTlgMultiTreeValues", &getTlgMultiTreeValues, A("name"), A("adrs"), A("stat"),
        A("auth") = none, A("cid") = -1, A("base") = "", A("strip") = none, A("raw") = false);
    def(cls, "_getTlgMulti", &m_getTlgMulti, A("adrs"), A("stat"), A("auth") = none,
        A("cid") = -1, A("base") = "", A("strip") = none, A("iodd") = none, A("noLock") = false);
    def(cls, "_getTlgData", &m_getTlgData, A("adr"), A("stat"), A("data") = none,
        A("auth") = none, A("cid") = -1, A("iodd") = none, A("noLock") = false);
    def(cls, "_setTlgValueNotExist", &setTlgValueNotExist, A("adr"), A("stat"), A("value"),
        A("auth") = none, A("cid") = -1, A("duration") = none, A("iodd") = none,
        A("noLock") = false);
    def(cls, "_setTlgValueWithNoneCode", &setTlgValueWithNoneCode, A("adr"), A("stat"),
        A("value"), A("noneCode"), A("auth") = none, A("cid") = -1, A("duration") = none,
        A("iodd") = none, A("noLock") = false);
    def(cls, "_setTlgValueStr", &m_setTlgValueStr, A("adr"), A("stat"), A("value"),
        A("auth") = none, A("cid") = -1, A("duration") = none, A("iodd") = none,
        A("noLock") = false);
    def(cls, "_setTlgTreeValue", &setTlgTreeValue, A("name"), A("adr"), A("stat"), A("value"),
        A("auth") = none, A("cid") = -1);
    def(cls, "_setTlgValue", &m_setTlgValue, A("adr"), A("stat"), A("value"), A("auth") = none,
        A("cid") = -1, A("duration") = none, A("iodd") = none, A("noLock") = false);
    def(cls, "_getTlg", &m_getTlg, A("adr"), A("stat"), A("data") = none, A("auth") = none,
        A("cid") = -1, A("iodd") = none, A("noLock") = false, A("timeout") = 0);
}

}  // namespace brevant::pelvane::ifm
