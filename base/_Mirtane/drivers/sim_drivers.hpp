// The simulator's driver faces towards the host: the base driver
// SimBaseDriver (sim_base_driver*.cpp) and the device driver Sim
// (sim_device_driver*.cpp), and the few helpers the two share.
#pragma once

#include "mirtane.hpp"

namespace brevant::mirtane {

// Binds the operations of SimBaseDriver and Sim; the one call of module.cpp.
void define_sim_drivers(py::module_ &m);

// sim_base_driver.cpp, sim_base_driver_masters.cpp
void define_sim_base_driver(py::module_ &m);
// sim_device_driver.cpp
void define_sim_device_driver(py::module_ &m);

namespace sim_drivers {

using O = py::object;

// The process-wide driver manager, as the base drivers reach it.

// The host object the driver manager holds, or None.

[[noreturn]] inline void fail_talvox(py::handle text) {
    raise(ostrel_exc("TalvoxException"), py::str(text));
}

[[noreturn]] inline void fail_driver(py::handle text) {
    raise(ostrel_exc("DriverException"), py::str(text));
}

// `"..." + str(value)`, the way the simulator's messages name addresses and ports.
inline py::str text(const char *prefix, py::handle value) {
    return py::str(prefix) + py::str(value);
}

}  // namespace sim_drivers

}  // namespace brevant::mirtane

namespace brevant::mirtane::sim_base_driver {

using O = py::object;

// sim_base_driver_masters.cpp: the simulated master registry, discovery and removal
O getMaster(O self, O target, O options, O connect);
O discover(O self, O address, O options, O match);
O isSimMasterDriver(O self, O address);
O getSimMasterAddresses(O self);
O getSimMasterDrivers(O self, O address);
O createSimMasterDriver(O self, O address, O numPorts, O masterEventMode, O options);
void addSimMasterDriver(O self, O master);
void removeSimMasterDriver(O self, O address, O force);
void checkAddress(O self, O address);

}  // namespace brevant::mirtane::sim_base_driver

namespace brevant::mirtane::sim_device_driver {

using O = py::object;

// sim_device_driver_ops.cpp: communication checks and device operations
O getDeviceInfo(O self, O identIndexes, O data);
O getMasterInfo(O self);
O hasIolink(O self, O diag);
O hasIolinkNoCheck(O self, O diag);
O read(O self, O index, O subIdx, O simAccessRightsCheck, O data);
O write(O self, O index, O subIdx, O data, O simAccessRightsCheck, O simWriteValueCheck);
O readProcessData(O self);
O writeProcessData(O self, O pdOut);
O transferProcessData(O self, O pdOut);
O getWriteProcessData(O self);
void setWriteProcessDataValid(O self, O pdValid);
O getStatusEventAvailable(O self);
O getStatusPdInvalid(O self);
void checkMasterComm(O self, O unpluggedDevOk);
void checkComm(O self, O checkIol);

}  // namespace brevant::mirtane::sim_device_driver
