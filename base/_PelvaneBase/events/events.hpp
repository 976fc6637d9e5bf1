// Master event handling of _PelvaneBase: the event timer, the per-port event
// collections and callbacks, the wait events and the event parsing of
// IoddMasterDriver, and the event mixins CommDriver, UsbCommDriver and
// IpCommDriver that buffer the raw events of a master.
#pragma once

#include "pelvanebase.hpp"

#include <vector>

namespace brevant::events {

using pelvanebase::global;
using O = py::object;

// Each step binds onto the classes that stand in the module; define_events
// runs them in this order, after the master-driver core.
void define_event_collections(py::module_ &m);  // events_collections.cpp
void define_event_parsing(py::module_ &m);      // events_parsing.cpp
void define_event_wait(py::module_ &m);         // events_wait.cpp
void define_event_timer(py::module_ &m);        // events_timer.cpp
void define_event_mixins(py::module_ &m);       // events_mixins.cpp

inline void define_events(py::module_ &m) {
    define_event_collections(m);
    define_event_parsing(m);
    define_event_wait(m);
    define_event_timer(m);
    define_event_mixins(m);
}

// ---------------------------------------------------------------------------
// Helpers shared by the event files

// File one read event of `port` into the port's event collection, whose size
// `collSize` is above 0 (events_timer.cpp). The caller holds _threadLock.
// `event` is the parsed event, for the error text of a port out of range.
void file_event(O self, O port, O drvev, O dioEvent, O collSize, O event);

// Sets the event timer up for the settings that stand (`_setupEventTimer`),
// to its end: a set-up cut short by a Ctrl-C is stopped whole and run again,
// then the interrupt is raised (events_timer.cpp). The caller holds
// _threadLock.
void setup_event_timer_whole(O self);

// The driver registry of the process, looked up when it is used (a host or a
// test may put another in place).

// A member of one of the device driver's event enumerations
// (Pelvane.EventMode.APPEARED, ...), looked up when it is used.
inline O event_enum(const char *enumeration, const char *member) {
    return global("Pelvane").attr(enumeration).attr(member);
}

// The elements of a sequence that must hold exactly `n` of them, with the
// interpreter's own unpacking errors otherwise.
inline std::vector<O> unpack(py::handle seq, size_t n) {
    py::tuple t = py::reinterpret_steal<py::tuple>(PySequence_Tuple(seq.ptr()));
    if (!t) throw py::error_already_set();
    size_t got = t.size();
    if (got < n)
        throw py::value_error("not enough values to unpack (expected " + std::to_string(n) +
                              ", got " + std::to_string(got) + ")");
    if (got > n)
        throw py::value_error("too many values to unpack (expected " + std::to_string(n) + ")");
    std::vector<O> out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) out.push_back(t[i]);
    return out;
}

// The entry of a per-port list. A port outside 0 .. len - 1 is an IndexError,
// a negative one included: it must never address a port from the end.
inline O port_entry(py::handle list, py::handle port) {
    if (PyLong_Check(port.ptr())) {
        long long p = PyLong_AsLongLong(port.ptr());
        if (p == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (p < 0 || p >= static_cast<long long>(py::len(list)))
            throw py::index_error("port " + std::to_string(p) + " out of range");
    }
    return py::reinterpret_borrow<O>(list)[port];
}

// Set the entry of a per-port list, with the same port check.
inline void set_port_entry(py::handle list, py::handle port, py::handle value) {
    port_entry(list, port);
    py::reinterpret_borrow<O>(list)[port] = value;
}

// Remove the first `count` entries naming `port` from an order deque, keeping
// the deque object (other code holds it).
inline void remove_order_entries(O order, O port, long long count) {
    py::list kept;
    for (auto item : order) {
        if (count > 0 && py::reinterpret_borrow<O>(item).equal(port)) {
            --count;
            continue;
        }
        kept.append(item);
    }
    order.attr("clear"_n)();
    order.attr("extend"_n)(kept);
}

// A new list with the elements of `seq` (py::list(obj) would hand back a
// list itself, not a copy).
inline py::list copy_list(py::handle seq) {
    PyObject *l = PySequence_List(seq.ptr());
    if (!l) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(l);
}

// Python comparison `a > b`.
inline bool greater(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GT);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

}  // namespace brevant::events
