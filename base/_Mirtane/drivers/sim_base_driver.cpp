// SimBaseDriver: the base driver of the simulator family. One per process,
// registered with the driver manager like a vendor base driver; it makes and
// owns its simulated masters (sim_base_driver_masters.cpp) and keeps the
// simulated device drivers that sit in no master port.
//
// The unplugged devices are two parallel lists, the drivers and their host
// device objects at the same positions; every change here keeps them in step.
#include "drivers/sim_drivers.hpp"

namespace brevant::mirtane::sim_base_driver {

using namespace sim_drivers;

namespace {

O base_class() { return global("IoddBaseDriver"_n); }

O driver_name(O self) { return self.attr("driverName"_n)(); }

// Position of `simdrv` among the unplugged device drivers, by identity, or -1.
py::ssize_t unplugged_position(O self, O simdrv) {
    py::list drivers = self.attr("_simUnassignedDeviceDrivers"_n);
    for (py::ssize_t i = 0; i < static_cast<py::ssize_t>(drivers.size()); ++i)
        if (drivers[i].ptr() == simdrv.ptr()) return i;
    return -1;
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction, validity, close

void init(O self, O driverPaths, O options, O portNumbering) {
    self.attr("_active"_n) = false;
    O drivers = registry();
    if (is_true(drivers.attr("checkBaseDriverActive"_n)(py::type::of(self))))
        fail_driver(driver_name(self) + py::str(" already active."));

    self.attr("_simMasterDrivers"_n) = py::dict();
    self.attr("_simUnassignedDeviceDrivers"_n) = py::list();
    self.attr("_simUnassignedDevices"_n) = py::list();

    if (options.is_none()) options = py::dict();
    if (!has_attr(options, "get"_n))
        fail_driver(py::str("Simulation base driver options have to be a dictionary"));
    O initMaster = options.attr("get"_n)("initMaster", "sim");
    O masterEventMode = options.attr("get"_n)("masterEventMode", "TMG");
    // A wrong mode fails here, before anything is registered.
    global("SimMasterCore"_n).attr("checkMasterEventMode"_n)(masterEventMode);

    base_class().attr("__init__"_n)(self, driverPaths, options, portNumbering);
    self.attr("_version"_n) = "1.8.0";
    self.attr("_build"_n) = "0010";
    self.attr("_datum"_n) = "2025/09/05";

    self.attr("_active"_n) = true;
    drivers.attr("addBaseDriver"_n)(self);

    if (!is_true(initMaster)) return;
    try {
        self.attr("createSimMasterDriver"_n)(initMaster, 16, masterEventMode, options);
    } catch (py::error_already_set &e) {
        // No active, registered driver may outlive a failed construction.
        try {
            self.attr("close"_n)();
        } catch (py::error_already_set &closing) {
            rethrow_unless_exception(closing);
            closing.discard_as_unraisable("closing a simulation base driver that failed to start");
        }
        throw;
    }
}

void checkValid(O self) {
    if (!is_true(self.attr("_active"_n)))
        fail_driver(py::str("Simulation base and its components are invalid. Please create new "
                            "simulation components!"));
}

// Everything the driver made ends with it: its simulated masters are removed
// for good, with the devices on their ports, and so are the unplugged devices.
// Each removal takes its entry out of the registry, so both loops walk copies.
void close(O self) {
    for (auto address : builtin("list"_n)(self.attr("_simMasterDrivers"_n)))
        self.attr("removeSimMasterDriver"_n)(address, "force"_a = true);
    for (auto simdrv : builtin("list"_n)(self.attr("_simUnassignedDeviceDrivers"_n)))
        self.attr("removeUnpluggedSimDevice"_n)(simdrv, "force"_a = true);
    self.attr("_simUnassignedDeviceDrivers"_n) = py::list();
    self.attr("_simUnassignedDevices"_n) = py::list();

    // The manager holds one driver per class: once this one is closed and a
    // successor registered, closing this one again must leave the successor.
    O drivers = registry();
    O cls = py::type::of(self);
    if (is_true(drivers.attr("checkBaseDriverActive"_n)(cls)) &&
        !drivers.attr("getBaseDriver"_n)(cls).is(self)) {
        self.attr("_active"_n) = false;
        return;
    }
    base_class().attr("close"_n)(self);
}

O discoveryBlink(O, O) { fail_driver(py::str("Simulator does not support discovery blinking")); }

// ---------------------------------------------------------------------------
// Unplugged simulated devices

void addUnpluggedSimDevice(O self, O simdrv) {
    if (unplugged_position(self, simdrv) >= 0)
        fail_driver(py::str("Simulation device already registered"));
    self.attr("_simUnassignedDeviceDrivers"_n).attr("append"_n)(simdrv);
    self.attr("_simUnassignedDevices"_n).attr("append"_n)(simdrv.attr("iodd"_n));
}

O getUnpluggedSimDevices(O self, O onlyConnected) {
    py::list devices = self.attr("_simUnassignedDevices"_n);
    if (onlyConnected.is_none()) return builtin("list"_n)(devices);
    const bool wanted = is_true(onlyConnected);
    py::list drivers = self.attr("_simUnassignedDeviceDrivers"_n);
    py::list selected;
    for (size_t i = 0; i < devices.size(); ++i)
        if (is_true(drivers[i].attr("connected"_n)()) == wanted) selected.append(devices[i]);
    return selected;
}

void removeUnpluggedSimDevice(O self, O simdrv, O force) {
    // A driver that is not listed here (one in a master port) is refused
    // before its connection is touched.
    if (unplugged_position(self, simdrv) < 0) fail_driver(py::str("Simulation device not found"));
    simdrv.attr("core"_n).attr("_checkActiveConnection"_n)(force);
    if (is_true(simdrv.attr("connected"_n)())) simdrv.attr("disconnect"_n)();
    self.attr("_deleteUnpluggedSimDevice"_n)(simdrv);
    simdrv.attr("core"_n).attr("_valid"_n) = false;
}

void deleteUnpluggedSimDevice(O self, O sim) {
    const py::ssize_t at = unplugged_position(self, sim);
    if (at < 0) fail_driver(py::str("Simulation device not found"));
    self.attr("_simUnassignedDevices"_n).attr("pop"_n)(at);
    self.attr("_simUnassignedDeviceDrivers"_n).attr("pop"_n)(at);
}

// ---------------------------------------------------------------------------
// Family operations

O driverName() { return py::str("Sim"); }

O getMasterDriverType() { return global("SimMasterDriver"_n); }

// The simulator needs no driver files: nothing is searched.
O exist(O) { return py::make_tuple("sim", py::none(), py::none()); }

}  // namespace brevant::mirtane::sim_base_driver

namespace brevant::mirtane {

void define_sim_base_driver(py::module_ &m) {
    using namespace sim_base_driver;
    O cls = m.attr("SimBaseDriver"_n);
    O none = py::none();
    auto A = [](const char *name) { return py::arg(name); };

    def(cls, "__init__", &init, A("driverPaths") = none, A("options") = none,
        A("portNumbering") = 0);
    def(cls, "checkValid", &checkValid);
    def(cls, "close", &close);
    def(cls, "getMaster", &getMaster, A("target"), A("options") = none, A("connect") = false);
    def(cls, "discover", &discover, A("address") = none, A("options") = none, A("match") = none);
    def(cls, "discoveryBlink", &discoveryBlink, A("target"));
    def(cls, "isSimMasterDriver", &isSimMasterDriver, A("address"));
    def(cls, "addUnpluggedSimDevice", &addUnpluggedSimDevice, A("simdrv"));
    def(cls, "getUnpluggedSimDevices", &getUnpluggedSimDevices, A("onlyConnected") = none);
    def(cls, "removeUnpluggedSimDevice", &removeUnpluggedSimDevice, A("simdrv"),
        A("force") = false);
    def(cls, "getSimMasterAddresses", &getSimMasterAddresses);
    def(cls, "getSimMasterDrivers", &getSimMasterDrivers, A("address") = none);
    def(cls, "createSimMasterDriver", &createSimMasterDriver, A("address"), A("numPorts"),
        A("masterEventMode") = none, A("options") = none);
    def(cls, "addSimMasterDriver", &addSimMasterDriver, A("master"));
    def(cls, "removeSimMasterDriver", &removeSimMasterDriver, A("address"), A("force") = false);
    def(cls, "_checkAddress", &checkAddress, A("address"));
    def(cls, "_deleteUnpluggedSimDevice", &deleteUnpluggedSimDevice, A("sim"));
    def_static(cls, "driverName", &driverName);
    def_static(cls, "getMasterDriverType", &getMasterDriverType);
    def_static(cls, "exist", &exist, A("searchPaths") = none);
}

void define_sim_drivers(py::module_ &m) {
    define_sim_base_driver(m);
    define_sim_device_driver(m);
}

}  // namespace brevant::mirtane
