// Communication statistics: small helpers shared by the statistics sources and
// the definition steps that define_statistics calls in the module's class order.
#pragma once

#include "ostrel.hpp"

namespace brevant::ostrel_mod::stats {

// A class or module-level name of Ostrel, looked up at call time so that a test
// or a host that replaces it (json, deque, threading) is honoured.
inline py::object name(const char *n) { return ostrel().attr(n); }

inline bool is_dict(py::handle h) { return PyDict_Check(h.ptr()) != 0; }
inline bool is_text(py::handle h) { return PyUnicode_Check(h.ptr()) != 0; }

// A new list of the dictionary's values, or of its items, taken in one step:
// other threads add masters and ports while reports and clears walk them.
inline py::list values_of(py::handle d) { return py::list(d.attr("values"_n)()); }
inline py::list items_of(py::handle d) { return py::list(d.attr("items"_n)()); }
inline py::list keys_of(py::handle d) { return py::list(d.attr("keys"_n)()); }

// `d.get(key)`: None when the dictionary lacks the key.
inline py::object get(py::handle d, py::handle key) { return d.attr("get"_n)(key); }

[[noreturn]] inline void key_error(py::object text) { raise(import("builtins"_n).attr("KeyError"_n), text); }

void define_moving_statistics(py::module_ &m);   // Stat, StatMs, StatSec, StatMerge
void define_base_statistics(py::module_ &m);     // BaseStatistics
void define_statistics_root(py::module_ &m);     // Statistics
void define_statistics_groups(py::module_ &m);   // MasterStatistics, DevStatistics, ConnStatistics

}  // namespace brevant::ostrel_mod::stats
