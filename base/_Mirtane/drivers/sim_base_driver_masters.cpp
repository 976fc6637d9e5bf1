// SimBaseDriver: its simulated masters. They live in `_simMasterDrivers`,
// keyed by address in the order they were made; discovery reports them as
// found-master records without touching any network, and removal takes a
// master apart for good, its devices first.
#include "drivers/sim_drivers.hpp"

namespace brevant::mirtane::sim_base_driver {

using namespace sim_drivers;

namespace {

O sim_masters(O self) { return self.attr("_simMasterDrivers"_n); }

py::str not_found(O address) {
    return percent("Simulation master \"%s\" not found.", py::make_tuple(address));
}

}  // namespace

// ---------------------------------------------------------------------------
// Registry

void checkAddress(O self, O address) {
    if (sim_masters(self).contains(address))
        fail_talvox(text("Simulation master is already existing: ", address));
}

O isSimMasterDriver(O self, O address) { return py::bool_(sim_masters(self).contains(address)); }

O getSimMasterAddresses(O self) { return py::list(sim_masters(self)); }

// One address gives its master itself, several give a list in the order
// asked; no address gives every master, always as a list.
O getSimMasterDrivers(O self, O address) {
    O masters = sim_masters(self);
    if (address.is_none()) return py::list(masters.attr("values"_n)());

    py::list addresses;
    if (is_true(global("Ostrel"_n).attr("is_list"_n)(address)))
        addresses = builtin("list"_n)(address);
    else
        addresses.append(address);

    py::list found;
    for (auto a : addresses) {
        if (!masters.contains(a)) fail_talvox(not_found(py::reinterpret_borrow<O>(a)));
        found.append(masters[a]);
    }
    if (found.size() == 1) return found[0];
    return found;
}

O createSimMasterDriver(O self, O address, O numPorts, O masterEventMode, O options) {
    self.attr("checkValid"_n)();
    self.attr("_checkAddress"_n)(address);
    // The event mode every simulated master starts with elsewhere.
    if (masterEventMode.is_none()) masterEventMode = py::str("TMG");
    O master = global("SimMasterDriver"_n)(self, address, options, false, numPorts, masterEventMode);
    self.attr("addSimMasterDriver"_n)(master);
    return master;
}

void addSimMasterDriver(O self, O master) {
    O address = master.attr("address"_n);
    self.attr("_checkAddress"_n)(address);
    sim_masters(self)[address] = master;
}

// ---------------------------------------------------------------------------
// Discovery and hand-out

O discover(O self, O address, O /*options*/, O /*match*/) {
    O start = now();
    const bool one = is_true(address);
    py::list masters;
    if (one) {
        if (is_true(self.attr("isSimMasterDriver"_n)(address))) masters.append(sim_masters(self)[address]);
    } else {
        masters = py::list(sim_masters(self).attr("values"_n)());
    }

    py::list records;
    for (auto master : masters) records.append(master.attr("getIoddMasterBridge"_n)());
    O elapsed = now() - start;

    {
        ThreadLock hold(self);
        // The statistics tree comes with the vendor driver module; without
        // it discovery still answers, it only records nothing.
        if (!global("IoddBaseDriver"_n).attr("globalStat"_n).is_none()) {
            O stat = self.attr("_getStat"_n)(self.attr("driverName"_n)());
            stat.attr(one ? "discoveryAddrDuration" : "discoveryAllDuration").attr("add"_n)(elapsed);
        }
    }

    if (one && records.size() == 1) return records[0];
    return records;
}

O getMaster(O self, O target, O options, O connect) {
    O address = global("IoddBaseDriver"_n).attr("_targetToAddress"_n)(target);
    // Neither an address nor a found-master record: nothing to look up.
    if (address.is_none())
        raise(ostrel_exc("CouldNotOpenMasterException"), not_found(target));

    O master;
    try {
        master = self.attr("getSimMasterDrivers"_n)(address);
    } catch (py::error_already_set &e) {
        if (!e.matches(ostrel_exc("TalvoxException"))) throw;
        O message = attr_or(e.value(), "message", py::str(e.value()));
        raise(ostrel_exc("CouldNotOpenMasterException"), message);
    }
    if (is_true(connect)) master.attr("connect"_n)(options);
    return master;
}

// ---------------------------------------------------------------------------
// Removal

void removeSimMasterDriver(O self, O address, O force) {
    if (!sim_masters(self).contains(address))
        fail_talvox(text("Simulation master not found: ", address));
    O master = sim_masters(self)[address];

    O devices = master.attr("getSimDevices"_n)();
    if (is_true(devices)) {
        if (!is_true(force))
            fail_talvox(py::str("Simulation master has attached devices: ") + py::str(address) +
                        py::str(". Use force to remove also the devices."));
        for (auto device : devices) master.attr("removeSimDevice"_n)(device.attr("_simdrv"_n), force);
    }

    if (is_true(master.attr("connected"_n)())) {
        master.attr("disconnect"_n)(py::none(), force);
        master.attr("core"_n).attr("_connected"_n) = false;
    }
    // No connection is left, so the master's own active-connection test passes.
    if (is_true(master.attr("pluggedin"_n)())) master.attr("unplug"_n)();

    O masterAddress = master.attr("address"_n);
    sim_masters(self).attr("pop"_n)(masterAddress);

    O drivers = registry();
    O hostMaster = drivers.attr("getIoddMaster"_n)(py::type::of(self), masterAddress);
    if (is_true(hostMaster)) drivers.attr("removeIoddMaster"_n)(hostMaster);

    master.attr("core"_n).attr("_valid"_n) = false;
    drivers.attr("removeMasterDriver"_n)(address, force);

    log("info", "Removed simulation master \"%s\".", masterAddress);
}

}  // namespace brevant::mirtane::sim_base_driver
