// Port arguments and per-port results of IoddMasterDriver, port modes, port
// configuration of several ports and the per-port configuration caches.
//
// A port argument is None (all ports), one number, or a collection; negative
// numbers count from the end. One value comes back only when the caller named
// one port by a plain number.
#include "master/master_core.hpp"

namespace brevant::master_core {
namespace {

using O = py::object;

bool is_list(O obj) { return is_true(ostrel().attr("is_list"_n)(obj)); }

py::list port_range(O count) {
    return py::list(import("builtins"_n).attr("range"_n)(count));
}

// ---------------------------------------------------------------------------
// Port arguments

O parsePorts(O self, O ports, O data) {
    if (ports.is_none()) {
        O count = py::isinstance<py::list>(data) ? O(py::int_(py::len(data)))
                                                 : O(self.attr("numPorts"_n));
        return port_range(count);
    }
    py::list result;
    if (is_list(ports)) {
        for (auto p : ports) result.append(py::int_(py::reinterpret_borrow<O>(p)));
    } else {
        result.append(py::int_(ports));
    }
    O num = self.attr("numPorts"_n);
    O zero = py::int_(0), low = zero - num;
    for (size_t i = 0; i < py::len(result); ++i) {
        O p = result[i];
        if (p < zero && p >= low) result[i] = p + num;
    }
    return result;
}

O getPorts(O self, O onlyConnected) {
    O all = port_range(self.attr("numPorts"_n));
    if (onlyConnected.is_none()) return all;
    O registered = registry().attr("getPorts"_n)(self.attr("address"_n));
    py::list listed(registered.attr("keys"_n)());
    if (is_true(onlyConnected)) return listed;
    py::list free;
    for (auto p : all)
        if (!listed.contains(p)) free.append(p);
    return free;
}

O isMultiPorts(O self, O ports) {
    O num = self.attr("numPorts"_n);
    if (!(num > py::int_(1))) return py::bool_(false);
    if (ports.is_none()) return py::bool_(true);
    return py::bool_(is_list(ports) && py::len(ports) > 1);
}

O isSinglePortRet(O ret, O ports) {
    bool number = py::isinstance<py::int_>(ports) || py::isinstance<py::float_>(ports);
    return py::bool_(number && py::len(ret) == 1);
}

O getMultiDataPort(O func, O args) {
    O device = global("MultiDataFunc").attr("DEVICE"_n);
    if (is_true(func & device)) {
        O dev = args[py::int_(0)];
        py::list ports;
        ports.append(dev.attr("port"_n)[py::int_(1)]);
        return py::make_tuple(ports, dev);
    }
    return py::make_tuple(args[py::int_(0)], py::none());
}

// ---------------------------------------------------------------------------
// Port modes and configuration

O setPortModes(O self, O ports, O pinCQ, O pinDIO, O dsCfg, O iolVer, O inspLevel, O vid, O did,
               O inBytes, O outBytes) {
    py::list selected(self.attr("_parsePorts"_n)(ports));
    // An empty selection (a master whose ports are not known yet) has nothing to set.
    size_t n = py::len(selected);
    O setPortConfig = self.attr("setPortConfig"_n);
    for (size_t i = 0; i < n; ++i)
        setPortConfig(selected[i], pinCQ, pinDIO, inBytes, outBytes, dsCfg, iolVer, inspLevel,
                      vid, did, "lastPort"_a = (i + 1 == n));
    return py::none();
}

O getPortModes(O self, O ports) {
    py::list modes;
    O getPortMode = self.attr("getPortMode"_n);
    for (auto p : self.attr("_parsePorts"_n)(ports)) modes.append(getPortMode(p));
    if (is_true(self.attr("isSinglePortRet"_n)(modes, ports))) return modes[0];
    return modes;
}

// A cache entry still None is filled by reading the port's configuration,
// which the family's getPortConfig records in all three caches.
O cached(O self, O port, const char *cache) {
    O entry = self.attr(cache)[port];
    if (!entry.is_none()) return entry;
    self.attr("getPortConfig"_n)(port);
    return self.attr(cache)[port];
}

O getCachedPortMode(O self, O port) { return cached(self, port, "_portModes"); }
O getCachedDioMode(O self, O port) { return cached(self, port, "_dioModes"); }
O getCachedInspectionLevel(O self, O port) { return cached(self, port, "_inspLevels"); }

O setCachedInspLevel(O self, O port, O inspLevel, O vid, O did) {
    if (inspLevel.is_none() || vid.is_none() || did.is_none()) return py::none();
    O levels = self.attr("_inspLevels"_n);
    if (inspLevel.equal(py::int_(0)))
        levels[port] = py::tuple();
    else
        levels[port] = py::make_tuple(vid, did);
    return py::none();
}

O hasIolink(O self, O port) {
    if (!is_true(self.attr("_connected"_n))) return py::int_(-1);
    O mode = self.attr("_portModes"_n)[port];
    if (mode.is_none()) mode = self.attr("getPortMode"_n)(port);
    return self.attr("_hasIolink"_n)(mode);
}

}  // namespace

void define_master_ports(py::module_ &m) {
    py::object cls = m.attr("IoddMasterDriver"_n);
    O none = py::none();
    auto A = [](const char *name) { return py::arg(name); };

    def(cls, "_parsePorts", &parsePorts, A("ports"), A("data") = none);
    def(cls, "_getPorts", &getPorts, A("onlyConnected") = none);
    def(cls, "_isMultiPorts", &isMultiPorts, A("ports"));
    def_static(cls, "isSinglePortRet", &isSinglePortRet, A("ret"), A("ports"));
    def_static(cls, "_getMultiDataPort", &getMultiDataPort, A("func"), A("args"));

    O modeDefaults = cls.attr("DataStorageCfg"_n).attr("DISABLED"_n);
    O iolDefault = cls.attr("IolVersion"_n).attr("IOL_11"_n);
    O inspDefault = cls.attr("InspectionLevel"_n).attr("NO_CHECK"_n);
    def(cls, "setPortConfig", &abstract_op<O, O, O, O, O, O, O, O, O, O, O, O, O>, A("port"),
        A("pinCQ") = none, A("pinDIO") = none, A("inBytes") = 32, A("outBytes") = 32,
        A("dsCfg") = modeDefaults, A("iolVer") = iolDefault, A("inspLevel") = inspDefault,
        A("vid") = 0, A("did") = 0, A("lastPort") = true, A("noLock") = false,
        A("check") = true);
    def(cls, "setPortModes", &setPortModes, A("ports"), A("pinCQ") = none, A("pinDIO") = none,
        A("dsCfg") = modeDefaults, A("iolVer") = iolDefault, A("inspLevel") = inspDefault,
        A("vid") = 0, A("did") = 0, A("inBytes") = 32, A("outBytes") = 32,
        py::doc("Set port(s) mode."));
    def(cls, "getPortModes", &getPortModes, A("ports") = none);
    def(cls, "getCachedPortMode", &getCachedPortMode, A("port"),
        py::doc("Get cached port mode (pin 4)"));
    def(cls, "getCachedDioMode", &getCachedDioMode, A("port"),
        py::doc("Get cached DIO mode (pin 2)"));
    def(cls, "getCachedInspectionLevel", &getCachedInspectionLevel, A("port"),
        py::doc("Get cached inspection level (vid, did)."));
    def(cls, "_setCachedInspLevel", &setCachedInspLevel, A("port"), A("inspLevel"), A("vid"),
        A("did"));
    def(cls, "hasIolink", &hasIolink, A("port"));
}

}  // namespace brevant::master_core
