// CommonDrv: the IO-Link state and process-data access that most families
// share. Each operation checks the connection and, in an IO-Link mode, the
// process-data lengths that page 1 stated, so a request for data the device
// does not have never reaches the master.
#include "device/device_driver.hpp"

namespace brevant::device_driver {
namespace {

using O = py::object;

// -1 not connected, 0 no IO-Link, 1 preoperate, 2 operate.
O hasIolink(O self, O /*diag*/) {
    if (!is_true(self.attr("_connected"_n))) return py::int_(-1);
    O master = self.attr("master"_n), port = self.attr("port"_n);
    O mode = master.attr("_portModes"_n)[port];
    // An unread mode is asked for, and left for the master to cache.
    if (mode.is_none()) mode = master.attr("getPortMode"_n)(port);
    return global("IoddMasterDriver").attr("_hasIolink"_n)(mode);
}

void require_connected(O self) {
    if (!is_true(self.attr("connected"_n)())) raise_ostrel("NotConnectedException");
}

// A length of process data is there when it is above 0; a length page 1 never
// stated (None) is not there either.
bool available(O length) { return !length.is_none() && length > py::int_(0); }

bool in_iolink_mode(O self) { return self.attr("hasIolink"_n)() > py::int_(0); }

// Outside the IO-Link modes the lengths of page 1 do not apply; the master
// answers for the port as it stands.
void require_in_iolink(O self, const char *length, const char *message) {
    if (in_iolink_mode(self) && !available(self.attr(length)))
        raise_ostrel("DriverException", message);
}

O readProcessData(O self) {
    require_connected(self);
    require_in_iolink(self, "pdInByteLength", "Process data in is not available.");
    return self.attr("master"_n).attr("readProcessData"_n)(self.attr("port"_n), self.attr("stat"_n));
}

O writeProcessData(O self, O pdOut) {
    require_connected(self);
    require_in_iolink(self, "pdOutByteLength", "Process data out is not available.");
    return self.attr("master"_n).attr("writeProcessData"_n)(self.attr("port"_n), pdOut,
                                                        self.attr("stat"_n));
}

// An exchange of both directions needs both, in every port mode.
O transferProcessData(O self, O pdOut) {
    require_connected(self);
    if (!available(self.attr("pdInByteLength"_n)) || !available(self.attr("pdOutByteLength"_n)))
        raise_ostrel("DriverException", "Process data in/out is not available.");
    return self.attr("master"_n).attr("transferProcessData"_n)(self.attr("port"_n), pdOut,
                                                           self.attr("stat"_n));
}

O getWriteProcessData(O self) {
    require_connected(self);
    require_in_iolink(self, "pdOutByteLength", "Process data out is not available.");
    return self.attr("master"_n).attr("getWriteProcessData"_n)(self.attr("port"_n), self.attr("stat"_n));
}

}  // namespace

void define_common_drv(py::module_ &m) {
    O cls = m.attr("CommonDrv"_n);
    def(cls, "hasIolink", &hasIolink, py::arg("diag") = false);
    def(cls, "readProcessData", &readProcessData);
    def(cls, "writeProcessData", &writeProcessData, py::arg("pdOut"));
    def(cls, "transferProcessData", &transferProcessData, py::arg("pdOut"));
    def(cls, "getWriteProcessData", &getWriteProcessData);
}

}  // namespace brevant::device_driver
