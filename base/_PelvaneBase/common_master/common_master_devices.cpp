// Device listing of CommonMasterDriver: the IO-Link devices on the activated
// ports with their identification, the master's name and product code, and
// the master's own bridge record.
#include "common_master/common_master.hpp"

namespace brevant::common_master {
namespace {

// USB masters of several makers served by the TMG drivers, by IO-Link vendor
// ID and device ID.
struct UsbMaster {
    int vid;
    int did;
    const char *name;
    const char *code;
};
const UsbMaster usb_masters[] = {
    {1, 1, "Pepperl+Fuchs IO-Link USB Master 2.0", "IO-Link-Master02-USB"},
    {26, 3, "SICK SiLink 2 USB Master 2.0", "IOLA2US-01101"},
    {888, 0x515042, "BNI PNT-502-105-Z015", "BNI004U"},
    {888, 0x515342, "BNI PNT-508-105-Z015", "BNI005H"},
    {888, 0x515445, "BNI PNT-509-105-Z033", "BNI007M"},
};

py::dict usb_master_table() {
    py::dict table;
    for (const auto &m : usb_masters) {
        py::int_ vid(m.vid);
        if (!table.contains(vid)) table[vid] = py::dict();
        table[vid][py::int_(m.did)] = py::make_tuple(m.name, m.code);
    }
    return table;
}

O didToNameCode(O vid, O did) {
    O models = usb_master_table().attr("get"_n)(vid);
    if (is_true(models)) {
        O found = models.attr("get"_n)(did);
        if (!found.is_none()) return found;
    }
    // An unknown model is named by its vendor and its device ID in decimal.
    O number = py::isinstance<py::int_>(did) ? O(py::str(py::int_(did))) : O(py::str(did));
    return py::make_tuple(global("IoddBaseDriver").attr("_vidToStr"_n)(vid) + py::str(", did ") +
                              number,
                          py::str(""));
}

O getDevices(O self, O maxNum, O ports, O options) {
    // Every device found is listed, whatever maxNum says.
    (void)maxNum;
    if (options.is_none()) options = py::dict();
    O activePorts = self.attr("_activatePorts"_n)(ports, options);
    O identIndexes = options.attr("get"_n)("identIndexes",
                                         import("builtins"_n).attr("range"_n)(16, 25));
    O logger = host_logger();
    O address = self.attr("address"_n);
    log_to(logger, "debug", "%s: read device infos", address);

    py::list devices;
    for (auto item : activePorts) {
        O port = py::reinterpret_borrow<O>(item);
        O page1 = self.attr("readPage1"_n)(port, "noneIfException"_a = true)[py::int_(0)];
        if (!is_true(page1)) {
            log_to(logger, "warning", "%s port %s: failed to read device.", address, port);
            continue;
        }
        O info = is_true(page1[py::str("Frame Capability")][py::str("IsduSupport")])
                     ? O(self.attr("getDeviceInfo"_n)(port, identIndexes))
                     : O(py::dict());
        O masterInfo = self.attr("_masterInfo"_n);
        O prod, code;
        if (is_true(py::str(self.attr("driverName"_n)()).attr("startswith"_n)("TMG"))) {
            py::tuple pair(self.attr("_didToNameCode"_n)(masterInfo[py::str("Vendor ID")],
                                                       masterInfo[py::str("Device ID")]));
            prod = pair[0];
            code = pair[1];
        } else {
            prod = code = masterInfo[py::str("Product Name")];
        }
        O entry = py::make_tuple(self, address, port, prod, code, info, page1);
        log_to(logger, "debug", "%s port %s: device found: %s %s (%s)", address, port,
               info.attr("get"_n)("vendorName", page1[py::str("Vendor ID")]),
               info.attr("get"_n)("productName", page1[py::str("Device ID")]),
               info.attr("get"_n)("firmwareRevision"));
        devices.append(entry);
    }
    return devices;
}

O getIoddMasterBridge(O self) {
    py::dict options;
    options["mac"] = self.attr("mac"_n);
    return self.attr("baseDrv"_n).attr("discover"_n)(self.attr("address"_n), options);
}

}  // namespace

void bind_device_listing(py::handle cls) {
    auto A = [](const char *name) { return py::arg(name); };
    O none = py::none();
    def_static(cls, "_didToNameCode", &didToNameCode, A("vid"), A("did"));
    def(cls, "getDevices", &getDevices, A("maxNum") = 0, A("ports") = none,
        A("options") = none);
    def(cls, "getIoddMasterBridge", &getIoddMasterBridge);
}

}  // namespace brevant::common_master
