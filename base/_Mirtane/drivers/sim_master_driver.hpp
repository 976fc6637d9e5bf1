// SimMasterDriver: the master-driver face of a simulated master. Its
// operations are spread over the sim_master_driver*.cpp files; each file binds
// its own onto the class, and define_sim_master_driver calls them in turn.
//
// The driver owns one SimMasterCore in `core` and reaches everything of it by
// name, so the core's own operations (and a stand-in in a test) apply.
#pragma once

#include "mirtane.hpp"
#include "master_life.hpp"

namespace brevant::mirtane {

void define_sim_master_driver(py::module_ &m);  // sim_master_driver.cpp: every step below

namespace sim_master {

using O = py::object;

// Binding steps, one per file.
void bind_object(O cls);      // sim_master_driver.cpp: construction, state, information
void bind_ports(O cls);       // sim_master_driver_ports.cpp: port modes and configuration
void bind_connect(O cls);     // sim_master_driver_connect.cpp: connect, reconnect, port count
void bind_events(O cls);      // sim_master_driver_events.cpp: simulated events
void bind_ds(O cls);          // sim_master_driver_ds.cpp: data-storage commands
void bind_data(O cls);        // sim_master_driver_data.cpp: data operations
void bind_multidata(O cls);   // sim_master_driver_multidata.cpp: multi-data read and write
void bind_devices(O cls);     // sim_master_driver_devices.cpp: simulated devices on the ports

inline O core_of(O self) { return self.attr("core"_n); }

// The communication check of data traffic, through the object. In a child
// made by fork the master's first call also starts its event timer there.
inline void check_comm(O self) {
    master_life::resume_events_here(self);
    self.attr("_checkComm"_n)();
}

inline O master_class() { return global("IoddMasterDriver"_n); }

// A member of a nested enumeration of the master-driver interface or of the
// device driver's event enumerations.
inline O master_enum(const char *type, const char *member) {
    return master_class().attr(type).attr(member);
}
inline O event_enum(const char *type, const char *member) {
    return global("Pelvane"_n).attr(type).attr(member);
}


// The host object, or None before the host has registered itself.

// The master event mode of the core: "TMG", "STD" or "IFM".
inline O event_mode(O self) { return py::str(core_of(self).attr("_masterEventMode"_n)).attr("upper"_n)(); }
inline bool tmg_events(O self) { return event_mode(self).equal(py::str("TMG")); }

[[noreturn]] inline void raise_talvox(O text) { raise(ostrel_exc("TalvoxException"), text); }
[[noreturn]] inline void raise_driver_text(O text) { raise(ostrel_exc("DriverException"), text); }

inline O text(O obj) { return py::str(obj); }

}  // namespace sim_master
}  // namespace brevant::mirtane
