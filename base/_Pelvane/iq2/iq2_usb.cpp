// The IQ2 masters on USB: the base driver that finds them among the serial
// ports and Iq2UsbSerialMasterDriver, whose one transport step is the serial
// exchange of a telegram.
//
// Input that waits on the line before a request (an answer that came after
// its request gave up) is discarded before the send, so the first octet read
// after it is the new answer's length octet.
#include "iq2_ip.hpp"

#include "master_life.hpp"

#include <string>

namespace brevant::pelvane::iq2ip {
namespace {


void Base_init(O self, O driverPaths, O options, O portNumbering) {
    global("SerialBaseDriver").attr("__init__")(self, driverPaths, options, portNumbering);
    self.attr("_version") = "1.7.1";
    self.attr("_build") = "0001";
    self.attr("_datum") = "2025/05/05";
    self.attr("_active") = true;
    registry().attr("addBaseDriver")(self);
}

// Any USB serial port, except those of the TMG (0x2843) and ifm (0x2630)
// USB masters.
O Base_discover(O self, O address, O options, O match, O info, O noLock) {
    py::list vids;
    vids.append(0);
    vids.append(-0x2843);
    vids.append(-0x2630);
    return self.attr("_getSerialMasters")(vids, 0, address, options, match, info, noLock);
}

O notSupported(O, O) { raise_ostrel("NotSupportedError"); }

void Master_init(O self, O baseDrv, O address, O options, O connect) {
    global("Iq2UsbCommDriver").attr("__init__")(self);
    global("Iq2MasterDriver").attr("__init__")(self, baseDrv, address, options, connect, 0);
    self.attr("_commAddr") = self.attr("address");
    global("UsbSerialMasterDriver").attr("__init__")(self, baseDrv, address, options, connect);
    self.attr("commands") = global("Iq2MasterDriver").attr("Iq2MasterCommands")(self);

    master_life::construct(self, options, connect);
}

O sendRcvNoLock(O self, O data, O stat, O wait) {
    O logger = host_logger();
    O time = global("time");
    O t0 = time.attr("time")();
    O serial = global("serial");
    O address = self.attr("address");
    O line = self.attr("handle");
    if (line.is_none()) raise_ostrel("MasterNotConnectedException");

    long retries = self.attr("_recvRetries").cast<long>();
    long retry = 0;
    int n = 0;
    O head = py::bytes("");
    std::string rest;
    for (;;) {
        log_to(logger, "debugSendRecv", "IQ2-USB %s: send %s", address, data);
        try {
            line.attr("reset_input_buffer")();
            line.attr("write")(data);
        } catch (py::error_already_set &e) {
            if (e.matches(serial.attr("SerialException"))) self.attr("_hasConnErr") = true;
            throw;
        }
        self.attr("_hasConnErr") = false;
        if (wait > py::float_(0.0)) time.attr("sleep")(wait);
        std::string first = py::bytes(line.attr("read")(1));
        rest.clear();
        if (!first.empty()) {
            head = py::bytes(first);
            n = static_cast<unsigned char>(first[0]);
            if (n > 0) rest = py::bytes(line.attr("read")(n));
        }
        if (!rest.empty() && n > 0) break;
        if (++retry >= retries) break;
    }
    if (n == 0) raise_ostrel("DriverException", "Invalid message size");
    if (rest.empty()) raise(serial.attr("SerialTimeoutException"), "timed out");
    std::string whole = std::string(head.cast<std::string>()) + rest;
    py::bytes answer(whole);
    log_to(logger, "debugSendRecv", "IQ2-USB %s: recv %s", address, answer);
    if (!stat.is_none()) {
        stat.attr("receiveDuration").attr("add")(time.attr("time")() - t0);
        stat.attr("receiveRepeats").attr("add")(retry);
    }
    return answer;
}

O getLostDeviceInfo(O self, O port) {
    return self.attr("_lostDevice").attr("get")(port, false);
}

O processEvent(O self, O port, O ret, O address, O parseRawEvent, O store) {
    return global("UsbCommDriver")
        .attr("_processEvent")(self, port, ret, address, parseRawEvent,
                               self.attr("_processUsbMasterStdEventsState"), store);
}

}  // namespace

void bind_usb(py::module_ &m) {
    using py::arg;
    O none = py::none();
    O base = m.attr("Iq2UsbSerialBaseDriver");
    def(base, "__init__", &Base_init, arg("driverPaths") = none, arg("options") = none,
        arg("portNumbering") = 0);
    def(base, "discover", &Base_discover, arg("address") = none, arg("options") = none,
        arg("match") = none, arg("info") = none, arg("noLock") = false);
    def(base, "discoveryBlink", &notSupported, arg("target"));

    O cls = m.attr("Iq2UsbSerialMasterDriver");
    def(cls, "__init__", &Master_init, arg("baseDrv"), arg("address"), arg("options") = none,
        arg("connect") = false);
    def(cls, "_iq2sendRcvNoLock", &sendRcvNoLock, arg("data"), arg("stat"),
        arg("wait") = 0.0001);
    def(cls, "getLostDeviceInfo", &getLostDeviceInfo, arg("port"));
    def(cls, "_iq2processEvent", &processEvent, arg("port"), arg("ret"), arg("address"),
        arg("parseRawEvent"), arg("store") = true);
}

}  // namespace brevant::pelvane::iq2ip
