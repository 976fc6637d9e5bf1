// Module _PelvaneBase: the definition steps of the module body, one per source
// file, called by module.cpp in the order in which the module builds its names,
// and the few helpers those files share.
#pragma once

#include "kit.hpp"

namespace brevant::pelvanebase {

// ---------------------------------------------------------------------------
// Definition steps

void define_root_enums(py::module_ &m);    // enums.cpp: SubAccMode, MultiDataFunc, DrvEnum, DrvStrEnum
void define_class_tree(py::module_ &m);    // class_tree.cpp: IoddBaseDriver ... UsbSerial
void define_base_driver(py::module_ &m);   // base_driver.cpp: the operations of IoddBaseDriver
void define_serial_support(py::module_ &m);  // serial_support.cpp: the pyserial check
void define_ds_content(py::module_ &m);    // ds_content.cpp: IoddMasterDriver._encodeDS, _decodeDS
void define_vendor_table(py::module_ &m);  // vendor_table.cpp: IoddMasterDriver vendor-ID table

// master_events.cpp: the master event tables of CommonMasterDriver, by event mode.
py::dict master_event_tables();

// ---------------------------------------------------------------------------
// Shared helpers

inline constexpr const char *module_name = "brevant.base._PelvaneBase";

// This module, reached by name when a method runs (module state lives in the
// module object, never in a C++ global).
inline py::module_ pelvanebase() { return import("brevant.base._PelvaneBase"_n); }

// A module-level name of this module, looked up when a method runs, so a host
// or a test can replace it (`time`, `socket`, `serial`, a class).
inline py::object global(const char *name) { return pelvanebase().attr(name); }

// This module's clock: wall-clock seconds and waits through its `time`.
inline py::object now() { return now_in(pelvanebase()); }
inline void sleep_s(double seconds) { sleep_in(pelvanebase(), seconds); }
inline py::object monotonic() { return monotonic_in(pelvanebase()); }

// The root of the base drivers, whose class attributes every driver shares.
inline py::object base_driver_class() { return global("IoddBaseDriver"); }

// Raise `type(message)` with `context` attached as its __context__, the way an
// exception raised inside an `except` block carries the one being handled.
// PyErr_Restore sets the error without chaining it again to whatever exception
// the calling Python code happens to be handling.
[[noreturn]] inline void raise_in_context(py::handle type, py::object message,
                                          const py::error_already_set &context) {
    py::object exc = type(std::move(message));
    py::object ctx = context.value();
    if (ctx) PyException_SetContext(exc.ptr(), ctx.release().ptr());
    PyErr_Restore(py::reinterpret_borrow<py::object>(type).release().ptr(), exc.release().ptr(),
                  nullptr);
    throw py::error_already_set();
}

// pyserial's `serial` module, or DriverException when pyserial is not installed
// (serial_support.cpp). Every USB serial operation begins here.
py::object require_pyserial();

}  // namespace brevant::pelvanebase
