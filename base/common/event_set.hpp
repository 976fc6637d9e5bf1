// Setting a threading.Event that stops something (a timer, a scan) so that
// an interrupt cannot leave the event's lock held and the setter never waits
// without bound.
//
// Event.set takes the event's condition lock in a `with`. A Ctrl-C as that
// `with` ends (the interpreter runs signal handlers as the exit is called)
// keeps the lock held for good, and every later set or wait of the event
// blocks for ever, in the same thread too: a second close, the exit hook.
// Here the flag is set first, with no Python code run; the lock is taken with
// a bound and handed back from C++ whatever is raised meanwhile; the waiters
// are woken under it. Should the lock stay held past the bound (by an
// interrupted set elsewhere), the flag is set all the same, and a waiter
// sees it when its own wait ends.
#pragma once

#include "pyhelp.hpp"

#include <optional>

namespace brevant {

// Seconds a set waits for an event's lock that another thread holds.
inline constexpr double kEventLockBound = 1.0;

// Sets `event`. Returns false when its lock could not be had within `bound`
// seconds (the waiters were not woken; the flag is set). An event not of the
// type threading.Event itself is set by its own `set`.
inline bool set_event(py::handle event, double bound = kEventLockBound) {
    py::object type = import("threading"_n).attr("Event"_n);
    if (!Py_IS_TYPE(event.ptr(), reinterpret_cast<PyTypeObject *>(type.ptr()))) {
        event.attr("set"_n)();
        return true;
    }
    py::object cond = event.attr("_cond"_n);
    event.attr("_flag"_n) = py::bool_(true);
    if (!is_true(cond.attr("acquire"_n)(true, bound))) return false;
    // The wake-up is interpreted code, where an interrupt may come: it is
    // made again (a trace or a signal handler raises once), the lock is
    // handed back, and then the interrupt goes out.
    std::optional<py::error_already_set> interrupt;
    for (int attempt = 0; attempt < 3; ++attempt) {
        try {
            cond.attr("notify_all"_n)();
            break;
        } catch (py::error_already_set &e) {
            if (!interrupt) interrupt.emplace(std::move(e));
        }
    }
    cond.attr("release"_n)();
    if (interrupt) throw std::move(*interrupt);
    return true;
}

}  // namespace brevant
