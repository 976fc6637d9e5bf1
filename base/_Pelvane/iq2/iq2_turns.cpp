// Turns at an IQ2 master: the threads that ask for it are served in the
// order they asked (iq2_master.hpp).
//
// The state lives in a capsule on the master driver and is read and changed
// only while the interpreter lock is held. A thread that must wait blocks on
// a gate of its own (a lock it holds, which the thread before it releases),
// so the turn goes to the thread that asked first, not to the one that runs
// first.
//
// A signal handler runs on the thread it interrupts, also while that thread
// waits at its gate: a call of the handler to the same master would queue
// behind its own thread, which cannot go on before the handler ends. So a
// thread that is already in the line, with the turn or waiting for it, is
// refused at once.
#include "iq2_master.hpp"

#include <unistd.h>

#include <algorithm>
#include <deque>
#include <memory>

namespace brevant::pelvane::iq2m {
namespace {

constexpr const char *kCapsule = "brevant.iq2.turns";

struct Waiting {
    unsigned long thread;
    O gate;
};

struct Turns {
    bool taken = false;
    unsigned long holder = 0;  // the thread that has the turn, or is handed it
    std::deque<Waiting> line;  // the threads waiting, first come first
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
    if (t.line.empty()) {
        t.taken = false;
        return;
    }
    Waiting next = std::move(t.line.front());
    t.line.pop_front();
    // Its own already while its gate opens: a handler that runs on it before
    // it has left the gate is refused too.
    t.holder = next.thread;
    next.gate.attr("release"_n)();
}

bool in_line(const Turns &t, unsigned long thread) {
    return t.holder == thread ||
           std::any_of(t.line.begin(), t.line.end(),
                       [&](const Waiting &w) { return w.thread == thread; });
}

}  // namespace

Turn::Turn(O master) : turns_(turns_capsule(master)) {
    Turns &t = turns_in(turns_);
    // A child made by fork has none of its parent's threads: no turn of
    // theirs is taken in it, and nobody waits.
    if (t.pid != ::getpid()) {
        t.pid = ::getpid();
        t.taken = false;
        t.line.clear();
    }
    const unsigned long me = PyThread_get_thread_ident();
    if (!t.taken) {
        t.taken = true;
        t.holder = me;
        return;
    }
    // A thread that has the turn or waits for it asks again (a signal
    // handler that calls the master its own thread is using or waiting
    // for): it would wait for itself.
    if (in_line(t, me))
        lock_holds::raise_busy(master);
    O gate = global("threading").attr("Lock"_n)();
    gate.attr("acquire"_n)();
    t.line.push_back({me, gate});
    try {
        // A Ctrl-C that came just before would otherwise wait for the turn.
        if (PyErr_CheckSignals() < 0) throw py::error_already_set();
        gate.attr("acquire"_n)();
        t.holder = me;
    } catch (py::error_already_set &) {
        // Interrupted: a thread that was not yet handed the turn leaves the
        // line; one that was handed it meanwhile hands it on.
        auto at = std::find_if(t.line.begin(), t.line.end(),
                               [&](const Waiting &w) { return w.gate.is(gate); });
        if (at != t.line.end())
            t.line.erase(at);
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
