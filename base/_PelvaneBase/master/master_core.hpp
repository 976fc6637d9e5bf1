// Master-driver core of _PelvaneBase: the definition steps that bind the
// operations of IoddMasterDriver, IoddMasterBridge and BaseMaster onto the
// classes of the class tree, and the few helpers those steps share.
#pragma once

#include "pelvanebase.hpp"

namespace brevant::master_core {

// Each step binds onto the classes that already stand in the module; module.cpp
// calls them in this order (the enumerations first: later steps use their
// members as default arguments).
void define_master_enums(py::module_ &m);    // master_enums.cpp: the nested enumerations
void define_master_bridge(py::module_ &m);   // master_bridge.cpp: IoddMasterBridge
void define_master_event_period(py::module_ &m);  // master_event_period.cpp: default and minimum
void define_master_tables(py::module_ &m);   // master_tables.cpp: tables, identity, value rules
void define_master_driver(py::module_ &m);   // master_driver.cpp: constructor and operations
void define_master_ports(py::module_ &m);    // master_ports.cpp: port arguments, modes, caches
void define_master_stats(py::module_ &m);    // master_stats.cpp: statistics, cached info, threads
void define_master_reconnect(py::module_ &m);  // master_reconnect.cpp: reconnect and disconnect
void define_base_master(py::module_ &m);     // base_master.cpp: the null master
void define_streaming(py::module_ &m);       // streaming.cpp: process-data streaming

// Every master-driver step, in order.
inline void define_master_core(py::module_ &m) {
    define_master_enums(m);
    define_master_bridge(m);
    define_master_event_period(m);
    define_master_tables(m);
    define_master_driver(m);
    define_master_ports(m);
    define_master_stats(m);
    define_master_reconnect(m);
    define_base_master(m);
    define_streaming(m);
}

using pelvanebase::global;
using pelvanebase::now;
using pelvanebase::sleep_s;

inline py::object master_driver_class() { return global("IoddMasterDriver"); }

// Abstract operation of the interface: refuses before it looks at any
// argument. One instantiation per number of arguments.
template <typename... Args>
void abstract_op(py::object, Args...) {
    raise_ostrel("NotImplementedAbstract");
}

}  // namespace brevant::master_core
