// SerialBaseDriver: the base driver of the families whose IO-Link masters sit
// on USB and show up as serial ports. It finds them by the USB identifiers of
// the host's serial-port listing, reads each one's information by opening it
// for a moment, and names USB masters from its table of known ones.
#include "transport/usb/usb_serial.hpp"

#include <cstdio>
#include <optional>

namespace brevant::usb_serial {
namespace {

// ---------------------------------------------------------------------------
// Construction and master drivers

// `_active` is cleared first: __del__ closes only an active driver, so an
// object refused here leaves the registered one of its class alone.
void init(O self, O driverPaths, O options, O portNumbering) {
    self.attr("_active"_n) = false;
    pelvanebase::require_pyserial();
    if (is_true(registry().attr("checkBaseDriverActive"_n)(py::type::of(self))))
        raise_ostrel("DriverException",
                     py::str(self.attr("driverName"_n)()) + py::str(" already active."));
    self.attr("_version"_n) = py::none();
    self.attr("_build"_n) = py::none();
    self.attr("_datum"_n) = py::none();
    global("IoddBaseDriver").attr("__init__"_n)(self, driverPaths, options, portNumbering);
    self.attr("refreshOptions"_n)(options);
}

O getMaster(O self, O target, O options, O connect) {
    O serial = pelvanebase::require_pyserial();
    O cls = self.attr("getMasterDriverType"_n)();
    try {
        return cls(self, target, options, connect);
    } catch (py::error_already_set &e) {
        if (!e.matches(serial.attr("SerialTimeoutException"_n)) &&
            !e.matches(ostrel().attr("DriverException"_n)))
            throw;
        pelvanebase::raise_in_context(ostrel().attr("CouldNotOpenMasterException"_n),
                                      py::str(e.value()), e);
    }
}

O getMasterInfo(O self, O address) {
    return O(self.attr("_getMasterInfo"_n)(address))[py::int_(0)];
}

// A master known to the registry is asked, never built a second time; one
// that is not connected is connected just long enough to read it.
O getMasterInfoPair(O self, O address, O options, O noLock) {
    O registry = brevant::registry();
    if (is_true(registry.attr("checkMasterDriver"_n)(address))) {
        O master = registry.attr("getMasterDriver"_n)(address);
        if (!O(master.attr("baseDrv"_n)).is(self)) return py::make_tuple(py::none(), py::none());
        O info;
        if (is_true(master.attr("connected"_n)())) {
            info = master.attr("getUsbMasterInfo"_n)(options, noLock);
        } else {
            master.attr("connect"_n)(options, "check"_a = true);
            info = master.attr("_masterInfo"_n);
            master.attr("disconnect"_n)();
        }
        return py::make_tuple(info, master);
    }
    O master = self.attr("getMaster"_n)(address, options);
    return py::make_tuple(master.attr("_masterInfo"_n), master);
}

// ---------------------------------------------------------------------------
// Enumeration

bool contains(O seq, O value) { return is_true(seq.attr("__contains__"_n)(value)); }

// The discovery record of one port, from the master's information when there
// is any and from the port listing otherwise.
O make_record(O self, O port, O info, O special, O manufacturer, O masterDrv) {
    O device = port.attr("device"_n);
    O vendorId = port.attr("vid"_n), deviceId = port.attr("pid"_n);
    O vendor = manufacturer, productName = port.attr("description"_n);
    O productCode = port.attr("product"_n), fwVersion = py::none();
    if (is_true(info)) {
        // The master's own IDs only as a pair; without them the USB IDs stand.
        if (contains(info, py::str("Vendor ID"))) {
            vendorId = info[py::str("Vendor ID")];
            deviceId = info[py::str("Device ID")];
        }
        vendor = info[py::str("Vendor Name")];
        productName = info[py::str("Product Name")];
        productCode = info[py::str("Product Code")];
        fwVersion = info[py::str("Firmware Version")];
    }
    return self.attr("_genMasterBridge"_n)(device, py::none(), vendorId, deviceId,
                                         port.attr("name"_n), vendor, productName, productCode,
                                         fwVersion, port.attr("serial_number"_n), special,
                                         masterDrv);
}

O getSerialMasters(O self, O usbvid, O usbpid, O address, O options, O match, O info, O noLock) {
    pelvanebase::require_pyserial();
    O t0 = now();
    py::int_ zero(0);
    O serial = is_true(match) ? O(match.attr("get"_n)("serial", zero)) : O(zero);
    if (usbpid.equal(zero) && is_true(match)) usbpid = match.attr("get"_n)("usbpid", zero);

    bool addrCheck = is_true(options) ? is_true(options.attr("get"_n)("addrCheck", true)) : true;
    bool byAddress = is_true(address);
    if (addrCheck && byAddress && is_true(self.attr("isIpAddress"_n)(address))) return py::list();
    O wanted = byAddress ? O(address.attr("lower"_n)()) : O(py::none());

    py::list found;
    {
        // Enumerations of one base driver run one at a time, master reads included.
        ThreadLock hold(self);
        for (auto item : list_serial_ports()) {
            O port = py::reinterpret_borrow<O>(item);
            O vid = port.attr("vid"_n), pid = port.attr("pid"_n);
            if (vid.is_none() || pid.is_none()) continue;
            if (!contains(usbvid, zero) && !contains(usbvid, vid)) continue;
            if (contains(usbvid, -vid)) continue;
            if (!usbpid.equal(zero) && !usbpid.equal(pid)) continue;
            if (!serial.equal(zero) && !serial.equal(port.attr("serial_number"_n))) continue;
            O device = port.attr("device"_n);
            if (byAddress && !wanted.equal(device.attr("lower"_n)())) continue;

            // A port without a manufacturer text reports an empty one.
            O manufacturer = port.attr("manufacturer"_n);
            manufacturer = manufacturer.is_none() ? O(py::str(""))
                                                  : O(manufacturer.attr("strip"_n)());
            py::dict special;
            special["USB VID"] = vid;
            special["USB PID"] = pid;
            special["USB Manufacturer"] = manufacturer;
            O serialNumber = port.attr("serial_number"_n);

            O portInfo = py::none(), masterDrv = py::none();
            if (byAddress && !info.is_none()) {
                portInfo = info;
            } else {
                // Each port's master gets options of its own: the caller's
                // dictionary must not carry this port's serial number and USB
                // details on into a later connect of another master.
                O portOptions = options.is_none() ? O(py::dict())
                                                  : O(import("builtins"_n).attr("dict"_n)(options));
                portOptions["serial"] = serialNumber;
                portOptions["special"] = special;
                try {
                    O pair = self.attr("_getMasterInfo"_n)(device, portOptions, noLock);
                    portInfo = pair[py::int_(0)];
                    masterDrv = pair[py::int_(1)];
                } catch (py::error_already_set &e) {
                    if (!e.matches(ostrel().attr("CouldNotOpenMasterException"_n))) throw;
                    continue;
                }
                if (portInfo.is_none()) continue;
            }
            found.append(make_record(self, port, portInfo, special, manufacturer, masterDrv));
            // Counted from the start of the enumeration: the last sample
            // approximates the whole of it.
            self.attr("_getStat"_n)(device).attr("discoveryAllDuration"_n).attr("add"_n)(now() - t0);
        }
    }
    if (byAddress && py::len(found) == 1) return found[0];
    return found;
}

O exist(O /*searchPaths*/) { return py::make_tuple(true, py::none(), py::none()); }

// ---------------------------------------------------------------------------
// Known USB masters

// Per vendor the word that names its products the table does not know, and
// the one product it knows by name (pid -1: none).
struct KnownVendor {
    int vid;
    const char *word;
    int pid;
    const char *name;
    const char *code;
};

constexpr KnownVendor known_vendors[] = {
    {0x2843, "TMG", -1, nullptr, nullptr},
    {0x2630, "ifm", 0x1060, "ifm IO-Link USB Master", "AL1060"},
};

// "vid 0x2843, pid 0x0101": upper-case hexadecimal, at least four digits.
py::str id_part(const char *label, O value) {
    if (PyLong_Check(value.ptr())) return percent((std::string(label) + " 0x%04X").c_str(), value);
    return py::str(std::string(label) + " 0x") + py::str(value);
}

py::str id_text(O vid, O pid) { return py::str(id_part("vid", vid)) + py::str(", ") + id_part("pid", pid); }

std::optional<long long> as_int(O value) {
    if (!PyLong_Check(value.ptr())) return std::nullopt;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow) return std::nullopt;
    return v;
}

O usbToNameCode(O vid, O pid) {
    auto v = as_int(vid), p = as_int(pid);
    std::string name = "Unknown USB master";
    if (v && p && *v == 0x2843 &&
        ((*p >= 0x0100 && *p < 0x0300) || *p == 0x0507 || *p == 0x0607 || *p == 0x0707)) {
        name = "TMG IO-Link USB Master 2.0";
    } else if (v) {
        for (const auto &vendor : known_vendors) {
            if (vendor.vid != *v) continue;
            if (p && vendor.pid == *p) return py::make_tuple(vendor.name, vendor.code);
            name = std::string("Unknown ") + vendor.word + " USB master";
        }
    }
    return py::make_tuple(name, id_text(vid, pid));
}

}  // namespace

void define_serial_base_driver(py::module_ &m) {
    O cls = m.attr("SerialBaseDriver"_n);
    O none = py::none();
    auto A = [](const char *name) { return py::arg(name); };
    def(cls, "__init__", &init, A("driverPaths") = none, A("options") = none,
        A("portNumbering") = 0);
    def(cls, "getMaster", &getMaster, A("target"), A("options") = none, A("connect") = false);
    def(cls, "getMasterInfo", &getMasterInfo, A("address"));
    def(cls, "_getMasterInfo", &getMasterInfoPair, A("address"), A("options") = none,
        A("noLock") = false);
    def(cls, "_getSerialMasters", &getSerialMasters, A("usbvid"), A("usbpid"),
        A("address") = none, A("options") = none, A("match") = none, A("info") = none,
        A("noLock") = false);
    def_static(cls, "exist", &exist, A("searchPaths") = none);
    def_static(cls, "_usbToNameCode", &usbToNameCode, A("vid"), A("pid"));
}

}  // namespace brevant::usb_serial
