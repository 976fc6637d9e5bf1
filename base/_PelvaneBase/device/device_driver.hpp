// Device (port) drivers of _PelvaneBase: the definition steps that build the
// event enumerations of Pelvane and bind the operations of Pelvane and
// CommonDrv onto the classes of the class tree.
#pragma once

#include "pelvanebase.hpp"

namespace brevant::device_driver {

// module.cpp calls them in this order, right after the master-driver core.
void define_device_enums(py::module_ &m);   // device_enums.cpp: Pelvane.Event* enumerations
void define_device_driver(py::module_ &m);  // device_driver.cpp: Pelvane's operations
void define_common_drv(py::module_ &m);     // common_drv.cpp: CommonDrv

// page1.cpp: the static page-1 codecs and toStr, bound onto Pelvane by
// define_device_driver in the order of the class's operations.
void define_page1_codecs(py::object pelvane);

inline void define_device_drivers(py::module_ &m) {
    define_device_enums(m);
    define_device_driver(m);
    define_common_drv(m);
}

using pelvanebase::global;

}  // namespace brevant::device_driver
