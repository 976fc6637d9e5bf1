// SimMasterDriver: simulated devices in the ports. A port carries a device
// only while a simulated device driver is attached to it; attaching and
// listing work whatever the master's connection and plug state, removing a
// device invalidates it for good.
#include "drivers/sim_master_driver.hpp"

namespace brevant::mirtane::sim_master {
namespace {

O getSimDevicePorts(O self, O onlyConnected) {
    return core_of(self).attr("getSimDevicePorts"_n)(onlyConnected);
}

O getSimDevices(O self, O ports, O onlyConnected, O onlyActive, O unlist, O raiseException) {
    return core_of(self).attr("getSimDevices"_n)(ports, onlyConnected, onlyActive, unlist,
                                               raiseException);
}

O getSimNewPort(O self) { return core_of(self).attr("getSimNewPort"_n)(); }

O createSimDevice(O self, O port, O iodd) {
    self.attr("checkValid"_n)();
    O core = core_of(self);
    O address = self.attr("address"_n);
    if (core.attr("_simDeviceDrivers"_n).contains(port))
        raise_driver_text(py::str("Simulation master already connected: ") + text(address) +
                          py::str(" port ") + text(port));
    if (!(port < core.attr("numPorts"_n)))
        raise_driver_text(py::str("Simulation master has no port ") + text(port) + py::str(": ") +
                          text(address));
    // The device plugs itself in, and its plug-in attaches it here.
    return global("Sim"_n)(self, port, iodd);
}

O addSimDevice(O self, O simdrv, O port) {
    self.attr("checkValid"_n)();
    if (port.is_none()) port = simdrv.attr("port"_n);
    O core = core_of(self);
    O drivers = core.attr("_simDeviceDrivers"_n);
    if (drivers.contains(port))
        raise_driver_text(py::str("Simulation device at port ") + text(port) +
                          py::str(" already connected"));
    O numPorts = self.attr("numPorts"_n);
    if (port < py::int_(0) || !(port < numPorts)) {
        // Shown as users number the ports; tested on the internal numbers.
        O offset = self.attr("baseDrv"_n).attr("portNumbering"_n);
        raise_driver_text(py::str("Port out of range: ") + text(offset + port) +
                          py::str(" (valid: ") + text(offset) + py::str("..") +
                          text(offset + numPorts - py::int_(1)) + py::str(")"));
    }
    drivers[port] = simdrv;
    core.attr("_simDevices"_n)[port] = simdrv.attr("iodd"_n);
    simdrv.attr("master"_n) = self;
    simdrv.attr("core"_n).attr("master"_n) = self;
    simdrv.attr("port"_n) = port;
    simdrv.attr("core"_n).attr("port"_n) = port;
    return py::none();
}

O removeSimDevice(O self, O simdrv, O force) {
    self.attr("checkValid"_n)();
    if (!is_true(simdrv.attr("pluggedin"_n)()) || O(simdrv.attr("master"_n)).not_equal(self))
        raise_talvox(py::str("Simulation device is not attached to this master"));
    O device = simdrv.attr("core"_n);
    device.attr("_checkActiveConnection"_n)(force);

    O address = self.attr("address"_n);
    if (is_true(simdrv.attr("connected"_n)())) {
        O hostDevice = registry().attr("getConnectedDev"_n)(
            py::make_tuple(address, simdrv.attr("port"_n)));
        if (is_true(hostDevice)) hostDevice.attr("disconnect"_n)();
        if (is_true(simdrv.attr("connected"_n)())) simdrv.attr("disconnect"_n)();
    }
    core_of(self).attr("_unplugSimDevice"_n)(simdrv);
    device.attr("_valid"_n) = false;

    O iodd = host();
    if (is_true(iodd)) {
        O file = simdrv.attr("iodd"_n).attr("ioddFile"_n);
        O shown = is_true(file) ? O(global("os"_n).attr("path"_n).attr("basename"_n)(file))
                                : O(py::str("<no IODD>"));
        log_to(iodd.attr("_logger"_n), "info", "Removed simulation device \"%s\" at master \"%s\".",
               shown, address);
    }
    return py::none();
}

}  // namespace

void bind_devices(O cls) {
    O none = py::none();
    auto A = [](const char *name) { return py::arg(name); };
    def(cls, "getSimDevicePorts", &getSimDevicePorts, A("onlyConnected") = none);
    def(cls, "getSimDevices", &getSimDevices, A("ports") = none, A("onlyConnected") = none,
        A("onlyActive") = none, A("unlist") = true, A("raiseException") = true);
    def(cls, "createSimDevice", &createSimDevice, A("port"), A("iodd"));
    def(cls, "addSimDevice", &addSimDevice, A("simdrv"), A("port") = none);
    def(cls, "getSimNewPort", &getSimNewPort);
    def(cls, "removeSimDevice", &removeSimDevice, A("simdrv"), A("force") = false);
}

}  // namespace brevant::mirtane::sim_master
