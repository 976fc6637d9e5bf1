// The ifm family over USB: the base driver that finds ifm USB masters among
// the serial ports, the master driver that carries the ifm JSON requests in
// frames over the serial line, and the device driver of a port.
//
// The line carries no correlation between a request and its reply, so the
// exchange keeps it in step itself. The reply to a request is owed from
// before the request goes out until it is read whole; one still owed when
// the next request is due (its exchange timed out, was interrupted, or read
// a reply it could not frame) comes before that request's own, so it is
// awaited and taken away whole first, for at most the time-out times
// (receive retries + 1.5) from its own request's send (core/ifm_usb_owed.hpp).
// Then what else waits on the line is cleared, and a reply that cannot be
// framed is cleared with the rest of the input.
//
// An exchange is bounded as a whole, not only read by read: its reply is
// read only until the line's time-out times (receive retries + 1) has passed
// since the request went out, the time its silent header reads and its
// payload read may take. A peer that sends a trickle keeps the exchange no
// longer than that and one more read. A reply announcing more than
// kMaxReply octets is refused unread.
#include "ifm.hpp"
#include "core/ifm_usb_frame.hpp"
#include "core/ifm_usb_owed.hpp"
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

// The time a master has for a reply: the line's time-out `t` per read, and
// the whole exchange's bound.
struct Budget {
    bool bounded = false;  // a line without a time-out waits as long as it takes
    double t = 0;
    double bound = 0;
    // Until when the reply to a request sent at `sent` is awaited once its
    // exchange ended at `ended` without it: for the whole bound from its
    // send, and half a time-out longer for the master's jitter. Without a
    // time-out, a second after the exchange ended.
    double owed_until(double sent, double ended) const {
        if (!bounded) return ended + 1.0;
        return std::max(sent + bound, ended) + t / 2;
    }
};

Budget budget_of(O self) {
    Budget b;
    O timeout = self.attr("_timeout"_n);
    long retries = py::int_(self.attr("_recvRetries"_n)).cast<long>();
    b.bounded = !timeout.is_none();
    b.t = b.bounded ? py::float_(timeout).cast<double>() : 0.0;
    b.bound = b.t * static_cast<double>(std::max(retries, 1L) + 1);
    return b;
}

// The replies owed on `line`'s port, kept with the master as a list of
// (until, rest) pairs, oldest first. What was owed on another port (before a
// reconnect that moved the master) never comes on this one; what was owed
// on this port before its line was opened again may still come.
py::list owed_list(O self, O line) {
    O held = attr_or(self, "_ifmUsbOwed"_n, py::none());
    O link = frames::link_of(line);
    if (py::isinstance<py::tuple>(held) && py::len(held) == 2 &&
        frames::same_link(held[py::int_(0)], link))
        return py::list(held[py::int_(1)]);
    py::list fresh;
    self.attr("_ifmUsbOwed"_n) = py::make_tuple(link, fresh);
    return fresh;
}

brevant::ifm::OwedReplies owed_from(const py::list &list) {
    brevant::ifm::OwedReplies out;
    for (auto item : list) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(item);
        out.push_back({t[0].cast<double>(), t[1].cast<std::uint64_t>()});
    }
    return out;
}

void owed_into(py::list &list, const brevant::ifm::OwedReplies &owed) {
    py::list fresh;
    for (const auto &o : owed) fresh.append(py::make_tuple(o.until, o.rest));
    if (PyList_SetSlice(list.ptr(), 0, PY_SSIZE_T_MAX, fresh.ptr()) < 0) throw py::error_already_set();
}

// What waits on the line now, without waiting; empty for a line that cannot
// tell.
std::string waiting_input(O line) {
    if (!has_attr(line, "in_waiting"_n)) return {};
    long n = py::int_(line.attr("in_waiting"_n)).cast<long>();
    return n > 0 ? py::bytes(line.attr("read"_n)(n)).cast<std::string>() : std::string();
}

// Before a request goes out: the replies still owed to earlier requests are
// taken away whole as they come, each awaited until its deadline; then they
// count as lost. A read waits for at most the line's time-out, so within the
// last time-out before the deadline the line is looked at in short steps.
void take_away_owed(O self, O line, py::list &list, const Budget &b) {
    brevant::ifm::OwedReplies owed = owed_from(list);
    brevant::ifm::expire_owed(owed, steady_seconds());
    if (owed.empty()) {
        if (py::len(list)) owed_into(list, owed);
        return;
    }
    std::string input;
    std::size_t octets = 0, whole = 0;
    try {
        while (!owed.empty()) {
            std::string got = waiting_input(line);
            if (got.empty()) {
                double last = 0;
                for (const auto &o : owed) last = std::max(last, o.until);
                double left = last - steady_seconds();
                if (b.bounded && left >= b.t)
                    got = py::bytes(line.attr("read"_n)(1)).cast<std::string>();
                else if (left > 0)
                    sleep_s(std::min(left, 0.005));
            }
            octets += got.size();
            input += got;
            whole += brevant::ifm::settle_owed(owed, input, kMaxReply);
            brevant::ifm::expire_owed(owed, steady_seconds());
        }
    } catch (py::error_already_set &) {
        owed_into(list, owed);
        throw;
    }
    owed_into(list, owed);
    if (octets)
        log("debug", "ifm-USB %s: dropped %s replies to earlier requests (%s octets)", self.attr("address"_n),
            whole, octets);
}

O sendRcvNoLock(O self, O /*address*/, O data, O stat, O wait) {
    self.attr("_lastEventCheckTime"_n) = now();
    log_request("ifm-USB %s: send %s", self.attr("address"_n), data);
    std::string payload = data.attr("encode"_n)("ascii").cast<std::string>();
    O handle = self.attr("handle"_n);
    // A master whose line is gone (disconnected, or in a child made by fork).
    if (handle.is_none()) raise_ostrel("MasterNotConnectedException");
    long retries = py::int_(self.attr("_recvRetries"_n)).cast<long>();
    const Budget b = budget_of(self);
    py::list owed = owed_list(self, handle);
    take_away_owed(self, handle, owed, b);
    // Whatever an earlier exchange left unread is no answer to this request.
    handle.attr("reset_input_buffer"_n)();
    // The reply is owed from before the request goes: an interrupt may come
    // once it is out. What is read of it settles or narrows what is owed.
    const double sent = steady_seconds();
    std::string head;
    std::uint64_t consumed = 0;
    auto settle_own = [&](bool answered) {
        brevant::ifm::OwedReplies list = owed_from(owed);
        if (!list.empty()) list.pop_back();
        if (!answered) {
            brevant::ifm::OwedReply rest{b.owed_until(sent, steady_seconds()), 0};
            auto h = brevant::ifm::usb_header(head);
            if (head.size() == brevant::ifm::kUsbHeaderSize && h.error == brevant::ifm::UsbHeaderError::None &&
                brevant::ifm::kUsbHeaderSize + h.length > consumed)
                rest.rest = brevant::ifm::kUsbHeaderSize + h.length - consumed;
            brevant::ifm::owe_reply(list, rest);
        }
        owed_into(owed, list);
    };
    {
        brevant::ifm::OwedReplies list = owed_from(owed);
        brevant::ifm::owe_reply(list, {b.owed_until(sent, sent), 0});
        owed_into(owed, list);
    }
    try {
        frames::serial_send(self, handle, py::bytes(brevant::ifm::usb_frame(payload)),
                            serial_module().attr("SerialException"_n), false);
    } catch (py::error_already_set &e) {
        // A write the line refused is no request sent.
        if (e.matches(PyExc_Exception)) settle_own(true);
        throw;
    }
    bool answered = false;
    try {
        if (py::float_(wait).cast<double>() > 0) sleep_s(py::float_(wait).cast<double>());
        double t0 = now();
        const auto started = std::chrono::steady_clock::now();
        auto read = [&](long long n) {
            if (b.bounded &&
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() >= b.bound) {
                handle.attr("reset_input_buffer"_n)();
                raise(serial_module().attr("SerialTimeoutException"_n),
                      percent("ifm-USB %s: timed out, no whole reply within %g s",
                              py::make_tuple(self.attr("address"_n), b.bound)));
            }
            std::string got = py::bytes(handle.attr("read"_n)(n)).cast<std::string>();
            consumed += got.size();
            if (head.size() < brevant::ifm::kUsbHeaderSize)
                head += got.substr(0, brevant::ifm::kUsbHeaderSize - head.size());
            return got;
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
        if (reply.complete) {
            answered = true;
            settle_own(true);
        }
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
    } catch (py::error_already_set &e) {
        if (!answered) {
            try {
                settle_own(false);
            } catch (py::error_already_set &again) {
                if (!again.matches(PyExc_Exception)) throw;
            }
        }
        throw;
    }
}

O sendRcvLock(O self, O address, O data, O stat, O wait) {
    ThreadLock hold(self);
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
