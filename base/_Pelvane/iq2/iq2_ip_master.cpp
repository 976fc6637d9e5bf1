// Iq2IpMasterDriver: the TCP half and the IQ2 protocol half joined, and the
// one telegram exchange on port 10001.
//
// An answer is its length octet L and then exactly L octets, read under the
// socket time-out even when they arrive in pieces. Whatever waits unread on
// the connection before a request (an answer that came after its request
// timed out) is dropped first, so it is never taken for the next answer.
#include "iq2_ip.hpp"

#include "frames.hpp"
#include "iq2/core/iq2_telegram.hpp"
#include "master_life.hpp"

#include <string>

namespace brevant::pelvane::iq2ip {
namespace {

constexpr double kPacing = 0.01;


void init(O self, O baseDrv, O address, O options, O connect) {
    global("Iq2MasterDriver").attr("__init__"_n)(self, baseDrv, address, options, connect, 0);
    global("TcpMasterDriver").attr("__init__"_n)(self, baseDrv, address, kTcpPort, options, connect);
    self.attr("_commAddr"_n) = self.attr("address"_n);
    self.attr("minEventcheckTime"_n) = 1.0;
    self.attr("commands"_n) = global("Iq2MasterDriver").attr("Iq2MasterCommands"_n)(self);

    master_life::construct(self, options, connect);
}

void noop(O) {}

O stream_queues(O self) { return self.attr("baseDrv"_n).attr("_pdStreamBuffer"_n); }

void clearStreamBuffer(O self) {
    stream_queues(self)[self.attr("address"_n)] = global("queue").attr("Queue"_n)();
}

O getStreamBuffer(O self) { return stream_queues(self)[self.attr("address"_n)]; }

O hasData(O self) {
    O q = self.attr("getStreamBuffer"_n)();
    O empty = global("queue").attr("Empty"_n);
    try {
        O block = q.attr("get_nowait"_n)();
        return py::make_tuple(py::len(block), block);
    } catch (py::error_already_set &e) {
        if (!e.matches(empty)) throw;
    }
    return py::make_tuple(0, py::bytes(""));
}

O open_socket(O self) {
    O sock = self.attr("sock"_n);
    if (sock.is_none()) raise_ostrel("MasterNotConnectedException");
    return sock;
}

// Drops what waits unread on the connection, without waiting for more.
void drop_stale(O self) {
    if (std::size_t dropped = frames::drop_stale(self.attr("sock"_n)))
        log("debug", "IQ2-IP %s: dropped %s stale bytes", self.attr("address"_n), dropped);
}

const frames::Framing kFraming{1, &iq2::frame_length};

O sendRcvNoLock(O self, O data, O stat) {
    O t0 = now();
    O address = self.attr("address"_n);
    O timeoutType = global("socket").attr("timeout"_n);

    drop_stale(self);
    self.attr("_tcpWriteNoLock"_n)(data);
    O sock = open_socket(self);

    long retries = self.attr("_recvRetries"_n).cast<long>();
    long success = -1;
    int n = 2;
    frames::Frame frame;
    auto recv = [&](long long n) { return py::bytes(sock.attr("recv"_n)(n)).cast<std::string>(); };
    try {
        for (long attempt = 0; attempt < retries; ++attempt) {
            sleep_s(kPacing);
            // A zero length octet announces nothing: the next octet is read
            // as a length again. A connection that ends within an answer
            // ends the exchange.
            frame = frames::read_frame(recv, kFraming, 1);
            if (!frame.bytes.empty()) n = static_cast<unsigned char>(frame.bytes[0]);
            if (frame.bytes.size() > 1) {
                success = attempt;
                break;
            }
        }
    } catch (py::error_already_set &e) {
        if (e.matches(timeoutType)) frames::mark_connection(self, true);
        throw;
    }
    frames::mark_connection(self, false);

    if (n < 2) raise_ostrel("DriverException", "Invalid message size");
    if (success < 0) raise(timeoutType, "timed out");
    if (!frame.complete)
        raise_ostrel("DriverException", "IQ2-IP " + std::string(py::str(address)) +
                                            ": connection closed within an answer");
    const std::string &whole = frame.bytes;
    py::bytes answer(whole);
    log("debugSendRecv", "IQ2-IP %s: recv %s", address, answer);
    if (!stat.is_none()) {
        stat.attr("receiveDuration"_n).attr("add"_n)(now() - t0);
        stat.attr("receiveRepeats"_n).attr("add"_n)(success);
    }
    return answer;
}

O processEvent(O self, O port, O ret, O address, O parseRawEvent, O store) {
    O base = self.attr("baseDrv"_n);
    return base.attr("_processEvent"_n)(port, ret, address, parseRawEvent,
                                      base.attr("_processIpMasterStdEventsState"_n), store);
}

}  // namespace

void bind_ip_master(py::module_ &m) {
    using py::arg;
    O none = py::none();
    O cls = m.attr("Iq2IpMasterDriver"_n);
    def(cls, "__init__", &init, arg("baseDrv"), arg("address"), arg("options") = none,
        arg("connect") = false);
    // The event timer keeps polling while a stream runs: both take the
    // master's lock for each exchange.
    def(cls, "disableEventChecking", &noop);
    def(cls, "enableEventChecking", &noop);
    def(cls, "_hasData", &hasData);
    def(cls, "clearStreamBuffer", &clearStreamBuffer);
    def(cls, "getStreamBuffer", &getStreamBuffer);
    def(cls, "_iq2sendRcvNoLock", &sendRcvNoLock, arg("data"), arg("stat"));
    def(cls, "_iq2processEvent", &processEvent, arg("port"), arg("ret"), arg("address"),
        arg("parseRawEvent"), arg("store") = true);
}

}  // namespace brevant::pelvane::iq2ip
