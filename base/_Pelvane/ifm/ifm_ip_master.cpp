// IfmIpMasterDriver: one ifm master on Ethernet. Its requests go through the
// base driver's exchange; construction probes the master, connect reads the
// master's identification and tree afresh, counts and activates the ports
// and registers the master, disconnect undoes it.
#include "ifm.hpp"

namespace brevant::pelvane::ifm {
namespace {

using A = py::arg;

double now() { return py::float_(global("time").attr("time")()); }
O common_drivers() { return global("IoddBaseDriver").attr("commonDrivers"); }

[[noreturn]] void refuse(O self, const char *what) {
    raise_ostrel("DriverException", py::str("Master ") + text(self.attr("address")) + py::str(what));
}

void init(O self, O baseDrv, O address, O options, O connect) {
    global("IfmMasterDriver").attr("__init__")(self, baseDrv, address, options, connect, 0);
    global("IpMasterDriver").attr("__init__")(self, baseDrv, address, options, connect);
    self.attr("_commAddr") = self.attr("address");
    self.attr("_sendRcv") = baseDrv.attr("_sendRcv");
    self.attr("_urlStart") = "http://";
    self.attr("_netip") = self.attr("_initEventCallbackIp")();
    self.attr("_netport") = baseDrv.attr("_eventListenPort");
    self.attr("minEventcheckTime") = 1.0;
    self.attr("commands") = global("IfmMasterDriver").attr("IfmMasterCommands")(self);
    bool full = is_true(connect);
    try {
        self.attr("connect")(options, py::bool_(!full));
    } catch (py::error_already_set &) {
        if (!full && is_true(self.attr("_connected")))
            self.attr("disconnect")(options, "check"_a = true);
        throw;
    }
    if (!full && is_true(self.attr("_connected"))) self.attr("disconnect")(options, "check"_a = true);
    common_drivers().attr("addMasterDriver")(self.attr("address"), self);
}

O connect(O self, O options, O check, O activatePorts) {
    if (is_true(self.attr("connected")())) refuse(self, " already connected.");
    double t0 = now();
    O address = self.attr("address");
    O baseDrv = self.attr("baseDrv");
    // A master that connects again may run another firmware with another
    // tree: it is read afresh.
    baseDrv.attr("_tree").attr("pop")(address, py::none());
    O info = self.attr("getMasterInfo")();
    if (!is_true(info))
        raise_ostrel("DriverException", py::str("ifm-IP master not found at ") + text(address));
    baseDrv.attr("_lastEventCheckTime")[address] = now();
    baseDrv.attr("_eventCheckDisabled")[address] = 0;
    self.attr("_getTree")();
    self.attr("_unsubscribeTimers")();
    bool checkOnly = is_true(check);
    if (!checkOnly) {
        if (O(self.attr("numPorts")).equal(py::int_(0))) self.attr("_getNumPorts")(options);
        if (is_true(activatePorts)) self.attr("_activatePorts")(py::none(), options);
    }
    common_drivers().attr("addActiveMasterDriver")(address, self);
    try {
        if (!checkOnly) self.attr("_connectStat")(now() - t0);
        self.attr("_connected") = true;
        if (!checkOnly) {
            LockHold hold(self.attr("_threadLock"));
            self.attr("_setupEventTimer")();
        }
    } catch (py::error_already_set &) {
        // A connect that failed leaves the master as it found it.
        try {
            self.attr("_connected") = false;
            common_drivers().attr("removeActiveMasterDriver")(address);
        } catch (py::error_already_set &undo) {
            undo.discard_as_unraisable("undoing a failed ifm master connect");
        }
        throw;
    }
    return py::none();
}

O disconnect(O self, O options, O force, O removeDriverOrigin, O check) {
    if (!is_true(self.attr("connected")()) && !is_true(removeDriverOrigin))
        refuse(self, " already disconnected.");
    O core = global("IoddMasterDriver");
    core.attr("_disconnectMaster")(self, options, force, "checkOnly"_a = true);
    self.attr("_disconnectDefault")(py::none(), options, check);
    self.attr("_connected") = false;
    core.attr("_disconnectMaster")(self, options, force, removeDriverOrigin);
    return py::none();
}

O connected(O self) { return self.attr("_connected"); }

O getMasterInfo(O self) {
    self.attr("_masterInfo") =
        self.attr("baseDrv").attr("getMasterInfo")(self.attr("address"), self.attr("_getStat")(-1));
    return self.attr("_masterInfo");
}

O getStatusPdInvalid(O, O) { raise_ostrel("NotSupportedError"); }

O counters(O self) { return self.attr("baseDrv").attr("_eventCheckDisabled"); }

O disableEventChecking(O self) {
    O address = self.attr("address");
    counters(self)[address] = counters(self).attr("get")(address, 0) + py::int_(1);
    return py::none();
}
O enableEventChecking(O self) {
    O address = self.attr("address");
    counters(self)[address] = counters(self).attr("get")(address, 0) - py::int_(1);
    return py::none();
}

O checkMasterComm(O self, O stat) {
    double t = now();
    O address = self.attr("address");
    O d = counters(self).attr("get")(address, 0);
    O l = self.attr("baseDrv").attr("_lastEventCheckTime").attr("get")(address, 0.0);
    if (d.equal(py::int_(0)) && t - l.cast<double>() >= self.attr("minEventcheckTime").cast<double>())
        self.attr("_getTlg")("/deviceinfo/serialnumber/getdata", stat, "timeout"_a = 2.0);
    return py::none();
}

}  // namespace

void define_ifm_ip_master(py::module_ &m) {
    O cls = m.attr("IfmIpMasterDriver");
    O none = py::none();
    def(cls, "__init__", &init, A("baseDrv"), A("address"), A("options") = none,
        A("connect") = false);
    def(cls, "connect", &connect, A("options") = none, A("check") = false,
        A("activatePorts") = true);
    def(cls, "connected", &connected);
    def(cls, "disconnect", &disconnect, A("options") = none, A("force") = false,
        A("removeDriverOrigin") = false, A("check") = false);
    def(cls, "getMasterInfo", &getMasterInfo);
    def(cls, "getStatusPdInvalid", &getStatusPdInvalid, A("port"));
    def(cls, "disableEventChecking", &disableEventChecking);
    def(cls, "enableEventChecking", &enableEventChecking);
    def(cls, "_checkMasterComm", &checkMasterComm, A("stat"));
}

void define_ifm(py::module_ &m) {
    define_ifm_comm(m);
    define_ifm_tree(m);
    define_ifm_base(m);
    define_ifm_master(m);
    define_ifm_commands(m);
    define_ifm_ports(m);
    define_ifm_io(m);
    define_ifm_ds(m);
    define_ifm_ip_master(m);
    define_ifm_subscriptions(m);
    define_ifm_listener(m);
    define_ifm_events(m);
    define_ifm_streaming(m);
    define_ifm_ip_device(m);
    define_ifm_usb(m);
}

}  // namespace brevant::pelvane::ifm
