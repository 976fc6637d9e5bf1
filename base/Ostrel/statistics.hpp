// Communication statistics: small helpers shared by the statistics sources and
// the definition steps that define_statistics calls in the module's class order.
#pragma once

#include "ostrel.hpp"

namespace brevant::ostrel_mod::stats {

// A class or module-level name of Ostrel, looked up at call time so that a test
// or a host that replaces it (json, deque, threading) is honoured.
inline py::object name(const char *n) { return ostrel().attr(n); }

// The interpreter's truth test.
inline bool truthy(py::handle h) {
    int r = PyObject_IsTrue(h.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

inline bool is_dict(py::handle h) { return PyDict_Check(h.ptr()) != 0; }
inline bool is_text(py::handle h) { return PyUnicode_Check(h.ptr()) != 0; }

// A new list of the dictionary's values, or of its items, taken in one step:
// other threads add masters and ports while reports and clears walk them.
inline py::list values_of(py::handle d) { return py::list(d.attr("values")()); }
inline py::list items_of(py::handle d) { return py::list(d.attr("items")()); }
inline py::list keys_of(py::handle d) { return py::list(d.attr("keys")()); }

// `d.get(key)`: None when the dictionary lacks the key.
inline py::object get(py::handle d, py::handle key) { return d.attr("get")(key); }

// Indented JSON text with non-ASCII characters kept as they are.
inline py::object to_json(py::handle obj) {
    return name("json").attr("dumps")(obj, "indent"_a = 4, "ensure_ascii"_a = false);
}

// printf-style `%` formatting of one value with a statistic's own template.
inline py::object percent(py::handle format, py::handle value) {
    PyObject *r = PyNumber_Remainder(format.ptr(), value.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

[[noreturn]] inline void key_error(py::object text) { raise(import("builtins").attr("KeyError"), text); }

// Holds a threading lock (acquired through Python, so waiting releases the GIL)
// for the life of the scope.
class held_lock {
  public:
    explicit held_lock(py::object lock) : lock_(std::move(lock)) { lock_.attr("acquire")(); }
    ~held_lock() {
        try {
            lock_.attr("release")();
        } catch (py::error_already_set &e) {
            e.discard_as_unraisable("releasing the statistics lock");
        }
    }
    held_lock(const held_lock &) = delete;
    held_lock &operator=(const held_lock &) = delete;

  private:
    py::object lock_;
};

void define_moving_statistics(py::module_ &m);   // Stat, StatMs, StatSec, StatMerge
void define_base_statistics(py::module_ &m);     // BaseStatistics
void define_statistics_root(py::module_ &m);     // Statistics
void define_statistics_groups(py::module_ &m);   // MasterStatistics, DevStatistics, ConnStatistics

}  // namespace brevant::ostrel_mod::stats
