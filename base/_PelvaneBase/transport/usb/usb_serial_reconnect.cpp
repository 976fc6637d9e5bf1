// Reconnection of a USB master whose serial line broke: the same driver
// object comes back into service with its registration, connected flag, event
// timer and port table. The line is re-opened under its old device name when
// the master is back there; otherwise the master is found again by its USB
// product ID and serial number, the driver moves to the new device name, and
// the ports are put back into the modes they had.
#include "transport/usb/usb_serial.hpp"

namespace brevant::usb_serial {
namespace {

O text(O value) { return py::str(value); }

bool activated(O mode) { return !mode.is_none() && is_true(mode.attr("activated"_n)()); }

O reconfigurePorts(O self, O modes, O dioModes) {
    long long n = py::int_(self.attr("numPorts"_n)).cast<long long>();
    for (long long p = 0; p < n; ++p) {
        py::int_ port(p);
        O cfg = self.attr("getPortConfig"_n)(port, "noLock"_a = true);
        O mode = modes[port], dio = dioModes[port];
        if (O(cfg[py::str("modeCQ")]).not_equal(mode) || O(cfg[py::str("modeDIO")]).not_equal(dio))
            self.attr("setPortConfig"_n)(port, mode, dio, "lastPort"_a = false, "noLock"_a = true);
    }
    // A master without ports has nothing to read back.
    if (n <= 0) return py::none();
    // One exchange with the last port confirms the configuration took; a port
    // in an IO-Link mode first needs time to start up its device.
    py::int_ last(n - 1);
    if (activated(modes[last])) {
        sleep_s(1.0);
        self.attr("read"_n)(last, 0, "noLock"_a = true);
    } else {
        self.attr("readProcessData"_n)(last, py::none(), "noLock"_a = true);
    }
    return py::none();
}

// The master moves to `newAddress`. A master driver that the discovery has
// just made there for the same master, and that holds no connection, gives
// the address up; a connected one keeps it and the move is refused before
// anything changes.
void free_new_address(O self, O newAddress) {
    O registry = brevant::registry();
    if (!is_true(registry.attr("checkMasterDriver"_n)(newAddress))) return;
    O other = registry.attr("getMasterDriver"_n)(newAddress);
    if (other.is(self)) return;
    if (is_true(other.attr("connected"_n)()))
        raise_ostrel("DriverException",
                     py::str("Master already registered for ") + text(newAddress) + py::str("."));
    registry.attr("removeMasterDriver"_n)(newAddress);
}

O reconnect(O self, O /*options*/) {
    pelvanebase::require_pyserial();
    ThreadLock hold(self);
    O line = self.attr("handle"_n);
    if (line.is_none()) return py::none();

    // What identifies the master and what its ports were, taken before
    // anything changes.
    O info = self.attr("_masterInfo"_n);
    bool ownIds = is_true(info.attr("__contains__"_n)("Vendor ID")) ||
                  is_true(info.attr("__contains__"_n)("Device ID"));
    O vendorId = info[py::str(ownIds ? "Vendor ID" : "USB VID")];
    O deviceId = info[py::str(ownIds ? "Device ID" : "USB PID")];
    O productName = info[py::str("Product Name")];
    O serialNumber = info[py::str("Serial Number")];
    O usbPid = info[py::str("USB PID")];
    O modes = import("builtins"_n).attr("list"_n)(self.attr("_portModes"_n));
    O dioModes = import("builtins"_n).attr("list"_n)(self.attr("_dioModes"_n));

    // Back under the same device name: the line object opens again in place.
    for (auto item : list_serial_ports()) {
        if (!O(py::reinterpret_borrow<O>(item).attr("device"_n)).equal(line.attr("name"_n))) continue;
        try {
            close_whole(line);
            open_whole(line);
            self.attr("_reconfigurePorts"_n)(modes, dioModes);
            return py::none();
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }

    py::dict match;
    match["usbpid"] = usbPid;
    match["serial"] = serialNumber;
    O records = self.attr("baseDrv"_n).attr("discover"_n)("noLock"_a = true, "match"_a = match);
    O address = self.attr("address"_n);
    O found = py::none();
    for (auto item : records) {
        O record = py::reinterpret_borrow<O>(item);
        if (!O(record.attr("vendorId"_n)).equal(vendorId) ||
            !O(record.attr("deviceId"_n)).equal(deviceId) ||
            !O(record.attr("serial"_n)).equal(serialNumber))
            continue;
        if (O(record.attr("address"_n)).equal(address))
            raise_ostrel("DriverException", py::str("Failed to reconnect: ") + text(productName) +
                                                py::str(", serial ") + text(serialNumber));
        found = record;  // the last one listed wins
    }
    if (found.is_none())
        raise_ostrel("DriverException", py::str("Master not found: ") + text(productName) +
                                            py::str(", serial ") + text(serialNumber));

    O newAddress = found.attr("address"_n);
    free_new_address(self, newAddress);
    // Only the chosen master's line is opened, the way connect opens one.
    O newLine = open_line(newAddress, self.attr("_timeout"_n));
    O timeout = line.attr("timeout"_n);
    if (!timeout.is_none() && is_true(timeout)) newLine.attr("timeout"_n) = timeout;
    close_whole(line);
    self.attr("handle"_n) = newLine;

    self.attr("address"_n) = newAddress;
    registry().attr("renameAddress"_n)(address, newAddress);
    self.attr("_reconfigurePorts"_n)(modes, dioModes);
    return py::none();
}

}  // namespace

void define_usb_serial_reconnect(py::module_ &m) {
    O cls = m.attr("UsbSerialMasterDriver"_n);
    def(cls, "reconnect", &reconnect, py::arg("options") = py::none());
    def(cls, "_reconfigurePorts", &reconfigurePorts, py::arg("modes"), py::arg("dioModes"));
}

}  // namespace brevant::usb_serial
