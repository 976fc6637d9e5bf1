// The TMG USB family's drivers: the base driver that finds TMG masters among
// the host's serial ports, the master driver assembled from the serial line,
// the TMG protocol and the USB event buffers, and the device driver of a port.
#include "tmg/tmg_usb.hpp"

#include "master_life.hpp"

namespace brevant::tmg_usb {
namespace {

constexpr int TMG_USB_VID = 0x2843;


// ---------------------------------------------------------------------------
// Base driver

void base_init(O self, O driverPaths, O options, O portNumbering) {
    pelvane::start_serial_base(self, driverPaths, options, portNumbering,
                               {"1.6.13", "0005", "2024/11/21"});
}

O discover(O self, O address, O options, O match, O info, O noLock) {
    return self.attr("_getSerialMasters"_n)(py::make_tuple(TMG_USB_VID), 0, address, options, match,
                                          info, noLock);
}

O discoveryBlink(O, O) { raise_ostrel("NotSupportedError"); }

// Discovery leaves the master driver it made to identify a master registered;
// that unconnected driver is the one to hand out, else discover-then-open
// could never open the master it found.
O getMaster(O self, O target, O options, O connect) {
    O drivers = registry();
    if (py::isinstance<py::str>(target) && is_true(drivers.attr("checkMasterDriver"_n)(target))) {
        O master = drivers.attr("getMasterDriver"_n)(target);
        if (O(master.attr("baseDrv"_n)).is(self) &&
            py::isinstance(master, global("TmgUsbSerialMasterDriver")) &&
            !is_true(master.attr("_connected"_n))) {
            if (is_true(options)) master.attr("refreshOptions"_n)(options);
            if (is_true(connect)) {
                try {
                    master.attr("connect"_n)(options);
                } catch (py::error_already_set &e) {
                    O serial = import("serial"_n);
                    if (!e.matches(serial.attr("SerialTimeoutException"_n)) &&
                        !e.matches(ostrel().attr("DriverException"_n)))
                        throw;
                    raise_ostrel("CouldNotOpenMasterException", py::str(e.value()));
                }
            }
            return master;
        }
    }
    return global("SerialBaseDriver").attr("getMaster"_n)(self, target, options, connect);
}

// ---------------------------------------------------------------------------
// Comm driver and device driver

void comm_init(O self) { global("UsbCommDriver").attr("__init__"_n)(self); }

O setWriteProcessDataValid(O self, O pdValid) {
    return self.attr("master"_n).attr("setWriteProcessDataValid"_n)(self.attr("port"_n), pdValid);
}

// ---------------------------------------------------------------------------
// Master driver

void master_init(O self, O baseDrv, O address, O options, O connect) {
    self.attr("nextdata"_n) = py::bytes("");
    // The answers the master still owes for requests sent earlier
    // (tmg_due.hpp); the exchange keeps them.
    self.attr("_answersDue"_n) = py::list();
    global("UsbCommDriver").attr("__init__"_n)(self);
    global("TmgMasterDriver").attr("__init__"_n)(self, baseDrv, address, options, connect, 0);
    global("UsbSerialMasterDriver").attr("__init__"_n)(self, baseDrv, address, options, connect);
    // One serial line, one reader at a time: the stream reads (timed reads
    // and the hardware-stream reader) take the request lock, so they never
    // interleave with a request's exchange on the line or its surplus bytes.
    self.attr("_commThreadLock"_n) = self.attr("_threadLock"_n);
    self.attr("commands"_n) =
        global("TmgUsbSerialMasterDriver").attr("TmgUsbMasterCommands"_n)(self);
    master_life::construct(self, options, connect);
}

// The payload of a status answer as the master describes itself.
O decode_master_info(O payload, O address) {
    std::string p = py::bytes(payload).cast<std::string>();
    if (p.size() < 15) raise_ostrel("MasterException", address, payload);
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(p[i]); };
    auto chars = [&](std::size_t i) {
        O text = py::bytes(p.substr(i, 3)).attr("decode"_n)("utf-8");
        return O(py::str(".").attr("join"_n)(text));
    };
    py::int_ vid((b(6) << 8) | b(7));
    py::int_ did((b(8) << 16) | (b(9) << 8) | b(10));
    py::dict info;
    info["Address"] = address;
    info["Vendor ID"] = vid;
    info["Device ID"] = did;
    info["Vendor Name"] = global("IoddBaseDriver").attr("_vidToStr"_n)(vid, "unknown");
    py::tuple names(global("CommonMasterDriver").attr("_didToNameCode"_n)(vid, did));
    info["Product Name"] = names[0];
    info["Product Code"] = names[1];
    info["Firmware Version"] = chars(0);
    info["Stack Version"] = chars(11);
    return info;
}

O getMasterInfo(O self, O noLock) {
    if (O(self.attr("handle"_n)).is_none()) return py::none();
    O stat = self.attr("_getStat"_n)(-1);
    O ret = self.attr("_processTMG"_n)(py::bytes("\x05\x00\x02\x67\x00", 5), stat,
                                     "retPort"_a = true, "noLock"_a = noLock);
    auto triple = py::tuple(ret);
    if (triple.size() != 3) raise(py::handle(PyExc_ValueError), "wrong number of values to unpack");
    return decode_master_info(triple[0], self.attr("address"_n));
}

O getLostDeviceInfo(O self, O port) {
    return self.attr("_lostDevice"_n).attr("get"_n)(port, false);
}

O activatePorts(O self, O ports, O options, O noLock) {
    return self.attr("_activatePortsEx"_n)(ports, options, "auto", noLock);
}

O master_repr(O self) {
    bool locked = is_true(self.attr("_threadLock"_n).attr("locked"_n)());
    O undef = ostrel().attr("undefIfNone"_n);
    py::dict doc;
    if (!is_true(self.attr("isValid"_n)())) {
        doc["IoddMasterDriver"] = "invalid";
        return json_text(doc);
    }
    O info = py::none();
    if (!locked) {
        try {
            info = self.attr("getMasterInfo"_n)();
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            info = py::str(e.value());
        }
    }
    O modes = self.attr("_portModes"_n);
    O portInfo = modes;
    if (is_true(modes)) {
        py::list texts;
        for (auto m : modes) texts.append(py::str(m));
        portInfo = texts;
    }
    py::dict body;
    body["address"] = undef(self.attr("address"_n));
    body["driverInfo"] = undef(self.attr("getDriverInfo"_n)());
    body["masterInfo"] = undef(info);
    body["portInfo"] = undef(portInfo);
    body["connected"] = self.attr("connected"_n)();
    doc["IoddMasterDriver"] = body;
    return json_text(doc);
}

O sensor_status_repr(O self) {
    O members = py::type::of(self);
    auto is = [&](const char *name) { return self.is(members.attr(name)); };
    if (is("SS_LOST")) return py::str("connection lost");
    if (is("SS_CONNECTED")) return py::str("connected");
    if (is("SS_PREOPERATE")) return py::str("preoperate");
    if (is("SS_WRONGSENSOR")) return py::str("wrong sensor");
    return py::str("unknown");
}

void commands_init(O self, O master) { ostrel().attr("MasterCommands"_n).attr("__init__"_n)(self, master); }

O setTransparentMode(O, O, O, O, O, O, O, O, O, O, O, O) {
    raise_ostrel("DriverException", "Transparent-Mode yet not supported");
}

}  // namespace

void bind_usb_drivers(py::module_ &m) {
    auto A = [](const char *name) { return py::arg(name); };
    O none = py::none();

    O base = m.attr("TmgUsbSerialBaseDriver"_n);
    def(base, "__init__", &base_init, A("driverPaths") = none, A("options") = none,
        A("portNumbering") = 0);
    def(base, "discover", &discover, A("address") = none, A("options") = none,
        A("match") = none, A("info") = none, A("noLock") = false);
    def(base, "discoveryBlink", &discoveryBlink, A("target") = none);
    def(base, "getMaster", &getMaster, A("target"), A("options") = none, A("connect") = false);

    def(m.attr("TmgUsbCommDriver"_n), "__init__", &comm_init);
    def(m.attr("TmgUsbSerial"_n), "setWriteProcessDataValid", &setWriteProcessDataValid,
        A("pdValid"));

    O master = m.attr("TmgUsbSerialMasterDriver"_n);
    def(master, "__init__", &master_init, A("baseDrv"), A("address"), A("options") = none,
        A("connect") = false);
    def(master, "getMasterInfo", &getMasterInfo, A("noLock") = false);
    def(master, "getLostDeviceInfo", &getLostDeviceInfo, A("port"));
    def(master, "_activatePorts", &activatePorts, A("ports") = none, A("options") = none,
        A("noLock") = false);
    def(master, "__repr__", &master_repr);

    def(master.attr("SensorStatus"_n), "__repr__", &sensor_status_repr);
    O commands = master.attr("TmgUsbMasterCommands"_n);
    def(commands, "__init__", &commands_init, A("master"));
    def(commands, "setTransparentMode", &setTransparentMode, A("tPowerDown1") = 0,
        A("tRecover1") = 0, A("initiateWakeup") = false, A("tWakeup") = 0,
        A("transmissionFlags") = 1, A("baudrate") = 38400, A("tMinWait") = 1000,
        A("tWaitReturn") = 0, A("tPowerDown2") = 0, A("startPattern") = "",
        A("returnPattern") = "");
}

void define_tmg_usb(py::module_ &m) {
    bind_usb_drivers(m);
    O master = m.attr("TmgUsbSerialMasterDriver"_n);
    bind_usb_line(master);
    bind_usb_rules(master);
}

}  // namespace brevant::tmg_usb
