// The locks of master addresses that the HTTP families hold for a whole
// exchange with a master (the driver's `_masterThreadLocks`, one
// threading.Lock per address).
#pragma once

#include "pyhelp.hpp"

#include <unistd.h>


namespace brevant {

// The driver's locks of master addresses. A child made by fork has none of
// its parent's threads but their locks as they were: one that a thread of
// the parent held in the middle of an exchange would never be given back
// there. So the locks belong to the process that made them (its id in
// `_masterThreadLocksPid`), and a child starts with locks of its own.
inline py::object address_locks(py::handle self) {
    const long pid = static_cast<long>(::getpid());
    py::object made_in = attr_or(self, "_masterThreadLocksPid"_n, py::none());
    if (made_in.is_none() || made_in.cast<long>() != pid) {
        if (!made_in.is_none()) self.attr("_masterThreadLocks"_n) = py::dict();
        self.attr("_masterThreadLocksPid"_n) = py::int_(pid);
    }
    return self.attr("_masterThreadLocks"_n);
}

// The lock of `address`. Two threads that meet a new address at the same
// moment must end up with the same lock: setdefault stores the first and
// hands it to both (no Python code runs inside it for text keys).
inline py::object address_lock(py::handle self, py::handle address) {
    py::object locks = address_locks(self);
    py::object lock = locks.attr("get"_n)(address);
    if (is_true(lock)) return lock;
    py::object made = import("threading"_n).attr("Lock"_n)();
    lock = locks.attr("setdefault"_n)(address, made);
    if (!is_true(lock)) {
        locks[address] = made;
        lock = made;
    }
    return lock;
}

// Holds the lock of a master address for one exchange. A signal handler of
// the user's own runs on the thread it interrupts, in the middle of that
// thread's exchange: its call to the same master would wait for a lock its
// own thread holds, for ever. So the thread that holds a lock never waits for
// it again: the call fails at once with CommException, naming the master
// (`family`, the driver's name, and its address), as a master's own lock
// does (LockHold).
inline py::object lock_not_held_here(py::object lock, py::handle family, py::handle address) {
    if (lock_holds::held_here(lock))
        raise_ostrel("CommException",
                     percent("%s master %s is busy in this thread (a call from a signal handler?)",
                             py::make_tuple(family, address)));
    return lock;
}

class AddressLockHold : LockHold {
public:
    AddressLockHold(py::object lock, py::handle family, py::handle address)
        : LockHold(lock_not_held_here(std::move(lock), family, address)) {}
};

}  // namespace brevant
