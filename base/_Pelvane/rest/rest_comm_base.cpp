// RestIpBaseDriver: the one base driver of the REST family per process. It
// holds the HTTP pool shared by all REST masters, loads the API description
// through its comm mixin, identifies masters and makes their drivers.
#include "rest_comm.hpp"

namespace brevant::pelvane::restc {
namespace {

O text(py::handle value) { return py::str(value); }


// ---------------------------------------------------------------------------
// Construction and options

void init(O self, O driverPaths, O options, O portNumbering) {
    // Cleared first: __del__ closes only an active driver, so an object
    // refused here leaves the registered one of its class alone.
    self.attr("_active") = false;
    if (options.is_none()) options = py::dict();
    self.attr("_lastEvent") = py::dict();
    self.attr("_statusEvents") = py::dict();
    global("RestBaseDriver").attr("__init__")(self);
    if (is_true(registry().attr("checkBaseDriverActive")(py::type::of(self))))
        raise_ostrel("DriverException",
                     text(self.attr("driverName")()) + py::str(" already active."));
    self.attr("_lastEventCheckTime") = py::dict();
    self.attr("_masterThreadLocks") = py::dict();
    global("RestIpCommDriver").attr("__init__")(self);
    global("HttpBaseDriver").attr("__init__")(self, driverPaths, options, portNumbering, 10.0);
    self.attr("_version") = "1.7.0";
    self.attr("_build") = "0002";
    self.attr("_datum") = "2025/03/23";
    self.attr("_active") = true;
    self.attr("_discoverRetries") = 3;
    self.attr("_maxConnections") = 10;
    self.attr("_eventReadLastest") = 0;
    start_http_base(self, options);
}

O refreshOptions(O self, O given) {
    Options options(given);
    // The Ethernet refresh runs the root's first.
    global("EthBaseDriver").attr("refreshOptions")(self, options.all());
    options.take(self, "timeout", "_httpTimeout");
    options.take_int(self, "maxConnections", "_maxConnections");
    options.take(global("RestIpBaseDriver"), "discoverTimeout", "_discoverTimeout");
    options.take_int(self, "eventReadLatest", "_eventReadLastest");
    return py::none();
}

// ---------------------------------------------------------------------------
// Masters

O getMaster(O self, O target, O options, O connect) {
    O address = global("IoddBaseDriver").attr("_targetToAddress")(target);
    O opts = self.attr("getOptions")(options);
    try {
        return self.attr("getMasterDriverType")()(self, address, opts, connect);
    } catch (py::error_already_set &e) {
        O ex = global("urllib3").attr("exceptions");
        if (!e.matches(ex.attr("TimeoutError")) && !e.matches(ex.attr("LocationValueError")))
            throw;
        raise_in_context(ostrel().attr("CouldNotOpenMasterException"), text(e.value()), e);
    }
}

O discoveryBlink(O /*self*/, O /*target*/) { raise_ostrel("NotSupportedError"); }

// The gateway tells a REST master from any other web server; master 1
// gives the identification proper.
O getMasterInfoStatic(O address, O /*options*/, O sendRcvFnc, O stat, O noLock) {
    O comm = global("RestCommDriver");
    O paths = global("RestMasterDriver");
    py::dict info;
    info["Address"] = address;
    O gateway = comm.attr("_getTlg")(
        address, sendRcvFnc, paths.attr("_getGatewayAdr")() + py::str("identification"), stat,
        "noLock"_a = noLock, "timeout"_a = global("RestIpBaseDriver").attr("_discoverTimeout"));
    if (!py::isinstance<py::dict>(gateway) || !is_true(gateway.attr("__contains__")("vendorName")) ||
        !is_true(gateway.attr("__contains__")("macAddress")))
        raise_ostrel("DriverException", py::str("Not a REST API master"));
    O master = comm.attr("_getTlg")(
        address, sendRcvFnc, paths.attr("_getMasterAdr")(1) + py::str("identification"), stat,
        "noLock"_a = noLock);
    // Keys come from the master: anything but a mapping of non-empty names
    // is refused with an error of our own.
    bool valid = py::isinstance<py::dict>(master);
    if (valid)
        for (auto key : master.cast<py::dict>())
            if (!py::isinstance<py::str>(key.first) || !is_true(key.first)) valid = false;
    if (!valid)
        raise_ostrel("DriverException",
                     py::str("Invalid master identification from ") + text(address));
    O os = ostrel();
    py::list before, after;
    before.append("Firmware Revision");
    before.append("Vendor Id");
    after.append("Firmware Version");
    after.append("Vendor ID");
    O renamed = os.attr("dictRename")(os.attr("dictRenameCapitals")(master), before, after);
    info.attr("update")(renamed);
    info["Mac Address"] = os.attr("dictRenameCapitals")(gateway)[py::str("Mac Address")];
    return info;
}

O getMasterInfo(O self, O address, O stat, O noLock) {
    O info = global("RestCommDriver")
                 .attr("_getMasterInfo")(address, py::none(), self.attr("_sendRcv"), stat, noLock);
    self.attr("_registerMasterIp")(address);
    return info;
}

}  // namespace

void define_rest_comm_base(py::module_ &m) {
    O cls = m.attr("RestIpBaseDriver");
    O none = py::none();
    auto A = [](const char *name) { return py::arg(name); };
    def(cls, "__init__", &init, A("driverPaths") = none, A("options") = none,
        A("portNumbering") = 0);
    def(cls, "refreshOptions", &refreshOptions, A("options"));
    def(cls, "getMaster", &getMaster, A("target"), A("options") = none, A("connect") = false);
    def(cls, "discoveryBlink", &discoveryBlink, A("target") = none);
    def(cls, "getMasterInfo", &getMasterInfo, A("address"), A("stat"), A("noLock") = false);
    def_static(m.attr("RestCommDriver"), "_getMasterInfo", &getMasterInfoStatic, A("address"),
               A("options"), A("sendRcvFnc"), A("stat"), A("noLock") = false);
}

}  // namespace brevant::pelvane::restc
