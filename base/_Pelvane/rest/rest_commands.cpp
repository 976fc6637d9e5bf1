// RestMasterCommands, the command set of a REST master: reads, writes and
// services on any address of the REST interface in gateway, master, port or
// device scope, reboot and reset, the master's description tags; and its
// Balluff (login) and SICK (locating LED, port owners, data values, the
// master's own API description) variants. Every request goes through the
// master's `_getTlg`, so its address, authorisation and statistics apply.
#include "rest_commands.hpp"

#include <functional>

#include "rest_master.hpp"

namespace brevant::pelvane::restcmd {

namespace {

using A = py::arg;
const auto none = py::none();

O master_class() { return global("RestMasterDriver"); }
O req_mode(const char *name) { return global("HttpBaseDriver").attr("ReqMode"_n).attr(name); }

// The statistics record of a port, of the master as a whole without one.
O stat_of(O self, O port) {
    return self.attr("_master"_n).attr("_getStat"_n)(port.is_none() ? O(py::int_(-1)) : port);
}

// ---------------------------------------------------------------------------
// The generic command set

void init(O self, O master) {
    global("IoddMasterDriver").attr("IpMasterCommands"_n).attr("__init__"_n)(self, master);
    self.attr("_stat"_n) = master.attr("_getStat"_n)(-1);
}

O getValue(O self, O adr, O port, O masterNumber, O device, O base) {
    O stat = stat_of(self, port);
    return self.attr("_master"_n).attr("_getTlg"_n)(getAdr(port, masterNumber, device, adr, base),
                                                stat);
}

O setValue(O self, O adr, O value, O port, O masterNumber, O device, O base) {
    O stat = stat_of(self, port);
    return self.attr("_master"_n).attr("_getTlg"_n)(getAdr(port, masterNumber, device, adr, base),
                                                stat, value);
}

// "service/address/post" or ".../delete": the last element is the request
// mode, the rest the service's address below the base (gateway scope).
O execService(O self, O adr, O data, O port, O base) {
    O stat = stat_of(self, port);
    py::tuple parts = adr.attr("rpartition"_n)("/");
    O mode = parts[2];
    O service = parts[0];
    bool post = mode.equal(py::str("post"));
    if (!post && !mode.equal(py::str("delete")))
        raise(PyExc_ValueError,
              py::str("Invalid request mode: ") + text(mode) + py::str(". Valid are: post, delete"));
    // A request with a body goes out as a POST: a delete service must not
    // become a post of its data (an empty map or list is a body too).
    bool body = !data.is_none() && !(py::isinstance<py::str>(data) && !is_true(data));
    if (!post && body)
        raise(PyExc_ValueError, py::str("A delete service takes no data: ") + text(adr));
    O full = getAdr(none, none, py::bool_(false), service, base);
    O reply = self.attr("_master"_n).attr("_getTlg"_n)(
        full, stat, data, "req"_a = req_mode(post ? "REQ_POST" : "REQ_DELETE"));
    if (!py::isinstance<py::dict>(data)) return data;
    if (!py::isinstance<py::dict>(reply)) return none;
    return member(reply, "data");
}

O reboot(O self) {
    self.attr("execService"_n)("gateway/reboot/post");
    return none;
}

O reset(O self) {
    self.attr("execService"_n)("gateway/reset/post");
    return none;
}

// The description tags of master 1: read without tags, written with them
// (a keyword tag wins over the same tag in `names`).
O configNames(O self, O names, py::kwargs tags) {
    if (tags.empty() && !is_true(names)) {
        O reply = self.attr("getValue"_n)("identification", "masterNumber"_a = 1);
        py::dict present;
        if (!py::isinstance<py::dict>(reply)) return present;
        for (const char *tag : {"applicationSpecificTag", "locationTag", "functionTag"})
            if (is_true(reply.attr("__contains__"_n)(tag))) present[tag] = reply[py::str(tag)];
        return present;
    }
    py::dict values;
    if (is_true(names)) values = py::dict(names);
    for (auto item : tags) values[item.first] = item.second;
    return self.attr("setValue"_n)("identification", values, "masterNumber"_a = 1);
}

// ---------------------------------------------------------------------------
// Balluff: the login id of a login is the master's authorisation from then on

// A session id goes into a header line of every later request: one with a
// line break or another control character would change those requests.
bool usable_session(O id) {
    if (!py::isinstance<py::str>(id) || !is_true(id)) return false;
    for (auto ch : id) {
        long c = import("builtins"_n).attr("ord"_n)(ch).cast<long>();
        if (c < 0x20 || c == 0x7f) return false;
    }
    return true;
}

O login(O self, O password, O username) {
    py::dict data;
    data["username"] = username;
    data["password"] = password;
    O master = self.attr("_master"_n);
    O reply = master.attr("_getTlg"_n)("/api/balluff/v1/users/login", self.attr("_stat"_n), data);
    O id = py::isinstance<py::dict>(reply) ? member(reply, "JSESSIONID") : O(none);
    if (id.is_none()) {
        master.attr("_auth"_n) = none;
        return none;
    }
    if (!usable_session(id)) {
        master.attr("_auth"_n) = none;
        raise_ostrel("DriverException",
                     py::str("Login to ") + text(master.attr("address"_n)) +
                         py::str(": the master answered with an unusable session id"));
    }
    master.attr("_auth"_n) = py::str("Bearer ") + id;
    return none;
}

// ---------------------------------------------------------------------------
// SICK: data values in an envelope with a status header, port owners, the
// locating LED and the master's own API description

// A member the SICK reply must have, as the missing-member error names it.
O required(O obj, O key) {
    if (!py::isinstance<py::dict>(obj) || !is_true(obj.attr("__contains__"_n)(key)))
        raise(PyExc_KeyError, key);
    return obj[key];
}
O required(O obj, const char *key) { return required(obj, py::str(key)); }

O checkRet(O /*self*/, O ret) {
    O head = required(ret, "header");
    O status = required(head, "status");
    if (status.equal(py::int_(0))) return none;
    raise_ostrel("DriverException", text(required(head, "message")) + py::str(" (status ") +
                                        text(status) + py::str(")"));
}

O getDataValue(O self, O adr, O port, O masterNumber, O device, O base) {
    O ret = self.attr("getValue"_n)(adr, port, masterNumber, device, base);
    self.attr("_checkRet"_n)(ret);
    return required(ret, "data");
}

O setDataValue(O self, O adr, O value, O port, O masterNumber, O device, O base) {
    py::dict envelope;
    envelope["data"] = value;
    O ret = self.attr("setValue"_n)(adr, envelope, port, masterNumber, device, base);
    self.attr("_checkRet"_n)(ret);
    return ret;
}

O findMe(O self, O start) {
    py::dict value;
    value["Start"] = py::bool_(is_true(start));
    self.attr("setDataValue"_n)("crown/ac/FindMe", value, "base"_a = "api");
    return none;
}

O owner_param(O port) { return py::str("PortOwner") + text(port + py::int_(1)) + py::str("_Fieldbus"); }

py::list each_port(O self, const std::function<O(O)> &one) {
    py::list results;
    long n = py::int_(self.attr("_master"_n).attr("numPorts"_n));
    for (long p = 0; p < n; ++p) results.append(one(py::int_(p)));
    return results;
}

O getPortOwner(O self, O port) {
    if (port.is_none()) return each_port(self, [&](O p) { return self.attr("getPortOwner"_n)(p); });
    O name = owner_param(port);
    O payload = self.attr("getDataValue"_n)(name, "base"_a = "api");
    return self.attr("_portOwners"_n)[required(payload, name)];
}

O setPortOwner(O self, O owner, O port) {
    O number = none;
    if (py::isinstance<py::str>(owner)) {
        O wanted = owner.attr("lower"_n)();
        for (auto item : py::dict(self.attr("_portOwners"_n)))
            if (O(text(item.second).attr("lower"_n)()).equal(wanted)) {
                number = py::reinterpret_borrow<O>(item.first);
                break;
            }
    }
    if (number.is_none()) raise(PyExc_ValueError, py::str("Invalid port owner value"));
    if (port.is_none())
        return each_port(self, [&](O p) { return self.attr("setPortOwner"_n)(owner, p); });
    O name = owner_param(port);
    py::dict value;
    value[name] = number;
    return self.attr("setDataValue"_n)(name, value, "base"_a = "api");
}

// A SICK master serves its own description, fetched once; a master that
// refuses it is marked with 0 and served by the file description.
O sickChkDlTree(O self) {
    O master = self.attr("_master"_n);
    if (!O(master.attr("_tree"_n)).is_none()) return none;
    try {
        master.attr("_tree"_n) = self.attr("getValue"_n)("openapi");
    } catch (py::error_already_set &e) {
        if (!e.matches(ostrel().attr("RequestException"_n))) throw;
        master.attr("_tree"_n) = py::int_(0);
    }
    return none;
}

}  // namespace

// ---------------------------------------------------------------------------
// Addresses

// Scope prefix and the caller's address: device by alias, gateway, master,
// port, or device by master and port. A port without a master number is one
// of master 1.
O getAdr(O port, O masterNumber, O device, O adr, O base) {
    O cls = master_class();
    O prefix;
    if (py::isinstance<py::str>(device)) {
        prefix = cls.attr("_getDevsAdr"_n)(base) + restm::path_segment(device) + py::str("/");
    } else if (port.is_none()) {
        prefix = masterNumber.is_none() ? cls.attr("_getBaseAdr"_n)(base)
                                        : cls.attr("_getMasterAdr"_n)(masterNumber, base);
    } else {
        if (masterNumber.is_none()) masterNumber = py::int_(1);
        prefix = is_true(device) ? cls.attr("_getDevAdr"_n)(py::make_tuple(masterNumber, port), base)
                                 : cls.attr("_getPortAdr"_n)(port, masterNumber, base);
    }
    if (adr.is_none()) adr = py::str("");
    if (is_true(adr.attr("startswith"_n)("/"))) adr = adr[py::slice(1, std::nullopt, std::nullopt)];
    return prefix + adr;
}

void define_rest_commands(py::module_ &m) {
    O owner = m.attr("RestMasterDriver"_n);
    O cls = owner.attr("RestMasterCommands"_n);
    auto kw = [](const char *name) { return py::arg(name); };
    def(cls, "__init__", &init, A("master"));
    def(cls, "configNames", &configNames, A("names") = none);
    def(cls, "getTreeInfo", &getTreeInfoCmd);
    def(cls, "getTree", &getTree, A("adr") = "", A("port") = false, A("masterNumber") = false,
        A("device") = false);
    def(cls, "getTreeTags", &getTreeTags);
    def(cls, "helpTree", &helpTree, A("adr") = "", A("port") = false, A("masterNumber") = false,
        A("device") = false, A("typeFilter") = none, A("tag") = none, A("doPrint") = true,
        py::doc(kHelpTreeDoc));
    def(cls, "getValue", &getValue, A("adr"), A("port") = none, A("masterNumber") = none,
        A("device") = false, A("base") = none);
    def(cls, "setValue", &setValue, A("adr"), A("value"), A("port") = none,
        A("masterNumber") = none, A("device") = false, A("base") = none);
    def(cls, "execService", &execService, A("adr"), A("data") = none, A("port") = none,
        A("base") = none);
    def(cls, "reboot", &reboot);
    def(cls, "reset", &reset);
    def(cls, "_getTree", &getTreeOf);
    def(cls, "_chkDlTree", &chkDlTree);
    def(cls, "_rawGetTree", &rawGetTree, kw("adr"), kw("port"), kw("masterNumber"), kw("device"),
        kw("typeFilter"), kw("tag"), kw("mode"), kw("descr"));
    def_static(cls, "_getTypeInfo", &getTypeInfo, A("yaml"), A("name"), A("tinfo"),
               A("addExample"), A("descr"), A("vals"), A("indent") = 2, A("allOf") = none,
               A("treq") = none);
    def_static(cls, "_getExampInfo", &getExampInfo, A("ind"), A("examples"),
               A("multiEx") = true);
    def_static(cls, "_getPropInfo", &getPropInfo, A("yaml"), A("pname"), A("pdef"), A("req"),
               A("addExample"), A("descr"), A("vals"), A("indent"), A("isAllOf") = none);
    def_static(cls, "_getSimpleInfo", &getSimpleInfo, A("ind"), A("name"), A("aType"), A("req"),
               A("allOf"), A("vals") = false, A("adef") = none);
    def_static(cls, "_isAdrSpec", &isAdrSpec, A("adr"));
    def_static(cls, "_getTreeInfo", &getTreeInfo, A("yaml"), A("tree"), A("adr"),
               A("raiseException") = true);
    def_static(cls, "_getType", &getType, A("yaml"), A("res"));
    def_static(cls, "_getSchema", &getSchema, A("yaml"), A("tdef"));
    def_static(cls, "_getTypeName", &getTypeName, A("adef"));
    def_static(cls, "_isAnnot", &isAnnot, A("adef"));
    def_static(cls, "_getParameters", &getParameters, A("yaml"), A("adef"));
    def_static(cls, "_getDef", &getDef, A("yaml"), A("adef"));
    def_static(cls, "_getTreeRef", &getTreeRef, A("yaml"), A("ref"));
    def_static(cls, "_getHelpAdr", &getHelpAdr, A("adr"), A("port"), A("masterNumber"),
               A("device"));
    def_static(cls, "_getAdr", &getAdr, A("port"), A("masterNumber"), A("device"),
               A("adr") = none, A("base") = none);

    O balluff = owner.attr("BalluffRestMasterCommands"_n);
    def(balluff, "login", &login, A("password"), A("username") = "admin");

    O sick = owner.attr("SickRestMasterCommands"_n);
    def(sick, "findMe", &findMe, A("start") = true);
    def(sick, "getPortOwner", &getPortOwner, A("port") = none);
    def(sick, "setPortOwner", &setPortOwner, A("owner"), A("port") = none);
    def(sick, "getDataValue", &getDataValue, A("adr"), A("port") = none,
        A("masterNumber") = none, A("device") = false, A("base") = none);
    def(sick, "_checkRet", &checkRet, A("ret"));
    def(sick, "setDataValue", &setDataValue, A("adr"), A("value"), A("port") = none,
        A("masterNumber") = none, A("device") = false, A("base") = none);
    def(sick, "_chkDlTree", &sickChkDlTree);
}

}  // namespace brevant::pelvane::restcmd
