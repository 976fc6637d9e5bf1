// The device driver of one port of a master on Ethernet or USB, written once:
// construction, `connected`, `connect`, `disconnect`, `read`, `write` and the
// text form. A device driver owns nothing of its master: parameter access is
// the master driver's, with the driver's port, statistics and host object.
//
// A family gives only its own steps (a `DeviceSteps` record) and binds the
// body onto its class with `bind<steps>(cls)`; what the family adds besides
// (its time-out update, its process-data validity) it binds itself.
#pragma once

#include "kit.hpp"

namespace brevant::device_body {

using O = py::object;

struct DeviceSteps {
    // The clock of the family's module (its `now()`).
    O (*now)();
    // Construction and connect need a connected master driver (Ethernet,
    // where the master driver owns the link).
    bool needs_connected_master = true;
    // Whether the driver counts as connected; its `_connected` by default.
    bool (*is_connected)(O self) = nullptr;
    // A step of `connect` before page 1 is read (the USB port mode).
    void (*before_page1)(O self, O options) = nullptr;
    // USB: `connect` disconnects a connected driver first, `disconnect` of a
    // driver that is not connected does nothing, and the driver stops
    // counting as connected before its registration goes, so that the
    // registry drops the port without calling back into the driver.
    bool reconnects = false;
    // USB: the text form asks the master for its and the device's
    // information each time (the error text when that fails), instead of
    // showing what the master driver and the device driver cached.
    bool fresh_info = false;
    // A step of `connect` once the port is registered, before the connect
    // is timed (ifm: the port's event subscription).
    void (*after_register)(O self) = nullptr;
    // Whether `disconnect` releases the port: a driver that answers no only
    // forgets its connection, as the port is another driver's now (ifm).
    bool (*holds_port)(O self) = nullptr;
    // The last step of a `disconnect` that released the port.
    void (*after_release)(O self) = nullptr;
};

inline O master_of(O self) { return self.attr("master"_n); }

inline void require_master(O master) {
    if (!is_true(master.attr("connected"_n)())) raise_ostrel("MasterNotConnectedException");
}

inline void require_connected(O self) {
    if (!is_true(self.attr("connected"_n)())) raise_ostrel("NotConnectedException");
}

// Device exchanges that run on the master's TCP connection: a slow device
// raises the master's `tcpTimeout` (it only grows), and an open socket
// follows at once. A master without a TCP time-out is left alone.
inline void grow_tcp_timeout(O master, O minTimeout) {
    if (!has_attr(master, "tcpTimeout"_n) || !(minTimeout > O(master.attr("tcpTimeout"_n)))) return;
    master.attr("tcpTimeout"_n) = minTimeout;
    O sock = attr_or(master, "sock"_n, py::none());
    if (!sock.is_none()) sock.attr("settimeout"_n)(minTimeout);
}

inline void init(O self, O master, O port, O iodd, const DeviceSteps &steps) {
    if (steps.needs_connected_master) require_master(master);
    self.attr("_devIdent"_n) = py::none();
    import("brevant.base._PelvaneBase"_n).attr("Pelvane"_n).attr("__init__"_n)(self, master, port, iodd);
}

inline O connected(O self, const DeviceSteps &steps) {
    if (steps.is_connected) return py::bool_(steps.is_connected(self));
    return self.attr("_connected"_n);
}

inline O disconnect(O self, O options, O iodd, const DeviceSteps &steps) {
    if (steps.reconnects && !is_true(self.attr("connected"_n)())) return py::none();
    if (steps.holds_port && !steps.holds_port(self)) {
        self.attr("_connected"_n) = false;
        self.attr("_connectediodd"_n) = py::none();
        return py::none();
    }
    O master = master_of(self), port = self.attr("port"_n);
    master.attr("_disconnectDefault"_n)(port, options, false, iodd);
    if (steps.reconnects) self.attr("_connected"_n) = false;
    registry().attr("removePort"_n)(master.attr("address"_n), port, "force"_a = py::none());
    self.attr("_connected"_n) = false;
    self.attr("_connectediodd"_n) = py::none();
    if (steps.after_release) steps.after_release(self);
    return py::none();
}

// Undoes a connect that failed, or was interrupted, once its port was
// registered: the family's step after registration, also when that step was
// cut short after it took effect (its undo, `after_release`, finds nothing
// to take back where the step did nothing or took itself back), then the
// registration, so that the port can be connected again. Each step runs
// even when one before it failed; the connect's own error is the one that
// propagates.
inline void undo_connect(O self, O formerIodd, bool stepBegun, const DeviceSteps &steps) {
    auto guarded = [](auto &&step) {
        try {
            step();
        } catch (py::error_already_set &e) {
            e.discard_as_unraisable("undoing a failed device connect");
        }
    };
    O master = master_of(self), port = self.attr("port"_n);
    guarded([&] { self.attr("_connectediodd"_n) = formerIodd; });
    if (stepBegun && steps.after_release) guarded([&] { steps.after_release(self); });
    guarded([&] {
        O address = master.attr("address"_n);
        O ports = registry().attr("getPorts"_n)(address);
        if (O(ports.attr("get"_n)(port)).is(self))
            registry().attr("removePort"_n)(address, port, "force"_a = py::none());
    });
}

inline O connect(O self, O options, O iodd, const DeviceSteps &steps) {
    O master = master_of(self), port = self.attr("port"_n);
    if (steps.reconnects) {
        if (options.is_none()) options = py::dict();
        if (is_true(self.attr("connected"_n)())) self.attr("disconnect"_n)(options);
    }
    if (steps.needs_connected_master) require_master(master);
    O t0 = steps.now();
    if (steps.before_page1) steps.before_page1(self, options);
    self.attr("_connectReadPage1"_n)();
    registry().attr("addPort"_n)(master.attr("address"_n), port, self);
    O formerIodd = self.attr("_connectediodd"_n);
    bool stepBegun = false;
    try {
        self.attr("_connectediodd"_n) = iodd;
        stepBegun = true;
        if (steps.after_register) steps.after_register(self);
        {
            ThreadLock hold(master);
            self.attr("stat"_n).attr("drvConnectDuration"_n).attr("add"_n)(steps.now() - t0);
        }
        self.attr("_connected"_n) = true;
    } catch (py::error_already_set &) {
        undo_connect(self, formerIodd, stepBegun, steps);
        throw;
    }
    return self.attr("connected"_n)();
}

inline O read(O self, O index, O subIdx, O /*simAccessRightsCheck*/, O /*data*/) {
    require_connected(self);
    return master_of(self).attr("read"_n)(self.attr("port"_n), index, subIdx, self.attr("stat"_n),
                                        self.attr("iodd"_n));
}

inline O write(O self, O index, O subIdx, O data, O /*simAccessRightsCheck*/,
               O /*simWriteValueCheck*/) {
    require_connected(self);
    return master_of(self).attr("write"_n)(self.attr("port"_n), index, subIdx, data,
                                         self.attr("stat"_n), self.attr("iodd"_n));
}

// The text form of a cached port mode: a mode's member name; None stays None.
inline O mode_text(O mode) {
    if (mode.is_none()) return mode;
    if (py::isinstance(mode, import("enum"_n).attr("Enum"_n))) return mode.attr("name"_n);
    return py::str(mode);
}

// The JSON text form under "IoddDriver". It never waits for a running
// exchange: while the master's lock is held, the master is not asked and
// only what is cached shows.
inline O repr(O self, const DeviceSteps &steps) {
    O master = master_of(self), port = self.attr("port"_n);
    const bool locked = is_true(master.attr("_threadLock"_n).attr("locked"_n)());
    O undef = ostrel().attr("undefIfNone"_n);
    py::dict text;
    if (!is_true(self.attr("isValid"_n)())) {
        text["IoddDriver"] = "invalid";
        return json_text(text);
    }
    O masterInfo = py::none(), deviceInfo = py::none(), driverInfo = py::none();
    if (steps.fresh_info) {
        if (!locked) {
            try {
                masterInfo = master.attr("getMasterInfo"_n)();
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception)) throw;
                masterInfo = py::str(e.value());
            }
            deviceInfo = master.attr("getDeviceInfo"_n)(port);
        }
        driverInfo = master.attr("getDriverInfo"_n)();
    } else {
        if (!locked) {
            if (!is_true(master.attr("_masterInfo"_n))) master.attr("getMasterInfo"_n)();
            if (!is_true(self.attr("_devIdent"_n)))
                self.attr("_devIdent"_n) = master.attr("getDeviceInfo"_n)(port);
        }
        masterInfo = master.attr("_masterInfo"_n);
        deviceInfo = self.attr("_devIdent"_n);
        O base = master.attr("baseDrv"_n);
        if (!base.is_none()) driverInfo = base.attr("getDriverInfo"_n)();
    }
    O modes = attr_or(master, "_portModes"_n, py::none());
    O mode = is_true(modes) ? O(modes[port]) : O(py::none());
    py::dict value;
    value["address"] = undef(master.attr("address"_n));
    value["port"] = port;
    value["driverInfo"] = undef(driverInfo);
    value["masterInfo"] = undef(masterInfo);
    value["mode"] = undef(mode_text(mode));
    value["connected"] = self.attr("connected"_n)();
    value["deviceInfo"] = undef(deviceInfo);
    text["IoddDriver"] = value;
    return json_text(text);
}

// Binds the body onto a family's device-driver class, with the parameters
// and defaults every device driver shares.
template <const DeviceSteps &S>
void bind(py::handle cls) {
    O none = py::none();
    using py::arg;
    def(cls, "__init__", +[](O self, O master, O port, O iodd) { init(self, master, port, iodd, S); },
        arg("master"), arg("port"), arg("iodd"));
    def(cls, "connected", +[](O self) { return connected(self, S); });
    def(cls, "connect", +[](O self, O options, O iodd) { return connect(self, options, iodd, S); },
        arg("options") = none, arg("iodd") = none);
    def(cls, "disconnect",
        +[](O self, O options, O iodd) { return disconnect(self, options, iodd, S); },
        arg("options") = none, arg("iodd") = none);
    def(cls, "read", &read, arg("index"), arg("subIdx") = 0, arg("simAccessRightsCheck") = true,
        arg("data") = none);
    def(cls, "write", &write, arg("index"), arg("subIdx"), arg("data"),
        arg("simAccessRightsCheck") = true, arg("simWriteValueCheck") = true);
    def(cls, "__repr__", +[](O self) { return repr(self, S); },
        py::doc("Returns the object data in JSON format"));
}

}  // namespace brevant::device_body
