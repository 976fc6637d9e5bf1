// The locks of master addresses that the HTTP families hold for a whole
// exchange with a master (the driver's `_masterThreadLocks`, one
// threading.Lock per address).
#pragma once

#include "pyhelp.hpp"

#include <unistd.h>

#include <algorithm>
#include <vector>

namespace brevant {

// The driver's locks of master addresses. A child made by fork has none of
// its parent's threads but their locks as they were: one that a thread of
// the parent held in the middle of an exchange would never be given back
// there. So the locks belong to the process that made them (its id in
// `_masterThreadLocksPid`), and a child starts with locks of its own.
inline py::object address_locks(py::handle self) {
    const long pid = static_cast<long>(::getpid());
    py::object made_in = py::getattr(self, "_masterThreadLocksPid"_n, py::none());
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
// it again: the call fails at once with DriverException, naming the master
// (`family`, the driver's name, and its address).
class AddressLockHold {
public:
    AddressLockHold(py::object lock, py::handle family, py::handle address)
        : lock_(std::move(lock)) {
        if (std::find(held_.begin(), held_.end(), lock_.ptr()) != held_.end())
            raise_ostrel("DriverException",
                         percent("%s master %s is busy in this thread (a call from a signal "
                                 "handler?)",
                                 py::make_tuple(family, address)));
        lock_.attr("acquire"_n)();
        held_.push_back(lock_.ptr());
    }
    ~AddressLockHold() {
        auto it = std::find(held_.rbegin(), held_.rend(), lock_.ptr());
        if (it != held_.rend()) held_.erase(std::next(it).base());
        try {
            lock_.attr("release"_n)();
        } catch (py::error_already_set &e) {
            e.discard_as_unraisable("releasing the lock of a master address");
        }
    }
    AddressLockHold(const AddressLockHold &) = delete;
    AddressLockHold &operator=(const AddressLockHold &) = delete;

private:
    py::object lock_;
    // The locks this thread holds, innermost last. Each lock holds a
    // reference while it is listed, so its address names no other object.
    static inline thread_local std::vector<PyObject *> held_;
};

}  // namespace brevant
