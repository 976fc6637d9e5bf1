// TmgIp: the device driver of one port of a TMG master over Ethernet. It owns
// no transport: every request goes to its master driver with the port, and
// from there through the base driver's UDP socket.
#include "tmg/tmg_ip.hpp"

#include "device_body.hpp"

namespace brevant::tmg_ip {
namespace {

const device_body::DeviceSteps kSteps{.now = &now};

O setWriteProcessDataValid(O self, O pdValid) {
    return self.attr("master"_n).attr("setWriteProcessDataValid"_n)(self.attr("port"_n), pdValid);
}

// The UDP time-out is the base driver's, shared by all its masters: it only
// ever grows here.
O updateTimeout(O self, O minTimeout) {
    O base = self.attr("baseDrv"_n);
    if (minTimeout > O(base.attr("_udpTimeout"_n))) {
        py::dict options;
        options["timeout"] = minTimeout;
        base.attr("refreshOptions"_n)(options);
    }
    return py::none();
}

}  // namespace

void bind_tmg_ip_device(py::handle cls) {
    using A = py::arg;
    device_body::bind<kSteps>(cls);
    def(cls, "setWriteProcessDataValid", &setWriteProcessDataValid, A("pdValid"));
    def(cls, "_updateTimeout", &updateTimeout, A("minTimeout"));
}

}  // namespace brevant::tmg_ip
