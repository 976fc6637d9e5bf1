// IfmIp: the device driver of one port of an ifm master on Ethernet. Reads
// and writes go to the master with the port; connecting subscribes the port's
// IO-Link events when the master collects events, disconnecting removes the
// subscription again.
//
// A driver object that is no longer connected, or whose port another driver
// has taken since, changes nothing when it is disconnected: the port, its
// registration and its subscription are the other driver's.
#include "ifm.hpp"

namespace brevant::pelvane::ifm {
namespace {

using A = py::arg;

constexpr int kCallbackWaits = 7;
constexpr double kCallbackWait = 0.5;

O drivers() { return global("IoddBaseDriver").attr("commonDrivers"); }

void require_master(O master) {
    if (!is_true(master.attr("connected")())) raise_ostrel("MasterNotConnectedException");
}

void init(O self, O master, O port, O iodd) {
    require_master(master);
    self.attr("_devIdent") = py::none();
    global("Pelvane").attr("__init__")(self, master, port, iodd);
}

O connected(O self) { return self.attr("_connected"); }

bool listens_for_events(O self) { return is_true(self.attr("baseDrv").attr("_eventListenPort")); }

O connect(O self, O /*options*/, O iodd) {
    O master = self.attr("master");
    require_master(master);
    O time = global("time");
    O t0 = time.attr("time")();
    self.attr("_connectReadPage1")();
    drivers().attr("addPort")(master.attr("address"), self.attr("port"), self);
    self.attr("_connectediodd") = iodd;
    if (listens_for_events(self) && is_true(master.attr("_isEventCollectionEnabled")())) {
        LockHold hold(master.attr("_threadLock"));
        master.attr("_addEventListener")(self.attr("port"));
    }
    {
        LockHold hold(master.attr("_threadLock"));
        self.attr("stat").attr("drvConnectDuration").attr("add")(time.attr("time")() - t0);
    }
    self.attr("_connected") = true;
    return py::bool_(true);
}

bool owns_port(O self) {
    O master = self.attr("master");
    try {
        O ports = drivers().attr("getPorts")(master.attr("address"));
        return O(ports.attr("get")(self.attr("port"))).is(self);
    } catch (py::error_already_set &e) {
        if (!e.matches(ostrel().attr("DriverException"))) throw;
        return false;
    }
}

O disconnect(O self, O options, O iodd) {
    if (!is_true(self.attr("_connected")) || !owns_port(self)) {
        self.attr("_connected") = false;
        self.attr("_connectediodd") = py::none();
        return py::none();
    }
    O master = self.attr("master");
    O port = self.attr("port");
    master.attr("_disconnectDefault")(port, options, false, iodd);
    drivers().attr("removePort")(master.attr("address"), port, py::none());
    self.attr("_connected") = false;
    self.attr("_connectediodd") = py::none();
    if (listens_for_events(self) && is_true(master.attr("_hasEventListener")(port))) {
        LockHold hold(master.attr("_threadLock"));
        O time = global("time");
        for (int i = 0; i < kCallbackWaits; ++i) {
            if (!is_true(py::getattr(master, "_eventTimerCbActive", py::bool_(false)))) break;
            time.attr("sleep")(kCallbackWait);
        }
        remove_event_listener_logged(master, port);
    }
    return py::none();
}

void require_connected(O self) {
    if (!is_true(self.attr("_connected"))) raise_ostrel("NotConnectedException");
}

O read(O self, O index, O subIdx, O, O) {
    require_connected(self);
    return self.attr("master").attr("read")(self.attr("port"), index, subIdx, self.attr("stat"),
                                            self.attr("iodd"));
}

O write(O self, O index, O subIdx, O data, O, O) {
    require_connected(self);
    return self.attr("master").attr("write")(self.attr("port"), index, subIdx, data,
                                             self.attr("stat"), self.attr("iodd"));
}

O notSupported(O, O) { raise_ostrel("NotSupportedError"); }

// Only the time-out changes: the base driver's other settings stay.
O updateTimeout(O self, O minTimeout) {
    O base = self.attr("baseDrv");
    if (minTimeout > O(base.attr("_httpTimeout"))) set_http_timeout(base, minTimeout);
    return py::none();
}

O repr(O self) {
    O master = self.attr("master");
    bool locked = is_true(master.attr("_threadLock").attr("locked")());
    py::dict outer;
    if (!is_true(self.attr("isValid")())) {
        outer["IoddDriver"] = "invalid";
        return json_text(outer);
    }
    if (!locked) {
        if (!is_true(master.attr("_masterInfo"))) master.attr("getMasterInfo")();
        if (!is_true(self.attr("_devIdent")))
            self.attr("_devIdent") = master.attr("getDeviceInfo")(self.attr("port"));
    }
    O undef = ostrel().attr("undefIfNone");
    O mode = py::none();
    O modes = py::getattr(master, "_portModes", py::none());
    if (is_true(modes)) {
        O value = modes[self.attr("port")];
        mode = py::hasattr(value, "name") ? O(value.attr("name")) : text(value);
    }
    py::dict entry;
    entry["address"] = master.attr("address");
    entry["port"] = self.attr("port");
    entry["driverInfo"] = undef(self.attr("baseDrv").attr("getDriverInfo")());
    entry["masterInfo"] = undef(master.attr("_masterInfo"));
    entry["mode"] = undef(mode);
    entry["connected"] = self.attr("connected")();
    entry["deviceInfo"] = undef(self.attr("_devIdent"));
    outer["IoddDriver"] = entry;
    return json_text(outer);
}

}  // namespace

void define_ifm_ip_device(py::module_ &m) {
    O none = py::none();
    O cls = m.attr("IfmIp");
    def(cls, "__init__", &init, A("master"), A("port"), A("iodd"));
    def(cls, "connected", &connected);
    def(cls, "disconnect", &disconnect, A("options") = none, A("iodd") = none);
    def(cls, "connect", &connect, A("options") = none, A("iodd") = none);
    def(cls, "read", &read, A("index"), A("subIdx") = 0, A("simAccessRightsCheck") = true,
        A("data") = none);
    def(cls, "write", &write, A("index"), A("subIdx"), A("data"),
        A("simAccessRightsCheck") = true, A("simWriteValueCheck") = true);
    def(cls, "setWriteProcessDataValid", &notSupported, A("pdValid"));
    def(cls, "_updateTimeout", &updateTimeout, A("minTimeout"));
    def(cls, "__repr__", &repr);
}

}  // namespace brevant::pelvane::ifm
