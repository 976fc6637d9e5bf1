// IoddBaseDriver, the root of every base driver: the method bodies, spread over
// base_driver.cpp (construction, lifecycle, information), driver_options.cpp
// (options) and discovery.cpp (master addresses and discovery records), and
// bound onto the class in its order by define_base_driver.
#pragma once

#include "pelvanebase.hpp"

namespace brevant::pelvanebase::base_driver {

// base_driver.cpp
void init(py::object self, py::object driverPaths, py::object options, py::object portNumbering);
py::object getDriverInfo(py::object self);
py::object getDriverVersion(py::object self);
py::object getMaster(py::object self, py::object target, py::object options, py::object connect);
py::object connect(py::object self, py::object target, py::object options);
py::object discover(py::object self, py::object address, py::object options, py::object match);
py::object discoveryBlink(py::object self, py::object target);
void refreshOptions(py::object self, py::object options);
py::object isValid(py::object self);
void close(py::object self);
py::object getOptions(py::object self, py::object optionslist, py::object drvs);
py::object getStat(py::object self, py::object address, py::object port);
void del(py::object self);
py::object repr(py::object self);
py::object driverName();
py::object getMasterDriverType();
py::object exist(py::object searchPaths);
py::object getModuleVersions();

// driver_options.cpp
py::object optionsCopy(py::object options, py::kwargs kwargs);
py::object getDriverOptions(py::object optionslist, py::object drvs);
void updateDriverOptions(py::object options, py::object drv, py::object newoptions);
py::object getSetValue(py::object values, py::object value, py::object getStr);

// discovery.cpp
py::object genMasterBridge(py::object self, py::object address, py::object mac,
                           py::object vendorId, py::object deviceId, py::object name,
                           py::object vendor, py::object productName, py::object productCode,
                           py::object fwVersion, py::object serialNumber, py::object special,
                           py::object masterDrv);
void registerMasterIp(py::object self, py::object address);
py::object hasMasterIp(py::object address, py::object ignoreDriver);
void clearMasterIps();
py::object getBaseMaster();
py::object isIpAddress(py::object addr);
py::object targetToAddress(py::object target);
py::object vidToStr(py::object vid, py::object defaultText);

}  // namespace brevant::pelvanebase::base_driver
