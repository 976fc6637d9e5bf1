// IoddBaseDriver: master addresses and discovery records. The address registry
// lets one family's address scan recognise masters that another family has
// already identified; discovery records name the base driver that found them.
//
// The registry and the shared null master are class attributes used from
// several threads without a lock. The operations here hold the GIL from the
// look-up to the change (no Python code runs in between for text addresses),
// and readers walk a snapshot, so a registration never meets a half-done one.
#include "driver/base_driver.hpp"

namespace brevant::pelvanebase::base_driver {

namespace {

py::dict master_ips() { return base_driver_class().attr("_masterIps"_n); }

}  // namespace

py::object genMasterBridge(py::object self, py::object address, py::object mac,
                           py::object vendorId, py::object deviceId, py::object name,
                           py::object vendor, py::object productName, py::object productCode,
                           py::object fwVersion, py::object serialNumber, py::object special,
                           py::object masterDrv) {
    return global("IoddMasterBridge")(self, address, mac, vendorId, deviceId, name, vendor,
                                      productName, productCode, fwVersion, serialNumber,
                                      special, masterDrv);
}

void registerMasterIp(py::object self, py::object address) {
    py::object name = self.attr("driverName"_n)();
    py::object addresses = master_ips().attr("setdefault"_n)(name, py::list());
    if (!addresses.contains(address)) addresses.attr("append"_n)(address);
}

py::object hasMasterIp(py::object address, py::object ignoreDriver) {
    py::list entries = master_ips().attr("items"_n)();
    for (auto entry : entries) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(entry);
        py::object name = pair[0], addresses = pair[1];
        if (addresses.contains(address) && !name.equal(ignoreDriver)) return py::bool_(true);
    }
    return py::bool_(false);
}

void clearMasterIps() { master_ips().clear(); }

// Two threads may both find no null master and make one; the first stored is
// kept and handed to both (making one neither connects nor registers it).
py::object getBaseMaster() {
    py::object root = base_driver_class();
    if (root.attr("_basemaster"_n).is_none()) {
        py::object made = global("BaseMaster")();
        if (root.attr("_basemaster"_n).is_none()) root.attr("_basemaster"_n) = made;
    }
    return root.attr("_basemaster"_n);
}

py::object isIpAddress(py::object addr) {
    try {
        global("ipaddress").attr("ip_address"_n)(addr);
        return py::bool_(true);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return py::bool_(false);
    }
}

py::object targetToAddress(py::object target) {
    if (py::isinstance<py::str>(target)) return target;
    if (py::isinstance(target, global("IoddMasterBridge"))) return target.attr("address"_n);
    return py::none();
}

py::object vidToStr(py::object vid, py::object defaultText) {
    py::object master = global("IoddMasterDriver");
    master.attr("_readVendorList"_n)();
    py::object vendors = master.attr("_vendors"_n);
    if (is_true(vendors)) {
        py::object name = vendors.attr("get"_n)(vid);
        if (py::isinstance<py::str>(name) && is_true(name)) return name;
    }
    if (is_true(defaultText)) return defaultText;
    return py::str("vid ") + py::str(vid);
}

}  // namespace brevant::pelvanebase::base_driver
