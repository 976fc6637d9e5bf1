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

inline O master_of(O self) { return self.attr("master"); }

inline void require_master(O master) {
    if (!is_true(master.attr("connected")())) raise_ostrel("MasterNotConnectedException");
}

inline void require_connected(O self) {
    if (!is_true(self.attr("connected")())) raise_ostrel("NotConnectedException");
}

// Device exchanges that run on the master's TCP connection: a slow device
// raises the master's `tcpTimeout` (it only grows), and an open socket
// follows at once. A master without a TCP time-out is left alone.
inline void grow_tcp_timeout(O master, O minTimeout) {
    if (!py::hasattr(master, "tcpTimeout") || !(minTimeout > O(master.attr("tcpTimeout")))) return;
    master.attr("tcpTimeout") = minTimeout;
    O sock = py::getattr(master, "sock", py::none());
    if (!sock.is_none()) sock.attr("settimeout")(minTimeout);
}

inline void init(O self, O master, O port, O iodd, const DeviceSteps &steps) {
    if (steps.needs_connected_master) require_master(master);
    self.attr("_devIdent") = py::none();
    import("brevant.base._PelvaneBase").attr("Pelvane").attr("__init__")(self, master, port, iodd);
}

inline O connected(O self, const DeviceSteps &steps) {
    if (steps.is_connected) return py::bool_(steps.is_connected(self));
    return self.attr("_connected");
}

inline O disconnect(O self, O options, O iodd, const DeviceSteps &steps) {
    if (steps.reconnects && !is_true(self.attr("connected")())) return py::none();
    if (steps.holds_port && !steps.holds_port(self)) {
        self.attr("_connected") = false;
        self.attr("_connectediodd") = py::none();
        return py::none();
    }
    O master = master_of(self), port = self.attr("port");
    master.attr("_disconnectDefault")(port, options, false, iodd);
    if (steps.reconnects) self.attr("_connected") = false;
    registry().attr("removePort")(master.attr("address"), port, "force"_a = py::none());
    self.attr("_connected") = false;
    self.attr("_connectediodd") = py::none();
    if (steps.after_release) steps.after_release(self);
    return py::none();
}

inline O connect(O self, O options, O iodd, const DeviceSteps &steps) {
    O master = master_of(self), port = self.attr("port");
    if (steps.reconnects) {
        if (options.is_none()) options = py::dict();
        if (is_true(self.attr("connected")())) self.attr("disconnect")(options);
    }
    if (steps.needs_connected_master) require_master(master);
    O t0 = steps.now();
    if (steps.before_page1) steps.before_page1(self, options);
    self.attr("_connectReadPage1")();
    registry().attr("addPort")(master.attr("address"), port, self);
    self.attr("_connectediodd") = iodd;
    if (steps.after_register) steps.after_register(self);
    {
        LockHold hold(master.attr("_threadLock"));
        self.attr("stat").attr("drvConnectDuration").attr("add")(steps.now() - t0);
    }
    self.attr("_connected") = true;
    return self.attr("connected")();
}

inline O read(O self, O index, O subIdx, O /*simAccessRightsCheck*/, O /*data*/) {
    require_connected(self);
    return master_of(self).attr("read")(self.attr("port"), index, subIdx, self.attr("stat"),
                                        self.attr("iodd"));
}

inline O write(O self, O index, O subIdx, O data, O /*simAccessRightsCheck*/,
               O /*simWriteValueCheck*/) {
    require_connected(self);
    return master_of(self).attr("write")(self.attr("port"), index, subIdx, data,
                                         self.attr("stat"), self.attr("iodd"));
}

// The text form of a cached port mode: a mode's member name; None stays None.
inline O mode_text(O mode) {
    if (mode.is_none()) return mode;
    if (py::isinstance(mode, import("enum").attr("Enum"))) return mode.attr("name");
    return py::str(mode);
}

// The JSON text form under "IoddDriver". It never waits for a running
// exchange: while the master's lock is held, the master is not asked and
// only what is cached shows.
inline O repr(O self, const DeviceSteps &steps) {
    O master = master_of(self), port = self.attr("port");
    const bool locked = is_true(master.attr("_threadLock").attr("locked")());
    O undef = ostrel().attr("undefIfNone");
    py::dict text;
    if (!is_true(self.attr("isValid")())) {
        text["IoddDriver"] = "invalid";
        return json_text(text);
    }
    O masterInfo = py::none(), deviceInfo = py::none(), driverInfo = py::none();
    if (steps.fresh_info) {
        if (!locked) {
            try {
                masterInfo = master.attr("getMasterInfo")();
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception)) throw;
                masterInfo = py::str(e.value());
            }
            deviceInfo = master.attr("getDeviceInfo")(port);
        }
        driverInfo = master.attr("getDriverInfo")();
    } else {
        if (!locked) {
            if (!is_true(master.attr("_masterInfo"))) master.attr("getMasterInfo")();
            if (!is_true(self.attr("_devIdent")))
                self.attr("_devIdent") = master.attr("getDeviceInfo")(port);
        }
        masterInfo = master.attr("_masterInfo");
        deviceInfo = self.attr("_devIdent");
        O base = master.attr("baseDrv");
        if (!base.is_none()) driverInfo = base.attr("getDriverInfo")();
    }
    O modes = py::getattr(master, "_portModes", py::none());
    O mode = is_true(modes) ? O(modes[port]) : O(py::none());
    py::dict value;
    value["address"] = undef(master.attr("address"));
    value["port"] = port;
    value["driverInfo"] = undef(driverInfo);
    value["masterInfo"] = undef(masterInfo);
    value["mode"] = undef(mode_text(mode));
    value["connected"] = self.attr("connected")();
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
