// Turns at an IQ2 master: the threads that ask for it are served in the
// order they asked (iq2_master.hpp).
//
// The state lives in a capsule on the master driver and is read and changed
// only while the interpreter lock is held. A thread that must wait blocks on
// a gate of its own (a lock it holds, which the thread before it releases),
// so the turn goes to the thread that asked first, not to the one that runs
// first.
#include "iq2_master.hpp"

#include <unistd.h>

#include <algorithm>
#include <deque>
#include <memory>

namespace brevant::pelvane::iq2m {
namespace {

constexpr const char *kCapsule = "brevant.iq2.turns";

struct Turns {
    bool taken = false;
    unsigned long holder = 0;  // the thread the turn is handed to
    std::deque<O> gates;  // of the threads waiting, first come first
    pid_t pid = ::getpid();
};

void release(PyObject *capsule) {
    delete static_cast<Turns *>(PyCapsule_GetPointer(capsule, kCapsule));
}

O turns_capsule(O master) {
    O held = attr_or(master, "_iq2Turns"_n, py::none());
    if (PyCapsule_IsValid(held.ptr(), kCapsule)) return held;
    auto made = std::make_unique<Turns>();
    O capsule = py::reinterpret_steal<O>(PyCapsule_New(made.get(), kCapsule, &release));
    if (!capsule) throw py::error_already_set();
    made.release();
    master.attr("_iq2Turns"_n) = capsule;
    return capsule;
}

Turns &turns_in(O capsule) {
    return *static_cast<Turns *>(PyCapsule_GetPointer(capsule.ptr(), kCapsule));
}

// The turn goes to the thread that waited longest, or is free.
void hand_on(Turns &t) {
    if (t.gates.empty()) {
        t.taken = false;
        return;
    }
    O gate = std::move(t.gates.front());
    t.gates.pop_front();
    t.holder = 0;  // until the thread handed the turn takes it
    gate.attr("release"_n)();
}

}  // namespace

Turn::Turn(O master) : turns_(turns_capsule(master)) {
    Turns &t = turns_in(turns_);
    // A child made by fork has none of its parent's threads: no turn of
    // theirs is taken in it, and nobody waits.
    if (t.pid != ::getpid()) {
        t.pid = ::getpid();
        t.taken = false;
        t.gates.clear();
    }
    const unsigned long me = PyThread_get_thread_ident();
    if (!t.taken) {
        t.taken = true;
        t.holder = me;
        return;
    }
    // The thread that has the turn asks again (a signal handler that calls
    // the master its own thread is using): it would wait for itself.
    if (t.holder == me)
        lock_holds::raise_busy(master);
    O gate = global("threading").attr("Lock"_n)();
    gate.attr("acquire"_n)();
    t.gates.push_back(gate);
    try {
        // A Ctrl-C that came just before would otherwise wait for the turn.
        if (PyErr_CheckSignals() < 0) throw py::error_already_set();
        gate.attr("acquire"_n)();
        t.holder = me;
    } catch (py::error_already_set &) {
        // Interrupted: a thread that was not yet handed the turn leaves the
        // line; one that was handed it meanwhile hands it on.
        auto at = std::find_if(t.gates.begin(), t.gates.end(),
                               [&](const O &g) { return g.is(gate); });
        if (at != t.gates.end())
            t.gates.erase(at);
        else
            hand_on(t);
        throw;
    }
}

Turn::~Turn() {
    try {
        hand_on(turns_in(turns_));
    } catch (py::error_already_set &e) {
        e.discard_as_unraisable("handing on a turn at an IQ2 master");
    }
}

}  // namespace brevant::pelvane::iq2m
