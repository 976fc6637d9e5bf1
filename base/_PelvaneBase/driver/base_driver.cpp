// IoddBaseDriver: construction, lifecycle, information and the operations that
// every family overrides. Registration is the family constructor's: it refuses
// a second active object of its class, sets its version texts and `_active`,
// applies the options and files the object with the driver registry; `close`
// undoes it.
#include "driver/base_driver.hpp"
#include "master_life.hpp"

namespace brevant::pelvanebase::base_driver {

namespace {


[[noreturn]] void abstract() { raise_ostrel("NotImplementedAbstract"); }

bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing();
#else
    return _Py_IsFinalizing();
#endif
}

}  // namespace

void init(py::object self, py::object, py::object, py::object portNumbering) {
    self.attr("_active"_n) = false;
    self.attr("portNumbering"_n) = portNumbering;
    self.attr("_version"_n) = py::none();
    self.attr("_build"_n) = py::none();
    self.attr("_datum"_n) = py::none();
    self.attr("_threadLock"_n) = global("threading").attr("Lock"_n)();
    self.attr("debugEventTimer"_n) = 0;
}

py::object getDriverInfo(py::object self) {
    py::object name = self.attr("driverName"_n)();
    if (self.attr("_version"_n).is_none())
        raise(PyExc_RuntimeError, py::str("No info for driver: ") + py::str(name));
    py::dict info;
    info["name"] = name;
    info["version"] = self.attr("_version"_n);
    info["build"] = self.attr("_build"_n);
    info["date"] = self.attr("_datum"_n);
    return info;
}

py::object getDriverVersion(py::object self) {
    return self.attr("getDriverInfo"_n)()[py::str("version")];
}

py::object getMaster(py::object, py::object, py::object, py::object) { abstract(); }

py::object connect(py::object self, py::object target, py::object options) {
    return self.attr("getMaster"_n)(target, options, "connect"_a = true);
}

py::object discover(py::object, py::object, py::object, py::object) { abstract(); }

py::object discoveryBlink(py::object, py::object) { abstract(); }

void refreshOptions(py::object self, py::object options) {
    if (is_true(options)) self.attr("debugEventTimer"_n) = options.attr("get"_n)("debugEventTimer", 0);
}

py::object isValid(py::object self) { return self.attr("_active"_n); }

// Clearing `_active` first tells the registry not to call close once more.
// Once begun, a close runs to its end even when a step fails or is cut short
// (a Ctrl-C): each of its masters is removed on its own (its devices and
// itself disconnected, every registration naming it withdrawn), and the
// final removal of the driver takes up again whatever a step cut short
// left; then the interrupt, or else the first error, reaches the caller. A
// driver still registered after all (cut short twice) is closed by calling
// close again.
void close(py::object self) {
    self.attr("_active"_n) = false;
    py::object drivers = registry();
    py::object cls = py::type::of(self);
    if (!is_true(drivers.attr("checkBaseDriverActive"_n)(cls))) return;
    Undo undo("closing a base driver", true);
    py::list known(drivers.attr("getDriverAddresses"_n)(cls).attr("copy"_n)());
    for (auto address : known)
        undo.step([&] {
            if (is_true(drivers.attr("checkMasterDriver"_n)(address)))
                drivers.attr("removeMasterDriver"_n)(address, true);
        });
    undo.step([&] {
        if (is_true(drivers.attr("checkBaseDriverActive"_n)(cls)))
            drivers.attr("removeBaseDriver"_n)(cls, true);
    });
    undo.finish();
}

py::object getOptions(py::object self, py::object optionslist, py::object) {
    py::list drvs;
    drvs.append(self.attr("driverName"_n)());
    return self.attr("getDriverOptions"_n)(optionslist, drvs);
}

py::object getStat(py::object self, py::object address, py::object port) {
    py::object stats = base_driver_class().attr("globalStat"_n);
    if (!port.is_none()) return stats.attr("getDevStatistics"_n)(self, port, address);
    return stats.attr("getMasterStatistics"_n)(self, address);
}

// While the interpreter shuts down, closing would disconnect masters and log
// through half-torn-down modules; the process is ending anyway, so do nothing.
// An object whose constructor failed early may lack `_active`: nothing to close.
void del(py::object self) {
    if (interpreter_finalizing()) return;
    if (is_true(attr_or(self, "_active"_n, py::bool_(false)))) self.attr("close"_n)();
}

py::object repr(py::object self) {
    py::object value;
    if (is_true(self.attr("_active"_n))) {
        py::dict active;
        active["libaryName"] = self.attr("driverName"_n)();
        active["driverInfo"] = ostrel().attr("undefIfNone"_n)(self.attr("getDriverInfo"_n)());
        value = active;
    } else {
        value = py::str("invalid");
    }
    py::dict text;
    text["IoddBaseDriver"] = value;
    return json_text(text);
}

py::object driverName() { abstract(); }

py::object getMasterDriverType() { abstract(); }

py::object exist(py::object) { abstract(); }

py::object getModuleVersions() {
    py::tuple modules = py::make_tuple(global("psutil"), global("bitstring"), global("urllib3"),
                                       global("getmac"), global("icmplib"));
    return ostrel().attr("getModuleVersions"_n)(modules);
}

}  // namespace brevant::pelvanebase::base_driver

namespace brevant::pelvanebase {

void define_base_driver(py::module_ &m) {
    using namespace base_driver;
    py::object cls = m.attr("IoddBaseDriver"_n);
    auto none = py::none();

    def(cls, "__init__", &init, py::arg("driverPaths") = none, py::arg("options") = none,
        py::arg("portNumbering") = 0);
    def(cls, "getDriverInfo", &getDriverInfo);
    def(cls, "getDriverVersion", &getDriverVersion);
    def(cls, "getMaster", &getMaster, py::arg("target"), py::arg("options") = none,
        py::arg("connect") = false);
    def(cls, "connect", &connect, py::arg("target"), py::arg("options") = none);
    def(cls, "discover", &discover, py::arg("address") = none, py::arg("options") = none,
        py::arg("match") = none);
    def(cls, "discoveryBlink", &discoveryBlink, py::arg("target"));
    def(cls, "refreshOptions", &refreshOptions, py::arg("options"));
    def(cls, "isValid", &isValid);
    def(cls, "close", &close);
    def(cls, "getOptions", &getOptions, py::arg("optionslist"), py::arg("drvs") = none);
    def(cls, "_getStat", &getStat, py::arg("address"), py::arg("port") = none);
    def(cls, "_genMasterBridge", &genMasterBridge, py::arg("address"), py::arg("mac"),
        py::arg("vendorId"), py::arg("deviceId"), py::arg("name"), py::arg("vendor"),
        py::arg("productName"), py::arg("productCode"), py::arg("fwVersion"),
        py::arg("serialNumber"), py::arg("special") = none, py::arg("masterDrv") = none);
    def(cls, "_registerMasterIp", &registerMasterIp, py::arg("address"));
    def_static(cls, "_hasMasterIp", &hasMasterIp, py::arg("address"),
               py::arg("ignoreDriver") = none);
    def_static(cls, "clearMasterIps", &clearMasterIps);
    def(cls, "__del__", &del);
    def(cls, "__repr__", &repr);
    def_static(cls, "driverName", &driverName);
    def_static(cls, "getMasterDriverType", &getMasterDriverType);
    def_static(cls, "exist", &exist, py::arg("searchPaths") = none);
    def_static(cls, "optionsCopy", &optionsCopy, py::arg("options"));
    def_static(cls, "getDriverOptions", &getDriverOptions, py::arg("optionslist"),
               py::arg("drvs"));
    def_static(cls, "getBaseMaster", &getBaseMaster);
    def_static(cls, "updateDriverOptions", &updateDriverOptions, py::arg("options"),
               py::arg("drv"), py::arg("newoptions"));
    def_static(cls, "getModuleVersions", &getModuleVersions);
    def_static(cls, "isIpAddress", &isIpAddress, py::arg("addr"));
    def_static(cls, "_targetToAddress", &targetToAddress, py::arg("target"));
    def_static(cls, "_vidToStr", &vidToStr, py::arg("vid"), py::arg("default") = "");
    def_static(cls, "_getSetValue", &getSetValue, py::arg("values"), py::arg("value") = "?",
               py::arg("getStr") = false);
}

}  // namespace brevant::pelvanebase
