// The IQ2 masters on USB: the base driver that finds them among the serial
// ports and Iq2UsbSerialMasterDriver, whose one transport step is the serial
// exchange of a telegram.
//
// Input that waits on the line before a request (an answer that came after
// its request gave up) is discarded before the send, so the first octet read
// after it is the new answer's length octet.
#include "iq2_ip.hpp"

#include "frames.hpp"
#include "master_life.hpp"

#include <string>

namespace brevant::pelvane::iq2ip {
namespace {


void Base_init(O self, O driverPaths, O options, O portNumbering) {
    start_serial_base(self, driverPaths, options, portNumbering, {"1.7.1", "0001", "2025/05/05"});
}

// Any USB serial port, except those of the TMG (0x2843) and ifm (0x2630)
// USB masters.
O Base_discover(O self, O address, O options, O match, O info, O noLock) {
    py::list vids;
    vids.append(0);
    vids.append(-0x2843);
    vids.append(-0x2630);
    return self.attr("_getSerialMasters"_n)(vids, 0, address, options, match, info, noLock);
}

O notSupported(O, O) { raise_ostrel("NotSupportedError"); }

void Master_init(O self, O baseDrv, O address, O options, O connect) {
    construct_usb_master(self, baseDrv, address, options, connect, "Iq2UsbCommDriver",
                         "Iq2MasterDriver", "Iq2MasterCommands");
}

// One request, sent again only while no answer comes (no length octet, or
// a length octet of 0 with nothing after it), at most `_recvRetries` sends.
// The answer is the length octet and one read of what it announces: a rest
// cut short by the time-out is returned as it came, for the checksum check
// to refuse. Sending again then could repeat a command the master has
// already carried out.
O sendRcvNoLock(O self, O data, O stat, O wait) {
    O t0 = now();
    O serial = global("serial");
    O address = self.attr("address"_n);
    O line = self.attr("handle"_n);
    if (line.is_none()) raise_ostrel("MasterNotConnectedException");

    long retries = self.attr("_recvRetries"_n).cast<long>();
    long retry = 0;
    int n = 0;
    std::string rest;
    for (;;) {
        log("debugSendRecv", "IQ2-USB %s: send %s", address, data);
        frames::serial_send(self, line, data, serial.attr("SerialException"_n), true);
        if (wait > py::float_(0.0)) sleep_s(py::float_(wait));
        std::string head = py::bytes(line.attr("read"_n)(1)).cast<std::string>();
        rest.clear();
        if (!head.empty()) {
            n = static_cast<unsigned char>(head[0]);
            if (n > 0) rest = py::bytes(line.attr("read"_n)(n)).cast<std::string>();
        }
        if (!rest.empty()) break;
        if (++retry >= retries) break;
    }
    if (n == 0) raise_ostrel("DriverException", "Invalid message size");
    if (rest.empty()) raise(serial.attr("SerialTimeoutException"_n), "timed out");
    py::bytes answer(static_cast<char>(n) + rest);
    log("debugSendRecv", "IQ2-USB %s: recv %s", address, answer);
    if (!stat.is_none()) {
        stat.attr("receiveDuration"_n).attr("add"_n)(now() - t0);
        stat.attr("receiveRepeats"_n).attr("add"_n)(retry);
    }
    return answer;
}

O getLostDeviceInfo(O self, O port) {
    return self.attr("_lostDevice"_n).attr("get"_n)(port, false);
}

O processEvent(O self, O port, O ret, O address, O parseRawEvent, O store) {
    return global("UsbCommDriver")
        .attr("_processEvent"_n)(self, port, ret, address, parseRawEvent,
                               self.attr("_processUsbMasterStdEventsState"_n), store);
}

}  // namespace

void bind_usb(py::module_ &m) {
    using py::arg;
    O none = py::none();
    O base = m.attr("Iq2UsbSerialBaseDriver"_n);
    def(base, "__init__", &Base_init, arg("driverPaths") = none, arg("options") = none,
        arg("portNumbering") = 0);
    def(base, "discover", &Base_discover, arg("address") = none, arg("options") = none,
        arg("match") = none, arg("info") = none, arg("noLock") = false);
    def(base, "discoveryBlink", &notSupported, arg("target"));

    O cls = m.attr("Iq2UsbSerialMasterDriver"_n);
    def(cls, "__init__", &Master_init, arg("baseDrv"), arg("address"), arg("options") = none,
        arg("connect") = false);
    def(cls, "_iq2sendRcvNoLock", &sendRcvNoLock, arg("data"), arg("stat"),
        arg("wait") = 0.0001);
    def(cls, "getLostDeviceInfo", &getLostDeviceInfo, arg("port"));
    def(cls, "_iq2processEvent", &processEvent, arg("port"), arg("ret"), arg("address"),
        arg("parseRawEvent"), arg("store") = true);
}

}  // namespace brevant::pelvane::iq2ip
