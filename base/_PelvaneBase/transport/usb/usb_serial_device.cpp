// UsbSerial: the device driver of one port of a USB master. It sets the port
// mode when it connects, reads page 1, registers the port with the driver
// manager and hands parameter access to its master driver. Process data,
// digital I/O and events come from CommonDrv and Pelvane unchanged.
#include "transport/usb/usb_serial.hpp"

#include "device_body.hpp"

namespace brevant::usb_serial {
namespace {

using device_body::master_of;

// A driver whose master lost its line is not connected, whatever it last knew.
bool line_connected(O self) {
    return is_true(self.attr("_connected"_n)) && !O(master_of(self).attr("handle"_n)).is_none();
}

// A master without its line is said to be so before any exchange tries the
// missing line. Only the exact text "on" lets the driver touch the port mode.
void set_port_mode(O self, O options) {
    device_body::require_master(master_of(self));
    if (!O(options.attr("get"_n)("activatePorts", "on")).equal(py::str("on"))) return;
    O master = master_of(self), port = self.attr("port"_n);
    O mode = global("IoddMasterDriver").attr("Mode"_n).attr("fromStr"_n)(
        options.attr("get"_n)("portMode", "operate"));
    if (O(master.attr("getPortMode"_n)(port)).not_equal(mode)) {
        master.attr("setPortConfig"_n)(port, mode);
        sleep_s(0.1);
    }
}

const device_body::DeviceSteps kSteps{.now = &now,
                                      .needs_connected_master = false,
                                      .is_connected = &line_connected,
                                      .before_page1 = &set_port_mode,
                                      .reconnects = true,
                                      .fresh_info = true};

// The serial timeout follows the slowest device on the master: it only grows.
O updateTimeout(O self, O minTimeout) {
    O master = master_of(self);
    if (minTimeout > O(master.attr("_timeout"_n))) {
        py::dict options;
        options["timeout"] = minTimeout;
        master.attr("refreshOptions"_n)(options);
    }
    return py::none();
}

}  // namespace

void define_usb_serial_device(py::module_ &m) {
    O cls = m.attr("UsbSerial"_n);
    auto A = [](const char *name) { return py::arg(name); };
    device_body::bind<kSteps>(cls);
    def(cls, "_updateTimeout", &updateTimeout, A("minTimeout"));
}

}  // namespace brevant::usb_serial
