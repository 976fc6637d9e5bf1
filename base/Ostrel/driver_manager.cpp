// CommonDriverManager: the process-wide registry of base drivers, known and
// active master drivers, the device drivers on the ports of active masters,
// the host's master objects and its connected devices.
//
// Every map is a plain dict in the instance __dict__, keyed by driver type (the
// exact class of a family's base driver), master address, or the pair (master
// address, port). The manager takes no lock; drivers register from their own
// threads one registration at a time.
#include "driver_manager.hpp"

namespace brevant::ostrel_mod {
using namespace manager;
namespace {

py::object map_of(py::handle self, const char *name) { return self.attr(name); }

void CommonDriverManager_init(py::object self) {
    for (const char *map : {"_drivers", "_addresses", "_masters", "_openAddresses",
                            "_openMasters", "_ports", "_ioddmasters", "_openDevs"})
        self.attr(map) = py::dict();
}

// ---------------------------------------------------------------------------
// Base drivers

py::object checkBaseDriverActive(py::object self, py::object drvType) {
    return py::bool_(has(map_of(self, "_drivers"), drvType));
}

py::object getBaseDrivers(py::object self) { return map_of(self, "_drivers").attr("values"_n)(); }

py::object getBaseDriver(py::object self, py::object drvType) {
    py::object drivers = map_of(self, "_drivers");
    if (!has(drivers, drvType)) refuse("No driver registered for ", driver_name(drvType), ".");
    return drivers[drvType];
}

void addBaseDriver(py::object self, py::object drv) {
    py::object type = py::type::of(drv);
    if (has(map_of(self, "_drivers"), type))
        refuse("Driver already registered: ", driver_name(drv), ".");
    map_of(self, "_drivers")[type] = drv;
    map_of(self, "_addresses")[type] = py::list();
    map_of(self, "_openAddresses")[type] = py::list();
    map_of(self, "_ioddmasters")[type] = py::dict();
    debug("Opened base driver \"%s\".", driver_name(drv));
}

// ---------------------------------------------------------------------------
// Host master objects and connected devices

py::object getIoddMaster(py::object self, py::object baseType, py::object address) {
    py::object masters = map_of(self, "_ioddmasters").attr("get"_n)(baseType);
    if (!is_true(masters)) return py::none();
    return masters.attr("get"_n)(address);
}

py::object getIoddMasters(py::object self) {
    py::list all;
    for (auto masters : map_of(self, "_ioddmasters").attr("values"_n)())
        for (auto master : masters.attr("values"_n)()) all.append(master);
    return all;
}

void addIoddMaster(py::object self, py::object master) {
    py::object type = base_type(master.attr("_master"_n));
    py::object address = master.attr("address"_n);
    if (!self.attr("getIoddMaster"_n)(type, address).is_none())
        refuse("Master already registered for ", address, ".");
    map_of(self, "_ioddmasters")[type][address] = master;
}

void removeIoddMaster(py::object self, py::object master) {
    py::object type = base_type(master.attr("_master"_n));
    py::object address = master.attr("address"_n);
    if (self.attr("getIoddMaster"_n)(type, address).is_none())
        refuse("No master registered for ", address, ".");
    map_of(self, "_ioddmasters")[type].attr("pop"_n)(address);
}

void addConnectedDev(py::object self, py::object aName, py::object aDev) {
    map_of(self, "_openDevs")[aName] = aDev;
}

py::object getConnectedDev(py::object self, py::object aName) {
    return map_of(self, "_openDevs").attr("get"_n)(aName);
}

py::object getConnectedDevs(py::object self) {
    return py::list(map_of(self, "_openDevs").attr("values"_n)());
}

py::object getConnectedDevPorts(py::object self, py::object address) {
    py::object devs = map_of(self, "_openDevs");
    if (!is_true(address)) return py::list(devs);
    py::list ports;
    for (auto key : devs)
        if (py::object(key[py::int_(0)]).equal(address)) ports.append(key[py::int_(1)]);
    return ports;
}

py::object removeConnectedDev(py::object self, py::object aName) {
    return map_of(self, "_openDevs").attr("pop"_n)(aName);
}

// ---------------------------------------------------------------------------
// Address renaming

void _renameKey(py::object adict, py::object old, py::object new_) {
    if (!has(adict, old)) return;
    adict[new_] = adict[old];
    adict.attr("pop"_n)(old);
}

void renameAddress(py::object self, py::object oldAddr, py::object newAddr) {
    py::object ports = map_of(self, "_ports")[oldAddr];

    // The new address must not belong to another master: moving there would
    // drop that master's registrations while its driver lives on.
    py::object moving = map_of(self, "_openMasters").attr("get"_n)(oldAddr);
    if (moving.is_none()) moving = map_of(self, "_masters").attr("get"_n)(oldAddr);
    for (const char *map : {"_masters", "_openMasters"}) {
        py::object other = map_of(self, map).attr("get"_n)(newAddr);
        if (!other.is_none() && !other.is(moving))
            refuse("Master already registered for ", newAddr, ".");
    }

    for (auto drv : py::list(ports.attr("values"_n)())) {
        py::object iodd = drv.attr("_connectediodd"_n);
        if (!is_true(iodd)) continue;
        py::object port = iodd.attr("_port"_n)[py::int_(1)];
        iodd.attr("_port"_n) = py::make_tuple(newAddr, port);
        iodd.attr("_device"_n).attr("_address"_n) = newAddr;
    }

    py::object renameKey = self.attr("_renameKey"_n);
    for (const char *map : {"_masters", "_openMasters", "_ports"})
        renameKey(map_of(self, map), oldAddr, newAddr);
    for (auto masters : map_of(self, "_ioddmasters").attr("values"_n)())
        renameKey(masters, oldAddr, newAddr);
    py::object devs = map_of(self, "_openDevs");
    for (auto key : py::list(devs))
        if (py::object(key[py::int_(0)]).equal(oldAddr))
            renameKey(devs, key, py::make_tuple(newAddr, key[py::int_(1)]));
    for (const char *map : {"_addresses", "_openAddresses"}) {
        for (auto addresses : map_of(self, map).attr("values"_n)()) {
            if (!has(addresses, oldAddr)) continue;
            addresses.attr("remove"_n)(oldAddr);
            if (!has(addresses, newAddr)) addresses.attr("append"_n)(newAddr);
        }
    }
}

// ---------------------------------------------------------------------------
// Known master drivers

py::object getDriverAddresses(py::object self, py::object drvType) {
    py::object addresses = map_of(self, "_addresses").attr("get"_n)(drvType);
    return addresses.is_none() ? py::list() : addresses;
}

py::object getMasterAddresses(py::object self) { return py::list(map_of(self, "_masters")); }

py::object getMasterDrivers(py::object self) {
    return py::list(map_of(self, "_masters").attr("values"_n)());
}

py::object getMasterDriver(py::object self, py::object address) {
    py::object masters = map_of(self, "_masters");
    if (!has(masters, address)) refuse("No master registered for ", address, ".");
    return masters[address];
}

py::object checkMasterDriver(py::object self, py::object address) {
    return py::bool_(has(map_of(self, "_masters"), address));
}

void addMasterDriver(py::object self, py::object address, py::object drv) {
    if (has(map_of(self, "_masters"), address))
        refuse("Master already registered for ", address, ".");
    map_of(self, "_addresses")[base_type(drv)].attr("append"_n)(address);
    map_of(self, "_masters")[address] = drv;
}

// ---------------------------------------------------------------------------
// Active master drivers

py::object getActiveDriverAddresses(py::object self, py::object drvType) {
    py::object addresses = map_of(self, "_openAddresses").attr("get"_n)(drvType);
    return addresses.is_none() ? py::list() : addresses;
}

py::object getActiveMasterAddresses(py::object self) {
    return py::list(map_of(self, "_openMasters"));
}

py::object getInactiveMasterAddresses(py::object self) {
    py::object active = self.attr("getActiveMasterAddresses"_n)();
    py::list inactive;
    for (auto address : self.attr("getMasterAddresses"_n)())
        if (!has(active, address)) inactive.append(address);
    return inactive;
}

py::object getActiveMasterDrivers(py::object self) {
    return py::list(map_of(self, "_openMasters").attr("values"_n)());
}

py::object getActiveMasterDriver(py::object self, py::object address) {
    py::object masters = map_of(self, "_openMasters");
    if (!has(masters, address)) refuse("No active master registered for ", address, ".");
    return masters[address];
}

py::object checkActiveMasterDriver(py::object self, py::object address) {
    return py::bool_(has(map_of(self, "_openMasters"), address));
}

// The connection line names the product and its serial number; the master
// information may have to be read from the master for it.
void log_master_connected(py::object iodd, py::object address, py::object drv) {
    py::object info = drv.attr("_masterInfo"_n);
    if (!is_true(info)) info = drv.attr("getMasterInfo"_n)();
    if (info.is_none()) info = py::dict();
    py::object name = info.attr("get"_n)("Product Name");
    if (!is_true(name)) name = info.attr("get"_n)("Product Code");
    py::object serial = info.attr("get"_n)("Serial Number");
    py::object suffix = is_true(serial) ? py::object(py::str(", S/N: ") + text_form(serial))
                                        : py::object(py::str(""));
    log_to(iodd.attr("_logger"_n), "debug", "%s master connected to \"%s\": %s%s",
           driver_name(drv), address, name, suffix);
}

void addActiveMasterDriver(py::object self, py::object address, py::object drv) {
    if (has(map_of(self, "_openMasters"), address))
        refuse("Active master already registered for ", address, ".");
    map_of(self, "_openAddresses")[base_type(drv)].attr("append"_n)(address);
    map_of(self, "_openMasters")[address] = drv;
    map_of(self, "_ports")[address] = py::dict();

    py::object iodd = host();
    if (!is_true(iodd)) return;
    // The master is registered now: a failure to describe it must not fail
    // the connect and leave an active registration that refuses the next one.
    try {
        log_master_connected(iodd, address, drv);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        try {
            log_to(iodd.attr("_logger"_n), "warning",
                   "Master connected to \"%s\", but its information could not be read: %s",
                   address, text_form(e.value()));
        } catch (py::error_already_set &again) {
            if (!again.matches(PyExc_Exception)) throw;
        }
    }
}

// ---------------------------------------------------------------------------
// Ports

void addPort(py::object self, py::object address, py::object port, py::object drv) {
    if (is_true(self.attr("checkActivePorts"_n)(address, port)))
        refuse("Master ", address, " has already active port ", port, ".");
    map_of(self, "_ports")[address][port] = drv;
}

py::object getPorts(py::object self, py::object address) {
    py::object ports = map_of(self, "_ports").attr("get"_n)(address);
    return ports.is_none() ? py::dict() : ports;
}

py::object checkActivePorts(py::object self, py::object address, py::object port) {
    py::object ports = map_of(self, "_ports").attr("get"_n)(address);
    if (!is_true(ports)) return ports;
    return py::bool_(has(ports, port));
}

py::object _getPort(py::object self, py::object address, py::object port) {
    py::object ports = map_of(self, "_ports").attr("get"_n)(address);
    if (!is_true(ports)) refuse("Cannot access port for inactive ", address, ".");
    if (!has(ports, port)) refuse("Port ", port, " not available for ", address, ".");
    return py::make_tuple(ports, ports[port]);
}

py::object getPortDriver(py::object self, py::object address, py::object port) {
    return self.attr("_getPort"_n)(address, port)[py::int_(1)];
}

py::object getPortDrivers(py::object self, py::object address) {
    if (is_true(address)) return py::list(self.attr("getPorts"_n)(address).attr("values"_n)());
    py::list drivers;
    for (auto ports : map_of(self, "_ports").attr("values"_n)())
        for (auto drv : ports.attr("values"_n)()) drivers.append(drv);
    return drivers;
}

}  // namespace

void define_driver_manager(py::module_ &m) {
    py::dict items;
    items["iodd"] = py::none();
    auto cls = define_class(m, "CommonDriverManager", py::tuple(),
                            "Manager for commonly used drivers.", items);
    auto a = [](const char *n) { return py::arg(n); };

    def(cls, "__init__", &CommonDriverManager_init);
    def(cls, "checkBaseDriverActive", &checkBaseDriverActive, a("drvType"),
        "Check if driver is registered.");
    def(cls, "getBaseDrivers", &getBaseDrivers, "Get list of all base drivers.");
    def(cls, "getBaseDriver", &getBaseDriver, a("drvType"), "Get base driver.");
    def(cls, "addBaseDriver", &addBaseDriver, a("drv"), "Register base driver.");
    def(cls, "removeBaseDriver", &removeBaseDriver, a("drvType"), a("force") = false,
        "Remove base driver.");

    def(cls, "getIoddMaster", &getIoddMaster, a("baseType"), a("address"),
        "Get registered IODD master.");
    def(cls, "getIoddMasters", &getIoddMasters, "Get list of all registered IODD masters.");
    def(cls, "addIoddMaster", &addIoddMaster, a("master"), "Register IODD master.");
    def(cls, "removeIoddMaster", &removeIoddMaster, a("master"), "Remove IODD master.");
    def(cls, "addConnectedDev", &addConnectedDev, a("aName"), a("aDev"),
        "Register connected device.");
    def(cls, "getConnectedDev", &getConnectedDev, a("aName"), "Get connected device.");
    def(cls, "getConnectedDevs", &getConnectedDevs, "Get list of all connected devices.");
    def(cls, "getConnectedDevPorts", &getConnectedDevPorts, a("address") = py::none(),
        "Get ports of connected devices.");
    def(cls, "removeConnectedDev", &removeConnectedDev, a("aName"), "Remove connected device.");

    def(cls, "renameAddress", &renameAddress, a("oldAddr"), a("newAddr"),
        "Rename master address.");
    def_static(cls, "_renameKey", &_renameKey, a("adict"), a("old"), a("new"),
               "Rename dictionary key.");

    def(cls, "getDriverAddresses", &getDriverAddresses, a("drvType"),
        "Get list of master addresses for the specified driver.");
    def(cls, "getMasterAddresses", &getMasterAddresses, "Get list of all master addresses.");
    def(cls, "getMasterDrivers", &getMasterDrivers, "Get list of all master drivers.");
    def(cls, "getMasterDriver", &getMasterDriver, a("address"), "Get master driver.");
    def(cls, "checkMasterDriver", &checkMasterDriver, a("address"),
        "Check if master is registered.");
    def(cls, "addMasterDriver", &addMasterDriver, a("address"), a("drv"),
        "Register master driver.");
    def(cls, "removeMasterDriver", &removeMasterDriver, a("address"), a("force") = false,
        "Remove master driver.");

    def(cls, "getActiveDriverAddresses", &getActiveDriverAddresses, a("drvType"),
        "Get list of active master addresses for the specified driver.");
    def(cls, "getActiveMasterAddresses", &getActiveMasterAddresses,
        "Get list of all active master addresses.");
    def(cls, "getInactiveMasterAddresses", &getInactiveMasterAddresses,
        "Get list of all inactive master addresses.");
    def(cls, "getActiveMasterDrivers", &getActiveMasterDrivers,
        "Get list of all active master drivers.");
    def(cls, "getActiveMasterDriver", &getActiveMasterDriver, a("address"),
        "Get active master driver.");
    def(cls, "checkActiveMasterDriver", &checkActiveMasterDriver, a("address"),
        "Check if active master is registered.");
    def(cls, "addActiveMasterDriver", &addActiveMasterDriver, a("address"), a("drv"),
        "Register active master driver.");
    def(cls, "removeActiveMasterDriver", &removeActiveMasterDriver, a("address"),
        a("force") = false, "Remove active master driver.");

    def(cls, "addPort", &addPort, a("address"), a("port"), a("drv"), "Add port.");
    def(cls, "getPorts", &getPorts, a("address"), "Get ports.");
    def(cls, "checkActivePorts", &checkActivePorts, a("address"), a("port"),
        "Check if port(s) are registered.");
    def(cls, "getPortDriver", &getPortDriver, a("address"), a("port"), "Get port driver.");
    def(cls, "getPortDrivers", &getPortDrivers, a("address") = py::none(), "Get port drivers.");
    def(cls, "_getPort", &_getPort, a("address"), a("port"), "Get port data.");
    def(cls, "removePort", &removePort, a("address"), a("port"), a("force") = false,
        "Remove port.\n\nArgs:\n    force (bool or None): None removes the port without "
        "asking its device driver, False refuses while the device driver is connected, "
        "True disconnects it first.");
}

}  // namespace brevant::ostrel_mod
