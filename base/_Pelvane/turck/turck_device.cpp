// TurckIp: the device driver of one port of a connected Turck master. It
// forwards parameter access to its master driver with its own port number;
// process data, digital I/O and events come from CommonDrv and Pelvane.
#include "turck.hpp"

#include "device_body.hpp"

namespace brevant::pelvane::turck_ip {

namespace {

using device_body::master_of;

const device_body::DeviceSteps kSteps{.now = &now};

O setWriteProcessDataValid(O, O) { raise_ostrel("NotSupportedError"); }

O hasIolink(O self, O diag) {
    O result = global("CommonDrv").attr("hasIolink")(self, diag);
    if (!is_true(diag)) return result;
    // A driver that is not connected has no IO-Link port to report on.
    if (!is_true(self.attr("_connected"))) return result;
    if (is_true(master_of(self).attr("_readStatisticsStatusPreop")(self.attr("port"))))
        return py::int_(1);
    return result;
}

// Device exchanges run on the master's TCP connection, so a slow device
// raises that time-out (it only grows); the socket follows at once.
O updateTimeout(O self, O minTimeout) {
    O master = master_of(self);
    if (minTimeout > O(master.attr("tcpTimeout"))) {
        master.attr("tcpTimeout") = minTimeout;
        O sock = py::getattr(master, "sock", py::none());
        if (!sock.is_none()) sock.attr("settimeout")(minTimeout);
    }
    return py::none();
}

}  // namespace

void define_turck_device(py::module_ &m) {
    O cls = m.attr("TurckIp");
    O none = py::none();
    auto A = [](const char *name) { return py::arg(name); };
    device_body::bind<kSteps>(cls);
    def(cls, "setWriteProcessDataValid", &setWriteProcessDataValid, A("pdValid"));
    def(cls, "hasIolink", &hasIolink, A("diag") = false);
    def(cls, "_updateTimeout", &updateTimeout, A("minTimeout"));
}

}  // namespace brevant::pelvane::turck_ip
