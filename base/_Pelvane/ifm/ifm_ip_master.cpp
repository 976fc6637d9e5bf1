// IfmIpMasterDriver: one ifm master on Ethernet. Its requests go through the
// base driver's exchange; construction probes the master, connect reads the
// master's identification and tree afresh, counts and activates the ports
// and registers the master, disconnect undoes it.
#include "ifm.hpp"

#include "master_life.hpp"

namespace brevant::pelvane::ifm {
namespace {

using A = py::arg;

double now() { return py::float_(global("time").attr("time")()); }

// A master that connects again may run another firmware with another tree:
// it is read afresh. Its event-check state starts anew.
void identify(O self, O /*options*/) {
    O address = self.attr("address");
    O baseDrv = self.attr("baseDrv");
    baseDrv.attr("_tree").attr("pop")(address, py::none());
    O info = self.attr("getMasterInfo")();
    if (!is_true(info))
        raise_ostrel("DriverException", py::str("ifm-IP master not found at ") + text(address));
    baseDrv.attr("_lastEventCheckTime")[address] = now();
    baseDrv.attr("_eventCheckDisabled")[address] = 0;
    self.attr("_getTree")();
    self.attr("_unsubscribeTimers")();
}

const master_life::MasterSteps kSteps{.now = &pelvane::now, .identify = &identify};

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
    master_life::construct(self, options, connect);
}

O connected(O self) { return self.attr("_connected"); }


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
