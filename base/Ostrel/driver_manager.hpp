// CommonDriverManager: what the sources of the driver manager share.
#pragma once

#include "ostrel.hpp"

namespace brevant::ostrel_mod::manager {

// The host object when it is set, else None; the manager logs only then.
inline py::object host() { return ostrel().attr("CommonDriverManager"_n).attr("iodd"_n); }

// Log on the host logger's debug level, when a host is set.
template <typename... Args>
void debug(const char *fmt, Args &&...args) {
    py::object iodd = host();
    if (is_true(iodd)) log_to(iodd.attr("_logger"_n), "debug", fmt, std::forward<Args>(args)...);
}

inline py::handle message_part(const py::object &part) { return part; }
inline py::str message_part(const char *part) { return py::str(part); }

// Refuse with DriverException and the message composed from `parts`, each
// shown by its text form.
template <typename... Parts>
[[noreturn]] void refuse(const Parts &...parts) {
    py::object message = py::str("");
    ((message = message + text_form(message_part(parts))), ...);
    raise_ostrel("DriverException", message);
}

inline bool has(py::handle map, py::handle key) {
    int found = PySequence_Contains(map.ptr(), key.ptr());
    if (found < 0) throw py::error_already_set();
    return found != 0;
}

inline py::object base_type(py::handle drv) { return drv.attr("getBaseDriverType"_n)(); }
inline py::object driver_name(py::handle obj) { return obj.attr("driverName"_n)(); }

// The removals, from the inside out (driver_manager_removal.cpp).
void removePort(py::object self, py::object address, py::object port, py::object force);
void removeActiveMasterDriver(py::object self, py::object address, py::object force);
void removeMasterDriver(py::object self, py::object address, py::object force);
void removeBaseDriver(py::object self, py::object drvType, py::object force);

}  // namespace brevant::ostrel_mod::manager
