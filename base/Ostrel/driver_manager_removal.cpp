// CommonDriverManager: the removals. Each refuses what is still in use unless
// forced; with force it first removes what lies below it, disconnecting device
// drivers and masters on the way.
#include "driver_manager.hpp"

namespace brevant::ostrel_mod::manager {

void removePort(py::object self, py::object address, py::object port, py::object force) {
    py::tuple found = self.attr("_getPort"_n)(address, port);
    py::object ports = found[0], drv = found[1];
    // None: a device driver removes its own port, whatever it reports.
    if (!force.is_none() && is_true(drv.attr("connected"_n)())) {
        if (!is_true(force)) refuse("Cannot remove active master ", address, ".");
        drv.attr("disconnect"_n)();
    }
    ports.attr("pop"_n)(port, py::none());
}

void removeActiveMasterDriver(py::object self, py::object address, py::object force) {
    py::object drv = self.attr("getActiveMasterDriver"_n)(address);
    py::object ports = self.attr("_ports"_n).attr("get"_n)(address);
    if (is_true(ports)) {
        if (!is_true(force)) refuse("Cannot remove active master ", address, ".");
        for (auto port : py::list(ports)) self.attr("removePort"_n)(address, port, force);
    }
    if (is_true(drv.attr("connected"_n)())) {
        if (!is_true(force)) refuse("Cannot remove active master ", address, ".");
        // The manager removes the registration itself (removeDriverOrigin).
        drv.attr("disconnect"_n)(py::none(), force, true);
    }
    self.attr("_ports"_n).attr("pop"_n)(address, py::none());
    self.attr("_openMasters"_n).attr("pop"_n)(address, py::none());
    py::object open = self.attr("_openAddresses"_n)[base_type(drv)];
    if (has(open, address)) open.attr("remove"_n)(address);
    debug("%s master \"%s\" disconnected", driver_name(drv), address);
}

void removeMasterDriver(py::object self, py::object address, py::object force) {
    py::object drv = self.attr("getMasterDriver"_n)(address);
    // Also a master that no longer counts as connected but is still active
    // under this address (its link lost, its teardown cut short): nothing
    // may name it once it is removed, or its address is refused for good.
    if (is_true(drv.attr("connected"_n)()) ||
        (is_true(self.attr("checkActiveMasterDriver"_n)(address)) &&
         py::object(self.attr("getActiveMasterDriver"_n)(address)).is(drv)))
        self.attr("removeActiveMasterDriver"_n)(address, force);
    self.attr("_masters"_n).attr("pop"_n)(address, py::none());
    py::object known = self.attr("_addresses"_n)[base_type(drv)];
    if (has(known, address)) known.attr("remove"_n)(address);
    debug("%s master \"%s\" removed", driver_name(drv), address);
}

void removeBaseDriver(py::object self, py::object drvType, py::object force) {
    py::object drv = self.attr("getBaseDriver"_n)(drvType);
    py::object known = self.attr("getDriverAddresses"_n)(drvType);
    py::object active = self.attr("getActiveDriverAddresses"_n)(drvType);
    if (is_true(active) && !is_true(force))
        refuse("Cannot remove active driver ", driver_name(drv), ".");
    // Each removal drops its address from the family's list: walk a copy
    // (py::list of a list is that list itself).
    for (auto address : known.attr("copy"_n)()) self.attr("removeMasterDriver"_n)(address, force);
    for (const char *map : {"_addresses", "_openAddresses", "_ioddmasters", "_drivers"})
        self.attr(map).attr("pop"_n)(drvType, py::none());
    // The family is unregistered now, so close does not come back here.
    if (is_true(drv.attr("_active"_n))) drv.attr("close"_n)();
    debug("Closed base driver \"%s\".", driver_name(drv));
}

}  // namespace brevant::ostrel_mod::manager
