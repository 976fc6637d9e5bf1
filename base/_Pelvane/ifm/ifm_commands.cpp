// IfmMasterDriver.IfmMasterCommands: the vendor commands of an ifm master
// (status, setups, access rights, port power, device tags, timers, reset and
// reboot) and the introspection of its tree (listings, help, typed values
// and free service calls). Every command reaches the master through its
// master driver `_master`.
#include "ifm.hpp"

namespace brevant::pelvane::ifm {
namespace {

using A = py::arg;

O master(O self) { return self.attr("_master"_n); }
O stat(O self) { return self.attr("_stat"_n); }
O iot_setup() { return text(global("IfmMasterDriver").attr("STR_IOT_SETUP"_n)); }

void init(O self, O master_) {
    global("IoddMasterDriver").attr("IpMasterCommands"_n).attr("__init__"_n)(self, master_);
    self.attr("_stat"_n) = master_.attr("_getStat"_n)(-1);
}

// ---------------------------------------------------------------------------
// Vendor commands

O configNames(O self, O names, py::kwargs kwargs) {
    O m = master(self);
    if (py::len(kwargs) == 0 && !is_true(names))
        return getTagInfo(m.attr("_commAddr"_n), m.attr("_getTree"_n)(), m.attr("_sendRcv"_n),
                          stat(self), py::bool_(false));
    O tags;
    if (names.is_none())
        tags = kwargs;
    else if (is_true(names)) {
        names.attr("update"_n)(kwargs);
        tags = names;
    } else
        tags = names;
    O result = py::none();
    for (auto kv : tags.attr("items"_n)()) {
        O tag = kv[py::int_(0)];
        O r = m.attr("_setTlgValue"_n)(py::str("/devicetag/") + text(tag), stat(self),
                                     kv[py::int_(1)]);
        if (is_true(r)) result = r;
    }
    return result;
}

O getStatus(O self) {
    O m = master(self);
    O tree = m.attr("_getTree"_n)();
    O adrs = getServices(tree, py::str("processdatamaster"), py::none(), py::str(""),
                         py::str("Status"), py::bool_(true), py::none());
    O values = m.attr("_getTlgMultiTreeValues"_n)("Status", adrs, stat(self),
                                                "strip"_a = "/processdatamaster");
    return ostrel().attr("dictReplace"_n)(values, "/", "_", "strip"_a = "/");
}

O tree_value(O self, O adr) {
    return master(self).attr("_getTlgTreeValue"_n)(adr, adr, master(self).attr("_getStat"_n)(-1));
}
O getIotSetup(O self) { return tree_value(self, iot_setup()); }
O getIotSecurity(O self) { return tree_value(self, iot_setup() + py::str("/security")); }
O getFieldbusSetup(O self) { return tree_value(self, py::str("fieldbussetup")); }

O getAccessRights(O self) {
    return master(self).attr("_getTlgTreeValue"_n)("Access Rights",
                                                 iot_setup() + py::str("/accessrights"),
                                                 stat(self));
}
O setAccessRights(O self, O access) {
    return master(self).attr("_setTlgTreeValue"_n)(
        "Access Rights", iot_setup() + py::str("/accessrights"), stat(self), access);
}

O getPortPowerControl(O self, O ports) {
    O m = master(self);
    O tree = m.attr("_getTree"_n)();
    py::list result;
    for (auto p : m.attr("_parsePorts"_n)(ports)) {
        O node = m.attr("_getPortAdr"_n)(p) + py::str("powercontrol");
        O adrs = getServices(tree, node, py::none(), py::str(""), py::str("Port Power Control"),
                             py::bool_(true), py::none());
        result.append(m.attr("_getTlgMulti"_n)(adrs, stat(self), "strip"_a = node));
    }
    if (!ports.is_none() && py::len(result) == 1) return result[0];
    return result;
}

O getTimerSubscriptionInfo(O self, O timer, O adr, O cid) {
    return master(self).attr("_getTimerSubscriptionInfo"_n)(timer, adr, stat(self), "cid"_a = cid);
}
O unsubscribeTimer(O self, O timer, O adr, O cid) {
    return master(self).attr("_unsubscribeTimer"_n)(timer, adr, stat(self), "cid"_a = cid);
}

O factoryReset(O self) {
    master(self).attr("_getTlg"_n)("firmware/factoryreset", stat(self));
    return py::none();
}
O reboot(O self) {
    master(self).attr("_getTlg"_n)("firmware/reboot", stat(self));
    return py::none();
}

// ---------------------------------------------------------------------------
// Tree introspection

O rawGetTree(O self, O adr, O port, O typeFilter, O mode) {
    O m = master(self);
    O tree = m.attr("_getTree"_n)();
    O portAdr = m.attr("_getPortAdr"_n)(0);
    bool byPort = is_true(port);
    O base = byPort ? portAdr : O(py::str(""));
    O full = base + adr;
    if (is_true(full.attr("endswith"_n)("/"))) full = full[py::slice(0, -1, 1)];
    O services = getServices(tree, full, py::none(), py::str(""), adr, py::bool_(false), base);
    O portPrefix = portAdr[py::slice(0, py::len(portAdr) - 3, 1)];
    long md = mode.cast<long>();
    bool simple = md >= 0 && md <= 1;
    bool filter = is_true(typeFilter);
    py::list addresses;
    O types = simple ? O(py::none()) : O(py::list());
    for (auto s_ : services) {
        O s = py::reinterpret_borrow<O>(s_);
        bool keep = byPort || !is_true(s.attr("startswith"_n)(portPrefix));
        O shown = s;
        if (!keep) {
            keep = is_true(s.attr("startswith"_n)(portAdr));
            if (keep) shown = s.attr("replace"_n)("[1]", "[x]");
        }
        if (!keep) continue;
        O stype = py::none();
        if (filter || !simple)
            stype = getTreeValueInfo(tree, base + s, py::none(), py::bool_(false))[py::int_(1)];
        if (filter && !typeFilter.equal(stype)) continue;
        addresses.append(shown);
        if (!simple) types.attr("append"_n)(stype);
    }
    return py::make_tuple(addresses, types);
}

O getTree(O self, O adr, O port) {
    return self.attr("_rawGetTree"_n)(adr, port, py::none(), 0)[py::int_(0)];
}

O helpTree(O self, O adr, O port, O typeFilter, O doPrint) {
    long mode = 0;
    while (is_true(adr.attr("endswith"_n)("?"))) {
        ++mode;
        adr = adr[py::slice(0, -1, 1)];
    }
    if (mode == 0) mode = 1;
    O pair = self.attr("_rawGetTree"_n)(adr, port, typeFilter, mode);
    O addresses = pair[py::int_(0)], types = pair[py::int_(1)];
    O out;
    if (types.is_none()) {
        py::list lines;
        for (auto a : addresses) lines.append(text(a));
        out = py::str("\n").attr("join"_n)(lines);
    } else {
        py::list lines;
        for (size_t i = 0; i < py::len(addresses); ++i)
            lines.append(text(addresses[py::int_(i)]) + py::str(": ") + text(types[py::int_(i)]));
        out = py::str("\n").attr("join"_n)(lines);
    }
    if (is_true(doPrint)) {
        import("builtins"_n).attr("print"_n)(out);
        return py::none();
    }
    return out;
}

std::pair<O, O> value_target(O self, O adr, O port) {
    if (port.is_none()) return {adr, master(self).attr("_getStat"_n)(-1)};
    O m = master(self);
    return {m.attr("_getPortAdr"_n)(port) + adr, m.attr("_getStat"_n)(port)};
}

O getTreeValue(O self, O adr, O port) {
    auto [full, st] = value_target(self, adr, port);
    return master(self).attr("_getTlgTreeValue"_n)(adr, full, st);
}
O getTreeValueRaw(O self, O adr, O port, O check) {
    auto [full, st] = value_target(self, adr, port);
    return master(self).attr("_getTlgTreeValue"_n)(adr, full, st, "raw"_a = true, "check"_a = check);
}
O setTreeValue(O self, O adr, O value, O port) {
    auto [full, st] = value_target(self, adr, port);
    return master(self).attr("_setTlgTreeValue"_n)(adr, full, st, value);
}

O execTreeService(O self, O adr, O data, O port, O cid, O check) {
    auto [full, st] = value_target(self, adr, port);
    if (is_true(check)) getTreeValueInfo(master(self).attr("_getTree"_n)(), full, adr, py::bool_(false));
    O answer = master(self).attr("_getTlg"_n)(full, st, data, "cid"_a = cid);
    if (py::isinstance<py::dict>(answer)) return answer.attr("get"_n)("data");
    return py::none();
}

}  // namespace

void define_ifm_commands(py::module_ &m) {
    O cls = m.attr("IfmMasterDriver"_n).attr("IfmMasterCommands"_n);
    O none = py::none();
    def(cls, "__init__", &init, A("master"));
    def(cls, "configNames", &configNames, A("names") = none,
        py::doc("Configure master description tags.\n\n"
                "Corresponding to 'devicetag'. names and keyword arguments can be combined;\n"
                "for the same tag the keyword argument is used.\n\n"
                "Examples: configNames(), configNames({'applicationtag': 'my tag'}),\n"
                "configNames(applicationtag='my tag')"));
    def(cls, "getStatus", &getStatus,
        py::doc("Get status and diagnostic information\n\n"
                "Raises Not supported: if command not supported by this master type"));
    def(cls, "getIotSetup", &getIotSetup, py::doc("Get IoT setup (dict)"));
    def(cls, "getIotSecurity", &getIotSecurity,
        py::doc("Get IoT security setup (dict)\n\n"
                "Raises Not supported: if command not supported by this master type"));
    def(cls, "getFieldbusSetup", &getFieldbusSetup,
        py::doc("Get fieldbus setup (dict)\n\n"
                "Raises Not supported: if command not supported by this master type"));
    def(cls, "getAccessRights", &getAccessRights, py::doc("Get access rights"));
    def(cls, "setAccessRights", &setAccessRights, A("access") = "?",
        py::doc("Set access rights\n\naccess: access rights ('?' = help)\n"
                "Returns None or info (str)"));
    def(cls, "getPortPowerControl", &getPortPowerControl, A("ports") = none,
        py::doc("Get port power control settings\n\n"
                "Raises Not supported: if command not supported by this master type"));
    def(cls, "getTimerSubscriptionInfo", &getTimerSubscriptionInfo, A("timer"), A("adr") = "/",
        A("cid") = -1,
        py::doc("Get timer subscription info\n\ntimer: timer index\nadr: callback address\n"
                "cid: id"));
    def(cls, "unsubscribeTimer", &unsubscribeTimer, A("timer"), A("adr") = "/", A("cid") = -1,
        py::doc("Unsubscribe timer\n\ntimer: timer index\nadr: callback address\ncid: id"));
    def(cls, "factoryReset", &factoryReset, py::doc("Factory reset"));
    def(cls, "reboot", &reboot, py::doc("Reboot master"));
    def(cls, "getTree", &getTree, A("adr") = "", A("port") = false,
        py::doc("List the service addresses under an address."));
    def(cls, "helpTree", &helpTree, A("adr") = "", A("port") = false, A("typeFilter") = none,
        A("doPrint") = true,
        py::doc("Print (or return) the service addresses under an address; each '?' at the\n"
                "end of the address beyond the first adds the types."));
    def(cls, "getTreeValue", &getTreeValue, A("adr"), A("port") = none,
        py::doc("Value at a tree address, enumerations as texts."));
    def(cls, "getTreeValueRaw", &getTreeValueRaw, A("adr"), A("port") = none,
        A("check") = true, py::doc("Value at a tree address, enumerations as numbers."));
    def(cls, "setTreeValue", &setTreeValue, A("adr"), A("value") = "?", A("port") = none,
        py::doc("Write a value at a tree address ('?' = help)."));
    def(cls, "execTreeService", &execTreeService, A("adr"), A("data") = none,
        A("port") = none, A("cid") = -1, A("check") = true,
        py::doc("Call a service of the tree; returns the data of the answer."));
    def(cls, "_rawGetTree", &rawGetTree, A("adr") = "", A("port") = false,
        A("typeFilter") = none, A("mode") = 0);
}

}  // namespace brevant::pelvane::ifm
