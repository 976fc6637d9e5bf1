// Calls between the TMG drivers' own operations, and log lines on the
// exchange path.
//
// Every step of an exchange is reached through the object (`self._recvTMG`),
// so that a subclass, an instance or a test may put its own in its place.
// When the attribute found there is still the C++ function this module bound,
// that function is run at once: the result is the same, without the
// interpreter's call machinery between our own functions (bound-method call,
// argument vector, keyword matching, pybind11's dispatch).
#pragma once

#include "pelvane.hpp"

#include <cstring>
#include <stdexcept>
#include <type_traits>

namespace brevant::tmg {

// The pybind11 record of `callable` (a function, or a method bound to
// `self`), or nullptr when it is something else.
inline const py::detail::function_record *record_of(py::handle callable, py::handle self) {
    PyObject *func = callable.ptr();
    if (PyMethod_Check(func)) {
        if (PyMethod_GET_SELF(func) != self.ptr()) return nullptr;
        func = PyMethod_GET_FUNCTION(func);
    } else if (self) {
        return nullptr;
    }
    if (!PyCFunction_Check(func)) return nullptr;
    PyObject *rec = PyCFunction_GET_SELF(func);
    return rec ? py::detail::function_record_ptr_from_PyObject(rec) : nullptr;
}

// Whether `callable`, as read from `self` (or from a class, with `self`
// null, for a static operation), is the function bound from `fn`. pybind11
// keeps the function pointer it was given as the record's first data word.
template <typename Fn>
bool bound_from(py::handle callable, py::handle self, Fn fn) {
    static_assert(sizeof(Fn) <= sizeof(py::detail::function_record::data));
    const auto *rec = record_of(callable, self);
    if (!rec) return false;
    Fn held;
    std::memcpy(&held, &rec->data[0], sizeof held);
    return held == fn;
}

// `self.<name>(args...)`, by position: `Fn` itself when the attribute is the
// function bound from it.
template <auto Fn, typename... A>
py::object call_own(py::handle self, py::handle name, A &&...args) {
    py::object method = self.attr(name);
    if (!bound_from(method, self, Fn)) return method(std::forward<A>(args)...);
    auto own = py::reinterpret_borrow<py::object>(self);
    if constexpr (std::is_void_v<decltype(Fn(own, py::object(args)...))>) {
        Fn(own, py::object(std::forward<A>(args))...);
        return py::none();
    } else {
        return Fn(own, py::object(std::forward<A>(args))...);
    }
}

// The default of parameter `i` (0 is `self`) of a function bound with its
// parameter names, as the interpreter would fill it in.
inline py::object default_of(py::handle callable, std::size_t i) {
    const auto *rec = record_of(callable, PyMethod_Check(callable.ptr())
                                              ? py::handle(PyMethod_GET_SELF(callable.ptr()))
                                              : py::handle());
    if (!rec || i >= rec->args.size() || !rec->args[i].value)
        throw std::logic_error("no default for this parameter");
    return py::reinterpret_borrow<py::object>(rec->args[i].value);
}

// Add `value` to the measurement `name` of a statistics record.
template <typename V>
void add_sample(py::handle stat, py::handle name, V &&value) {
    call_method(stat.attr(name), "add"_n, std::forward<V>(value));
}

// ---------------------------------------------------------------------------
// Log lines

// Whether `method` (a level method read from `logger`) is the package
// Logger's own `name`.
inline bool logger_own(py::handle method, py::handle logger, const char *name,
                       py::handle loggerClass) {
    const auto *rec = record_of(method, logger);
    return rec && rec->name && std::strcmp(rec->name, name) == 0 && rec->scope.is(loggerClass);
}

// Log printf-style through the host's logger at `level` (a level method's
// name, interned) whose number in the package Logger is `number`; without a
// registered host, nothing. The package Logger hands every level method to
// its `log`, which drops a line above `_logLevel` before formatting it: when
// both are the Logger's own, such a line is dropped here the same way,
// without calling them. A host's own logger, or one whose methods were
// replaced, gets every line.
template <typename... Args>
void log_at(py::handle level, long number, const char *fmt, Args &&...args) {
    py::module_ utility = ostrel();
    py::object iodd = utility.attr("CommonDriverManager"_n).attr("iodd"_n);
    if (iodd.is_none()) return;
    py::object logger = iodd.attr("_logger"_n);
    py::object method = logger.attr(level);
    py::object loggerClass = utility.attr("Logger"_n);
    if (logger_own(method, logger, PyUnicode_AsUTF8(level.ptr()), loggerClass) &&
        logger_own(logger.attr("log"_n), logger, "log", loggerClass)) {
        int dropped = PyObject_RichCompareBool(logger.attr("_logLevel"_n).ptr(),
                                               py::int_(number).ptr(), Py_LT);
        if (dropped < 0) throw py::error_already_set();
        if (dropped) return;
    }
    method(fmt, std::forward<Args>(args)...);
}

// The send/receive trace of the TMG exchanges.
template <typename... Args>
void log_send_recv(const char *fmt, Args &&...args) {
    log_at("debugSendRecv"_n, send_recv_level, fmt, std::forward<Args>(args)...);
}

// The bytes of a `bytes` object, without a buffer request.
inline std::span<const std::uint8_t> bytes_span(const py::bytes &b) {
    return {reinterpret_cast<const std::uint8_t *>(PyBytes_AS_STRING(b.ptr())),
            static_cast<std::size_t>(PyBytes_GET_SIZE(b.ptr()))};
}

}  // namespace brevant::tmg
