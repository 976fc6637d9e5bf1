// SimMasterDriver: connecting and reconnecting a simulated master, and its
// number of ports.
#include "drivers/sim_master_driver.hpp"

#include "master_life.hpp"

#include <functional>
#include <vector>

namespace brevant::mirtane::sim_master {
namespace {

constexpr long long max_ports = 1024;

// ---------------------------------------------------------------------------
// Connection

void activate_ports(O self, O options) {
    O mode = master_class().attr("Mode"_n).attr("fromStr"_n)(options.attr("get"_n)("portMode", "operate"));
    py::list modes(self.attr("getPortModes"_n)(py::none()));
    O setPortConfig = self.attr("setPortConfig"_n);
    for (size_t port = 0; port < py::len(modes); ++port)
        if (!is_true(O(modes[port]).attr("activated"_n)())) setPortConfig(port, mode);
}

O connect(O self, O options, O check, O activatePorts) {
    self.attr("checkValid"_n)();
    O core = core_of(self);
    O address = self.attr("address"_n);
    if (!is_true(core.attr("_pluggedin"_n))) raise(ostrel_exc("SimNotPluggedinException"));
    if (is_true(core.attr("_connected"_n)))
        raise_driver_text(py::str("Master already connected: ") + text(address));

    O start = now();
    if (options.is_none()) options = py::dict();
    self.attr("_connected"_n) = true;
    core.attr("_connected"_n) = true;
    bool registering = false, timer = false;
    try {
        // Only the exact text "off" turns activation off; a false argument
        // leaves the ports as they are, as with every other master.
        O wanted = options.attr("get"_n)("activatePorts", "on");
        if (is_true(activatePorts) && !wanted.equal(py::str("off"))) activate_ports(self, options);
        // Marked before the call: the registry registers first and then logs
        // through the host, which a Ctrl-C can cut short.
        registering = true;
        registry().attr("addActiveMasterDriver"_n)(address, self);
        // A statistics failure must not leave a master connected and
        // registered without its event timer.
        self.attr("_connectStat"_n)(now() - start);
        if (!is_true(check)) {
            ThreadLock hold(self);
            timer = true;
            self.attr("_setupEventTimer"_n)();
        }
    } catch (py::error_already_set &) {
        Undo undo("undoing a failed simulated master connect");
        if (timer)
            undo.step([&] {
                if (O(self.attr("_eventTimer"_n)).is_none()) return;
                ThreadLock hold(self);
                self.attr("_stopEventTimer"_n)();
            });
        undo.step([&] {
            self.attr("_connected"_n) = false;
            core.attr("_connected"_n) = false;
        });
        // Whatever registration this connect made, by the driver's identity.
        if (registering)
            undo.step([&] {
                if (master_life::registered_as_active(self, address))
                    registry().attr("removeActiveMasterDriver"_n)(address, false);
            });
        undo.finish();
        throw;
    }
    return py::none();
}

// A simulated master has no link to re-open: it is there while plugged in.
O reconnect(O self, O /*options*/) {
    ThreadLock hold(self);
    if (is_true(self.attr("pluggedin"_n)())) return py::none();
    O info = core_of(self).attr("getCachedMasterInfo"_n)();
    raise_driver_text(py::str("Master not found: ") + text(self.attr("address"_n)) + py::str(" - ") +
                      text(info.attr("get"_n)("Product Name")) + py::str(" (") +
                      text(info.attr("get"_n)("Product Code")) + py::str(")"));
}

// ---------------------------------------------------------------------------
// Port count

// One per-port list and the value a new port gets in it.
struct PortList {
    O list;
    std::function<O()> fresh;
};

std::vector<PortList> port_lists(O self) {
    O core = core_of(self);
    O none = py::none();
    auto value = [](O v) { return [v]() { return v; }; };
    std::vector<PortList> lists{
        {core.attr("_iolMode"_n), value(py::int_(-1))},
        {core.attr("_cfgPortMode"_n), value(master_enum("Mode", "INACTIVE"))},
        {core.attr("_cfgDioMode"_n), value(master_enum("DioMode", "INPUT"))},
        {core.attr("_cfgDsMode"_n), value(master_enum("DataStorageCfg", "DISABLED"))},
        {core.attr("_cfgIolRev"_n), value(master_enum("IolVersion", "IOL_11"))},
        {core.attr("_cfgInspLevel"_n), value(master_enum("InspectionLevel", "NO_CHECK"))},
        {core.attr("_cfgVid"_n), value(py::int_(0))},
        {core.attr("_cfgDid"_n), value(py::int_(0))},
        {core.attr("_cfgPdInBytes"_n), value(py::int_(32))},
        {core.attr("_cfgPdOutBytes"_n), value(py::int_(32))},
        {core.attr("_dataStorage"_n), value(none)},
        // Changed in place per port, so each port gets a list of its own.
        {core.attr("evPdOutStatus"_n), []() -> O {
             py::list pair;
             pair.append(false);
             pair.append(true);
             return pair;
         }},
        {core.attr("pdOut"_n), []() -> O { return builtin("bytearray"_n)(1); }},
        {core.attr("_digitalOutput"_n), value(py::int_(0))},
        // The three caches are the core's lists too: changed once, here.
        {self.attr("_inspLevels"_n), value(none)},
        {self.attr("_portModes"_n), value(none)},
        {self.attr("_dioModes"_n), value(none)},
        {self.attr("events"_n), value(none)},
        {self.attr("eventCounters"_n), value(py::int_(0))},
    };
    // The event collections and their pop positions exist only once events
    // were filed; the timer indexes both by port.
    O collections = self.attr("_eventCollections"_n);
    if (py::isinstance<py::list>(collections) && py::len(collections) > 0)
        lists.push_back({collections, value(none)});
    O fifo = self.attr("eventCollectionFifo"_n);
    if (py::isinstance<py::list>(fifo) && py::len(fifo) > 0)
        lists.push_back({fifo, value(py::int_(0))});
    return lists;
}

O setNumPorts(O self, O numPorts) {
    long long wanted = int_of(numPorts);
    if (wanted > max_ports) raise_talvox(py::str("Max. number of ports exceeded (max. 1024)"));
    if (wanted < 0)
        raise_talvox(py::str("Number of ports must not be negative: ") + text(numPorts));
    long long current = int_of(self.attr("numPorts"_n));

    if (wanted < current) {
        O occupied = core_of(self).attr("_simDeviceDrivers"_n);
        if (py::len(occupied) > 0) {
            O highest = builtin("max"_n)(occupied);
            if (!(py::int_(wanted) > highest))
                raise_talvox(py::str("Cannot remove connected ports. Please disconnect them first."));
        }
    }

    for (auto &entry : port_lists(self)) {
        O list = entry.list;
        for (long long p = current; p < wanted; ++p) list.attr("append"_n)(entry.fresh());
        for (long long p = wanted; p < current; ++p) list.attr("pop"_n)();
    }

    if (wanted < current) {
        // Events of removed ports can no longer be read: their order entries go too.
        ThreadLock hold(self);
        O order = self.attr("eventOrder"_n);
        py::list kept;
        for (auto port : order)
            if (!PyLong_Check(port.ptr()) || py::int_(wanted) > py::reinterpret_borrow<O>(port))
                kept.append(port);
        order.attr("clear"_n)();
        order.attr("extend"_n)(kept);
    }

    self.attr("numPorts"_n) = py::int_(wanted);
    core_of(self).attr("numPorts"_n) = py::int_(wanted);
    return py::none();
}

}  // namespace

void bind_connect(O cls) {
    O none = py::none();
    auto A = [](const char *name) { return py::arg(name); };
    def(cls, "connect", &connect, A("options") = none, A("check") = false,
        A("activatePorts") = true);
    def(cls, "reconnect", &reconnect, A("options") = none);
    def(cls, "setNumPorts", &setNumPorts, A("numPorts"));
}

}  // namespace brevant::mirtane::sim_master
