// CommonMasterDriver: the implementation every real master family shares
// (per-port caches, the device check after a port configuration, port
// activation, backup modes, raw event fields, device listing). The steps bind
// onto the class of the class tree; the event tables themselves enter its
// namespace when the class is made (master_events.cpp).
#pragma once

#include "master/master_core.hpp"

namespace brevant::common_master {

using O = py::object;
using pelvanebase::global;
using master_core::abstract_op;

// Binding steps, each onto CommonMasterDriver, called below in the order the
// class lists its operations.
void bind_constructor(py::handle cls);         // common_master.cpp: __init__
void bind_device_listing(py::handle cls);      // common_master_devices.cpp
void bind_activation_steps(py::handle cls);    // common_master_activation.cpp: step methods, hooks
void bind_backup_modes(py::handle cls);        // common_master_ds.cpp
void bind_update_port_cfg(py::handle cls);     // common_master.cpp: _updatePortCfg
void bind_activation_run(py::handle cls);      // common_master_activation.cpp: _activatePortsEx
void bind_raw_event_fields(py::handle cls);    // common_master_events.cpp

inline void define_common_master(py::module_ &m) {
    py::object cls = m.attr("CommonMasterDriver"_n);
    bind_constructor(cls);
    bind_device_listing(cls);
    bind_activation_steps(cls);
    bind_backup_modes(cls);
    bind_update_port_cfg(cls);
    bind_activation_run(cls);
    bind_raw_event_fields(cls);
}

// Shared helpers

inline O mode_class() { return master_core::master_driver_class().attr("Mode"_n); }

// Whether a pin-4 mode counts as activated; a mode not known yet (None) does not.
inline bool mode_activated(O mode) {
    if (mode.is_none()) return false;
    return is_true(mode_class().attr("activated"_n)(mode));
}

using pelvanebase::now;
inline void sleep(double seconds) { pelvanebase::sleep_s(seconds); }

}  // namespace brevant::common_master
