// The ifm family over Ethernet and the ifm core it shares with USB: the comm
// mixin with its duration and port-status enumerations, the base mixin, the
// base driver with its response codes, the master driver with its tree
// address constants and command set, the Ethernet master and device driver.
#include "pelvane.hpp"

namespace brevant::pelvane {

namespace {

py::dict response_codes() {
    struct Row {
        int code;
        const char *text, *description;
    };
    static const Row rows[] = {
        {200, "OK", "Request successfully processed"},
        {230, "OK but needs reboot",
         "Request successfully processed; IO-Link master must be restarted"},
        {231, "OK but block request not finished",
         "Request successfully processed; blockwise request, but not yet finished"},
        {232, "Data has been accepted, but internally modified",
         "New values have been accepted, but were adjusted by the IO-Link master (Master cycle "
         "time)"},
        {233,
         "IP settings (of IoT-Port) have been updated. Application needs to reload device. Wait "
         "at least 1 second before reloading device.",
         "IP settings have been successfully changed, IO-Link master will be reloaded; wait for "
         "at least 1 second"},
        {400, "Bad request", "Invalid request"},
        {401, "Unauthorized", "Non authorised request"},
        {403, "Forbidden", "Forbidden request"},
        {404, "Service not found", "Service not found"},
        {500, "Internal Server Error", "Internal fault"},
        {503, "Service Unavailable",
         "The service is not available (e. g. IO-Link port in wrong operating mode; no IO-Link "
         "device at IO-Link port)"},
        {530, "The requested data is invalid", "Invalid process data"},
        {531, "IO-Link error", "Error in IO-Link Master / device"},
        {532, "PLC connected Error",
         "Error while setting data, because IO-Link master is still connected to fieldbus PLC"},
    };
    py::dict codes;
    for (const auto &r : rows) codes[py::int_(r.code)] = py::make_tuple(r.text, r.description);
    return codes;
}

}  // namespace

void define_ifm_classes(py::module_ &m) {
    ClassBody comm("IfmCommDriver");
    py::dict durations;
    durations["LIFETIME"] = "lifetime";
    durations["UPTIME"] = "uptime";
    durations["ONCE"] = "once";
    comm.nested("Duration", m.attr("DrvStrEnum"_n),
                "How long a written value or a notification subscription lasts.", durations);
    comm.nested_port_status(m.attr("DrvEnum"_n));
    auto IfmCommDriver = comm.make(m, py::tuple(), "ifm communication driver.");

    auto IfmBaseDriver = define_class(m, "IfmBaseDriver", py::tuple(), "ifm base driver.");
    auto IfmIpCommDriver = define_class(m, "IfmIpCommDriver",
                                        bases({IfmCommDriver, m.attr("IpCommDriver"_n)}),
                                        "ifm IP comm driver.");

    ClassBody base("IfmIpBaseDriver");
    // Time-out of the tree request, for every ifm base driver of the process.
    base.set("_discoverTimeout", 5.0);
    base.set("_codes", response_codes());
    auto IfmIpBaseDriver = base.make(m,
                                     bases({m.attr("HttpBaseDriver"_n),
                                            m.attr("TcpListenerBaseDriver"_n), IfmBaseDriver,
                                            IfmIpCommDriver}),
                                     "ifm IP base driver.");
    def_driver_name(IfmIpBaseDriver, "ifm-IP");
    def_names_class(IfmIpBaseDriver, "getMasterDriverType", "IfmIpMasterDriver");

    // The heads of the tree addresses of ports, devices, events, timers and
    // the IoT setup.
    ClassBody master("IfmMasterDriver");
    master.set("STR_IOT_SETUP", "iotsetup");
    master.set("STR_IOLINK_MASTER", "/iolinkmaster/");
    master.set("STR_IOLINK_DEVICE", "iolinkdevice/");
    master.set("STR_IOLINK_EVENT", "iolinkevent");
    master.set("STR_COUNTER", "counter");
    master.nested("IfmMasterCommands", m.attr("IoddMasterDriver"_n).attr("IpMasterCommands"_n),
                  "ifm master commands.\n\n"
                  "        The vendor commands of ifm masters over Ethernet and USB.\n"
                  "        ");
    auto IfmMasterDriver =
        master.make(m, m.attr("CommonMasterDriver"_n), "ifm master communication driver.");

    auto IfmIpMasterDriver =
        define_class(m, "IfmIpMasterDriver", bases({m.attr("IpMasterDriver"_n), IfmMasterDriver}),
                     "ifm IP master.");
    def_seconds(IfmIpMasterDriver, "getMinEventCheckPeriod", 1.0);
    def_driver_name_of(IfmIpMasterDriver, "IfmIpBaseDriver");
    def_names_class(IfmIpMasterDriver, "getBaseDriverType", "IfmIpBaseDriver");
    def_names_class(IfmIpMasterDriver, "getDriverType", "IfmIp");

    auto IfmIp = define_class(m, "IfmIp", m.attr("CommonDrv"_n), "ifm IP driver.");
    def_names_class(IfmIp, "getBaseDriverType", "IfmIpBaseDriver");
    def_names_class(IfmIp, "getMasterDriverType", "IfmIpMasterDriver");
}

}  // namespace brevant::pelvane
