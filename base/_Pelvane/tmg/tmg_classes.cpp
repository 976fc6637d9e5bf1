// The TMG family over Ethernet: the protocol core TmgMasterDriver with its port
// commands, the TMG comm mixins, the base driver with its telegram payloads and
// port-mode tables, the master driver with its command set, the Balluff
// web-server master and the device driver.
#include "pelvane.hpp"

#include <string>

namespace brevant::pelvane {

namespace {

// The port-mode codes of the TMG port-configuration telegram. An entry is a
// plain code (detail 0) or a (code, detail) pair; a third element marks the
// mode a code stands for when the master reports a detail no entry knows.
py::dict tmg_mode_map(py::object modes, bool pin2) {
    py::object none = py::none();
    auto mode = [&](const char *name) { return modes.attr(name); };
    py::dict map;
    map[none] = 15;
    if (pin2) {
        map[mode("DISABLED")] = 0;
        map[mode("INPUT")] = py::make_tuple(3, 0, "def");
        map[mode("DIAGNOSTIC_INPUT")] = py::make_tuple(3, 1);
        map[mode("INVERTED_INPUT")] = py::make_tuple(3, 2);
        map[mode("OUTPUT")] = 4;
    } else {
        map[mode("INACTIVE")] = 0;
        map[mode("PREOPERATE")] = 1;
        map[mode("SIO_INPUT")] = py::make_tuple(3, 0, "def");
        map[mode("SIO_DIAGNOSTIC_INPUT")] = py::make_tuple(3, 1);
        map[mode("SIO_INVERTED_INPUT")] = py::make_tuple(3, 2);
        map[mode("SIO_OUTPUT")] = 4;
        map[mode("PREOPERATE_FALLBACK")] = 10;
        map[mode("OPERATE_FALLBACK")] = 11;
        map[mode("OPERATE")] = 12;
        map[mode("FALLBACK")] = 13;
    }
    return map;
}

}  // namespace

void define_tmg_classes(py::module_ &m) {
    py::object IoddMasterDriver = m.attr("IoddMasterDriver"_n);
    py::object IntEnum = m.attr("IntEnum"_n);

    ClassBody core("TmgMasterDriver");
    core.nested_enum("PortCommand", IntEnum,
                     "Commands which are used to switch the actual state of a port via the\n"
                     "        function SM_SetCommand.\n"
                     "        Note that not all state changes are allowed at any time",
                     {{"INACTIVE", 0}, {"IO_LINK", 1}, {"SIO_INPUT", 3}, {"SIO_OUTPUT", 4},
                      {"FALLBACK", 5}, {"PD_OUT_VALID", 6}, {"PD_OUT_INVALID", 7},
                      {"OPERATE", 8}, {"RESTART", 9}});
    auto TmgMasterDriver =
        core.make(m, m.attr("CommonMasterDriver"_n), "TMG master communication driver.");

    auto TmgCommDriver = define_class(m, "TmgCommDriver", py::tuple(), "TMG communication driver.");
    auto TmgIpCommDriver = define_class(m, "TmgIpCommDriver",
                                        bases({TmgCommDriver, m.attr("IpCommDriver"_n)}),
                                        "TMG IP communication driver.");

    // The connect telegram carries the tool text; discovery wraps it.
    const std::string dtool = "RI-Dovi-Radari-Rade";
    ClassBody base("TmgIpBaseDriver");
    base.set("_dtool", py::bytes(dtool));
    base.set("_discovery",
             py::bytes(std::string("\x00\x10", 2) + dtool + std::string("-Device-Discovery\0", 18)));
    base.set("_modeCQmap", tmg_mode_map(IoddMasterDriver.attr("Mode"_n), false));
    base.set("_modeDIOmap", tmg_mode_map(IoddMasterDriver.attr("DioMode"_n), true));
    auto TmgIpBaseDriver =
        base.make(m, bases({m.attr("HttpBaseDriver"_n), m.attr("UdpBaseDriver"_n), TmgIpCommDriver}),
                  "TMG IP base driver.");
    def_driver_name(TmgIpBaseDriver, "TMG-IP");
    def_names_class(TmgIpBaseDriver, "getMasterDriverType", "TmgIpMasterDriver");

    ClassBody master("TmgIpMasterDriver");
    auto TmgIpMasterCommands = master.nested("TmgIpMasterCommands",
                                             IoddMasterDriver.attr("IpMasterCommands"_n),
                                             "TMG-IP master commands.");
    auto TmgIpMasterDriver =
        master.make(m, bases({m.attr("IpMasterDriver"_n), TmgMasterDriver}), "TMG IP master.");
    def_driver_name_of(TmgIpMasterDriver, "TmgIpBaseDriver");
    def_names_class(TmgIpMasterDriver, "getBaseDriverType", "TmgIpBaseDriver");
    def_names_class(TmgIpMasterDriver, "getDriverType", "TmgIp");

    ClassBody balluff("BalluffMasterDriver");
    auto V1 = balluff.nested("BalluffMasterCommandsV1", TmgIpMasterCommands,
                             "Balluff master commands V1.\n\n"
                             "        The commands of Balluff masters with a web version below 2.0,\n"
                             "        additionally to those of TmgIpMasterDriver.TmgIpMasterCommands.\n"
                             "        ");
    balluff.nested("BalluffMasterCommandsV2", V1, "Balluff V2 master commands additionally to V1.");
    auto BalluffMasterDriver = balluff.make(m, TmgIpMasterDriver, "Balluff webserver master.");
    def_driver_name(BalluffMasterDriver, "Balluff");

    auto TmgIp = define_class(m, "TmgIp", m.attr("CommonDrv"_n), "TMG IP driver.");
    def_names_class(TmgIp, "getBaseDriverType", "TmgIpBaseDriver");
    def_names_class(TmgIp, "getMasterDriverType", "TmgIpMasterDriver");
}

}  // namespace brevant::pelvane
