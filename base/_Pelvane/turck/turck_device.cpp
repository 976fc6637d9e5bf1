// TurckIp: the device driver of one port of a connected Turck master. It
// forwards parameter access to its master driver with its own port number;
// process data, digital I/O and events come from CommonDrv and Pelvane.
#include "turck.hpp"

namespace brevant::pelvane::turck_ip {

namespace {

O master_of(O self) { return self.attr("master"); }
O common_drivers() { return global("IoddBaseDriver").attr("commonDrivers"); }
O now() { return import("time").attr("time")(); }

void require_master(O master) {
    if (!is_true(master.attr("connected")())) raise_ostrel("MasterNotConnectedException");
}

void require_connected(O self) {
    if (!is_true(self.attr("_connected"))) raise_ostrel("NotConnectedException");
}

void init(O self, O master, O port, O iodd) {
    require_master(master);
    self.attr("_devIdent") = py::none();
    global("Pelvane").attr("__init__")(self, master, port, iodd);
}

O connected(O self) { return self.attr("_connected"); }

O connect(O self, O /*options*/, O iodd) {
    O master = master_of(self);
    require_master(master);
    O t0 = now();
    self.attr("_connectReadPage1")();
    common_drivers().attr("addPort")(master.attr("address"), self.attr("port"), self);
    self.attr("_connectediodd") = iodd;
    {
        LockHold hold(master.attr("_threadLock"));
        self.attr("stat").attr("drvConnectDuration").attr("add")(now() - t0);
    }
    self.attr("_connected") = true;
    return self.attr("_connected");
}

O disconnect(O self, O options, O iodd) {
    O master = master_of(self), port = self.attr("port");
    master.attr("_disconnectDefault")(port, options, false, iodd);
    common_drivers().attr("removePort")(master.attr("address"), port, "force"_a = py::none());
    self.attr("_connected") = false;
    self.attr("_connectediodd") = py::none();
    return py::none();
}

O read(O self, O index, O subIdx, O /*simAccessRightsCheck*/, O /*data*/) {
    require_connected(self);
    return master_of(self).attr("read")(self.attr("port"), index, subIdx, self.attr("stat"),
                                        self.attr("iodd"));
}

O write(O self, O index, O subIdx, O data, O /*simAccessRightsCheck*/,
        O /*simWriteValueCheck*/) {
    require_connected(self);
    return master_of(self).attr("write")(self.attr("port"), index, subIdx, data,
                                         self.attr("stat"), self.attr("iodd"));
}

O setWriteProcessDataValid(O, O) { raise_ostrel("NotSupportedError"); }

O hasIolink(O self, O diag) {
    O result = global("CommonDrv").attr("hasIolink")(self, diag);
    if (!is_true(diag)) return result;
    // A driver that is not connected has no IO-Link port to report on.
    if (!is_true(self.attr("_connected"))) return result;
    if (is_true(master_of(self).attr("_readStatisticsStatusPreop")(self.attr("port"))))
        return py::int_(1);
    return result;
}

// Device exchanges run on the master's TCP connection, so a slow device
// raises that time-out (it only grows); the socket follows at once.
O updateTimeout(O self, O minTimeout) {
    O master = master_of(self);
    if (minTimeout > O(master.attr("tcpTimeout"))) {
        master.attr("tcpTimeout") = minTimeout;
        O sock = py::getattr(master, "sock", py::none());
        if (!sock.is_none()) sock.attr("settimeout")(minTimeout);
    }
    return py::none();
}

// Never waits for a running exchange: while the master's request lock is
// held, only what is cached is shown.
O repr(O self) {
    O master = master_of(self), port = self.attr("port");
    bool locked = is_true(master.attr("_threadLock").attr("locked")());
    py::dict text;
    if (!is_true(self.attr("isValid")())) {
        text["IoddDriver"] = "invalid";
        return json_text(text);
    }
    if (!locked) {
        if (!is_true(master.attr("_masterInfo"))) master.attr("getMasterInfo")();
        if (!is_true(self.attr("_devIdent")))
            self.attr("_devIdent") = master.attr("getDeviceInfo")(port);
    }
    O undef = ostrel().attr("undefIfNone");
    O mode = master.attr("_portModes")[port];
    py::dict inner;
    inner["address"] = master.attr("address");
    inner["port"] = port;
    inner["driverInfo"] = undef(master.attr("baseDrv").attr("getDriverInfo")());
    inner["masterInfo"] = undef(master.attr("_masterInfo"));
    inner["mode"] = mode.is_none() ? O(mode) : O(py::str(mode));
    inner["connected"] = self.attr("connected")();
    inner["deviceInfo"] = undef(self.attr("_devIdent"));
    text["IoddDriver"] = inner;
    return json_text(text);
}

}  // namespace

void define_turck_device(py::module_ &m) {
    O cls = m.attr("TurckIp");
    O none = py::none();
    auto A = [](const char *name) { return py::arg(name); };
    def(cls, "__init__", &init, A("master"), A("port"), A("iodd"));
    def(cls, "connected", &connected);
    def(cls, "connect", &connect, A("options") = none, A("iodd") = none);
    def(cls, "disconnect", &disconnect, A("options") = none, A("iodd") = none);
    def(cls, "read", &read, A("index"), A("subIdx") = 0, A("simAccessRightsCheck") = true,
        A("data") = none);
    def(cls, "write", &write, A("index"), A("subIdx"), A("data"),
        A("simAccessRightsCheck") = true, A("simWriteValueCheck") = true);
    def(cls, "setWriteProcessDataValid", &setWriteProcessDataValid, A("pdValid"));
    def(cls, "hasIolink", &hasIolink, A("diag") = false);
    def(cls, "_updateTimeout", &updateTimeout, A("minTimeout"));
    def(cls, "__repr__", &repr, py::doc("Returns the object data in JSON format"));
}

}  // namespace brevant::pelvane::turck_ip
