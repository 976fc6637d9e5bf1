// DeviceStatus, the live connection-status view of a device, and IoddDev, the
// record of a device found on a master port.
#include "records.hpp"

namespace brevant::ostrel_mod {

namespace {

// ---------------------------------------------------------------------------
// DeviceStatus

void DeviceStatus_init(py::object self, py::object iodd) { self.attr("_iodd"_n) = iodd; }

// The answer of every property but `connected` while the device is not connected.
py::object not_connected_text() { return module_attr("DeviceStatus").attr("_notConnText"_n); }
bool is_connected(py::handle self) { return py::bool_(self.attr("connected"_n)); }

py::object DeviceStatus_connected(py::object self) { return self.attr("_iodd"_n).attr("connected"_n); }

py::object DeviceStatus_lost(py::object self) {
    if (!is_connected(self)) return not_connected_text();
    py::object iodd = self.attr("_iodd"_n);
    py::object r = iodd.attr("_checkLostDev"_n)();
    if (py::bool_(r)) return r;
    r = iodd.attr("_hasConnectionError"_n)();
    if (py::bool_(r)) return r;
    return iodd.attr("_checkInspectionLevelWrongDev"_n)();
}

py::object DeviceStatus_preoperate(py::object self) {
    if (!is_connected(self)) return not_connected_text();
    // -1 not connected, 0 no IO-Link, 1 preoperate, 2 operate
    py::object state = self.attr("_iodd"_n).attr("_hasIolink"_n)("diag"_a = true);
    return py::bool_(state.equal(py::int_(1)));
}

py::object DeviceStatus_wrongDevice(py::object self) {
    if (!is_connected(self)) return not_connected_text();
    py::object iodd = self.attr("_iodd"_n);
    return iodd.attr("_master"_n).attr("isWrongDevice"_n)(iodd);
}

py::object DeviceStatus_pdValid(py::object self) {
    if (!is_connected(self)) return not_connected_text();
    return py::bool_(!py::bool_(self.attr("_iodd"_n).attr("_dev"_n).attr("getStatusPdInvalid"_n)()));
}

py::object DeviceStatus_connectionError(py::object self) {
    if (!is_connected(self)) return not_connected_text();
    return self.attr("_iodd"_n).attr("_hasConnectionError"_n)();
}

// A property that masters may not support shows the refusal's text.
py::object read_or_not_supported(py::handle self, const char *name) {
    try {
        return self.attr(name);
    } catch (py::error_already_set &e) {
        if (!matches_ostrel(e, "NotSupportedError")) throw;
        return py::str(e.value());
    }
}

py::object DeviceStatus_repr(py::object self) {
    py::object pdValid = read_or_not_supported(self, "pdValid");
    py::object wrongDevice = read_or_not_supported(self, "wrongDevice");
    py::dict status;
    status["connected"] = self.attr("connected"_n);
    status["lost"] = self.attr("lost"_n);
    status["preoperate"] = self.attr("preoperate"_n);
    status["wrongDevice"] = wrongDevice;
    status["pdValid"] = pdValid;
    status["connectionError"] = self.attr("connectionError"_n);
    py::dict text;
    text["DeviceStatus"] = status;
    return json_text(text);
}

// ---------------------------------------------------------------------------
// IoddDev

void IoddDev_init(py::object self, py::object master, py::object address, py::object port,
                  py::object masterName, py::object masterProdCode, py::object devIdent,
                  py::object page1, py::object recordFieldNaming) {
    py::object matlab = isMatlabNaming(recordFieldNaming);
    self.attr("_recordFieldNaming"_n) = matlab;
    if (py::bool_(page1) && py::bool_(matlab))
        page1 = _dictMatlabReplace(page1, py::bool_(false), py::bool_(false));
    self.attr("_master"_n) = master;
    self.attr("_address"_n) = address;
    self.attr("_port"_n) = port;
    self.attr("_masterName"_n) = masterName;
    self.attr("_masterProdCode"_n) = masterProdCode;
    self.attr("_devIdent"_n) = devIdent;
    self.attr("_page1"_n) = page1;
}

py::object IoddDev_address(py::object self) { return self.attr("_address"_n); }

py::object IoddDev_portId(py::object self) {
    py::object port = self.attr("_port"_n);
    py::object master = self.attr("_master"_n);
    // A true portNumbering shows ports counted from 1, whatever its value.
    if (py::bool_(master) && py::bool_(master.attr("baseDrv"_n).attr("portNumbering"_n)))
        return port + py::int_(1);
    return port;
}

py::object IoddDev_port(py::object self) {
    return py::make_tuple(self.attr("_address"_n), self.attr("portId"_n));
}

py::object IoddDev_driver(py::object self) {
    py::object master = self.attr("_master"_n);
    if (py::bool_(master)) return master.attr("driverName"_n)();
    return py::str("undefined");
}

// Deprecation notices go to the host's logger; without a registered host
// there is nobody to tell, and reading the property still works.
void log_deprecated(const char *text) {
    py::object host = module_attr("CommonDriverManager").attr("iodd"_n);
    if (host.is_none()) return;
    py::object logger = attr_or(host, "_logger"_n, py::none());
    if (logger.is_none()) return;
    logger.attr("deprecated"_n)(text);
}

py::object IoddDev_masterName(py::object self) { return undefIfNone(self.attr("_masterName"_n)); }

py::object IoddDev_name(py::object self) {
    log_deprecated("name: use \"masterName\" instead.");
    return self.attr("masterName"_n);
}

py::object IoddDev_getPage(py::object self, py::object fld) {
    py::object page = self.attr("_page1"_n);
    if (!py::bool_(page)) return py::none();
    if (!page.contains(fld) && py::bool_(self.attr("_recordFieldNaming"_n)))
        fld = _convertMatlabFieldName(fld, py::none(), py::bool_(false), py::bool_(false));
    return page[fld];
}

py::object page_field(py::handle self, const char *field) {
    return self.attr("_getPage"_n)(field);
}

py::object IoddDev_vendorId(py::object self) { return page_field(self, "Vendor ID"); }
py::object IoddDev_deviceId(py::object self) { return page_field(self, "Device ID"); }
py::object IoddDev_ioLinkRevision(py::object self) {
    return page_field(self, "IO-Link Version ID");
}

py::object IoddDev_isduSupported(py::object self) {
    py::object capability = page_field(self, "Frame Capability");
    if (py::bool_(capability)) return capability["IsduSupport"];
    return py::none();
}

py::object IoddDev_page1(py::object self) { return self.attr("_page1"_n); }

py::object IoddDev_masterProductCode(py::object self) {
    return undefIfNone(self.attr("_masterProdCode"_n));
}

py::object IoddDev_productCode(py::object self) {
    log_deprecated("productCode: use \"masterProductCode\" instead.");
    return self.attr("masterProductCode"_n);
}

py::object IoddDev_deviceIdentifier(py::object self) {
    py::object ident = self.attr("_devIdent"_n);
    return py::bool_(ident) ? ident : py::none();
}

void IoddDev_setPage1(py::object self, py::object page1) { self.attr("_page1"_n) = page1; }

py::object IoddDev_getType() { return module_attr("IoddDev"); }

py::object IoddDev_eq(py::object self, py::object obj) {
    return compare_attrs(self, obj, {"vendorId", "deviceId", "port"});
}

py::object IoddDev_repr(py::object self) {
    py::dict master;
    master["name"] = self.attr("masterName"_n);
    master["productCode"] = self.attr("masterProductCode"_n);
    py::dict dev;
    dev["vendorId"] = self.attr("vendorId"_n);
    dev["deviceId"] = self.attr("deviceId"_n);
    dev["driver"] = self.attr("driver"_n);
    dev["master"] = master;
    dev["port"] = self.attr("port"_n);
    dev["deviceIdentifier"] = self.attr("deviceIdentifier"_n);
    py::dict text;
    text["IoddDevice"] = dev;
    return json_text(text);
}

}  // namespace

void define_device_status(py::module_ &m) {
    py::dict constants;
    constants["_notConnText"] = "not connected";
    auto cls = define_class(
        m, "DeviceStatus", py::tuple(),
        "Device connection status returned by :attr:`brevant.Talvox.Talvox.status`", constants);
    def(cls, "__init__", &DeviceStatus_init, py::arg("iodd"));
    def_property(cls, "connected", &DeviceStatus_connected, "Device connected?");
    def_property(cls, "lost", &DeviceStatus_lost,
                 "Device or master connection lost, wrong device or wrong data storage?\n\n"
                 "If lost, check first whether a wrong device is connected (wrongDevice),\n"
                 "then whether the master holds the data storage of a wrong device.\n"
                 "Otherwise the connection is broken: check the master connection\n"
                 "(connectionError) first, then the physical connection from master to device.");
    def_property(cls, "preoperate", &DeviceStatus_preoperate, "Device is in preoperate mode?");
    def_property(cls, "wrongDevice", &DeviceStatus_wrongDevice,
                 "Wrong device?\n\n"
                 "A device is wrong when the inspection level of the port is set to compatible\n"
                 "and the vendor ID or the device ID does not match.");
    def_property(cls, "pdValid", &DeviceStatus_pdValid,
                 "Process data in valid?\n\n"
                 ":raises NotSupportedError: if the master cannot report the process data state");
    def_property(cls, "connectionError", &DeviceStatus_connectionError,
                 "Connection error to master?\n\n"
                 "Check the physical connection to the master (for a USB master an interrupted\n"
                 "USB connection), then reconnect the master.");
    def(cls, "__repr__", &DeviceStatus_repr, "Returns the object data in JSON-format.");
}

void define_iodd_dev(py::module_ &m) {
    using py::arg;
    auto cls = define_class(
        m, "IoddDev", py::tuple(),
        "IODD device returned by :meth:`brevant.Talvox.Talvox.getDevices`,\n"
        ":meth:`brevant.Talvox.Talvox.getConnectedDevice` and\n"
        ":meth:`brevant.IoddMaster.IoddMaster.getDevices`.\n\n"
        "Use :meth:`brevant.Talvox.Talvox.connect` to connect to this device.");
    def(cls, "__init__", &IoddDev_init, arg("master"), arg("address"), arg("port"),
        arg("masterName"), arg("masterProdCode"), arg("devIdent") = py::none(),
        arg("page1") = py::none(), arg("recordFieldNaming") = "original");
    def_property(cls, "address", &IoddDev_address, "Master address.");
    def_property(cls, "portId", &IoddDev_portId, "Port ID.");
    def_property(cls, "port", &IoddDev_port, "Port (tuple of address and port ID).");
    def_property(cls, "driver", &IoddDev_driver, "Driver name");
    def_property(cls, "name", &IoddDev_name, "Master name (deprecated: use masterName)");
    def_property(cls, "masterName", &IoddDev_masterName, "Master name");
    def_property(cls, "vendorId", &IoddDev_vendorId, "Vendor ID");
    def_property(cls, "deviceId", &IoddDev_deviceId, "Device ID");
    def_property(cls, "ioLinkRevision", &IoddDev_ioLinkRevision, "IO-Link revision");
    def_property(cls, "isduSupported", &IoddDev_isduSupported, "ISDU support?");
    def_property(cls, "page1", &IoddDev_page1, "Direct parameter page 1 (dict).");
    def_property(cls, "productCode", &IoddDev_productCode,
                 "Master product code (deprecated: use masterProductCode)");
    def_property(cls, "masterProductCode", &IoddDev_masterProductCode, "Master product code");
    def_property(cls, "deviceIdentifier", &IoddDev_deviceIdentifier, "Device identifiers (dict).");
    def(cls, "_getPage", &IoddDev_getPage, arg("fld"));
    def(cls, "_setPage1", &IoddDev_setPage1, arg("page1"));
    def_static(cls, "_getType", &IoddDev_getType);
    def(cls, "__eq__", &IoddDev_eq, arg("obj"), "Is equal?");
    def(cls, "__repr__", &IoddDev_repr, "Returns the object data in JSON-format.");
    // Equality without a hash, as a class statement would have it.
    py::setattr(cls, "__hash__", py::none());
}

}  // namespace brevant::ostrel_mod
