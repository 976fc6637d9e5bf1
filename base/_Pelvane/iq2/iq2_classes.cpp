// The IQ2 family over Ethernet and USB: the comm and base mixins, the master
// core with its ISDU error table and command set, and for each transport the
// base, master and device driver (the USB master with its error texts).
#include "pelvane.hpp"

namespace brevant::pelvane {

namespace {

// The standard master error types, then the IQ2 additions; the entry
// dictionaries are shared with the two tables, which stay as they are.
py::object isdu_errors(py::object common_master) {
    py::object tables = common_master.attr("_isduErrors"_n);
    py::object merged = import("builtins"_n).attr("dict"_n)(tables[py::str("STD")]);
    merged.attr("update"_n)(tables[py::str("IQ2")]);
    return merged;
}

py::dict usb_errors() {
    struct Row {
        int code;
        const char *text;
    };
    static const Row rows[] = {
        {0x1201, "RS232 interbyte timeout"},
        {0x1202, "SSP interbyte timeout"},
        {0x1203, "checksum error"},
        {0x1204, "unknown command"},
        {0x1205, "illegal command data"},
        {0x1301, "bootloader error (no details)"},
        {0x1401, "fast download answer interbyte timeout (1 msec)"},
        {0x1402, "fast download answer in process"},
        {0x1501, "iq parameter does not exist"},
        {0x1502, "iq parameter access denied"},
        {0x1503, "iq parameter value out of range"},
        {0x1601, "master appl state conflict"},
        {0x1602, "wrong data length"},
        {0x1603, "no such master iq command"},
        {0x1701, "device appl state conflict"},
        {0x1702, "wrong data length"},
        {0x1703, "no such device iq command"},
        {0x1704, "ISDU internal error"},
        {0x1705, "ISDU does not exist"},
        {0x1706, "ISDU is locked"},
        {0x1707, "ISDU access denied"},
        {0x1708, "ISDU subindex is not available"},
        {0x1709, "ISDU value out of range"},
        {0x170A, "ISDU length underrun"},
        {0x170B, "ISDU length overrun"},
        {0x170C, "ISDU value underrun"},
        {0x170D, "ISDU value overrun"},
        {0x170E, "ISDU is unavaliable"},
        {0x170F, "ISDU is temporary unavaliable"},
        {0x1710, "ISDU inconsistent set"},
        {0x1801, "service mode common test error"},
        {0x1802, "no such service mode command"},
        {0x1803, "wrong RAM/ROM address"},
        {0x1804, "ZMD access error"},
    };
    py::dict errors;
    for (const auto &r : rows) errors[py::int_(r.code)] = r.text;
    return errors;
}

}  // namespace

void define_iq2_classes(py::module_ &m) {
    ClassBody comm("Iq2CommDriver");
    comm.nested_port_status(m.attr("DrvEnum"_n));
    auto Iq2CommDriver = comm.make(m, py::tuple(), "IQ2 communication driver.");

    // Marks both IQ2 base drivers.
    auto Iq2BaseDriver = define_class(m, "Iq2BaseDriver", py::tuple(), "IQ2 base driver.");
    auto Iq2IpCommDriver = define_class(m, "Iq2IpCommDriver",
                                        bases({Iq2CommDriver, m.attr("IpCommDriver"_n)}),
                                        "IQ2 IP comm driver.");
    auto Iq2IpBaseDriver = define_class(m, "Iq2IpBaseDriver",
                                        bases({m.attr("UdpBaseDriver"_n), m.attr("IoddBaseDriver"_n),
                                               Iq2BaseDriver, Iq2IpCommDriver}),
                                        "IQ2 IP base driver.");
    def_driver_name(Iq2IpBaseDriver, "IQ2-IP");
    def_names_class(Iq2IpBaseDriver, "getMasterDriverType", "Iq2IpMasterDriver");

    ClassBody core("Iq2MasterDriver");
    core.set("isduErrorsDef", isdu_errors(m.attr("CommonMasterDriver"_n)));
    core.nested("Iq2MasterCommands", m.attr("IoddMasterDriver"_n).attr("IpMasterCommands"_n),
                "IQ2 master commands");
    auto Iq2MasterDriver =
        core.make(m, m.attr("CommonMasterDriver"_n), "IQ2 master communication driver.");

    auto Iq2IpMasterDriver =
        define_class(m, "Iq2IpMasterDriver", bases({m.attr("TcpMasterDriver"_n), Iq2MasterDriver}),
                     "IQ2 IP master.");
    def_seconds(Iq2IpMasterDriver, "getMinEventCheckPeriod", 1.0);
    def_driver_name_of(Iq2IpMasterDriver, "Iq2IpBaseDriver");
    def_names_class(Iq2IpMasterDriver, "getBaseDriverType", "Iq2IpBaseDriver");
    def_names_class(Iq2IpMasterDriver, "getDriverType", "Iq2Ip");

    auto Iq2Ip = define_class(m, "Iq2Ip", m.attr("CommonDrv"_n), "IQ2 IP driver.");
    def_names_class(Iq2Ip, "getBaseDriverType", "Iq2IpBaseDriver");
    def_names_class(Iq2Ip, "getMasterDriverType", "Iq2IpMasterDriver");

    auto Iq2UsbSerialBaseDriver =
        define_class(m, "Iq2UsbSerialBaseDriver", bases({m.attr("SerialBaseDriver"_n), Iq2BaseDriver}),
                     "IQ2 USB base driver.");
    def_driver_name(Iq2UsbSerialBaseDriver, "IQ2-USB");
    def_names_class(Iq2UsbSerialBaseDriver, "getMasterDriverType", "Iq2UsbSerialMasterDriver");

    auto Iq2UsbCommDriver = define_class(m, "Iq2UsbCommDriver",
                                         bases({m.attr("UsbCommDriver"_n), Iq2CommDriver}),
                                         "IQ2 USB comm driver.");

    ClassBody usb("Iq2UsbSerialMasterDriver");
    usb.set("_errors", usb_errors());
    auto Iq2UsbSerialMasterDriver = usb.make(
        m, bases({m.attr("UsbSerialMasterDriver"_n), Iq2MasterDriver, Iq2UsbCommDriver}),
        "IQ2 USB master driver.");
    def_seconds(Iq2UsbSerialMasterDriver, "getDefaultEventCheckPeriod", 0.25);
    def_seconds(Iq2UsbSerialMasterDriver, "getMinEventCheckPeriod", 0.15);
    def_driver_name_of(Iq2UsbSerialMasterDriver, "Iq2UsbSerialBaseDriver");
    def_names_class(Iq2UsbSerialMasterDriver, "getBaseDriverType", "Iq2UsbSerialBaseDriver");
    def_names_class(Iq2UsbSerialMasterDriver, "getDriverType", "Iq2UsbSerial");

    auto Iq2UsbSerial =
        define_class(m, "Iq2UsbSerial", m.attr("UsbSerial"_n), "IQ2 USB IO-Link driver.");
    def_names_class(Iq2UsbSerial, "getBaseDriverType", "Iq2UsbSerialBaseDriver");
    def_names_class(Iq2UsbSerial, "getMasterDriverType", "Iq2UsbSerialMasterDriver");
}

}  // namespace brevant::pelvane
