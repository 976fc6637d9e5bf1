// The Turck family: the base driver with the bit-reversal table of its frame
// CRC, the master driver with its own master-event texts and command set, and
// the device driver.
#include "pelvane.hpp"

namespace brevant::pelvane {

namespace {

// Entry i is the byte i with its bit order reversed.
py::tuple reflect_table() {
    py::tuple table(256);
    for (unsigned i = 0; i < 256; ++i) {
        unsigned r = 0;
        for (unsigned bit = 0; bit < 8; ++bit)
            if (i & (1u << bit)) r |= 0x80u >> bit;
        table[i] = py::int_(r);
    }
    return table;
}

// The Turck master's own event codes, and the ISDU error ranges by
// (value, mask) with a placeholder for the index. The TMG master-event texts
// join the first table when the module has loaded.
py::tuple own_master_events() {
    py::dict codes;
    codes[py::int_(0xFFE1)] = "Address increment error";
    codes[py::int_(0xFFE2)] = "Access outside PD length";
    codes[py::int_(0xFFE3)] = "Incomplete PD length";
    codes[py::int_(0xFFE4)] = "Read at input length 0";
    codes[py::int_(0xFFE5)] = "Write at output length 0";
    codes[py::int_(0xFF21)] = "Device (re-)connected, perhaps port configuration changed";
    codes[py::int_(0xFF22)] = "Device communication lost - connect device";
    codes[py::int_(0xFF23)] = "Data storage identification mismatch - Device exchange";
    codes[py::int_(0xFF24)] = "Data storage buffer overflow - Device exchange";
    codes[py::int_(0xFF25)] = "Data storage parameter access denied - Unlock Data storage lock";
    codes[py::int_(0xFF31)] = "Incorrect event signalling";
    codes[py::int_(0xFF91)] = "Data storage upload request";
    py::dict ranges;
    ranges[py::make_tuple(0xC000, 0xF000)] = "ISDU write error with index %s";
    ranges[py::make_tuple(0xD000, 0xF000)] = "ISDU read error with index %s";
    return py::make_tuple(codes, ranges);
}

}  // namespace

void define_turck_classes(py::module_ &m) {
    ClassBody base("TurckIpBaseDriver");
    base.set("REFLECT_TABLE", reflect_table());
    auto TurckIpBaseDriver = base.make(
        m, bases({m.attr("HttpBaseDriver"_n), m.attr("UdpBaseDriver"_n), m.attr("IpCommDriver"_n)}),
        "Turck IP base driver.");
    def_driver_name(TurckIpBaseDriver, "Turck-IP");
    def_names_class(TurckIpBaseDriver, "getMasterDriverType", "TurckIpMasterDriver");

    ClassBody master("TurckIpMasterDriver");
    master.set("_masterEventsOwn", own_master_events());
    master.nested("TurckMasterCommands", m.attr("IoddMasterDriver"_n).attr("IpMasterCommands"_n),
                  "Turck master commands.\n\n"
                  "        .. versionadded:: 1.7.0\n"
                  "        ");
    auto TurckIpMasterDriver = master.make(
        m, bases({m.attr("TcpMasterDriver"_n), m.attr("CommonMasterDriver"_n)}), "Turck IP master.");
    def_driver_name_of(TurckIpMasterDriver, "TurckIpBaseDriver");
    def_names_class(TurckIpMasterDriver, "getBaseDriverType", "TurckIpBaseDriver");
    def_names_class(TurckIpMasterDriver, "getDriverType", "TurckIp");

    auto TurckIp = define_class(m, "TurckIp", m.attr("CommonDrv"_n), "Turck IP driver.");
    def_names_class(TurckIp, "getBaseDriverType", "TurckIpBaseDriver");
    def_names_class(TurckIp, "getMasterDriverType", "TurckIpMasterDriver");
}

}  // namespace brevant::pelvane
