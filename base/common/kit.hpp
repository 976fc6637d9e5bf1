// The boundary kit every module shares: what a method body needs from the
// interpreter and from the rest of the package, written once.
//
// - the driver registry and the registered host, looked up at each call;
// - the clock of a module, read through that module's own `time`, and the
//   steady clock for deadlines;
// - read-only byte views of bytes-like objects and the way back to bytes;
// - integer arguments, converted by one rule;
// - errors told by the HTTP library's error they carry.
//
// Host logging that does nothing without a host is `log` in pyhelp.hpp.
#pragma once

#include "pyhelp.hpp"

#include <chrono>
#include <cstdint>
#include <span>

namespace brevant {

// ---------------------------------------------------------------------------
// Registry

// The one driver registry of the process: IoddBaseDriver.commonDrivers.
inline py::object registry() {
    return import("brevant.base._PelvaneBase"_n).attr("IoddBaseDriver"_n).attr("commonDrivers"_n);
}

// ---------------------------------------------------------------------------
// Clock

// Reads of the clock go through the module-level `time` of the module whose
// code runs, looked up at each call: a test or a host that replaces `time` in
// a module reaches every reader of the clock in that module. A module's
// header binds these to its own module once (`now()`, `sleep_s()`).
inline py::object now_in(py::handle module) { return module.attr("time"_n).attr("time"_n)(); }
inline double seconds_in(py::handle module) { return now_in(module).cast<double>(); }
inline py::object monotonic_in(py::handle module) {
    return module.attr("time"_n).attr("monotonic"_n)();
}
inline void sleep_in(py::handle module, double seconds) {
    module.attr("time"_n).attr("sleep"_n)(seconds);
}

// Seconds on the steady clock, for deadlines that must not move with a
// module's (patchable) clock: answers a master still owes, the bound of one
// receive.
inline double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// ---------------------------------------------------------------------------
// Bytes

using byte_span = std::span<const std::uint8_t>;

// A read-only view of the bytes of a bytes-like object (bytes, bytearray,
// memoryview, array ...), held for the life of the view. Anything else raises
// the interpreter's TypeError; a view that is not one contiguous run of
// bytes, its BufferError.
class byte_view {
public:
    explicit byte_view(py::handle obj)
        : info_(py::reinterpret_borrow<py::buffer>(obj).request()) {
        bool contiguous = info_.ndim <= 1 && (info_.ndim == 0 || info_.strides[0] == info_.itemsize);
        if (!contiguous) {
            py::set_error(PyExc_BufferError, "a contiguous bytes-like object is required");
            throw py::error_already_set();
        }
    }
    byte_span span() const {
        return {static_cast<const std::uint8_t *>(info_.ptr),
                static_cast<std::size_t>(info_.size * info_.itemsize)};
    }
    std::size_t size() const { return span().size(); }

private:
    py::buffer_info info_;
};

inline py::bytes to_bytes(byte_span data) {
    return py::bytes(reinterpret_cast<const char *>(data.data()), data.size());
}

inline py::bytearray to_bytearray(byte_span data) {
    return py::bytearray(reinterpret_cast<const char *>(data.data()), data.size());
}

// ---------------------------------------------------------------------------
// Integer arguments
//
// One rule for every integer a caller hands in: the interpreter's own
// conversion (`__index__`: integers, booleans and integer enumeration
// members count; a float or a text raises its TypeError), and a value
// outside the range of its field an OverflowError that names the field, the
// range and the value.

// `value` as an interpreter integer, or its TypeError.
inline py::int_ as_index(py::handle value) {
    PyObject *number = PyNumber_Index(value.ptr());
    if (!number) throw py::error_already_set();
    return py::reinterpret_steal<py::int_>(number);
}

[[noreturn]] inline void raise_out_of_range(const char *what, long long lo, long long hi,
                                            py::handle value) {
    raise(py::handle(PyExc_OverflowError),
          percent("%s out of range (%s to %s): %s", py::make_tuple(what, lo, hi, value)));
}

// An integer argument in [lo, hi].
inline long long int_arg(py::handle value, long long lo, long long hi, const char *what) {
    py::int_ number = as_index(value);
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow || v < lo || v > hi) raise_out_of_range(what, lo, hi, number);
    return v;
}

// An integer argument that fits a C++ long long.
inline long long int_arg(py::handle value) {
    py::int_ number = as_index(value);
    long long v = PyLong_AsLongLong(number.ptr());
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// ---------------------------------------------------------------------------
// Errors carried
//
// The HTTP request layers report the library's errors (urllib3's) as
// CommException, with the original attached: as the context where a layer
// wraps what the library raised, as the cause where the exchange's own bound
// ran out (a read time-out). Whoever decides by the library's classes (a
// time-out, a master that cannot be reached) decides by the error carried.

// Whether the error being handled is one of `classes`, or a CommException
// that carries one: through its cause, or its context when it has no cause and
// shows its context, and so on down a chain of CommExceptions. Nothing else
// is looked into: an error raised while handling another is not that other.
inline bool is_or_carries(const py::error_already_set &e, py::handle classes) {
    if (e.matches(classes)) return true;
    py::object comm = ostrel().attr("CommException"_n);
    py::object error = e.value();
    // A chain is a few links long; the bound only guards against a cycle
    // made by hand.
    for (int link = 0; link < 16 && py::isinstance(error, comm); ++link) {
        py::object next = error.attr("__cause__"_n);
        if (next.is_none() && !is_true(error.attr("__suppress_context__"_n)))
            next = error.attr("__context__"_n);
        if (next.is_none()) return false;
        if (py::isinstance(next, classes)) return true;
        error = next;
    }
    return false;
}

}  // namespace brevant
