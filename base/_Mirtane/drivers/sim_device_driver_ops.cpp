// Sim: the device operations a host uses as on the device driver of a real
// master. Each runs one of two checks, then hands the request unchanged to
// the simulated device. A device unplugged by force while connected has no
// master: its process data then answer with fixed placeholders, everything
// else fails the check.
#include "drivers/sim_drivers.hpp"

namespace brevant::mirtane::sim_device_driver {

using namespace sim_drivers;

namespace {

O core_of(O self) { return self.attr("core"_n); }

[[noreturn]] void communication_failed() { raise(ostrel_exc("CommunicationFailedError")); }

bool has_master(O self) { return !O(self.attr("master"_n)).is_none(); }

// The placeholder of process data that no master holds.
O one_zero_byte() { return builtin("bytearray"_n)(1); }

}  // namespace

// ---------------------------------------------------------------------------
// Checks

void checkMasterComm(O self, O unpluggedDevOk) {
    if (!is_true(self.attr("connected"_n)())) raise(ostrel_exc("NotConnectedException"));
    O master = self.attr("master"_n);
    if (!master.is_none()) {
        if (!is_true(master.attr("pluggedin"_n)())) communication_failed();
    } else if (!is_true(unpluggedDevOk)) {
        communication_failed();
    }
}

void checkComm(O self, O checkIol) {
    self.attr("_checkMasterComm"_n)(false);
    if (!is_true(self.attr("pluggedin"_n)())) communication_failed();
    // Error 1: the port is not in IO-Link mode, as the master core reports it.
    if (is_true(checkIol) && int_of(self.attr("hasIolink"_n)()) <= 0)
        raise(ostrel_exc("IOLinkException"), 1, self.attr("iodd"_n));
}

O hasIolink(O self, O diag) {
    self.attr("_checkMasterComm"_n)(false);
    return self.attr("_hasIolink"_n)(diag);
}

O hasIolinkNoCheck(O self, O) {
    O master = self.attr("master"_n);
    if (master.is_none()) communication_failed();
    return master.attr("core"_n).attr("_iolMode"_n)[self.attr("port"_n)];
}

// ---------------------------------------------------------------------------
// Information

O getDeviceInfo(O self, O identIndexes, O data) {
    if (!is_true(self.attr("connected"_n)()) || !is_true(self.attr("pluggedin"_n)()))
        return py::none();
    if (!is_true(self.attr("master"_n).attr("pluggedin"_n)())) communication_failed();
    return core_of(self).attr("getDeviceInfo"_n)(identIndexes, data);
}

// A driver left connected by a forced unplug has no master to describe:
// None, as for its device information.
O getMasterInfo(O self) {
    if (!is_true(self.attr("connected"_n)())) return py::none();
    O master = self.attr("master"_n);
    if (master.is_none()) return py::none();
    if (!is_true(master.attr("pluggedin"_n)())) communication_failed();
    return core_of(self).attr("getMasterInfo"_n)();
}

// ---------------------------------------------------------------------------
// Parameters

O read(O self, O index, O subIdx, O simAccessRightsCheck, O data) {
    self.attr("_checkComm"_n)(true);
    return core_of(self).attr("read"_n)(index, subIdx, simAccessRightsCheck, data);
}

O write(O self, O index, O subIdx, O data, O simAccessRightsCheck, O simWriteValueCheck) {
    self.attr("_checkComm"_n)(true);
    return core_of(self).attr("write"_n)(index, subIdx, data, simAccessRightsCheck,
                                       simWriteValueCheck);
}

// ---------------------------------------------------------------------------
// Process data

O readProcessData(O self) {
    self.attr("_checkMasterComm"_n)(true);
    if (!has_master(self)) return one_zero_byte();
    return core_of(self).attr("readProcessData"_n)();
}

O writeProcessData(O self, O pdOut) {
    self.attr("_checkMasterComm"_n)(true);
    if (!has_master(self)) return py::int_(0);
    return core_of(self).attr("writeProcessData"_n)(pdOut);
}

O transferProcessData(O self, O pdOut) {
    self.attr("_checkComm"_n)(false);
    return core_of(self).attr("transferProcessData"_n)(pdOut);
}

O getWriteProcessData(O self) {
    self.attr("_checkMasterComm"_n)(true);
    if (!has_master(self)) return one_zero_byte();
    return core_of(self).attr("getWriteProcessData"_n)();
}

void setWriteProcessDataValid(O self, O pdValid) {
    self.attr("_checkComm"_n)(false);
    core_of(self).attr("setWriteProcessDataValid"_n)(pdValid);
}

O getStatusEventAvailable(O self) {
    self.attr("_checkComm"_n)(false);
    return core_of(self).attr("getStatusEventAvailable"_n)();
}

O getStatusPdInvalid(O self) {
    self.attr("_checkComm"_n)(false);
    return core_of(self).attr("getStatusPdInvalid"_n)();
}

}  // namespace brevant::mirtane::sim_device_driver
