// IfmIpMasterDriver: one ifm master on Ethernet. Its requests go through the
// base driver's exchange; construction probes the master, connect reads the
// master's identification and tree afresh, counts and activates the ports
// and registers the master, disconnect undoes it.
#include "ifm.hpp"

#include "master_life.hpp"

namespace brevant::pelvane::ifm {
namespace {

using A = py::arg;

double now() { return py::float_(global("time").attr("time"_n)()); }

// A master that connects again may run another firmware with another tree:
// it is read afresh. Its event-check state starts anew.
void identify(O self, O /*options*/) {
    O address = self.attr("address"_n);
    O baseDrv = self.attr("baseDrv"_n);
    baseDrv.attr("_tree"_n).attr("pop"_n)(address, py::none());
    O info = self.attr("getMasterInfo"_n)();
    if (!is_true(info))
        raise_ostrel("DriverException", py::str("ifm-IP master not found at ") + text(address));
    baseDrv.attr("_lastEventCheckTime"_n)[address] = now();
    baseDrv.attr("_eventCheckDisabled"_n)[address] = 0;
    self.attr("_getTree"_n)();
    self.attr("_unsubscribeTimers"_n)();
}

const master_life::MasterSteps kSteps{.now = &pelvane::now, .identify = &identify};

void init(O self, O baseDrv, O address, O options, O connect) {
    global("IfmMasterDriver").attr("__init__"_n)(self, baseDrv, address, options, connect, 0);
    global("IpMasterDriver").attr("__init__"_n)(self, baseDrv, address, options, connect);
    self.attr("_commAddr"_n) = self.attr("address"_n);
    self.attr("_sendRcv"_n) = baseDrv.attr("_sendRcv"_n);
    self.attr("_urlStart"_n) = "http://";
    self.attr("_netip"_n) = self.attr("_initEventCallbackIp"_n)();
    self.attr("_netport"_n) = baseDrv.attr("_eventListenPort"_n);
    self.attr("minEventcheckTime"_n) = 1.0;
    self.attr("commands"_n) = global("IfmMasterDriver").attr("IfmMasterCommands"_n)(self);
    master_life::construct(self, options, connect);
}

O connected(O self) { return self.attr("_connected"_n); }


O getStatusPdInvalid(O, O) { raise_ostrel("NotSupportedError"); }

O counters(O self) { return self.attr("baseDrv"_n).attr("_eventCheckDisabled"_n); }

O disableEventChecking(O self) {
    O address = self.attr("address"_n);
    counters(self)[address] = counters(self).attr("get"_n)(address, 0) + py::int_(1);
    return py::none();
}
O enableEventChecking(O self) {
    O address = self.attr("address"_n);
    counters(self)[address] = counters(self).attr("get"_n)(address, 0) - py::int_(1);
    return py::none();
}

O checkMasterComm(O self, O stat) {
    double t = now();
    O address = self.attr("address"_n);
    O d = counters(self).attr("get"_n)(address, 0);
    O l = self.attr("baseDrv"_n).attr("_lastEventCheckTime"_n).attr("get"_n)(address, 0.0);
    if (d.equal(py::int_(0)) && t - l.cast<double>() >= self.attr("minEventcheckTime"_n).cast<double>())
        self.attr("_getTlg"_n)("/deviceinfo/serialnumber/getdata", stat, "timeout"_a = 2.0);
    return py::none();
}

}  // namespace

void define_ifm_ip_master(py::module_ &m) {
    O cls = m.attr("IfmIpMasterDriver"_n);
    O none = py::none();
    def(cls, "__init__", &init, A("baseDrv"), A("address"), A("options") = none,
        A("connect") = false);
    master_life::bind<kSteps>(cls);
    def(cls, "connected", &connected);
    def(cls, "getMasterInfo", &master_info_from_base);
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
