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
    self.attr("_active"_n) = false;
    if (options.is_none()) options = py::dict();
    self.attr("_lastEvent"_n) = py::dict();
    self.attr("_statusEvents"_n) = py::dict();
    global("RestBaseDriver").attr("__init__"_n)(self);
    if (is_true(registry().attr("checkBaseDriverActive"_n)(py::type::of(self))))
        raise_ostrel("DriverException",
                     text(self.attr("driverName"_n)()) + py::str(" already active."));
    self.attr("_lastEventCheckTime"_n) = py::dict();
    self.attr("_masterThreadLocks"_n) = py::dict();
    global("RestIpCommDriver").attr("__init__"_n)(self);
    global("HttpBaseDriver").attr("__init__"_n)(self, driverPaths, options, portNumbering, 10.0);
    self.attr("_version"_n) = "1.7.0";
    self.attr("_build"_n) = "0002";
    self.attr("_datum"_n) = "2025/03/23";
    self.attr("_active"_n) = true;
    self.attr("_discoverRetries"_n) = 3;
    self.attr("_maxConnections"_n) = 10;
    self.attr("_eventReadLastest"_n) = 0;
    start_http_base(self, options);
}

O refreshOptions(O self, O given) {
    Options options(given);
    // The Ethernet refresh runs the root's first.
    global("EthBaseDriver").attr("refreshOptions"_n)(self, options.all());
    options.take(self, "timeout", "_httpTimeout");
    options.take_int(self, "maxConnections", "_maxConnections");
    options.take(global("RestIpBaseDriver"), "discoverTimeout", "_discoverTimeout");
    options.take_int(self, "eventReadLatest", "_eventReadLastest");
    return py::none();
}

// ---------------------------------------------------------------------------
// Masters

O getMaster(O self, O target, O options, O connect) {
    O address = global("IoddBaseDriver").attr("_targetToAddress"_n)(target);
    O opts = self.attr("getOptions"_n)(options);
    try {
        return self.attr("getMasterDriverType"_n)()(self, address, opts, connect);
    } catch (py::error_already_set &e) {
        O ex = global("urllib3").attr("exceptions"_n);
        O opening = py::make_tuple(ex.attr("TimeoutError"_n), ex.attr("LocationValueError"_n));
        // The request layer reports urllib3's errors as CommException with
        // the original attached.
        if (!is_or_carries(e, opening)) throw;
        raise_in_context(ostrel().attr("CouldNotOpenMasterException"_n), text(e.value()), e);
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
    O gateway = comm.attr("_getTlg"_n)(
        address, sendRcvFnc, paths.attr("_getGatewayAdr"_n)() + py::str("identification"), stat,
        "noLock"_a = noLock, "timeout"_a = global("RestIpBaseDriver").attr("_discoverTimeout"_n));
    if (!py::isinstance<py::dict>(gateway) || !is_true(gateway.attr("__contains__"_n)("vendorName")) ||
        !is_true(gateway.attr("__contains__"_n)("macAddress")))
        raise_ostrel("DriverException", py::str("Not a REST API master"));
    O master = comm.attr("_getTlg"_n)(
        address, sendRcvFnc, paths.attr("_getMasterAdr"_n)(1) + py::str("identification"), stat,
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
    O renamed = os.attr("dictRename"_n)(os.attr("dictRenameCapitals"_n)(master), before, after);
    info.attr("update"_n)(renamed);
    info["Mac Address"] = os.attr("dictRenameCapitals"_n)(gateway)[py::str("Mac Address")];
    return info;
}

O getMasterInfo(O self, O address, O stat, O noLock) {
    O info = global("RestCommDriver")
                 .attr("_getMasterInfo"_n)(address, py::none(), self.attr("_sendRcv"_n), stat, noLock);
    self.attr("_registerMasterIp"_n)(address);
    return info;
}

}  // namespace

void define_rest_comm_base(py::module_ &m) {
    O cls = m.attr("RestIpBaseDriver"_n);
    O none = py::none();
    auto A = [](const char *name) { return py::arg(name); };
    def(cls, "__init__", &init, A("driverPaths") = none, A("options") = none,
        A("portNumbering") = 0);
    def(cls, "refreshOptions", &refreshOptions, A("options"));
    def(cls, "getMaster", &getMaster, A("target"), A("options") = none, A("connect") = false);
    def(cls, "discoveryBlink", &discoveryBlink, A("target") = none);
    def(cls, "getMasterInfo", &getMasterInfo, A("address"), A("stat"), A("noLock") = false);
    def_static(m.attr("RestCommDriver"_n), "_getMasterInfo", &getMasterInfoStatic, A("address"),
               A("options"), A("sendRcvFnc"), A("stat"), A("noLock") = false);
}

}  // namespace brevant::pelvane::restc
