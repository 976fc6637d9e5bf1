// The parameter and service tree of an ifm master: fetched once per master
// address and kept by the base driver, walked by address, its services
// listed, the value description of its data nodes read, and the master's
// identification and device tags read from it.
//
// A tree comes from the master: a node that is not a map, "subs" that is not
// a list or an identifier that is not a text is skipped or refused with an
// error of our own, never trusted.
#include "ifm.hpp"

namespace brevant::pelvane::ifm {
namespace {

using A = py::arg;

O get(O node, const char *key) {
    if (!py::isinstance<py::dict>(node)) return py::none();
    return node.attr("get"_n)(key);
}

O subs_of(O node) {
    O subs = get(node, "subs");
    return py::isinstance<py::list>(subs) ? subs : O(py::none());
}

[[noreturn]] void not_supported(O name) {
    O err = ostrel().attr("NotSupportedError"_n);
    raise(err, "name"_a = name);
}

O strip_service(O adr) {
    if (py::len(adr) > 8 && (is_true(adr.attr("endswith"_n)("/getdata")) ||
                             is_true(adr.attr("endswith"_n)("/setdata"))))
        return adr[py::slice(0, -8, 1)];
    return adr;
}

}  // namespace

O getTreeSub(O tree, O sub, O retData, O name, O raiseException) {
    O idents;
    if (py::isinstance<py::str>(sub)) {
        O s = sub;
        if (is_true(s.attr("startswith"_n)("/"))) s = s[py::slice(1, py::len(s), 1)];
        if (!is_true(s)) {
            O subs = subs_of(tree);
            if (subs.is_none()) {
                if (is_true(raiseException)) not_supported(name);
                return py::none();
            }
            return subs;
        }
        if (is_true(s.attr("endswith"_n)("/"))) s = s[py::slice(0, -1, 1)];
        idents = s.attr("split"_n)("/");
    } else {
        idents = py::list(sub);
    }
    O node = tree;
    size_t n = py::len(idents);
    for (size_t i = 0; i < n; ++i) {
        O want = idents[py::int_(i)];
        O subs = subs_of(node);
        O found = py::none();
        if (!subs.is_none())
            for (auto child : subs)
                if (get(py::reinterpret_borrow<O>(child), "identifier").equal(want)) {
                    found = py::reinterpret_borrow<O>(child);
                    break;
                }
        if (found.is_none()) {
            if (is_true(raiseException)) not_supported(name);
            return py::none();
        }
        node = found;
    }
    O subs = subs_of(node);
    if (!is_true(retData) && !subs.is_none()) return subs;
    return node;
}

bool hasService(O tree, O sub) {
    return is_true(getTreeSub(tree, sub, py::bool_(false), py::none(), py::bool_(false)));
}

O getServices(O tree, O sub, O ident, O pre, O name, O stripGetSetData, O strip) {
    if (sub.is_none()) sub = py::str("");
    if (pre.is_none()) pre = py::str("");
    O found = getTreeSub(tree, sub, py::bool_(false), name, py::bool_(true));
    py::list nodes;
    O prefix;
    if (py::isinstance<py::dict>(found) && get(found, "type").equal(py::str("service"))) {
        nodes.append(found);
        O id = text(get(found, "identifier"));
        prefix = sub[py::slice(0, py::len(sub) - py::len(id) - 1, 1)];
    } else {
        if (!py::isinstance<py::list>(found))
            raise_ostrel("DriverException",
                         py::str("Invalid tree: no children at ") + text(sub));
        nodes = py::reinterpret_borrow<py::list>(found);
        if (is_true(sub) && !sub.equal(py::str("/")))
            prefix = is_true(sub.attr("startswith"_n)("/")) ? sub : O(py::str("/") + sub);
        else
            prefix = pre;
    }
    bool stripGS = is_true(stripGetSetData);
    bool stripping = !strip.is_none() && is_true(strip);
    py::list result;
    for (auto n : nodes) {
        O node = py::reinterpret_borrow<O>(n);
        O id = get(node, "identifier");
        if (!py::isinstance<py::str>(id)) continue;
        O adr = prefix + py::str("/") + id;
        if (get(node, "type").equal(py::str("service"))) {
            if (is_true(ident) && !is_true(adr.attr("endswith"_n)(py::str("/") + text(ident))))
                continue;
            if (stripGS) adr = strip_service(adr);
            if (stripping && is_true(adr.attr("startswith"_n)(strip)))
                adr = adr[py::slice(py::len(strip), py::len(adr), 1)];
            result.append(adr);
        } else if (!subs_of(node).is_none()) {
            O below = getServices(node, py::str(""), ident, adr, name, stripGetSetData, strip);
            for (auto a : below) result.append(a);
        }
    }
    return result;
}

O getTreeValueInfo(O tree, O adr, O name, O raiseException) {
    adr = strip_service(adr);
    O node = getTreeSub(tree, adr, py::bool_(true), name, py::bool_(true));
    if (!py::isinstance<py::dict>(node)) not_supported(name);
    O type = get(node, "type");
    O valuation = py::none();
    if (type.equal(py::str("data"))) {
        O format = get(node, "format");
        type = get(format, "type");
        valuation = get(format, "valuation");
    }
    O values = py::none();
    if (type.equal(py::str("enum"))) {
        O list = get(valuation, "valuelist");
        if (!py::isinstance<py::dict>(list))
            raise_ostrel("DriverException", py::str("Invalid tree: enum without values at ") + adr);
        py::dict v;
        O toint = import("builtins"_n).attr("int"_n);
        for (auto kv : py::reinterpret_borrow<py::dict>(list)) {
            try {
                v[toint(kv.first)] = kv.second;
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
                raise_ostrel("DriverException", py::str("Invalid tree: enum value ") +
                                                    text(kv.first) + py::str(" at ") + adr);
            }
        }
        values = v;
    } else if (is_true(raiseException)) {
        raise(PyExc_TypeError,
              py::str("ifm: cannot get enum list: ") + adr + py::str(" is not an enum"));
    }
    return py::make_tuple(values, type, valuation);
}

O getTagInfo(O address, O tree, O sendRcvFnc, O stat, O noLock) {
    O adrs = getServices(tree, py::str("devicetag"), py::str("getdata"), py::str(""), py::none(),
                         py::bool_(false), py::none());
    return getTlgMulti(address, sendRcvFnc, adrs, stat, py::none(), py::int_(-1), py::str(""),
                       py::str("/devicetag/"), py::none(), noLock);
}

namespace {

O s_getTreeSub(O tree, O sub, O retData, O name, O raiseException) {
    return getTreeSub(tree, sub, retData, name, raiseException);
}
// `ident` and `pre` are accepted for the listing's signature; any node counts.
O s_hasService(O tree, O sub, O /*ident*/, O /*pre*/) {
    return py::bool_(hasService(tree, sub.is_none() ? O(py::str("")) : sub));
}

O getServicesEnd(O tree, O sub, O ident, O pre, O name) {
    py::list ends;
    for (auto a : getServices(tree, sub, ident, pre, name, py::bool_(true), py::none()))
        ends.append(py::reinterpret_borrow<O>(a).attr("rsplit"_n)("/", 1)[py::int_(-1)]);
    return ends;
}

O getTreeValueList(O tree, O adr, O name, O raiseException) {
    return getTreeValueInfo(tree, adr, name, raiseException)[py::int_(0)];
}
O getTreeType(O tree, O adr, O name, O raiseException) {
    return getTreeValueInfo(tree, adr, name, raiseException)[py::int_(1)];
}

// The base driver's cache: one tree per master address.
O getTree(O self, O address, O sendRcv, O stat, O auth, O /*cid*/, O noLock) {
    O cache = self.attr("_tree"_n);
    O cached = cache.attr("get"_n)(address);
    if (!cached.is_none()) return cached;
    O tree = getTlgData(address, sendRcv, py::str("gettree"), stat, py::none(), auth,
                        self.attr("_cid"_n), py::none(), noLock,
                        global("IfmIpBaseDriver").attr("_discoverTimeout"_n));
    if (!py::isinstance<py::dict>(tree)) bad_reply(address, py::str("gettree"), "tree is no object");
    cache[address] = tree;
    return tree;
}

// The identification of a master: its "deviceinfo" leaves and device tags,
// under the keys that every family reports.
O getMasterInfo(O address, O tree, O /*options*/, O sendRcvFnc, O stat, O noLock) {
    O adrs = getServices(tree, py::str("deviceinfo"), py::none(), py::str(""), py::none(),
                         py::bool_(true), py::none());
    O values = getTlgMulti(address, sendRcvFnc, adrs, stat, py::none(), py::int_(-1),
                           py::str(""), py::str("/deviceinfo/"), py::none(), noLock);
    if (!is_true(values.attr("__contains__"_n)("productcode")))
        bad_reply(address, py::str("/getdatamulti"), "no product code");
    py::dict info;
    info["Address"] = address;
    info["Product Name"] = values[py::str("productcode")];
    values.attr("update"_n)(getTagInfo(address, tree, sendRcvFnc, stat, noLock));
    static const char *const leaves[] = {
        "productcode", "serialnumber", "swrevision", "bootloaderrevision",
        "fieldbustype", "hwrevision", "vendor", "devicefamily",
        "applicationtag", "applicationgroup", "machinecode", "tenant"};
    static const char *const keys[] = {
        "Product Code", "Serial Number", "Firmware Version", "Bootloader Revision",
        "Fieldbus Type", "Hardware Revision", "Vendor Name", "Device Family",
        "Application Tag", "Application Group", "Machine Code", "Tenant"};
    py::list old, neu;
    for (size_t i = 0; i < 12; ++i) {
        old.append(leaves[i]);
        neu.append(keys[i]);
    }
    info.attr("update"_n)(ostrel().attr("dictRename"_n)(values, old, neu));
    if (!is_true(info.attr("__contains__"_n)("Fieldbus Type")))
        bad_reply(address, py::str("/getdatamulti"), "no fieldbus type");
    O raw = info[py::str("Fieldbus Type")];
    O list = getTreeValueInfo(tree, py::str("deviceinfo/fieldbustype"), py::str("Fieldbus Type"),
                              py::bool_(true))[py::int_(0)];
    bool hashable = !py::isinstance<py::dict>(raw) && !py::isinstance<py::list>(raw);
    if (hashable && is_true(list.attr("__contains__"_n)(raw))) info["Fieldbus Type"] = list[raw];
    return info;
}

}  // namespace

void define_ifm_tree(py::module_ &m) {
    O comm = m.attr("IfmCommDriver"_n);
    O none = py::none();
    def_static(comm, "_getTreeSub", &s_getTreeSub, A("tree"), A("sub"), A("retData") = false,
               A("name") = none, A("raiseException") = true);
    def_static(comm, "_hasService", &s_hasService, A("tree"), A("sub") = none, A("ident") = none,
               A("pre") = "");
    def_static(comm, "_getServices", &getServices, A("tree"), A("sub") = "", A("ident") = none,
               A("pre") = "", A("name") = none, A("stripGetSetData") = false, A("strip") = none);
    def_static(comm, "_getServicesEnd", &getServicesEnd, A("tree"), A("sub") = "",
               A("ident") = none, A("pre") = "", A("name") = none);
    def_static(comm, "_getTreeValueInfo", &getTreeValueInfo, A("tree"), A("adr"),
               A("name") = none, A("raiseException") = true);
    def_static(comm, "_getTreeValueList", &getTreeValueList, A("tree"), A("adr"),
               A("name") = none, A("raiseException") = true);
    def_static(comm, "_getTreeType", &getTreeType, A("tree"), A("adr"), A("name") = none,
               A("raiseException") = true);
    def_static(comm, "_getTagInfo", &getTagInfo, A("address"), A("tree"), A("sendRcvFnc"),
               A("stat"), A("noLock") = false);
    def_static(comm, "_getMasterInfo", &getMasterInfo, A("address"), A("tree"), A("options"),
               A("sendRcvFnc"), A("stat"), A("noLock") = false);
    def(m.attr("IfmBaseDriver"_n), "_getTree", &getTree, A("address"), A("sendRcv"), A("stat"),
        A("auth") = none, A("cid") = -1, A("noLock") = false);
}

}  // namespace brevant::pelvane::ifm
