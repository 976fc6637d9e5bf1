// Sim: the device driver of one simulated IO-Link device. It owns the
// simulated device (`core`, a SimCore) and plugs it into a port of a
// simulated master, pulls it out again, and connects like the device driver
// of a real master. Plug and connection flags live in the core, so that the
// master side sees the same state as the driver.
//
// This file holds construction, plug-in and unplug, connect and disconnect,
// the simulation controls and the info text; the device operations and their
// communication checks are in sim_device_driver_ops.cpp.
#include "drivers/sim_drivers.hpp"

#include "master_life.hpp"

namespace brevant::mirtane::sim_device_driver {

using namespace sim_drivers;

namespace {

O core_of(O self) { return self.attr("core"_n); }

O mode_enum() { return global("IoddMasterDriver"_n).attr("Mode"_n); }

O event_enum(const char *name) { return global("Pelvane"_n).attr(name); }

// Only a port that speaks IO-Link (PREOPERATE, OPERATE and their fallback
// forms) sees a device come or go; SIO modes, FALLBACK and UNKNOWN, though
// numbered above PREOPERATE, do not.
bool port_speaks_iolink(O mode) {
    return !mode.is_none() &&
           int_of(global("IoddMasterDriver"_n).attr("_hasIolink"_n)(mode)) > 0;
}

bool listed_unplugged(O self) {
    for (auto drv : self.attr("baseDrv"_n).attr("_simUnassignedDeviceDrivers"_n))
        if (drv.is(self)) return true;
    return false;
}

// The master a plug-in without an address goes back to.
O previous_master(O self) {
    O master = self.attr("master"_n);
    if (!master.is_none()) return master;
    O bak = core_of(self).attr("_masterBak"_n);
    if (!bak.is_none() && is_true(bak.attr("isValid"_n)())) return bak;
    return py::none();
}

O target_master(O self, O address, O previous) {
    O masterType = global("SimMasterDriver"_n);
    O baseDrv = self.attr("baseDrv"_n);
    if (py::isinstance(address, masterType)) return address;
    if (is_true(address)) {
        O target = baseDrv.attr("getSimMasterDrivers"_n)(address);
        // Several addresses name several masters; a device sits in one port.
        if (!py::isinstance(target, masterType))
            fail_talvox(py::str("A simulation device can be plugged into one simulation master "
                                "only."));
        return target;
    }
    if (!previous.is_none()) return previous;
    O masters = baseDrv.attr("getSimMasterDrivers"_n)();
    if (py::len(masters) != 1)
        fail_talvox(py::str("Only one simulation master allowed without specifying address."));
    return masters[py::int_(0)];
}

// The master sees the device appear on a port in IO-Link mode: a wrong
// vendor or device when the port checks identity, else the port's no-device
// event goes.
void plugin_port_event(O self, O target, O port) {
    O mcore = target.attr("core"_n);
    if (!port_speaks_iolink(mcore.attr("_cfgPortMode"_n)[port])) return;
    O core = core_of(self);
    const bool tmg = is_true(mcore.attr("_useTmgEvents"_n)());
    O modes = event_enum("EventMode");

    long code = 0;
    O mode = modes.attr("APPEARED"_n);
    if (int_of(mcore.attr("_cfgInspLevel"_n)[port]) != 0 &&
        int_of(self.attr("_hasIolink"_n)()) > 0) {
        if (O(mcore.attr("_cfgVid"_n)[port]).not_equal(core.attr("vendorId"_n)))
            code = tmg ? 0x43 : 0x1802;
        else if (O(mcore.attr("_cfgDid"_n)[port]).not_equal(core.attr("deviceId"_n)))
            code = tmg ? 0x44 : 0x1803;
    }
    if (code == 0) {
        code = tmg ? 0x10 : 0x1800;
        mode = modes.attr("DISAPPEARED"_n);
    }
    target.attr("triggerEvent"_n)(port, code, event_enum("EventType").attr("ERROR"_n), mode);
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction and state

namespace {

// Takes back what a construction that failed had registered: the caller never
// gets the driver, so nothing may keep it. A master port that already took
// the device gives it up, the list of unplugged devices forgets it, and its
// device counts as removed. Each step runs even when one before it failed;
// the construction's own error is the one that propagates.
void withdraw(O self) {
    auto step = [](auto &&f) {
        try {
            f();
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    };
    O core = core_of(self);
    step([&] {
        O master = self.attr("master"_n);
        if (master.is_none() || !has_attr(master, "core"_n)) return;
        O mcore = master.attr("core"_n);
        O held = mcore.attr("_simDeviceDrivers"_n).attr("get"_n)(self.attr("port"_n));
        if (held.is(self)) mcore.attr("_unplugSimDevice"_n)(self);
    });
    step([&] {
        if (listed_unplugged(self))
            self.attr("baseDrv"_n).attr("_deleteUnpluggedSimDevice"_n)(self);
    });
    core.attr("_pluggedin"_n) = false;
    core.attr("_valid"_n) = false;
}

}  // namespace

void init(O self, O master, O port, O iodd, O baseDrv, O content) {
    self.attr("core"_n) = global("SimCore"_n)(master, port, iodd, baseDrv, content);
    global("Pelvane"_n).attr("__init__"_n)(self, master, port, iodd, baseDrv);
    if (is_true(content)) return;
    self.attr("baseDrv"_n).attr("addUnpluggedSimDevice"_n)(self);
    if (port.is_none()) return;
    try {
        self.attr("plugin"_n)();
    } catch (py::error_already_set &) {
        withdraw(self);
        throw;
    }
}

O isValid(O self) { return core_of(self).attr("isValid"_n)(); }
O pluggedin(O self) { return core_of(self).attr("pluggedin"_n)(); }
O isSimDevice(O self) { return core_of(self).attr("isSimDevice"_n)(); }
O matchIdentifier(O self, O text, O identIndexes) {
    return core_of(self).attr("matchIdentifier"_n)(text, identIndexes);
}
void checkValid(O self) { core_of(self).attr("checkValid"_n)(); }
O repr(O self) { return core_of(self).attr("_getInfo"_n)("SimDriver"); }

// ---------------------------------------------------------------------------
// Plug-in and unplug

void plugin(O self, O address, O port) {
    self.attr("checkValid"_n)();
    O core = core_of(self);
    if (is_true(core.attr("_pluggedin"_n)))
        fail_talvox(py::str("Simulation device already plugged in: ") +
                    py::str(self.attr("master"_n).attr("address"_n)) + py::str(" port ") +
                    py::str(self.attr("port"_n)) + py::str(". Unplug first."));
    // A driver made as content only was never listed as unplugged: refused
    // before any master port takes it, so no port holds a device that does
    // not count as plugged in.
    if (!listed_unplugged(self)) fail_driver(py::str("Simulation device not found"));

    O previous = previous_master(self);
    O target = target_master(self, address, previous);

    if (port.is_none()) {
        O own = self.attr("port"_n);
        const bool otherMaster =
            !previous.is_none() &&
            O(previous.attr("address"_n)).not_equal(target.attr("address"_n));
        // Back to the same port of the same master; elsewhere the lowest free one.
        port = (own.is_none() || otherMaster) ? O(target.attr("getSimNewPort"_n)()) : own;
    }

    // The options are read first and applied once the master has taken the
    // device: a refused plug-in changes nothing.
    O iodd = core.attr("iodd"_n);
    O options = global("IoddBaseDriver"_n).attr("getDriverOptions"_n)(
        attr_or(iodd, "driverOptions"_n, py::none()), "Sim");
    const bool readDefault = !is_true(options.attr("get"_n)("noDefaults", false));
    const bool readZero = !is_true(options.attr("get"_n)("noZeroInit", false));

    target.attr("addSimDevice"_n)(self, port);
    core.attr("readDefaultIfEmpty"_n) = readDefault;
    core.attr("readZeroIfEmpty"_n) = readZero;
    self.attr("baseDrv"_n).attr("_deleteUnpluggedSimDevice"_n)(self);

    O mcore = target.attr("core"_n);
    O cfgMode = mcore.attr("_cfgPortMode"_n)[port];
    if (!cfgMode.is_none() && is_true(cfgMode.attr("activated"_n)())) {
        mcore.attr("_cfgPdInBytes"_n)[port] = core.attr("pdInByteLength"_n);
        mcore.attr("_cfgPdOutBytes"_n)[port] = core.attr("pdOutByteLength"_n);
    }

    // Plugged in once the master's port has the device, before the line
    // that tells so: a Ctrl-C while it is logged leaves no half move.
    core.attr("_pluggedin"_n) = true;
    core.attr("_masterBak"_n) = py::none();
    log_to(self.attr("iodd"_n).attr("_logger"_n), "info", "Attached simulation device to master \"%s\".",
           target.attr("address"_n));

    O pdOutBytes = core.attr("pdOutByteLength"_n);
    if (is_true(pdOutBytes)) mcore.attr("pdOut"_n)[port] = builtin("bytearray"_n)(pdOutBytes);

    plugin_port_event(self, target, port);
}

void unplug(O self, O force) {
    O core = core_of(self);
    if (!is_true(core.attr("_pluggedin"_n)))
        fail_talvox(py::str("Simulation device already unplugged"));
    core.attr("_checkActiveConnection"_n)(force);

    O port = self.attr("port"_n);
    O master = self.attr("master"_n);
    self.attr("baseDrv"_n).attr("addUnpluggedSimDevice"_n)(self);
    master.attr("core"_n).attr("_unplugSimDevice"_n)(self);
    core.attr("_pluggedin"_n) = false;
    core.attr("_masterBak"_n) = master;
    log_to(self.attr("iodd"_n).attr("_logger"_n), "info",
           "Detached simulation device from master \"%s\".", master.attr("address"_n));

    // Only a forced unplug leaves a connection; the master then loses a
    // device it was talking to.
    O mcore = master.attr("core"_n);
    if (is_true(core.attr("_connected"_n)) && port_speaks_iolink(mcore.attr("_cfgPortMode"_n)[port])) {
        long code = is_true(mcore.attr("_useTmgEvents"_n)()) ? 0x10 : 0x1800;
        master.attr("triggerEvent"_n)(port, code, event_enum("EventType").attr("ERROR"_n),
                                    event_enum("EventMode").attr("APPEARED"_n));
    }
}

// ---------------------------------------------------------------------------
// Connect and disconnect

O connected(O self) { return core_of(self).attr("connected"_n)(); }

void disconnect(O self, O options, O iodd) {
    O core = core_of(self);
    if (!is_true(core.attr("_connected"_n))) return;
    O master = self.attr("master"_n);
    O port = self.attr("port"_n);
    // After a forced unplug there is no master to tidy the port.
    if (!master.is_none()) master.attr("_disconnectDefault"_n)(port, options, false, iodd);
    core.attr("_connected"_n) = false;

    O address = py::none();
    if (!master.is_none()) {
        address = master.attr("address"_n);
    } else {
        O bak = core.attr("_masterBak"_n);
        if (!bak.is_none()) address = bak.attr("address"_n);
    }
    // None: the manager removes the port without asking the driver again.
    if (!address.is_none()) registry().attr("removePort"_n)(address, port, py::none());
    self.attr("_connectediodd"_n) = py::none();
}

O connect(O self, O options, O iodd) {
    self.attr("checkValid"_n)();
    O core = core_of(self);
    if (!is_true(core.attr("_pluggedin"_n))) raise(ostrel_exc("SimNotPluggedinException"));
    O start = now();

    O master = self.attr("master"_n);
    O port = self.attr("port"_n);
    // Ports are registered under active masters only; a master that is not
    // connected refuses the device before anything is registered.
    if (!is_true(registry().attr("checkActiveMasterDriver"_n)(master.attr("address"_n))))
        raise(ostrel_exc("MasterNotConnectedException"));
    O address = master.attr("address"_n);
    registry().attr("addPort"_n)(address, port, self);
    // Whatever fails or is interrupted from here on (the page read too)
    // leaves no registration behind: the caller can simply try again.
    try {
        core.attr("_connected"_n) = true;
        self.attr("_connectediodd"_n) = iodd;
        self.attr("_devIdent"_n) = py::none();

        // No options: the defaults, the port activated in OPERATE.
        if (options.is_none()) options = py::dict();
        const bool activate = O(options.attr("get"_n)("activatePorts", "on")).not_equal(py::str("off"));
        O mode = mode_enum().attr("fromStr"_n)(options.attr("get"_n)("portMode", "operate"));
        if (activate)
            master.attr("setPortConfig"_n)(port, mode, py::none(), self.attr("pdInByteLength"_n),
                                         self.attr("pdOutByteLength"_n));
        if (is_true(master.attr("pluggedin"_n)())) self.attr("_connectReadPage1"_n)();

        O elapsed = now() - start;
        LockHold hold(self.attr("baseDrv"_n).attr("_threadLock"_n));
        self.attr("stat"_n).attr("drvConnectDuration"_n).attr("add"_n)(elapsed);
    } catch (py::error_already_set &) {
        // The driver's own disconnect first, as for any connected device;
        // what it leaves, cut short itself, is taken back step by step.
        Undo undo("undoing a failed simulated device connect");
        undo.step([&] { self.attr("disconnect"_n)(options); });
        undo.step([&] { core.attr("_connected"_n) = false; });
        undo.step([&] {
            if (O(registry().attr("getPorts"_n)(address).attr("get"_n)(port)).is(self))
                registry().attr("removePort"_n)(address, port, py::none());
        });
        undo.step([&] { self.attr("_connectediodd"_n) = py::none(); });
        undo.finish();
        throw;
    }
    return py::bool_(true);
}

// The simulated device answers at once; no timeout to adapt.
void updateTimeout(O, O) {}

// ---------------------------------------------------------------------------
// Simulation controls: straight to the simulated device, no checks, so they
// work before connecting and while unplugged.

O setBlockParamWriteCheckDataCallback(O self, O callback) {
    return core_of(self).attr("setBlockParamWriteCheckDataCallback"_n)(callback);
}
O setWriteCallback(O self, O index, O subIdx, O callback) {
    return core_of(self).attr("setWriteCallback"_n)(index, subIdx, callback);
}
O setReadProcessData(O self, O pdIn, O invalid) {
    return core_of(self).attr("setReadProcessData"_n)(pdIn, invalid);
}
O setReadDigitalInput(O self, O value) {
    return core_of(self).attr("setReadDigitalInput"_n)(value);
}
O setReadSioInput(O self, O value) { return core_of(self).attr("setReadSioInput"_n)(value); }
O setBlobRead(O self, O bid, O data) { return core_of(self).attr("setBlobRead"_n)(bid, data); }
void setChunkDuration(O self, O duration) { core_of(self).attr("setChunkDuration"_n)(duration); }
O getBlobWritten(O self, O bid) { return core_of(self).attr("getBlobWritten"_n)(bid); }
O triggerEvent(O self, O event, O evtype, O mode, O source, O delay) {
    return core_of(self).attr("triggerEvent"_n)(event, evtype, mode, source, delay);
}

}  // namespace brevant::mirtane::sim_device_driver

namespace brevant::mirtane {

void define_sim_device_driver(py::module_ &m) {
    using namespace sim_device_driver;
    O cls = m.attr("Sim"_n);
    O none = py::none();
    O identIndexes = builtin("range"_n)(16, 25);  // one default object for every call
    auto A = [](const char *name) { return py::arg(name); };

    def(cls, "__init__", &init, A("master"), A("port"), A("iodd"), A("baseDrv") = none,
        A("content") = false);
    def(cls, "isValid", &isValid);
    def(cls, "pluggedin", &pluggedin);
    def(cls, "plugin", &plugin, A("address") = none, A("port") = none);
    def(cls, "unplug", &unplug, A("force") = false);
    def(cls, "disconnect", &disconnect, A("options") = none, A("iodd") = none);
    def(cls, "connect", &connect, A("options") = none, A("iodd") = none);
    def(cls, "connected", &connected);
    def(cls, "setBlockParamWriteCheckDataCallback", &setBlockParamWriteCheckDataCallback,
        A("callback"));
    def(cls, "setWriteCallback", &setWriteCallback, A("index"), A("subIdx"), A("callback"));
    def(cls, "setReadProcessData", &setReadProcessData, A("pdIn"), A("invalid") = false);
    def(cls, "setReadDigitalInput", &setReadDigitalInput, A("value"));
    def(cls, "setReadSioInput", &setReadSioInput, A("value"));
    def(cls, "setBlobRead", &setBlobRead, A("bid"), A("data"));
    def(cls, "setChunkDuration", &setChunkDuration, A("duration"));
    def(cls, "getBlobWritten", &getBlobWritten, A("bid"));
    def(cls, "triggerEvent", &triggerEvent, A("event"), A("evtype"), A("mode"), A("source"),
        A("delay") = 0);
    def(cls, "isSimDevice", &isSimDevice);
    def(cls, "matchIdentifier", &matchIdentifier, A("text"), A("identIndexes") = identIndexes);
    def(cls, "checkValid", &checkValid);
    def(cls, "getDeviceInfo", &getDeviceInfo, A("identIndexes") = identIndexes,
        A("data") = none);
    def(cls, "getMasterInfo", &getMasterInfo);
    def(cls, "hasIolink", &hasIolink, A("diag") = false);
    def(cls, "_hasIolink", &hasIolinkNoCheck, A("diag") = false);
    def(cls, "read", &read, A("index"), A("subIdx") = 0, A("simAccessRightsCheck") = true,
        A("data") = none);
    def(cls, "write", &write, A("index"), A("subIdx"), A("data"),
        A("simAccessRightsCheck") = true, A("simWriteValueCheck") = true);
    def(cls, "readProcessData", &readProcessData);
    def(cls, "writeProcessData", &writeProcessData, A("pdOut"));
    def(cls, "transferProcessData", &transferProcessData, A("pdOut"));
    def(cls, "getWriteProcessData", &getWriteProcessData);
    def(cls, "setWriteProcessDataValid", &setWriteProcessDataValid, A("pdValid"));
    def(cls, "getStatusEventAvailable", &getStatusEventAvailable);
    def(cls, "getStatusPdInvalid", &getStatusPdInvalid);
    def(cls, "_updateTimeout", &updateTimeout, A("minTimeout"));
    def(cls, "_checkMasterComm", &checkMasterComm, A("unpluggedDevOk") = false);
    def(cls, "_checkComm", &checkComm, A("checkIol") = false);
    def(cls, "__repr__", &repr);
}

}  // namespace brevant::mirtane
