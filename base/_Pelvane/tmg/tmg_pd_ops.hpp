// TmgMasterDriver, process-data part: process data in and out, multi-data
// collections and the hooks of process-data streaming. Each file binds its
// operations onto the class that the module body has made; module.cpp calls
// define_tmg_pd once, after the protocol core's own step.
//
// Every telegram goes through the transport's exchange hooks, reached through
// the object (`_processTMG`, `_processTMGmsg`, `_recvTMG`); the byte-level work
// is in core/tmg_pd.hpp.
#pragma once

#include "pelvane.hpp"
#include "tmg/core/tmg_pd.hpp"

#include <utility>

namespace brevant::tmg_pd {

using O = py::object;
namespace pd = tmg::pd;

void define_pd_in(py::module_ &m);      // tmg_pd_in.cpp: reads and the sensor status
void define_pd_out(py::module_ &m);     // tmg_pd_out.cpp: writes, transfer, PD-out valid
void define_multidata(py::module_ &m);  // tmg_pd_multidata.cpp: multi-data collections
void define_stream(py::module_ &m);     // tmg_pd_stream.cpp: streaming hooks

inline void define_tmg_pd(py::module_ &m) {
    define_pd_in(m);
    define_pd_out(m);
    define_multidata(m);
    define_stream(m);
}

// Module-level names of _Pelvane (classes made after TmgMasterDriver, the
// names it takes from _PelvaneBase, `time`, `platform`, `queue`), looked up
// when a method runs.
using pelvane::global;

// A port number in the sense of the port arguments: an integer or a float,
// True and False included.
inline bool is_number(py::handle obj) {
    return PyLong_Check(obj.ptr()) || PyFloat_Check(obj.ptr());
}

inline bool is_list(py::handle obj) { return is_true(ostrel().attr("is_list"_n)(obj)); }

// An integer as a C++ value; too large for it raises the interpreter's
// overflow error, a value without an integer form its type error.
inline long long to_ll(py::handle obj) {
    py::int_ value(py::reinterpret_borrow<O>(obj));
    long long v = PyLong_AsLongLong(value.ptr());
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

[[noreturn]] inline void raise_driver(const std::string &message) {
    raise_ostrel("DriverException", message);
}

[[noreturn]] inline void raise_builtin(PyObject *type, const std::string &message) {
    py::set_error(type, message.c_str());
    throw py::error_already_set();
}

// Calls into the core: a reply the core cannot decode becomes DriverException,
// a value too large for its telegram field the interpreter's overflow error.
template <typename F>
decltype(auto) core(F &&f) {
    try {
        return std::forward<F>(f)();
    } catch (const pd::FormatError &e) {
        raise_driver(e.what());
    } catch (const pd::RangeError &e) {
        raise_builtin(PyExc_OverflowError, e.what());
    }
}

// The bytes of a bytes-like object (bytes, bytearray, memoryview ...);
// anything else is refused with the interpreter's type error naming `what`.
inline pd::Bytes bytes_of(py::handle obj, const char *what) {
    if (!PyObject_CheckBuffer(obj.ptr()))
        raise_builtin(PyExc_TypeError, std::string(what) + " must be bytes-like, not " +
                                           Py_TYPE(obj.ptr())->tp_name);
    byte_view view(obj);
    return pd::Bytes(view.span().begin(), view.span().end());
}

// Two upper-case hex digits per byte, joined by `delim`, as the error texts
// show telegrams.
inline O hex_text(py::handle data, const char *delim) {
    return ostrel().attr("toHexDelim"_n)(data, delim);
}

}  // namespace brevant::tmg_pd
