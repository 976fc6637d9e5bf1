// RestMasterDriver: resource paths, the request wrappers, construction, port
// modes and configuration, the port count and the activation hooks.
#include "rest_master.hpp"

#include "master_life.hpp"

#include "rest_comm.hpp"
#include "rest_commands.hpp"

namespace brevant::pelvane::restm {

O path_segment(O segment) {
    if (!py::isinstance<py::str>(segment)) return segment;
    // Unreserved characters only (letters, digits, "-", ".", "_", "~"); the
    // rest, "/", "?", "#" and "%" among them, percent-encoded as UTF-8.
    O quoted = import("urllib.parse"_n).attr("quote"_n)(segment, "safe"_a = "");
    if (!is_true(quoted) || is_true(quoted.attr("strip"_n)("."))) return quoted;
    return quoted.attr("replace"_n)(".", "%2E");
}

O member_of(O obj, std::initializer_list<const char *> names) {
    if (!py::isinstance<py::dict>(obj)) return py::none();
    for (const char *name : names)
        if (is_true(obj.attr("__contains__"_n)(name))) return obj[py::str(name)];
    return py::none();
}

void unexpected_reply(O self, O adr) { restc::unexpected_reply_to(self.attr("address"_n), adr); }

O param_values(O self, O reply, O adr) {
    O values = py::isinstance<py::list>(reply) ? reply : member_of(reply, {"value"});
    if (!py::isinstance<py::list>(values)) unexpected_reply(self, adr);
    // Octets only: a value of another kind is a reply of no accepted form.
    for (auto item : values) {
        if (!PyLong_CheckExact(item.ptr())) unexpected_reply(self, adr);
        int overflow = 0;
        long v = PyLong_AsLongAndOverflow(item.ptr(), &overflow);
        if (overflow || v < 0 || v > 255) unexpected_reply(self, adr);
    }
    return values;
}

namespace {

using A = py::arg;
const auto none = py::none();

O comm() { return global("RestCommDriver"); }
O master_core() { return global("IoddMasterDriver"); }

template <typename... Args>
void debug(const char *fmt, Args &&...args) {
    log("debug", fmt, std::forward<Args>(args)...);
}

// A mode read from the master may be a text that no member stands for: such
// a port counts as not activated.
bool activated(O mode) {
    if (!py::isinstance(mode, mode_enum())) return false;
    return is_true(mode.attr("activated"_n)());
}


// ---------------------------------------------------------------------------
// Paths

O getBaseAdr(O base) {
    if (base.is_none()) return py::str("/iolink/v1/");
    // A base may span several segments; each one is a segment of its own.
    py::list segments = text(base).attr("split"_n)("/");
    for (size_t i = 0; i < segments.size(); ++i) segments[i] = path_segment(segments[i]);
    O b = py::str("/").attr("join"_n)(segments);
    if (!is_true(b.attr("startswith"_n)("/"))) b = py::str("/") + b;
    if (!is_true(b.attr("endswith"_n)("/"))) b = b + py::str("/");
    return b;
}

O getGatewayAdr() { return master_class().attr("_getBaseAdr"_n)() + py::str("gateway/"); }
O getGatewayEventAdr() { return master_class().attr("_getGatewayAdr"_n)() + py::str("events"); }
O getMastersAdr(O base) { return master_class().attr("_getBaseAdr"_n)(base) + py::str("masters"); }

O getMasterAdr(O masterNumber, O base) {
    return master_class().attr("_getMastersAdr"_n)(base) + py::str("/") +
           path_segment(text(masterNumber)) + py::str("/");
}

// Ports count from 1 in paths; a port given as a text is one segment.
O port_segment(O port) {
    if (py::isinstance<py::str>(port)) return path_segment(port);
    return text(port + py::int_(1));
}

O getPortAdr(O port, O masterNumber, O base) {
    return master_class().attr("_getMasterAdr"_n)(masterNumber, base) + py::str("ports/") +
           port_segment(port) + py::str("/");
}

O getDsAdr(O port) { return master_class().attr("_getPortAdr"_n)(port) + py::str("datastorage"); }
O getDevsAdr(O base) { return master_class().attr("_getBaseAdr"_n)(base) + py::str("devices/"); }

O getDevAdr(O alias, O base) {
    O name;
    if (py::isinstance<py::str>(alias)) {
        // A caller's alias names one device: no "/", "?" or ".." of it may
        // reach another resource.
        name = path_segment(alias);
    } else {
        O master = py::int_(1), port = alias;
        if (py::isinstance<py::tuple>(alias)) {
            py::tuple pair = alias;
            if (pair.size() != 2)
                raise(PyExc_ValueError,
                      pair.size() < 2
                          ? percent("not enough values to unpack (expected 2, got %d)",
                                    py::int_(pair.size()))
                          : py::str("too many values to unpack (expected 2)"));
            master = pair[0];
            port = pair[1];
        }
        name = py::str("master") + text(master) + py::str("port") + port_segment(port);
    }
    return master_class().attr("_getDevsAdr"_n)(base) + name + py::str("/");
}

O getBlockAdr(O port) {
    return master_class().attr("_getDevAdr"_n)(port) + py::str("blockparametrization");
}
O getIolEventAdr(O port) { return master_class().attr("_getDevAdr"_n)(port) + py::str("events"); }

O getParamAdr(O index, O subIdx) {
    O adr = py::str("parameters/") + text(index);
    if (subIdx > py::int_(0)) adr = adr + py::str("/subindices/") + text(subIdx);
    return adr + py::str("/value");
}

// ---------------------------------------------------------------------------
// Request wrappers: the master's address, send operation and authorisation
// are read at every call, so a login applies from the next request on.

O getTlg(O self, O adr, O stat, O data, O iodd, O noLock, O timeout, O req) {
    return comm().attr("_getTlg"_n)(self.attr("_commAddr"_n), self.attr("_sendRcv"_n), adr, stat, data,
                                  self.attr("_auth"_n), iodd, noLock, timeout, req);
}

O getTlgWithNoneCode(O self, O adr, O stat, O noneCode, O data, O iodd, O noLock, O timeout) {
    return comm().attr("_getTlgWithNoneCode"_n)(self.attr("_commAddr"_n), self.attr("_sendRcv"_n), adr,
                                              stat, noneCode, data, self.attr("_auth"_n), iodd,
                                              noLock, timeout);
}

O setTlgValue(O self, O adr, O stat, O value, O iodd, O noLock) {
    return comm().attr("_setTlgValue"_n)(self.attr("_commAddr"_n), self.attr("_sendRcv"_n), adr, stat,
                                       value, self.attr("_auth"_n), iodd, noLock);
}

O setTlgValueStr(O self, O adr, O stat, O value, O iodd, O noLock) {
    return comm().attr("_setTlgValueStr"_n)(self.attr("_commAddr"_n), self.attr("_sendRcv"_n), adr,
                                          stat, value, self.attr("_auth"_n), iodd, noLock);
}

// ---------------------------------------------------------------------------
// Construction and the text form

void init(O self, O baseDrv, O address, O options, O connect, O numPorts) {
    self.attr("_commAddr"_n) = none;
    self.attr("_auth"_n) = none;
    self.attr("_tree"_n) = none;
    self.attr("_pdOutValid"_n) = true;
    self.attr("_cqIqInStates"_n) = none;
    self.attr("_cqIqOutStates"_n) = none;
    global("CommonMasterDriver").attr("__init__"_n)(self, baseDrv, address, options, connect,
                                                  numPorts);
}

O repr(O self) { return master_life::text_form(self, true, &master_life::mode_name); }

// ---------------------------------------------------------------------------
// Port configuration

// The key whose text equals `value`; None when the map holds no such text.
O key_of(O map, O value) {
    for (auto item : py::dict(map)) {
        if (py::reinterpret_borrow<O>(item.second).equal(value))
            return py::reinterpret_borrow<O>(item.first);
    }
    return none;
}

O getModeVals(O self, O port, O /*noLock*/, O cqModeOnly) {
    O cls = master_class();
    O core = master_core();
    O stat = self.attr("_getStat"_n)(port);
    O cfg = self.attr("_getTlg"_n)(cls.attr("_getPortAdr"_n)(port) + py::str("configuration"), stat);
    O mode = cfg[py::str("mode")];
    O modeCQ = mode, iolVer = none, dsCfg = none, inspLevel = none;
    for (auto item : py::dict(cls.attr("_modeCQmap"_n))) {
        O key = py::reinterpret_borrow<O>(item.first);
        O value = py::reinterpret_borrow<O>(item.second);
        if (py::isinstance<py::tuple>(value)) {
            py::tuple pair = value;
            if (O(pair[0]).equal(mode) || O(pair[1]).equal(mode)) {
                modeCQ = key;
                if (O(pair[pair.size() - 1]).equal(mode)) {
                    dsCfg = core.attr("DataStorageCfg"_n).attr("DISABLED"_n);
                    iolVer = core.attr("IolVersion"_n).attr("IOL_11"_n);
                    inspLevel = core.attr("InspectionLevel"_n).attr("NO_CHECK"_n);
                }
                break;
            }
        } else if (value.equal(mode)) {
            modeCQ = key;
            break;
        }
    }
    O status = py::str("ok");
    bool operate = modeCQ.equal(mode_enum().attr("OPERATE"_n));
    if (operate) {
        if (is_true(cqModeOnly)) {
            status = none;
        } else {
            O info = self.attr("_getPortStatus"_n)(port)[py::str("statusInfo")];
            if (info.equal(py::str("DEVICE_ONLINE")))
                status = py::str("ok");
            else if (info.equal(py::str("NOT_AVAILABLE")))
                status = py::str("not connected");
            else if (info.equal(py::str("COMMUNICATION_LOST")))
                status = py::str("error");
            else
                status = info;
        }
    }
    O vid = cfg.attr("get"_n)("vendorId");
    O did = cfg.attr("get"_n)("deviceId");
    O iq = cfg[py::str("iqConfiguration")];
    O modeDIO = key_of(cls.attr("_modeDIOmap"_n), iq);
    if (modeDIO.is_none()) modeDIO = iq;
    O dsMode = key_of(cls.attr("_dsmodeMap"_n), cfg.attr("get"_n)("validationAndBackup"));
    if (inspLevel.is_none() && iolVer.is_none() && dsCfg.is_none() && !dsMode.is_none()) {
        bool statusOk = operate && status.equal(py::str("ok"));
        py::tuple r = self.attr("_parseDsMode"_n)(dsMode, port, statusOk, none);
        inspLevel = r[0];
        iolVer = r[1];
        dsCfg = r[2];
    }
    return py::make_tuple(modeCQ, iolVer, dsCfg, inspLevel, vid, did, modeDIO, status);
}

O getPortConfig(O self, O port, O noLock, O cqModeOnly) {
    py::tuple v = self.attr("_getModeVals"_n)(port, noLock, cqModeOnly);
    O modeCQ = v[0], iolVer = v[1], dsCfg = v[2], inspLevel = v[3];
    O vid = v[4], did = v[5], modeDIO = v[6], status = v[7];
    bool v11 = iolVer.equal(master_core().attr("IolVersion"_n).attr("IOL_11"_n));
    if (activated(modeCQ) && !inspLevel.is_none())
        self.attr("_setCachedInspLevel"_n)(port, inspLevel, vid, did);
    py::dict cfg = master_life::port_config({
        .modeCQ = modeCQ,
        .modeDIO = modeDIO,
        .iolRev = py::str(v11 ? "1.1" : "1.0"),
        .DS = dsCfg,
        .inspLevel = inspLevel,
        .vid = vid,
        .did = did,
        .status = status});
    return cfg;
}

O getPortMode(O self, O port, O noLock) {
    return self.attr("getPortConfig"_n)(port, noLock, true)[py::str("modeCQ")];
}

O getPortStatus(O self, O port, O noLock) {
    O stat = self.attr("_getStat"_n)(port);
    return self.attr("_getTlg"_n)(master_class().attr("_getPortAdr"_n)(port) + py::str("status"),
                                stat, "noLock"_a = noLock);
}

O getMasterCycleTime(O /*self*/, O /*port*/, O /*noLock*/) {
    PyErr_SetNone(PyExc_NotImplementedError);
    throw py::error_already_set();
}

O setPortConfig(O self, O port, O pinCQ, O pinDIO, O /*inBytes*/, O /*outBytes*/, O dsCfg,
                O iolVer, O inspLevel, O vid, O did, O lastPort, O noLock) {
    O cls = master_class();
    O stat = self.attr("_getStat"_n)(port);
    O adr = cls.attr("_getPortAdr"_n)(port);
    py::dict body;
    O vals[6] = {pinCQ, iolVer, dsCfg, inspLevel, vid, did};
    int nones = 0;
    for (auto &v : vals) nones += v.is_none() ? 1 : 0;
    // Setting pin 2 alone leaves the pin-4 configuration (validation, backup,
    // device IDs) as the master has it.
    bool pin2Only = pinCQ.is_none() && !pinDIO.is_none();
    if (nones < 6 && !pin2Only) {
        if (nones > 0) {
            py::tuple cur = self.attr("_getModeVals"_n)(port, noLock);
            for (int i = 0; i < 6; ++i)
                if (vals[i].is_none()) vals[i] = cur[i];
        }
        pinCQ = vals[0];
        iolVer = vals[1];
        dsCfg = vals[2];
        inspLevel = vals[3];
        vid = vals[4];
        did = vals[5];
        py::dict cqMap = cls.attr("_modeCQmap"_n);
        if (!cqMap.contains(pinCQ))
            raise_ostrel("NotSupportedError", none, py::str("CQ mode ") + master_life::mode_name(pinCQ));
        O mode = cqMap[pinCQ];
        if (py::isinstance<py::tuple>(mode)) {
            py::tuple pair = mode;
            bool plain = !is_true(dsCfg) && !is_true(inspLevel) && !is_true(vid) &&
                         !is_true(did) &&
                         (!is_true(iolVer) ||
                          iolVer.equal(master_core().attr("IolVersion"_n).attr("IOL_11"_n)));
            mode = plain ? pair[1] : pair[0];
        }
        body["mode"] = mode;
        if (mode.equal(py::str("IOLINK_MANUAL"))) {
            py::tuple r = self.attr("_cfgToBackupMode"_n)(inspLevel, dsCfg, iolVer);
            body["validationAndBackup"] = py::dict(cls.attr("_dsmodeMap"_n))[r[0]];
            if (is_true(r[1])) {
                body["vendorId"] = vid;
                body["deviceId"] = did;
            }
        }
    }
    if (!pinDIO.is_none()) {
        py::dict dioMap = cls.attr("_modeDIOmap"_n);
        if (!dioMap.contains(pinDIO))
            raise_ostrel("NotSupportedError", none, py::str("DIO mode ") + master_life::mode_name(pinDIO));
        body["iqConfiguration"] = dioMap[pinDIO];
    }
    try {
        self.attr("_getTlg"_n)(adr + py::str("configuration"), stat, body);
    } catch (py::error_already_set &e) {
        if (!e.matches(ostrel().attr("RequestException"_n))) throw;
        if (!O(e.value().attr("code"_n)).equal(py::int_(702))) throw;
        raise_ostrel("NotSupportedError", py::str("One or more settings are not appliccable"));
    }
    self.attr("_updatePortCfg"_n)(port, pinCQ, pinDIO, lastPort, noLock);
    if (!pin2Only && !inspLevel.is_none() && !vid.is_none() && !did.is_none())
        self.attr("_setCachedInspLevel"_n)(port, inspLevel, vid, did);
    return none;
}

// ---------------------------------------------------------------------------
// Port count and activation hooks

O getNumPorts(O self, O /*options*/) {
    O reply = self.attr("_getTlg"_n)(
        master_class().attr("_getMasterAdr"_n)(1) + py::str("capabilities"), self.attr("_getStat"_n)(-1));
    O n = reply[py::str("numberOfPorts")];
    py::ssize_t count = reported_port_count(self, n);
    debug("%s: %s ports detected", self.attr("address"_n), n);
    if (!O(self.attr("numPorts"_n)).equal(n)) {
        self.attr("numPorts"_n) = n;
        py::list status, insp, dio;
        for (py::ssize_t i = 0; i < count; ++i) {
            status.append(0);
            insp.append(none);
            dio.append(none);
        }
        self.attr("_status"_n) = status;
        self.attr("_inspLevels"_n) = insp;
        self.attr("_dioModes"_n) = dio;
    }
    py::list modes, act;
    for (py::ssize_t p = 0; p < count; ++p) modes.append(self.attr("getPortMode"_n)(p));
    for (auto mode : modes) act.append(py::bool_(activated(py::reinterpret_borrow<O>(mode))));
    self.attr("_portModes"_n) = modes;
    self.attr("_portsActivated"_n) = act;
    auto rows = [count]() {
        py::list three;
        for (int r = 0; r < 3; ++r) {
            py::list row;
            for (py::ssize_t i = 0; i < count; ++i) row.append(none);
            three.append(row);
        }
        return three;
    };
    self.attr("_cqIqInStates"_n) = rows();
    self.attr("_cqIqOutStates"_n) = rows();
    return none;
}

O readPortModes(O /*self*/) { return none; }

O activatePorts(O self, O ports, O options, O noLock) {
    return self.attr("_activatePortsEx"_n)(ports, options, "auto", noLock);
}

// The master reports a device that exchanges data as online: the port is
// then active and its device identified.
O isPortActive(O self, O port, O noLock) {
    O info = self.attr("_getPortStatus"_n)(port, noLock)[py::str("statusInfo")];
    bool online = info.equal(py::str("DEVICE_ONLINE"));
    return py::make_tuple(py::bool_(online), py::bool_(online), text(info));
}

O checkAndReactivateIolinkMode(O, O, O, O, O, O, O) { return py::int_(0); }

}  // namespace

void define_rest_master_core(py::module_ &m) {
    O cls = m.attr("RestMasterDriver"_n);
    def_static(cls, "_getBaseAdr", &getBaseAdr, A("base") = none);
    def_static(cls, "_getGatewayAdr", &getGatewayAdr);
    def_static(cls, "_getGatewayEventAdr", &getGatewayEventAdr);
    def_static(cls, "_getMastersAdr", &getMastersAdr, A("base") = none);
    def_static(cls, "_getMasterAdr", &getMasterAdr, A("masterNumber"), A("base") = none);
    def_static(cls, "_getPortAdr", &getPortAdr, A("port"), A("masterNumber") = 1,
               A("base") = none);
    def_static(cls, "_getDsAdr", &getDsAdr, A("port"));
    def_static(cls, "_getDevsAdr", &getDevsAdr, A("base") = none);
    def_static(cls, "_getDevAdr", &getDevAdr, A("alias"), A("base") = none);
    def_static(cls, "_getBlockAdr", &getBlockAdr, A("port"));
    def_static(cls, "_getIolEventAdr", &getIolEventAdr, A("port"));
    def_static(cls, "_getParamAdr", &getParamAdr, A("index"), A("subIdx") = 0);

    def(cls, "_getTlg", &getTlg, A("adr"), A("stat"), A("data") = none, A("iodd") = none,
        A("noLock") = false, A("timeout") = 0, A("req") = none);
    def(cls, "_getTlgWithNoneCode", &getTlgWithNoneCode, A("adr"), A("stat"), A("noneCode"),
        A("data") = none, A("iodd") = none, A("noLock") = false, A("timeout") = 0);
    def(cls, "_setTlgValue", &setTlgValue, A("adr"), A("stat"), A("value"), A("iodd") = none,
        A("noLock") = false);
    def(cls, "_setTlgValueStr", &setTlgValueStr, A("adr"), A("stat"), A("value"),
        A("iodd") = none, A("noLock") = false);

    def(cls, "__init__", &init, A("baseDrv"), A("address"), A("options"), A("connect"),
        A("numPorts"));
    def(cls, "__repr__", &repr);
    O core = m.attr("IoddMasterDriver"_n);
    def(cls, "_getModeVals", &getModeVals, A("port"), A("noLock") = false,
        A("cqModeOnly") = false);
    def(cls, "getPortConfig", &getPortConfig, A("port"), A("noLock") = false,
        A("cqModeOnly") = false);
    def(cls, "getPortMode", &getPortMode, A("port"), A("noLock") = false);
    def(cls, "setPortConfig", &setPortConfig, A("port"), A("pinCQ") = none, A("pinDIO") = none,
        A("inBytes") = 32, A("outBytes") = 32,
        A("dsCfg") = core.attr("DataStorageCfg"_n).attr("DISABLED"_n),
        A("iolVer") = core.attr("IolVersion"_n).attr("IOL_11"_n),
        A("inspLevel") = core.attr("InspectionLevel"_n).attr("NO_CHECK"_n), A("vid") = 0,
        A("did") = 0, A("lastPort") = true, A("noLock") = false);
    def(cls, "_getPortStatus", &getPortStatus, A("port"), A("noLock") = false);
    def(cls, "_getMasterCycleTime", &getMasterCycleTime, A("port"), A("noLock") = false);
    def(cls, "_getNumPorts", &getNumPorts, A("options") = none);
    def(cls, "_readPortModes", &readPortModes);
    def(cls, "_activatePorts", &activatePorts, A("ports") = none, A("options") = none,
        A("noLock") = false);
    def(cls, "_isPortActive", &isPortActive, A("port"), A("noLock") = false);
    def(cls, "_checkAndReactivateIolinkMode", &checkAndReactivateIolinkMode, A("port"),
        A("portMode"), A("dsCfg") = core.attr("DataStorageCfg"_n).attr("DISABLED"_n),
        A("outBytes") = 32, A("checkConn") = false, A("noLock") = false);
}

void define_rest_master(py::module_ &m) {
    define_rest_master_core(m);
    restcmd::define_rest_commands(m);
    define_rest_master_io(m);
    define_rest_master_events(m);
    define_rest_master_ds(m);
    define_rest_master_multi(m);
    define_rest_master_ip(m);
}

}  // namespace brevant::pelvane::restm
