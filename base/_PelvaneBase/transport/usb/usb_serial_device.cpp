// UsbSerial: the device driver of one port of a USB master. It sets the port
// mode when it connects, reads page 1, registers the port with the driver
// manager and hands parameter access to its master driver. Process data,
// digital I/O and events come from CommonDrv and Pelvane unchanged.
#include "transport/usb/usb_serial.hpp"

namespace brevant::usb_serial {
namespace {

O master_of(O self) { return self.attr("master"); }

void init(O self, O master, O port, O iodd) {
    self.attr("_devIdent") = py::none();
    global("Pelvane").attr("__init__")(self, master, port, iodd);
}

// A driver whose master lost its line is not connected, whatever it last knew.
O connected(O self) {
    return py::bool_(is_true(self.attr("_connected")) &&
                     !O(master_of(self).attr("handle")).is_none());
}

O disconnect(O self, O options, O iodd) {
    if (!is_true(self.attr("connected")())) return py::none();
    O master = master_of(self), port = self.attr("port");
    master.attr("_disconnectDefault")(port, options, false, iodd);
    // Not connected from here on, so the registry drops the port without
    // calling back into this driver.
    self.attr("_connected") = false;
    common_drivers().attr("removePort")(master.attr("address"), port, "force"_a = py::none());
    self.attr("_connectediodd") = py::none();
    return py::none();
}

O connect(O self, O options, O iodd) {
    if (options.is_none()) options = py::dict();
    if (is_true(self.attr("connected")())) self.attr("disconnect")(options);
    O t0 = now();
    O master = master_of(self), port = self.attr("port");

    // Only the exact text "on" lets the driver touch the port mode.
    if (O(options.attr("get")("activatePorts", "on")).equal(py::str("on"))) {
        O mode = global("IoddMasterDriver")
                     .attr("Mode")
                     .attr("fromStr")(options.attr("get")("portMode", "operate"));
        if (O(master.attr("getPortMode")(port)).not_equal(mode)) {
            master.attr("setPortConfig")(port, mode);
            sleep_s(0.1);
        }
    }
    self.attr("_connectReadPage1")();
    common_drivers().attr("addPort")(master.attr("address"), port, self);
    self.attr("_connectediodd") = iodd;
    {
        LockHold hold(master.attr("_threadLock"));
        self.attr("stat").attr("drvConnectDuration").attr("add")(now() - t0);
    }
    self.attr("_connected") = true;
    return self.attr("connected")();
}

void require_connected(O self) {
    if (!is_true(self.attr("connected")())) raise_ostrel("NotConnectedException");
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

// The serial timeout follows the slowest device on the master: it only grows.
O updateTimeout(O self, O minTimeout) {
    O master = master_of(self);
    if (minTimeout > O(master.attr("_timeout"))) {
        py::dict options;
        options["timeout"] = minTimeout;
        master.attr("refreshOptions")(options);
    }
    return py::none();
}

// Never waits for a running exchange: while the master's lock is held, the
// two answers that need the master are left out.
O repr(O self) {
    O master = master_of(self), port = self.attr("port");
    bool busy = is_true(master.attr("_threadLock").attr("locked")());
    O undef = ostrel().attr("undefIfNone");
    py::dict text;
    if (!is_true(self.attr("isValid")())) {
        text["IoddDriver"] = "invalid";
        return json_text(text);
    }
    O masterInfo = py::none(), deviceInfo = py::none();
    if (!busy) {
        try {
            masterInfo = master.attr("getMasterInfo")();
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            masterInfo = py::str(e.value());
        }
        deviceInfo = master.attr("getDeviceInfo")(port);
    }
    O mode = master.attr("_portModes")[port];
    py::dict value;
    value["address"] = undef(master.attr("address"));
    value["port"] = port;
    value["driverInfo"] = undef(master.attr("getDriverInfo")());
    value["masterInfo"] = undef(masterInfo);
    value["mode"] = mode.is_none() ? undef(mode) : O(py::str(mode));
    value["connected"] = self.attr("connected")();
    value["deviceInfo"] = undef(deviceInfo);
    text["IoddDriver"] = value;
    return json_text(text);
}

}  // namespace

void define_usb_serial_device(py::module_ &m) {
    O cls = m.attr("UsbSerial");
    O none = py::none();
    auto A = [](const char *name) { return py::arg(name); };
    def(cls, "__init__", &init, A("master"), A("port"), A("iodd"));
    def(cls, "connected", &connected);
    def(cls, "disconnect", &disconnect, A("options") = none, A("iodd") = none);
    def(cls, "connect", &connect, A("options") = none, A("iodd") = none);
    def(cls, "read", &read, A("index"), A("subIdx") = 0, A("simAccessRightsCheck") = true,
        A("data") = none);
    def(cls, "write", &write, A("index"), A("subIdx"), A("data"),
        A("simAccessRightsCheck") = true, A("simWriteValueCheck") = true);
    def(cls, "_updateTimeout", &updateTimeout, A("minTimeout"));
    def(cls, "__repr__", &repr);
}

}  // namespace brevant::usb_serial
