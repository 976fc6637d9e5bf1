// Helpers shared by the records and the module-level functions of Ostrel, and
// the function bodies that the records call directly.
#pragma once

#include "ostrel.hpp"

#include <string>

namespace brevant::ostrel_mod {

// The module object itself (its globals are read at each call, so tests and
// callers can replace them).
inline py::module_ self_module() { return ostrel(); }

// An attribute of the module, looked up at the time of the call.
inline py::object module_attr(const char *name) { return self_module().attr(name); }

// An integer argument as the interpreter's range() would take it.
inline Py_ssize_t index_arg(py::handle obj) {
    Py_ssize_t v = PyNumber_AsSsize_t(obj.ptr(), PyExc_OverflowError);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// Raise the TalvoxException of a host write that answered an error code:
// "Error 0x" + at least four upper-case hex digits + ": " + the host's text.
[[noreturn]] inline void raise_write_error(py::handle ioc, py::handle code) {
    py::object text = ioc.attr("getError"_n)(code);
    raise_ostrel("TalvoxException", percent("Error 0x%04X: %s", py::make_tuple(code, text)));
}

// Bodies the records call directly (functions_*.cpp).
py::object undefIfNone(py::object obj);
py::object isMatlabNaming(py::object recordFieldNaming);
py::object _dictMatlabReplace(py::object aDict, py::object index, py::object dot);
py::object _convertMatlabFieldName(py::object aName, py::object subIdx, py::object index,
                                   py::object dot);

}  // namespace brevant::ostrel_mod
