// The IQ2 port device drivers: Iq2Ip forwards every device request to its
// Ethernet master with its port; Iq2UsbSerial is the USB serial device driver
// with what an IQ2 master cannot do refused.
#include "iq2_ip.hpp"

#include "device_body.hpp"

namespace brevant::pelvane::iq2ip {
namespace {

const device_body::DeviceSteps kSteps{.now = &now};

O notSupported(O, O) { raise_ostrel("NotSupportedError"); }

// The device's time-out only ever grows. It reaches both the base driver's
// HTTP time-out and the master's TCP exchange, which carries every request of
// the device; a base driver without an HTTP time-out yet takes the first one.
void updateTimeout(O self, O minTimeout) {
    O base = self.attr("baseDrv"_n);
    O current = attr_or(base, "_httpTimeout"_n, py::none());
    if (current.is_none() || minTimeout > current) {
        raise_base_timeout(base, minTimeout);
    }
    device_body::grow_tcp_timeout(self.attr("master"_n), minTimeout);
}

}  // namespace

void bind_devices(py::module_ &m) {
    using py::arg;
    O cls = m.attr("Iq2Ip"_n);
    device_body::bind<kSteps>(cls);
    def(cls, "setWriteProcessDataValid", &notSupported, arg("pdValid"));
    def(cls, "_updateTimeout", &updateTimeout, arg("minTimeout"));

    def(m.attr("Iq2UsbSerial"_n), "setWriteProcessDataValid", &notSupported, arg("pdValid"));
}

}  // namespace brevant::pelvane::iq2ip
