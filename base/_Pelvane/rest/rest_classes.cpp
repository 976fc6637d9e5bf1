// The REST family: masters that offer the JSON integration for IO-Link as a
// REST interface. Comm and base mixins with the HTTP status table and the API
// description, the base driver, the master driver with its three command sets
// and mode tables, the Ethernet master and the device driver.
#include "pelvane.hpp"

namespace brevant::pelvane {

namespace {

py::dict http_codes() {
    py::dict codes;
    codes[py::int_(200)] = py::make_tuple("OK", "The request is completed successfully");
    codes[py::int_(201)] =
        py::make_tuple("Created", "A new resource has been created successfully");
    codes[py::int_(204)] = py::make_tuple(
        "No Content", "Response code for POST requests without content and for DELETE requests");
    codes[py::int_(400)] = py::make_tuple("Bad request", "Processing of request is rejected");
    codes[py::int_(403)] = py::make_tuple(
        "Forbidden", "The user is not permitted to perform the requested operation");
    codes[py::int_(404)] = py::make_tuple("Not found", "The requested resource did not exist");
    codes[py::int_(500)] = py::make_tuple(
        "Server Error", "Request cannot be processed successfully due to issues on server side");
    return codes;
}

// The master's texts for port modes, pin-2 modes and backup (validation and
// data storage) modes.
py::dict cq_mode_texts(py::object modes) {
    py::dict map;
    map[modes.attr("INACTIVE"_n)] = "DEACTIVATED";
    map[modes.attr("SIO_INPUT"_n)] = "DIGITAL_INPUT";
    map[modes.attr("SIO_OUTPUT"_n)] = "DIGITAL_OUTPUT";
    map[modes.attr("OPERATE"_n)] = py::make_tuple("IOLINK_MANUAL", "IOLINK_AUTOSTART");
    return map;
}

py::dict dio_mode_texts(py::object modes) {
    py::dict map;
    map[modes.attr("NOT_SUPPORTED"_n)] = "NOT_SUPPORTED";
    map[modes.attr("INPUT"_n)] = "DIGITAL_INPUT";
    map[modes.attr("OUTPUT"_n)] = "DIGITAL_OUTPUT";
    return map;
}

py::dict backup_mode_texts() {
    py::dict map;
    const char *texts[] = {"NO_DEVICE_CHECK", "TYPE_COMPATIBLE_DEVICE_V1.0",
                           "TYPE_COMPATIBLE_DEVICE_V1.1",
                           "TYPE_COMPATIBLE_DEVICE_V1.1_BACKUP_AND_RESTORE",
                           "TYPE_COMPATIBLE_DEVICE_V1.1_RESTORE"};
    for (int i = 0; i < 5; ++i) map[py::int_(i)] = texts[i];
    return map;
}

}  // namespace

void define_rest_classes(py::module_ &m) {
    py::object IoddMasterDriver = m.attr("IoddMasterDriver"_n);

    ClassBody comm("RestCommDriver");
    // Values travel as byte arrays.
    comm.set("FORMAT", "?format=byteArray");
    comm.set("_httpCodes", http_codes());
    // The API description and its error codes, read once per process by the
    // first REST driver made.
    comm.set("_tree", py::none());
    comm.set("_jsonCodes", py::dict());
    comm.nested_port_status(m.attr("DrvEnum"_n));
    auto RestCommDriver = comm.make(m, py::tuple(), "REST API communication driver.");

    auto RestBaseDriver = define_class(m, "RestBaseDriver", py::tuple(), "Rest API base driver.");
    auto RestIpCommDriver = define_class(m, "RestIpCommDriver",
                                         bases({RestCommDriver, m.attr("IpCommDriver"_n)}),
                                         "REST API IP comm driver.");

    ClassBody base("RestIpBaseDriver");
    base.set("_discoverTimeout", 5.0);
    auto RestIpBaseDriver =
        base.make(m, bases({m.attr("HttpBaseDriver"_n), RestBaseDriver, RestIpCommDriver}),
                  "Rest API IP base driver.");
    def_driver_name(RestIpBaseDriver, "REST-IP");
    def_names_class(RestIpBaseDriver, "getMasterDriverType", "RestIpMasterDriver");

    ClassBody master("RestMasterDriver");
    py::dict generic_attrs;
    // The schema combinators of the API description.
    generic_attrs["_annots"] = py::make_tuple("allOf", "oneOf", "anyOf");
    auto RestMasterCommands =
        master.nested("RestMasterCommands", IoddMasterDriver.attr("IpMasterCommands"_n),
                      "REST API master commands", generic_attrs);
    master.nested("BalluffRestMasterCommands", RestMasterCommands,
                  "Balluff specific REST API master commands");
    py::dict sick_attrs;
    py::dict owners;
    owners[py::int_(0)] = "Fieldbus";
    owners[py::int_(1)] = "REST";
    owners[py::int_(2)] = "Logic Editor";
    sick_attrs["_portOwners"] = owners;
    master.nested("SickRestMasterCommands", RestMasterCommands,
                  "Sick specific REST API master commands", sick_attrs);
    master.set("_modeCQmap", cq_mode_texts(IoddMasterDriver.attr("Mode"_n)));
    master.set("_modeDIOmap", dio_mode_texts(IoddMasterDriver.attr("DioMode"_n)));
    master.set("_dsmodeMap", backup_mode_texts());
    auto RestMasterDriver =
        master.make(m, m.attr("CommonMasterDriver"_n), "REST API master communication driver.");

    auto RestIpMasterDriver =
        define_class(m, "RestIpMasterDriver", bases({m.attr("IpMasterDriver"_n), RestMasterDriver}),
                     "REST API IP master.");
    def_seconds(RestIpMasterDriver, "getMinEventCheckPeriod", 1.0);
    def_driver_name_of(RestIpMasterDriver, "RestIpBaseDriver");
    def_names_class(RestIpMasterDriver, "getBaseDriverType", "RestIpBaseDriver");
    def_names_class(RestIpMasterDriver, "getDriverType", "RestIp");

    auto RestIp = define_class(m, "RestIp", m.attr("CommonDrv"_n), "REST API IP driver.");
    def_names_class(RestIp, "getBaseDriverType", "RestIpBaseDriver");
    def_names_class(RestIp, "getMasterDriverType", "RestIpMasterDriver");
}

}  // namespace brevant::pelvane
