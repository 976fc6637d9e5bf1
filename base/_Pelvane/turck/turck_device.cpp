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
    O result = global("CommonDrv").attr("hasIolink"_n)(self, diag);
    if (!is_true(diag)) return result;
    // A driver that is not connected has no IO-Link port to report on.
    if (!is_true(self.attr("_connected"_n))) return result;
    if (is_true(master_of(self).attr("_readStatisticsStatusPreop"_n)(self.attr("port"_n))))
        return py::int_(1);
    return result;
}

// Device exchanges run on the master's TCP connection.
O updateTimeout(O self, O minTimeout) {
    device_body::grow_tcp_timeout(master_of(self), minTimeout);
    return py::none();
}

}  // namespace

void define_turck_device(py::module_ &m) {
    O cls = m.attr("TurckIp"_n);
    auto A = [](const char *name) { return py::arg(name); };
    device_body::bind<kSteps>(cls);
    def(cls, "setWriteProcessDataValid", &setWriteProcessDataValid, A("pdValid"));
    def(cls, "hasIolink", &hasIolink, A("diag") = false);
    def(cls, "_updateTimeout", &updateTimeout, A("minTimeout"));
}

}  // namespace brevant::pelvane::turck_ip
