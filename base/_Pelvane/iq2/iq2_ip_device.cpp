// The IQ2 port device drivers: Iq2Ip forwards every device request to its
// Ethernet master with its port; Iq2UsbSerial is the USB serial device driver
// with what an IQ2 master cannot do refused.
#include "iq2_ip.hpp"

namespace brevant::pelvane::iq2ip {
namespace {

O drivers() { return global("IoddBaseDriver").attr("commonDrivers"); }

void require_master(O self_or_master, bool is_master) {
    O master = is_master ? self_or_master : O(self_or_master.attr("master"));
    if (!is_true(master.attr("connected")())) raise_ostrel("MasterNotConnectedException");
}

void init(O self, O master, O port, O iodd) {
    require_master(master, true);
    self.attr("_devIdent") = py::none();
    global("Pelvane").attr("__init__")(self, master, port, iodd);
}

O connected(O self) { return self.attr("_connected"); }

O connect(O self, O /*options*/, O iodd) {
    require_master(self, false);
    O time = global("time");
    O t0 = time.attr("time")();
    O master = self.attr("master");
    self.attr("_connectReadPage1")();
    drivers().attr("addPort")(master.attr("address"), self.attr("port"), self);
    self.attr("_connectediodd") = iodd;
    {
        LockHold hold(master.attr("_threadLock"));
        self.attr("stat").attr("drvConnectDuration").attr("add")(time.attr("time")() - t0);
    }
    self.attr("_connected") = true;
    return py::bool_(true);
}

void disconnect(O self, O options, O iodd) {
    O master = self.attr("master");
    master.attr("_disconnectDefault")(self.attr("port"), options, false, iodd);
    drivers().attr("removePort")(master.attr("address"), self.attr("port"), py::none());
    self.attr("_connected") = false;
    self.attr("_connectediodd") = py::none();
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

// The device's time-out only ever grows. It reaches both the base driver's
// HTTP time-out and the master's TCP exchange, which carries every request of
// the device; a base driver without an HTTP time-out yet takes the first one.
void updateTimeout(O self, O minTimeout) {
    O base = self.attr("baseDrv");
    O current = py::getattr(base, "_httpTimeout", py::none());
    if (current.is_none() || minTimeout > current) {
        raise_base_timeout(base, minTimeout);
    }
    O master = self.attr("master");
    if (py::hasattr(master, "tcpTimeout") && minTimeout > O(master.attr("tcpTimeout"))) {
        master.attr("tcpTimeout") = minTimeout;
        O sock = py::getattr(master, "sock", py::none());
        if (!sock.is_none()) sock.attr("settimeout")(minTimeout);
    }
}

O undefined_if_none(O value) {
    return is_true(value) ? value : O(py::str("undefined"));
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
    O base = self.attr("baseDrv");
    O driverInfo = base.is_none() ? O(py::none()) : O(base.attr("getDriverInfo")());
    O mode = py::none();
    O modes = py::getattr(master, "_portModes", py::none());
    if (is_true(modes)) mode = O(modes[self.attr("port")]);
    py::dict entry;
    entry["address"] = master.attr("address");
    entry["port"] = self.attr("port");
    entry["driverInfo"] = undefined_if_none(driverInfo);
    entry["masterInfo"] = undefined_if_none(master.attr("_masterInfo"));
    entry["mode"] = mode.is_none() ? py::str("None") : py::str(mode);
    entry["connected"] = self.attr("connected")();
    entry["deviceInfo"] = undefined_if_none(self.attr("_devIdent"));
    outer["IoddDriver"] = entry;
    return json_text(outer);
}

}  // namespace

void bind_devices(py::module_ &m) {
    using py::arg;
    O none = py::none();
    O cls = m.attr("Iq2Ip");
    def(cls, "__init__", &init, arg("master"), arg("port"), arg("iodd"));
    def(cls, "connected", &connected);
    def(cls, "connect", &connect, arg("options") = none, arg("iodd") = none);
    def(cls, "disconnect", &disconnect, arg("options") = none, arg("iodd") = none);
    def(cls, "read", &read, arg("index"), arg("subIdx") = 0, arg("simAccessRightsCheck") = true,
        arg("data") = none);
    def(cls, "write", &write, arg("index"), arg("subIdx"), arg("data"),
        arg("simAccessRightsCheck") = true, arg("simWriteValueCheck") = true);
    def(cls, "setWriteProcessDataValid", &notSupported, arg("pdValid"));
    def(cls, "_updateTimeout", &updateTimeout, arg("minTimeout"));
    def(cls, "__repr__", &repr);

    def(m.attr("Iq2UsbSerial"), "setWriteProcessDataValid", &notSupported, arg("pdValid"));
}

}  // namespace brevant::pelvane::iq2ip
