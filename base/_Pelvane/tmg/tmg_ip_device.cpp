// TmgIp: the device driver of one port of a TMG master over Ethernet. It owns
// no transport: every request goes to its master driver with the port, and
// from there through the base driver's UDP socket.
#include "tmg/tmg_ip.hpp"

namespace brevant::tmg_ip {
namespace {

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

O connect(O self, O /*options*/, O iodd) {
    O master = self.attr("master");
    require_master(master);
    O clock = global("time").attr("time");
    O t0 = clock();
    self.attr("_connectReadPage1")();
    drivers().attr("addPort")(master.attr("address"), self.attr("port"), self);
    self.attr("_connectediodd") = iodd;
    {
        LockHold hold(master.attr("_threadLock"));
        self.attr("stat").attr("drvConnectDuration").attr("add")(clock() - t0);
    }
    self.attr("_connected") = true;
    return self.attr("_connected");
}

O disconnect(O self, O options, O iodd) {
    O master = self.attr("master");
    master.attr("_disconnectDefault")(self.attr("port"), options, false, iodd);
    drivers().attr("removePort")(master.attr("address"), self.attr("port"), py::none());
    self.attr("_connected") = false;
    self.attr("_connectediodd") = py::none();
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

O setWriteProcessDataValid(O self, O pdValid) {
    return self.attr("master").attr("setWriteProcessDataValid")(self.attr("port"), pdValid);
}

// The UDP time-out is the base driver's, shared by all its masters: it only
// ever grows here.
O updateTimeout(O self, O minTimeout) {
    O base = self.attr("baseDrv");
    if (minTimeout > O(base.attr("_udpTimeout"))) {
        py::dict options;
        options["timeout"] = minTimeout;
        base.attr("refreshOptions")(options);
    }
    return py::none();
}

// The text form never takes the master's lock: while it is held, it shows
// what is cached and makes no exchange.
O repr(O self) {
    O master = self.attr("master");
    bool held = is_true(master.attr("_threadLock").attr("locked")());
    py::dict doc;
    if (!is_true(self.attr("isValid")())) {
        doc["IoddDriver"] = "invalid";
        return json_text(doc);
    }
    if (!held) {
        if (!is_true(master.attr("_masterInfo"))) master.attr("getMasterInfo")();
        if (!is_true(self.attr("_devIdent")))
            self.attr("_devIdent") = master.attr("getDeviceInfo")(self.attr("port"));
    }
    O undef = ostrel().attr("undefIfNone");
    O port = self.attr("port");
    py::dict body;
    body["address"] = master.attr("address");
    body["port"] = port;
    body["driverInfo"] = undef(master.attr("baseDrv").attr("getDriverInfo")());
    body["masterInfo"] = undef(master.attr("_masterInfo"));
    body["mode"] = py::str(O(master.attr("_portModes")[port]));
    body["connected"] = py::bool_(is_true(self.attr("connected")()));
    body["deviceInfo"] = undef(self.attr("_devIdent"));
    doc["IoddDriver"] = body;
    return json_text(doc);
}

}  // namespace

void bind_tmg_ip_device(py::handle cls) {
    using A = py::arg;
    O none = py::none();
    def(cls, "__init__", &init, A("master"), A("port"), A("iodd"));
    def(cls, "connected", &connected);
    def(cls, "disconnect", &disconnect, A("options") = none, A("iodd") = none);
    def(cls, "connect", &connect, A("options") = none, A("iodd") = none);
    def(cls, "read", &read, A("index"), A("subIdx") = 0, A("simAccessRightsCheck") = true,
        A("data") = none);
    def(cls, "write", &write, A("index"), A("subIdx"), A("data"), A("simAccessRightsCheck") = true,
        A("simWriteValueCheck") = true);
    def(cls, "setWriteProcessDataValid", &setWriteProcessDataValid, A("pdValid"));
    def(cls, "_updateTimeout", &updateTimeout, A("minTimeout"));
    def(cls, "__repr__", &repr);
}

}  // namespace brevant::tmg_ip
