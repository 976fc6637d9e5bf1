// The record classes of Ostrel, one definition step per class or pair of
// classes; define_records (records.cpp) calls them in the module's order.
#pragma once

#include "helpers.hpp"

namespace brevant::ostrel_mod {

void define_device_status(py::module_ &m);   // records_device.cpp
void define_iodd_dev(py::module_ &m);        // records_device.cpp
void define_iodd_event(py::module_ &m);      // records_event.cpp
void define_accessors(py::module_ &m);       // records_access.cpp: _IoddVarAccess, _IoddSysAccess
void define_access_locks(py::module_ &m);    // records_access.cpp
void define_device_content(py::module_ &m);  // records_content.cpp
void define_master_commands(py::module_ &m); // master_commands.cpp

// The first comparison of `self.<name> == other.<name>` over `names` that is
// not true, or the last one; what the records' equality tests answer.
py::object compare_attrs(py::handle self, py::handle other,
                         std::initializer_list<const char *> names);

// Whether `e` is the Ostrel exception class `name` or one of its subclasses.
bool matches_ostrel(const py::error_already_set &e, const char *name);

}  // namespace brevant::ostrel_mod
