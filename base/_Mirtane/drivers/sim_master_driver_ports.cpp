// SimMasterDriver: port modes, port configuration and the device checks of a
// port. The core stores and applies the configuration; the driver adds the
// communication check, keeps the cached inspection level of each port and
// raises the error event the core asks for when a configuration rejects the
// plugged device.
#include "drivers/sim_master_driver.hpp"

namespace brevant::mirtane::sim_master {
namespace {

O setPortConfig(O self, O port, O pinCQ, O pinDIO, O inBytes, O outBytes, O dsCfg, O iolVer,
                O inspLevel, O vid, O did, O lastPort, O noLock) {
    check_comm(self);
    py::tuple answer = core_of(self).attr("setPortConfig"_n)(port, pinCQ, pinDIO, inBytes, outBytes,
                                                          dsCfg, iolVer, inspLevel, vid, did,
                                                          lastPort, noLock);
    if (answer.size() != 5) raise_driver("Unexpected port configuration answer of the master core");
    // The core's port (the caller's as an integer) names the event and the cache.
    O code = answer[0], p = answer[1];
    if (is_true(code))
        self.attr("triggerEvent"_n)(p, code, event_enum("EventType", "ERROR"),
                                  event_enum("EventMode", "APPEARED"));
    self.attr("_setCachedInspLevel"_n)(p, answer[2], answer[3], answer[4]);
    return py::none();
}

O getPortConfig(O self, O port) {
    check_comm(self);
    O core = core_of(self);
    O config = core.attr("getPortConfig"_n)(port);
    O p = py::int_(port);
    // A port beyond the last has no configuration to refresh the cache from.
    O levels = core.attr("_cfgInspLevel"_n);
    O n = py::int_(py::len(levels));
    if (p < n && !(p < -n))
        self.attr("_setCachedInspLevel"_n)(p, O(levels[p]), O(core.attr("_cfgVid"_n)[p]),
                                         O(core.attr("_cfgDid"_n)[p]));
    return config;
}

O getPortModes(O self, O ports) {
    check_comm(self);
    return core_of(self).attr("getPortModes"_n)(ports);
}

O setPortModes(O self, O ports, O pinCQ, O pinDIO, O dsCfg, O iolVer, O inspLevel, O vid, O did,
               O inBytes, O outBytes) {
    check_comm(self);
    master_class().attr("setPortModes"_n)(self, ports, pinCQ, pinDIO, dsCfg, iolVer, inspLevel, vid,
                                        did, inBytes, outBytes);
    return py::none();
}

O getPortMode(O self, O port, O noLock) {
    check_comm(self);
    return core_of(self).attr("getPortMode"_n)(port, noLock);
}

// Wrong by the port's inspection level, and not merely gone.
O isWrongDevice(O /*self*/, O iodd) {
    O wrong = iodd.attr("_checkInspectionLevelWrongDev"_n)();
    if (!is_true(wrong)) return wrong;
    return py::bool_(!is_true(iodd.attr("_checkLostDev"_n)()));
}

O getWrongDeviceInfo(O self, O port) { return self.attr("_wrongDevice"_n).attr("get"_n)(port); }

O getLostDeviceInfo(O self, O port) {
    return self.attr("_lostDevice"_n).attr("get"_n)(port, false);
}

}  // namespace

void bind_ports(O cls) {
    O none = py::none();
    auto A = [](const char *name) { return py::arg(name); };
    O dsDefault = master_enum("DataStorageCfg", "DISABLED");
    O iolDefault = master_enum("IolVersion", "IOL_11");
    O inspDefault = master_enum("InspectionLevel", "NO_CHECK");
    def(cls, "setPortConfig", &setPortConfig, A("port"), A("pinCQ") = none, A("pinDIO") = none,
        A("inBytes") = 32, A("outBytes") = 32, A("dsCfg") = dsDefault, A("iolVer") = iolDefault,
        A("inspLevel") = inspDefault, A("vid") = 0, A("did") = 0, A("lastPort") = true,
        A("noLock") = false);
    def(cls, "getPortConfig", &getPortConfig, A("port"));
    def(cls, "getPortModes", &getPortModes, A("ports") = none);
    def(cls, "setPortModes", &setPortModes, A("ports"), A("pinCQ") = none, A("pinDIO") = none,
        A("dsCfg") = dsDefault, A("iolVer") = iolDefault, A("inspLevel") = inspDefault,
        A("vid") = 0, A("did") = 0, A("inBytes") = 32, A("outBytes") = 32);
    def(cls, "getPortMode", &getPortMode, A("port"), A("noLock") = false);
    def(cls, "isWrongDevice", &isWrongDevice, A("iodd"));
    def(cls, "_getWrongDeviceInfo", &getWrongDeviceInfo, A("port"));
    def(cls, "getLostDeviceInfo", &getLostDeviceInfo, A("port"));
}

}  // namespace brevant::mirtane::sim_master
