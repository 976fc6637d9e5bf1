// The life cycle every master driver shares: the constructor's check
// connect, `connect` with one rule for undoing a connect that failed, and
// `disconnect`. A family gives only its own steps (a `MasterSteps` record):
// how it opens and closes its link to the master, how it identifies the
// master, and what it does once the master counts as connected.
//
// The rule for a failed connect: whatever this connect did is undone, in
// reverse order: an event timer it started is stopped, the connected flag
// gets back its former value, the family closes the link it opened, and a
// registration as active master that this connect made is withdrawn, also
// when the registering call itself was cut short after it had registered.
// Each of these steps runs even when one before it failed. An ordinary error
// while undoing is reported as unraisable and the connect's own error
// propagates; a Ctrl-C (or SystemExit) while undoing propagates instead,
// once the undo is complete.
//
// A disconnect that fails or is cut short (a Ctrl-C) before the link is
// released leaves the master connected, its event timer running. Once the
// link is being released, every step of the teardown runs even when one
// fails or is cut short: the master stops counting as connected, its
// devices are disconnected (forced), it leaves the registry, and the
// family's last step runs (a serial line closed, a disconnect telegram
// sent); then the interrupt, or else the first error, reaches the caller.
// A master that is still registered as active under this driver without
// being connected (a teardown cut short twice, or its link was lost) is not
// registered a second time by connect, and disconnect finishes its teardown
// instead of refusing it.
#pragma once

#include "kit.hpp"

#include <unistd.h>

#include <optional>

namespace brevant {

// Runs each step of an undo even when one before it failed. An ordinary
// error is reported as unraisable; the first Ctrl-C (or SystemExit) is kept
// and rethrown by `finish` once every step has run. With `keep_error`, the
// first ordinary error is kept as well and rethrown by `finish` when no
// interrupt came (a teardown that must finish, and still tells its caller
// what went wrong).
class Undo {
  public:
    explicit Undo(const char *what, bool keep_error = false) : what_(what), keep_error_(keep_error) {}
    template <class Step>
    void step(Step &&f) {
        try {
            f();
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) {
                if (!interrupt_) interrupt_.emplace(std::move(e));
                return;
            }
            if (keep_error_ && !error_) {
                error_.emplace(std::move(e));
                return;
            }
            e.discard_as_unraisable(what_);
        }
    }
    void finish() {
        if (interrupt_) {
            if (error_) error_->discard_as_unraisable(what_);
            error_.reset();
            py::error_already_set e = std::move(*interrupt_);
            interrupt_.reset();
            throw e;
        }
        if (error_) {
            py::error_already_set e = std::move(*error_);
            error_.reset();
            throw e;
        }
    }

  private:
    const char *what_;
    bool keep_error_;
    std::optional<py::error_already_set> interrupt_, error_;
};

}  // namespace brevant

namespace brevant::master_life {

using O = py::object;

struct MasterSteps {
    // The clock of the family's module (its `now()`).
    O (*now)();
    // First step of `connect`, before anything else (USB: pyserial is there,
    // no options stand for an empty dictionary).
    void (*prepare)(O self, O &options) = nullptr;
    // Opens the link to the master: a socket, a serial line, a connect
    // telegram. Whatever it opened before it fails, it closes itself.
    void (*open)(O self, O options) = nullptr;
    // Identifies the master over the new link, or raises DriverException.
    void (*identify)(O self, O options) = nullptr;
    // The master's port modes are read right after its port count.
    bool read_port_modes = false;
    // Right after the master counts as connected, before its event timer.
    void (*on_connected)(O self, bool check) = nullptr;
    // Last step of a connect.
    void (*after_connect)(O self, bool check) = nullptr;
    // Undoes `open` and `on_connected` for a connect that failed.
    void (*close)(O self) = nullptr;
    // First step of tearing down in disconnect, before the master leaves the
    // registry (a socket is closed here: forgotten first, then closed, so
    // that a Ctrl-C out of the close leaves no closed socket in place).
    void (*release)(O self) = nullptr;
    // Last step of a disconnect, told whether the master was connected
    // (a serial line stays open until its devices are disconnected).
    void (*after_disconnect)(O self, bool was_connected) = nullptr;
    // The connected state `disconnect` checks; `connected()` by default.
    bool (*is_connected)(O self) = nullptr;
    // `disconnect` of a master that is not connected is refused even with
    // `removeDriverOrigin` (USB).
    bool refuse_disconnected_origin = false;
    // Whether the master still holds a session that only its disconnect ends
    // (a disconnect telegram not sent yet): `disconnect` of such a master is
    // not refused, connected or not.
    bool (*session_open)(O self) = nullptr;
};

inline O master_core() { return import("brevant.base._PelvaneBase"_n).attr("IoddMasterDriver"_n); }

[[noreturn]] inline void refuse(O self, const char *state) {
    raise_ostrel("DriverException", py::str("Master ") + py::str(self.attr("address"_n)) +
                                        py::str(state));
}
[[noreturn]] inline void refuse(O self, const py::str &state) {
    raise_ostrel("DriverException", py::str("Master ") + py::str(self.attr("address"_n)) + state);
}

// A port number outside the master's range is refused before anything is
// sent, the same way in every family: DriverException naming the port and
// the range. A master that does not know its port count yet has no range to
// check against; what is not a number is left to the operation.
inline void check_port(O self, py::handle port) {
    if (!PyIndex_Check(port.ptr())) return;
    O count = self.attr("numPorts"_n);
    if (count.is_none() || !is_true(count)) return;
    py::int_ number = as_index(port);
    if (number >= py::int_(0) && number < count) return;
    raise_ostrel("DriverException",
                 percent("%s: port %s out of range (0 to %s)",
                         py::make_tuple(self.attr("address"_n), number, count - py::int_(1))));
}

// As check_port for an operation's `ports`: one port, a sequence of ports,
// or None for all of them.
inline void check_ports(O self, O ports) {
    if (ports.is_none() || PyIndex_Check(ports.ptr())) return check_port(self, ports);
    if (py::isinstance<py::str>(ports) || !has_attr(ports, "__iter__"_n)) return;
    for (auto p : py::list(ports.attr("copy"_n)())) check_port(self, p);
}

// The identify step most families share: `getMasterInfo()`, cached in
// `_masterInfo`; no answer raises DriverException(`prefix` + address).
inline void identify_by_master_info(O self, const py::str &prefix) {
    O info = self.attr("getMasterInfo"_n)();
    if (info.is_none() || !is_true(info))
        raise_ostrel("DriverException", prefix + py::str(self.attr("address"_n)));
    self.attr("_masterInfo"_n) = info;
}

// The constructor's last step: connect fully, or with `connect` false only
// check that the master answers (connect with check, then disconnect), and
// register the driver under its address either way.
inline void construct(O self, O options, O connect) {
    bool full = is_true(connect);
    auto undo_check = [&] {
        if (!full && is_true(self.attr("_connected"_n)))
            self.attr("disconnect"_n)(options, "check"_a = true);
    };
    try {
        self.attr("connect"_n)(options, py::bool_(!full));
    } catch (py::error_already_set &) {
        undo_check();
        throw;
    }
    undo_check();
    registry().attr("addMasterDriver"_n)(self.attr("address"_n), self);
}

// Whether the registry holds this driver as the active master of `address`.
inline bool registered_as_active(O self, O address) {
    O drivers = registry();
    return is_true(drivers.attr("checkActiveMasterDriver"_n)(address)) &&
           O(drivers.attr("getActiveMasterDriver"_n)(address)).is(self);
}

// Undoes a construction that failed after `construct` had run (a family's
// step after it raised): the master is disconnected, its event timer
// stopped, and its registrations under `address` withdrawn where they are
// its own. Each step runs even when one before it failed; an ordinary error
// while undoing is passed over, as the construction's own error propagates.
inline void withdraw(O self, O address) {
    auto guarded = [](auto &&step) {
        try {
            step();
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    };
    O drivers = registry();
    guarded([&] {
        if (is_true(self.attr("connected"_n)())) self.attr("disconnect"_n)(py::none(), true);
    });
    guarded([&] {
        ThreadLock hold(self);
        self.attr("_stopEventTimer"_n)(true);
    });
    guarded([&] {
        if (registered_as_active(self, address)) {
            self.attr("_connected"_n) = false;
            drivers.attr("removeActiveMasterDriver"_n)(address, true);
        }
    });
    guarded([&] {
        if (is_true(drivers.attr("checkMasterDriver"_n)(address)) &&
            O(drivers.attr("getMasterDriver"_n)(address)).is(self))
            drivers.attr("removeMasterDriver"_n)(address, true);
    });
}

// A master that goes on in a child made by fork (its exchanges need no link
// of the parent's) delivers its events there: the event timer its parent
// ran, a thread the child does not have, is started anew at the master's
// first call in the child. Done, or nothing to do, unless this thread holds
// the master's lock already (then the next call does it).
inline bool resume_events_here(O self) {
    O pid = attr_or(self, "_eventTimerPid"_n, py::none());
    if (pid.is_none() || pid.equal(py::int_(static_cast<long>(::getpid())))) return true;
    if (O(attr_or(self, "_eventTimer"_n, py::none())).is_none()) return true;
    O lock = attr_or(self, "_threadLock"_n, py::none());
    if (lock.is_none() || lock_holds::held_here(lock)) return lock.is_none();
    ThreadLock hold(self);
    O timer = self.attr("_eventTimer"_n);
    if (!timer.is_none() && !O(self.attr("_eventTimerPid"_n)).equal(py::int_(static_cast<long>(::getpid()))))
        self.attr("_setupEventTimer"_n)();
    return true;
}

// The same for every master of the base driver `base`, at the base driver's
// first exchange in this process (`_eventsResumedIn`).
inline void resume_masters_here(O base) {
    py::int_ here(static_cast<long>(::getpid()));
    if (O(attr_or(base, "_eventsResumedIn"_n, py::none())).equal(here)) return;
    bool done = true;
    for (auto m : registry().attr("getActiveMasterDrivers"_n)()) {
        O master = py::reinterpret_borrow<O>(m);
        if (O(attr_or(master, "baseDrv"_n, py::none())).is(base)) done = resume_events_here(master) && done;
    }
    if (done) base.attr("_eventsResumedIn"_n) = here;
}

// A master of a base driver that was closed is refused before anything is
// opened: the registry no longer knows its family.
[[noreturn]] inline void refuse_closed_base(O self) {
    refuse(self, py::str(": its base driver ") + py::str(self.attr("baseDrv"_n).attr("driverName"_n)()) +
                     py::str(" was closed; make a new base driver and master driver."));
}

inline O connect(O self, O options, O check, O activatePorts, const MasterSteps &steps) {
    if (steps.prepare) steps.prepare(self, options);
    // In a child made by fork a link of the parent's counts as absent: the
    // child opens one of its own (a UDP base driver refuses at its first
    // exchange).
    process_links::forget_inherited(self);
    if (is_true(self.attr("connected"_n)())) refuse(self, " already connected.");
    O base = attr_or(self, "baseDrv"_n, py::none());
    if (!base.is_none() && !is_true(base.attr("isValid"_n)())) refuse_closed_base(self);
    const bool checking = is_true(check);
    O t0 = steps.now();

    O address = self.attr("address"_n);
    O formerConnected = attr_or(self, "_connected"_n, py::bool_(false));
    // A registration that already names this driver outlived its link (a USB
    // line that was lost, a disconnect cut short): it is kept as it is.
    const bool keptRegistration = registered_as_active(self, address);
    bool opened = false, registering = false, timer = false;
    try {
        if (steps.open) steps.open(self, options);
        opened = true;
        steps.identify(self, options);
        if (!checking) {
            if (!is_true(self.attr("numPorts"_n))) {
                self.attr("_getNumPorts"_n)(options);
                if (steps.read_port_modes) self.attr("_readPortModes"_n)();
            }
            if (is_true(activatePorts)) self.attr("_activatePorts"_n)(py::none(), options);
        }
        if (!keptRegistration) {
            // Marked before the call: the registry registers first and then
            // logs through the host, which a Ctrl-C can cut short.
            registering = true;
            registry().attr("addActiveMasterDriver"_n)(address, self);
        }
        if (!checking) self.attr("_connectStat"_n)(steps.now() - t0);
        self.attr("_connected"_n) = true;
        if (steps.on_connected) steps.on_connected(self, checking);
        if (!checking) {
            ThreadLock hold(self);
            timer = true;
            self.attr("_setupEventTimer"_n)();
        }
        if (steps.after_connect) steps.after_connect(self, checking);
    } catch (py::error_already_set &) {
        Undo undo("undoing a failed master connect");
        // The timer is stopped under the master's lock, as it was set up,
        // and as for a disconnect: what a family runs only while its master
        // is connected without event checking (Turck's connection refresh)
        // is not started for a master that is not.
        if (timer)
            undo.step([&] {
                if (O(attr_or(self, "_eventTimer"_n, py::none())).is_none()) return;
                ThreadLock hold(self);
                self.attr("_stopEventTimer"_n)(true);
            });
        undo.step([&] { self.attr("_connected"_n) = formerConnected; });
        if (opened && steps.close) undo.step([&] { steps.close(self); });
        // Whatever registration this connect made, by the driver's identity:
        // a refusal because another driver holds the address withdraws nothing.
        if (registering)
            undo.step([&] {
                if (registered_as_active(self, address))
                    registry().attr("removeActiveMasterDriver"_n)(address);
            });
        undo.finish();
        throw;
    }
    return py::none();
}

// The first step of tearing down a master, which stops its event timer: a
// master whose disconnect fails or is cut short here is still connected, and
// its event checking goes on as before.
inline void disconnect_default(O self, O options, O check) {
    try {
        self.attr("_disconnectDefault"_n)(py::none(), options, check);
    } catch (py::error_already_set &) {
        Undo undo("restarting the event timer of a master still connected");
        undo.step([&] {
            ThreadLock hold(self);
            self.attr("_setupEventTimer"_n)();
        });
        undo.finish();
        throw;
    }
}

inline O disconnect(O self, O options, O force, O removeDriverOrigin, O check,
                    const MasterSteps &steps) {
    // A link of the parent's is never flushed, shut or closed from a child.
    process_links::forget_inherited(self);
    bool was = steps.is_connected ? steps.is_connected(self) : is_true(self.attr("connected"_n)());
    O address = self.attr("address"_n);
    if (!was && (steps.refuse_disconnected_origin || !is_true(removeDriverOrigin)) &&
        !registered_as_active(self, address) && !(steps.session_open && steps.session_open(self)))
        refuse(self, " already disconnected.");
    O core = master_core();
    core.attr("_disconnectMaster"_n)(self, options, force, "checkOnly"_a = true);
    disconnect_default(self, options, check);
    // From here the link is released: every step runs even when one before
    // it fails or is cut short, so that the master ends neither connected
    // nor registered, its line closed and its session ended.
    Undo rest("finishing a master disconnect", true);
    if (steps.release) rest.step([&] { steps.release(self); });
    rest.step([&] { self.attr("_connected"_n) = false; });
    rest.step([&] { core.attr("_disconnectMaster"_n)(self, options, force, removeDriverOrigin); });
    if (steps.after_disconnect) rest.step([&] { steps.after_disconnect(self, was); });
    rest.finish();
    return py::none();
}

// A port's configuration as every master driver's `getPortConfig` gives it,
// in this order. A family's own settings (`special`) stand before the
// status where it has them.
struct PortConfig {
    O modeCQ, modeDIO, iolRev, DS, inspLevel, vid, did;
    O inBytes = py::none(), outBytes = py::none();
    O special = O();
    O status = py::str("ok");
};

inline py::dict port_config(const PortConfig &c) {
    py::dict cfg;
    cfg["modeCQ"] = c.modeCQ;
    cfg["modeDIO"] = c.modeDIO;
    cfg["iolRev"] = c.iolRev;
    cfg["DS"] = c.DS;
    cfg["inspLevel"] = c.inspLevel;
    cfg["vid"] = c.vid;
    cfg["did"] = c.did;
    cfg["inBytes"] = c.inBytes;
    cfg["outBytes"] = c.outBytes;
    if (c.special) cfg["special"] = c.special;
    cfg["status"] = c.status;
    return cfg;
}

// How the text form names a port mode: an enumeration member by its name,
// anything else by its text ("None" too).
inline O mode_name(O mode) {
    if (py::isinstance(mode, import("enum"_n).attr("Enum"_n))) return mode.attr("name"_n);
    return py::str(mode);
}

// As mode_name, where a port without a mode shows as null.
inline O mode_text(O mode) { return mode.is_none() ? mode : O(py::str(mode)); }

// The master's JSON text form under "IoddMasterDriver": its address, the
// driver's and the master's information, its port modes by name and whether
// it is connected; an invalid driver shows "invalid". The master is asked
// for its information only where `ask` allows (a family does not ask while
// the master's lock is held, so the text form never waits for an exchange);
// otherwise what is cached shows.
inline O text_form(O self, bool ask, O (*name)(O mode)) {
    py::dict doc;
    if (!is_true(self.attr("isValid"_n)())) {
        doc["IoddMasterDriver"] = "invalid";
        return json_text(doc);
    }
    if (ask && !is_true(self.attr("_masterInfo"_n))) self.attr("getMasterInfo"_n)();
    O portInfo = self.attr("_portModes"_n);
    if (is_true(portInfo)) {
        py::list names;
        for (auto mode : portInfo) names.append(name(py::reinterpret_borrow<O>(mode)));
        portInfo = names;
    }
    O undef = ostrel().attr("undefIfNone"_n);
    py::dict body;
    body["address"] = self.attr("address"_n);
    body["driverInfo"] = undef(self.attr("getDriverInfo"_n)());
    body["masterInfo"] = undef(self.attr("_masterInfo"_n));
    body["portInfo"] = undef(portInfo);
    body["connected"] = py::bool_(is_true(self.attr("connected"_n)()));
    doc["IoddMasterDriver"] = body;
    return json_text(doc);
}

inline bool lock_held(O self) { return is_true(self.attr("_threadLock"_n).attr("locked"_n)()); }

// Binds `connect` and `disconnect` onto a family's master-driver class, with
// the parameters and defaults every master driver shares.
template <const MasterSteps &S>
void bind(py::handle cls) {
    O none = py::none();
    using py::arg;
    def(cls, "connect",
        +[](O self, O options, O check, O activatePorts) {
            return connect(self, options, check, activatePorts, S);
        },
        arg("options") = none, arg("check") = false, arg("activatePorts") = true);
    def(cls, "disconnect",
        +[](O self, O options, O force, O removeDriverOrigin, O check) {
            return disconnect(self, options, force, removeDriverOrigin, check, S);
        },
        arg("options") = none, arg("force") = false, arg("removeDriverOrigin") = false,
        arg("check") = false);
}

}  // namespace brevant::master_life
