// The ifm family over USB: the base driver that finds ifm USB masters among
// the serial ports, the master driver that carries the ifm JSON requests in
// frames over the serial line, and the device driver of a port.
//
// The line carries no correlation between a request and its reply, so the
// exchange keeps it in step itself: input left from an exchange that gave up
// is cleared before each request, and a reply that cannot be framed is
// cleared with the rest of the input.
//
// An exchange is bounded as a whole, not only read by read: its reply is
// read only until the line's time-out times (receive retries + 1) has passed
// since the request went out, the time its silent header reads and its
// payload read may take. A peer that sends a trickle keeps the exchange no
// longer than that and one more read. A reply announcing more than
// kMaxReply octets is refused unread.
#include "ifm.hpp"
#include "core/ifm_usb_frame.hpp"
#include "frames.hpp"
#include "master_life.hpp"

#include <algorithm>
#include <chrono>

namespace brevant::pelvane::ifm {
namespace {

using A = py::arg;

constexpr int kUsbVid = 0x2630;
constexpr int kUsbPid = 0x1060;
// No ifm reply comes near this (the largest, the master's tree description,
// is some hundred KiB); a larger length is a garbled or hostile header.
constexpr std::uint64_t kMaxReply = 4u * 1024 * 1024;

O serial_module() { return import("serial"_n); }
double now() { return py::float_(global("time").attr("time"_n)()); }

// ---------------------------------------------------------------------------
// Base driver

void base_init(O self, O driverPaths, O options, O portNumbering) {
    start_serial_base(self, driverPaths, options, portNumbering, {"1.6.13", "0004", "2024/11/21"},
                      "IfmBaseDriver");
}

O discover(O self, O address, O options, O match, O info, O noLock) {
    return self.attr("_getSerialMasters"_n)(py::make_tuple(kUsbVid), kUsbPid, address, options, match,
                                          info, noLock);
}

O notSupported(O, O) { raise_ostrel("NotSupportedError"); }

// ---------------------------------------------------------------------------
// Master driver

void master_init(O self, O baseDrv, O address, O options, O connect) {
    construct_usb_master(self, baseDrv, address, options, connect, "IfmUsbCommDriver",
                         "IfmMasterDriver", "IfmMasterCommands");
}

O getMasterInfo(O self, O noLock) {
    O stat = self.attr("_getStat"_n)(-1);
    O tree = self.attr("baseDrv"_n).attr("_getTree"_n)(self.attr("address"_n), self.attr("_sendRcv"_n), stat,
                                                   "noLock"_a = noLock);
    return global("IfmCommDriver").attr("_getMasterInfo"_n)(self.attr("address"_n), tree, py::none(),
                                                          self.attr("_sendRcv"_n), stat, noLock);
}

O getStatusEventAvailable(O self, O port) { return self.attr("_getStatusEventAvailableDirect"_n)(port); }

O getLostDeviceInfo(O self, O port) {
    return self.attr("_lostDevice"_n).attr("get"_n)(port, false);
}

O getStatusPdInvalid(O, O) { raise_ostrel("NotSupportedError"); }

O checkMasterComm(O self, O stat) {
    double t = now();
    O d = self.attr("_eventCheckDisabled"_n);
    double l = py::float_(self.attr("_lastEventCheckTime"_n));
    if (d.equal(py::int_(0)) && t - l >= py::float_(self.attr("minEventcheckTime"_n)).cast<double>())
        self.attr("_getTlg"_n)("/deviceinfo/serialnumber/getdata", stat, "timeout"_a = 2.0);
    return py::none();
}

// ---------------------------------------------------------------------------
// The exchange

[[noreturn]] void framing_error(O handle, const std::string &message) {
    handle.attr("reset_input_buffer"_n)();
    raise_ostrel("DriverException", message);
}

// The length a reply's header states, header included; a malformed header
// states none and is refused as it stands.
long long reply_length(byte_span head) {
    auto h = brevant::ifm::usb_header(
        std::string_view(reinterpret_cast<const char *>(head.data()), head.size()));
    if (h.error != brevant::ifm::UsbHeaderError::None || h.length > kMaxReply) return 0;
    return static_cast<long long>(brevant::ifm::kUsbHeaderSize + h.length);
}
const frames::Framing kFraming{brevant::ifm::kUsbHeaderSize, &reply_length};

O sendRcvNoLock(O self, O /*address*/, O data, O stat, O wait) {
    self.attr("_lastEventCheckTime"_n) = now();
    log_request("ifm-USB %s: send %s", self.attr("address"_n), data);
    std::string payload = data.attr("encode"_n)("ascii").cast<std::string>();
    O handle = self.attr("handle"_n);
    // Whatever an earlier exchange left unread is no answer to this request.
    frames::serial_send(self, handle, py::bytes(brevant::ifm::usb_frame(payload)),
                        serial_module().attr("SerialException"_n), true);
    if (py::float_(wait).cast<double>() > 0) sleep_s(py::float_(wait).cast<double>());
    double t0 = now();
    long retries = py::int_(self.attr("_recvRetries"_n)).cast<long>();
    O timeout = self.attr("_timeout"_n);
    // A line without a time-out waits as long as it takes: no bound to keep.
    const bool bounded = !timeout.is_none();
    const double t = bounded ? py::float_(timeout).cast<double>() : 0.0;
    const double bound = t * static_cast<double>(std::max(retries, 1L) + 1);
    const auto started = std::chrono::steady_clock::now();
    auto read = [&](long long n) {
        if (bounded &&
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() >= bound) {
            handle.attr("reset_input_buffer"_n)();
            raise(serial_module().attr("SerialTimeoutException"_n),
                  percent("ifm-USB %s: timed out, no whole reply within %g s",
                          py::make_tuple(self.attr("address"_n), bound)));
        }
        return py::bytes(handle.attr("read"_n)(n)).cast<std::string>();
    };
    frames::Frame reply = frames::read_frame(read, kFraming, retries);
    const std::string &got = reply.bytes;
    if (got.empty()) raise(serial_module().attr("SerialTimeoutException"_n), "timed out");
    std::string_view header(got.data(), std::min(got.size(), brevant::ifm::kUsbHeaderSize));
    if (header.size() < brevant::ifm::kUsbHeaderSize)
        framing_error(handle, "Incomplete header received: " + brevant::ifm::dotted_hex(header));
    auto h = brevant::ifm::usb_header(header);
    if (h.error == brevant::ifm::UsbHeaderError::Start)
        framing_error(handle, "Invalid header received: " + brevant::ifm::dotted_hex(header));
    if (h.error != brevant::ifm::UsbHeaderError::None)
        framing_error(handle, "Invalid length received: " + brevant::ifm::dotted_hex(header));
    if (h.length > kMaxReply)
        framing_error(handle, percent("ifm-USB %s: reply of %s octets announced, more than %s",
                                      py::make_tuple(self.attr("address"_n), h.length, kMaxReply))
                                  .cast<std::string>());
    if (is_true(stat)) {
        stat.attr("receiveDuration"_n).attr("add"_n)(now() - t0);
        stat.attr("receiveRepeats"_n).attr("add"_n)(reply.silent);
    }
    // A reply cut short by the line's time-out is no answer.
    if (!reply.complete || got.size() == brevant::ifm::kUsbHeaderSize)
        raise(serial_module().attr("SerialTimeoutException"_n), "timed out");
    py::bytes result(got.data() + brevant::ifm::kUsbHeaderSize, got.size() - brevant::ifm::kUsbHeaderSize);
    log("debugSendRecv", "ifm-USB %s: recv %s", self.attr("address"_n), result);
    return result;
}

O sendRcvLock(O self, O address, O data, O stat, O wait) {
    LockHold hold(self.attr("_threadLock"_n));
    return sendRcvNoLock(self, address, data, stat, wait);
}

O sendRcv(O self, O address, O data, O stat, O /*auth*/, O noLock, O /*timeout*/, O wait) {
    if (is_true(noLock)) return self.attr("_sendRcvNoLock"_n)(address, data, stat, wait);
    return self.attr("_sendRcvLock"_n)(address, data, stat, wait);
}

}  // namespace

void define_ifm_usb(py::module_ &m) {
    O none = py::none();
    O base = m.attr("IfmUsbSerialBaseDriver"_n);
    def(base, "__init__", &base_init, A("driverPaths") = none, A("options") = none,
        A("portNumbering") = 0);
    def(base, "discover", &discover, A("address") = none, A("options") = none, A("match") = none,
        A("info") = none, A("noLock") = false);
    def(base, "discoveryBlink", &notSupported, A("target"));

    O master = m.attr("IfmUsbSerialMasterDriver"_n);
    def(master, "__init__", &master_init, A("baseDrv"), A("address"), A("options") = none,
        A("connect") = false);
    def(master, "getMasterInfo", &getMasterInfo, A("noLock") = false);
    def(master, "getStatusEventAvailable", &getStatusEventAvailable, A("port") = none);
    def(master, "getLostDeviceInfo", &getLostDeviceInfo, A("port"));
    def(master, "getStatusPdInvalid", &getStatusPdInvalid, A("port"));
    def(master, "_checkMasterComm", &checkMasterComm, A("stat"));
    def(master, "_sendRcv", &sendRcv, A("address"), A("data"), A("stat"), A("auth") = none,
        A("noLock") = false, A("timeout") = 0, A("wait") = 0.0001);
    def(master, "_sendRcvLock", &sendRcvLock, A("address"), A("data"), A("stat"),
        A("wait") = 0.0001);
    def(master, "_sendRcvNoLock", &sendRcvNoLock, A("address"), A("data"), A("stat"),
        A("wait") = 0.0001);

    def(m.attr("IfmUsbSerial"_n), "setWriteProcessDataValid", &notSupported, A("pdValid"));
}

}  // namespace brevant::pelvane::ifm
