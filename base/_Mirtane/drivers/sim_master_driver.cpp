// SimMasterDriver: construction, the communication check, the plug,
// connection and validity queries, disconnecting and the information queries.
//
// Two states govern a simulated master: plugged in (held by the core) and
// connected (the driver's own flag, copied into the core). Data traffic needs
// both; the information queries answer None while the master is not connected.
#include "drivers/sim_master_driver.hpp"

#include "master_life.hpp"

namespace brevant::mirtane {
namespace sim_master {
namespace {

// ---------------------------------------------------------------------------
// Construction

void init(O self, O baseDrv, O address, O options, O connect, O numPorts, O masterEventMode) {
    // A master without an address could never be registered or found.
    if (address.is_none()) raise_talvox(py::str("Missing simulation master address."));
    // The core checks the event mode and the address, and refuses an address
    // that the driver manager already holds.
    O core = global("SimMasterCore"_n)(baseDrv, address, options, connect, numPorts,
                                     masterEventMode);
    self.attr("core"_n) = core;
    self.attr("events"_n) = py::list();
    self.attr("eventCounters"_n) = py::list();
    self.attr("_wrongDevice"_n) = py::dict();
    self.attr("_lostDevice"_n) = py::dict();

    // Without an address here the interface makes no check of its own: the
    // core has made it already.
    master_class().attr("__init__"_n)(self, baseDrv, py::none(), options, connect);
    self.attr("address"_n) = address;
    self.attr("_commThreadLock"_n) = core.attr("_commThreadLock"_n);
    self.attr("commands"_n) = master_class().attr("_emptyCommands"_n);

    O iodd = host();
    if (is_true(iodd))
        log_to(iodd.attr("_logger"_n), "info", "Created simulation master \"%s\".", address);

    // One set of per-port caches for driver and core.
    for (const char *cache : {"_inspLevels", "_portModes", "_dioModes"})
        self.attr(cache) = core.attr(cache);

    self.attr("setNumPorts"_n)(numPorts);
    self.attr("plugin"_n)();
    if (is_true(connect)) self.attr("connect"_n)(options);

    // Last, so that a failed construction leaves nothing registered.
    registry().attr("addMasterDriver"_n)(address, self);
}

// ---------------------------------------------------------------------------
// State

O checkComm(O self) {
    if (!is_true(self.attr("connected"_n)())) raise(ostrel_exc("MasterNotConnectedException"));
    if (!is_true(self.attr("pluggedin"_n)())) raise(ostrel_exc("CommunicationFailedError"));
    return py::none();
}

O isValid(O self) { return core_of(self).attr("isValid"_n)(); }
O checkValid(O self) { return core_of(self).attr("checkValid"_n)(); }
O plugin(O self) { return core_of(self).attr("plugin"_n)(); }
O pluggedin(O self) { return core_of(self).attr("pluggedin"_n)(); }
O unplug(O self, O force) { return core_of(self).attr("unplug"_n)(force); }
O connected(O self) { return self.attr("_connected"_n); }
O hasIolink(O self, O port) { return core_of(self).attr("hasIolink"_n)(port); }
O hasConnectionError(O self) { return core_of(self).attr("hasConnectionError"_n)(); }

// ---------------------------------------------------------------------------
// Disconnect

O disconnect(O self, O options, O force, O removeDriverOrigin, O check) {
    O core = core_of(self);
    O address = self.attr("address"_n);
    if (!is_true(removeDriverOrigin) && !is_true(core.attr("_connected"_n)))
        raise_driver_text(percent("Master \"%s\" already disconnected.", address));

    // Open device drivers refuse an unforced disconnect before anything is
    // stopped: a refused disconnect leaves the master connected and polling.
    self.attr("_disconnectMaster"_n)(options, force, removeDriverOrigin, "checkOnly"_a = true);

    master_life::disconnect_default(self, options, check);
    // From here every step runs even when one before it fails or is cut
    // short: driver and core end disconnected together, so that the master
    // can be connected again.
    Undo rest("finishing a simulated master disconnect", true);
    rest.step([&] { self.attr("_disconnectMaster"_n)(options, force, removeDriverOrigin); });
    rest.step([&] {
        self.attr("_connected"_n) = false;
        core.attr("_connected"_n) = false;
    });
    rest.step([&] {
        py::list undetermined;
        long long n = int_of(self.attr("numPorts"_n));
        for (long long i = 0; i < n; ++i) undetermined.append(-1);
        core.attr("_iolMode"_n) = undetermined;
    });
    rest.finish();
    return py::none();
}

// ---------------------------------------------------------------------------
// Text form and information

O repr(O self) { return core_of(self).attr("_getInfo"_n)("SimMasterDriver"); }

// None while not connected; an unplugged master cannot answer.
bool answerable(O self) {
    if (!is_true(self.attr("connected"_n)())) return false;
    if (!is_true(self.attr("pluggedin"_n)())) raise(ostrel_exc("CommunicationFailedError"));
    return true;
}

O getMasterInfo(O self) {
    if (!answerable(self)) return py::none();
    return core_of(self).attr("getMasterInfo"_n)();
}

O getDeviceInfo(O self, O ports, O identIndexes, O /*logger*/) {
    if (!answerable(self)) return py::none();
    return core_of(self).attr("getDeviceInfo"_n)(ports, identIndexes);
}

O getDevices(O self, O maxNum, O ports, O options) {
    check_comm(self);
    return core_of(self).attr("getDevices"_n)(maxNum, ports, options);
}

O getIoddMasterBridge(O self) { return core_of(self).attr("getIoddMasterBridge"_n)(); }

}  // namespace

void bind_object(O cls) {
    O none = py::none();
    auto A = [](const char *name) { return py::arg(name); };
    def(cls, "__init__", &init, A("baseDrv"), A("address") = none, A("options") = none,
        A("connect") = false, A("numPorts") = 16, A("masterEventMode") = "TMG");
    def(cls, "_checkComm", &checkComm);
    def(cls, "isValid", &isValid);
    def(cls, "checkValid", &checkValid);
    def(cls, "plugin", &plugin);
    def(cls, "pluggedin", &pluggedin);
    def(cls, "unplug", &unplug, A("force") = false);
    def(cls, "connected", &connected);
    def(cls, "hasIolink", &hasIolink, A("port"));
    def(cls, "hasConnectionError", &hasConnectionError);
    def(cls, "disconnect", &disconnect, A("options") = none, A("force") = false,
        A("removeDriverOrigin") = false, A("check") = false, py::doc("Disconnect from master."));
    def(cls, "__repr__", &repr);
    def(cls, "getMasterInfo", &getMasterInfo);
    def(cls, "getDeviceInfo", &getDeviceInfo, A("ports") = none,
        A("identIndexes") = builtin("range"_n)(16, 25), A("logger") = none);
    def(cls, "getDevices", &getDevices, A("maxNum") = 0, A("ports") = none, A("options") = none);
    def(cls, "getIoddMasterBridge", &getIoddMasterBridge);
}

}  // namespace sim_master

void define_sim_master_driver(py::module_ &m) {
    py::object cls = m.attr("SimMasterDriver"_n);
    sim_master::bind_object(cls);
    sim_master::bind_ports(cls);
    sim_master::bind_connect(cls);
    sim_master::bind_events(cls);
    sim_master::bind_ds(cls);
    sim_master::bind_data(cls);
    sim_master::bind_multidata(cls);
    sim_master::bind_devices(cls);
}

}  // namespace brevant::mirtane
