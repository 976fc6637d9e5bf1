// RestIpMasterDriver, one per REST master on Ethernet, and RestIp, the
// device driver of one port of a connected REST master.
#include "rest_master.hpp"

namespace brevant::pelvane::restm {
namespace {

using A = py::arg;
const auto none = py::none();

double now() { return py::float_(import("time").attr("time")()); }
O common_drivers() { return global("IoddBaseDriver").attr("commonDrivers"); }

[[noreturn]] void refuse(O self, const char *what) {
    raise_ostrel("DriverException",
                 py::str("Master ") + text(self.attr("address")) + py::str(what));
}

// ---------------------------------------------------------------------------
// The master

// Items a read left for later never outlive a connection.
void clear_pd_caches(O self) {
    for (const char *name : {"_cqIqInStates", "_cqIqOutStates"}) {
        O cache = self.attr(name);
        if (cache.is_none()) continue;
        for (auto row : cache) {
            py::list r = py::reinterpret_borrow<py::list>(row);
            for (size_t i = 0; i < r.size(); ++i) r[i] = py::none();
        }
    }
}

O commands_class(O mac) {
    O cls = master_class();
    if (py::isinstance<py::str>(mac)) {
        if (is_true(mac.attr("startswith")("00:19:31:")))
            return cls.attr("BalluffRestMasterCommands");
        if (is_true(mac.attr("startswith")("00:06:77:"))) return cls.attr("SickRestMasterCommands");
    }
    return cls.attr("RestMasterCommands");
}

void init(O self, O baseDrv, O address, O options, O connect) {
    master_class().attr("__init__")(self, baseDrv, address, options, connect, 0);
    self.attr("_commAddr") = self.attr("address");
    self.attr("_sendRcv") = baseDrv.attr("_sendRcv");
    self.attr("_commThreadLock") = baseDrv.attr("_threadLock");
    O info = baseDrv.attr("getMasterInfo")(address, none);
    O mac = info.attr("get")("Mac Address");
    self.attr("commands") = commands_class(mac)(self);
    bool full = is_true(connect);
    try {
        self.attr("connect")(options, py::bool_(!full));
    } catch (py::error_already_set &) {
        if (!full && is_true(self.attr("_connected"))) self.attr("disconnect")(options, "check"_a = true);
        throw;
    }
    if (!full && is_true(self.attr("_connected"))) self.attr("disconnect")(options, "check"_a = true);
    common_drivers().attr("addMasterDriver")(self.attr("address"), self);
}

O connect(O self, O options, O check, O activatePorts) {
    if (is_true(self.attr("connected")())) refuse(self, " already connected.");
    double t0 = now();
    O info = self.attr("getMasterInfo")();
    if (!is_true(info))
        raise_ostrel("DriverException",
                     py::str("REST-IP master not found at ") + text(self.attr("address")));
    bool checkOnly = is_true(check);
    if (!checkOnly) {
        O n = self.attr("numPorts");
        if (n.is_none() || n.equal(py::int_(0))) self.attr("_getNumPorts")(options);
        if (is_true(activatePorts)) self.attr("_activatePorts")(none, options);
    }
    clear_pd_caches(self);
    O address = self.attr("address");
    common_drivers().attr("addActiveMasterDriver")(address, self);
    O baseDrv = self.attr("baseDrv");
    bool added = false;
    try {
        if (!checkOnly) self.attr("_connectStat")(now() - t0);
        self.attr("_connected") = true;
        baseDrv.attr("addConnected")(address);
        added = true;
        if (!checkOnly) {
            {
                LockHold hold(self.attr("_threadLock"));
                self.attr("_setupEventTimer")();
            }
            if (O(self.attr("_eventTimer")).is_none() &&
                O(baseDrv.attr("_eventReadLastest")).equal(py::int_(0)))
                baseDrv.attr("readGatewayEvent")(address, self.attr("_sendRcv"),
                                                 "parsePorts"_a = self.attr("_parsePorts"));
        }
    } catch (py::error_already_set &) {
        // A connect that failed leaves the master as it found it: not
        // connected, not active, no event timer, so a retry can succeed.
        try {
            if (!O(self.attr("_eventTimer")).is_none()) self.attr("_stopEventTimer")();
            self.attr("_connected") = false;
            if (added) baseDrv.attr("removeConnected")(address);
            common_drivers().attr("removeActiveMasterDriver")(address);
        } catch (py::error_already_set &undo) {
            undo.discard_as_unraisable("undoing a failed REST master connect");
        }
        throw;
    }
    return none;
}

O disconnect(O self, O options, O force, O removeDriverOrigin, O check) {
    if (!is_true(self.attr("connected")()) && !is_true(removeDriverOrigin))
        refuse(self, " already disconnected.");
    O core = global("IoddMasterDriver");
    core.attr("_disconnectMaster")(self, options, force, "checkOnly"_a = true);
    self.attr("_disconnectDefault")(none, options, check);
    self.attr("_connected") = false;
    clear_pd_caches(self);
    self.attr("baseDrv").attr("removeConnected")(self.attr("address"));
    core.attr("_disconnectMaster")(self, options, force, removeDriverOrigin);
    return none;
}

O connected(O self) { return self.attr("_connected"); }

O getMasterInfo(O self) {
    self.attr("_masterInfo") =
        self.attr("baseDrv").attr("getMasterInfo")(self.attr("address"), self.attr("_getStat")(-1));
    return self.attr("_masterInfo");
}

// ---------------------------------------------------------------------------
// The device driver of a port

void Dev_init(O self, O master, O port, O iodd) {
    if (!is_true(master.attr("connected")())) raise_ostrel("MasterNotConnectedException");
    self.attr("_devIdent") = none;
    global("Pelvane").attr("__init__")(self, master, port, iodd);
}

O Dev_connected(O self) { return self.attr("_connected"); }

O Dev_connect(O self, O /*options*/, O iodd) {
    O master = self.attr("master");
    if (!is_true(master.attr("connected")())) raise_ostrel("MasterNotConnectedException");
    double t0 = now();
    self.attr("_connectReadPage1")();
    common_drivers().attr("addPort")(master.attr("address"), self.attr("port"), self);
    self.attr("_connectediodd") = iodd;
    {
        LockHold hold(master.attr("_threadLock"));
        self.attr("stat").attr("drvConnectDuration").attr("add")(now() - t0);
    }
    self.attr("_connected") = true;
    return self.attr("_connected");
}

O Dev_disconnect(O self, O options, O iodd) {
    O master = self.attr("master");
    master.attr("_disconnectDefault")(self.attr("port"), options, false, iodd);
    common_drivers().attr("removePort")(master.attr("address"), self.attr("port"), none);
    self.attr("_connected") = false;
    self.attr("_connectediodd") = none;
    return none;
}

void require_connected(O self) {
    if (!is_true(self.attr("_connected"))) raise_ostrel("NotConnectedException");
}

O Dev_read(O self, O index, O subIdx, O /*simAccessRightsCheck*/, O /*data*/) {
    require_connected(self);
    return self.attr("master").attr("read")(self.attr("port"), index, subIdx, self.attr("stat"),
                                            self.attr("iodd"));
}

O Dev_write(O self, O index, O subIdx, O data, O, O) {
    require_connected(self);
    return self.attr("master").attr("write")(self.attr("port"), index, subIdx, data,
                                             self.attr("stat"), self.attr("iodd"));
}

// Only the device driver's own flag: the master sends its own, once for all
// its ports.
O Dev_setWriteProcessDataValid(O self, O pdValid) {
    self.attr("_pdOutValid") = py::bool_(is_true(pdValid));
    return py::int_(0);
}

O Dev_updateTimeout(O self, O minTimeout) {
    O baseDrv = self.attr("baseDrv");
    if (minTimeout > O(baseDrv.attr("_httpTimeout"))) {
        raise_base_timeout(baseDrv, minTimeout);
    }
    return none;
}

O Dev_repr(O self) {
    O undef = ostrel().attr("undefIfNone");
    py::dict obj;
    if (!is_true(self.attr("isValid")())) {
        obj["IoddDriver"] = "invalid";
        return json_text(obj);
    }
    O master = self.attr("master");
    O port = self.attr("port");
    if (!is_true(master.attr("_masterInfo"))) master.attr("getMasterInfo")();
    if (!is_true(self.attr("_devIdent"))) self.attr("_devIdent") = master.attr("getDeviceInfo")(port);
    O mode = master.attr("_portModes")[port];
    py::dict info;
    info["address"] = master.attr("address");
    info["port"] = port;
    info["driverInfo"] = undef(master.attr("baseDrv").attr("getDriverInfo")());
    info["masterInfo"] = undef(master.attr("_masterInfo"));
    info["mode"] = py::isinstance(mode, import("enum").attr("Enum")) ? O(mode.attr("name"))
                                                                      : text(mode);
    info["connected"] = self.attr("connected")();
    info["deviceInfo"] = undef(self.attr("_devIdent"));
    obj["IoddDriver"] = info;
    return json_text(obj);
}

}  // namespace

void define_rest_master_ip(py::module_ &m) {
    O cls = m.attr("RestIpMasterDriver");
    def(cls, "__init__", &init, A("baseDrv"), A("address"), A("options") = none,
        A("connect") = false);
    def(cls, "connect", &connect, A("options") = none, A("check") = false,
        A("activatePorts") = true);
    def(cls, "disconnect", &disconnect, A("options") = none, A("force") = false,
        A("removeDriverOrigin") = false, A("check") = false);
    def(cls, "connected", &connected);
    def(cls, "getMasterInfo", &getMasterInfo);

    O dev = m.attr("RestIp");
    def(dev, "__init__", &Dev_init, A("master"), A("port"), A("iodd"));
    def(dev, "connected", &Dev_connected);
    def(dev, "disconnect", &Dev_disconnect, A("options") = none, A("iodd") = none);
    def(dev, "connect", &Dev_connect, A("options") = none, A("iodd") = none);
    def(dev, "read", &Dev_read, A("index"), A("subIdx") = 0, A("simAccessRightsCheck") = true,
        A("data") = none);
    def(dev, "write", &Dev_write, A("index"), A("subIdx"), A("data"),
        A("simAccessRightsCheck") = true, A("simWriteValueCheck") = true);
    def(dev, "setWriteProcessDataValid", &Dev_setWriteProcessDataValid, A("pdValid"));
    def(dev, "_updateTimeout", &Dev_updateTimeout, A("minTimeout"));
    def(dev, "__repr__", &Dev_repr);
}

}  // namespace brevant::pelvane::restm
