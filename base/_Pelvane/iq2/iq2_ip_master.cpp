// Iq2IpMasterDriver: the TCP half and the IQ2 protocol half joined, and the
// one telegram exchange on port 10001.
//
// An answer is its length octet L and then exactly L octets, read under the
// socket time-out even when they arrive in pieces. Whatever waits unread on
// the connection before a request (an answer that came after its request
// timed out) is dropped first, so it is never taken for the next answer; an
// answer of which only a piece has come (before the request, or before its
// own exchange ended) is read whole by the next exchange before its own.
// An answer still owed when the request goes out (its exchange timed out or
// was interrupted, its send included, and the master is slow) is told apart
// by its command and dropped when it comes, as is any whole answer of another
// command (a copy delivered twice, one held past its wait) within the
// request's wait; one of the request's own kind is waited for before the
// send, for a bounded time (core/iq2_late.hpp).
//
// A plain `socket.socket` with a time-out is read on its descriptor, as its
// own `recv` would read it (wait for input up to the time-out, then one
// receive; the same errors); any other socket object through its `recv`.
#include "iq2_ip.hpp"

#include "frames.hpp"
#include "iq2/core/iq2_telegram.hpp"
#include "master_life.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <string>
#include <utility>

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

// The descriptor and time-out of a plain socket with a time-out; -1 for any
// other object, which is then read through its own methods.
struct Plain {
    int fd = -1;
    double timeout = 0;
};

Plain plain(O sock, O mod) {
    if (!sock || Py_TYPE(sock.ptr()) !=
                     reinterpret_cast<PyTypeObject *>(mod.attr("socket"_n).attr("socket"_n).ptr()))
        return {};
    O t = call_method(sock, "gettimeout"_n);
    if (t.is_none()) return {};
    double timeout = t.cast<double>();
    if (!(timeout > 0)) return {};
    return {call_method(sock, "fileno"_n).cast<int>(), timeout};
}

// Waits until `fd` has input (or an end or error to report), at most `timeout`
// seconds; false when the time ran out. Other threads run meanwhile; a signal
// handler that raises ends the wait with its exception.
bool wait_readable(int fd, double timeout) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::duration<double>(timeout);
    for (;;) {
        // A Ctrl-C that came just before would otherwise wait for the input
        // or the time-out.
        if (PyErr_CheckSignals() < 0) throw py::error_already_set();
        double left = std::chrono::duration<double>(deadline - clock::now()).count();
        int ms = left > 0 ? static_cast<int>(std::ceil(left * 1000)) : 0;
        pollfd p{fd, POLLIN, 0};
        int r;
        int err;
        {
            py::gil_scoped_release nogil;
            r = ::poll(&p, 1, ms);
            err = errno;
        }
        if (r > 0) return true;
        if (r == 0) return false;
        if (err != EINTR) {
            errno = err;
            PyErr_SetFromErrno(PyExc_OSError);
            throw py::error_already_set();
        }
        if (PyErr_CheckSignals() < 0) throw py::error_already_set();
    }
}

[[noreturn]] void timed_out(O mod) { raise(mod.attr("socket"_n).attr("timeout"_n), "timed out"); }

// One receive of at most `n` octets from a plain socket: what came (empty at
// the end of the connection), or the socket's time-out error (of the module
// `mod`'s `socket`) when nothing came in time. `ready` tries the descriptor
// before waiting on it.
std::string receive(const Plain &s, long long n, bool ready, O mod) {
    std::string buf(static_cast<std::size_t>(std::max(1LL, n)), '\0');
    bool waited = !ready;
    if (waited && !wait_readable(s.fd, s.timeout)) timed_out(mod);
    for (;;) {
        ssize_t got = ::recv(s.fd, buf.data(), static_cast<std::size_t>(n), MSG_DONTWAIT);
        if (got >= 0) {
            buf.resize(static_cast<std::size_t>(got));
            return buf;
        }
        if (errno == EINTR) {
            if (PyErr_CheckSignals() < 0) throw py::error_already_set();
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            PyErr_SetFromErrno(PyExc_OSError);
            throw py::error_already_set();
        }
        if (!wait_readable(s.fd, s.timeout)) timed_out(mod);
    }
}

// What arrives on `sock` within `wait` seconds (none: only what is there
// now), at most 4096 octets; empty when nothing came. A connection that
// ends or fails gives nothing: the send that follows reports it.
std::string input_within(O sock, const Plain &s, double wait) {
    if (s.fd >= 0) {
        if (wait > 0 && !wait_readable(s.fd, wait)) return {};
        std::string buf(4096, '\0');
        ssize_t got;
        do {
            got = ::recv(s.fd, buf.data(), buf.size(), MSG_DONTWAIT);
        } while (got < 0 && errno == EINTR && PyErr_CheckSignals() == 0);
        if (PyErr_Occurred()) throw py::error_already_set();
        buf.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        return buf;
    }
    O timeout = sock.attr("gettimeout"_n)();
    std::string got;
    sock.attr("settimeout"_n)(wait > 0 ? wait : 0.0);
    try {
        got = py::bytes(sock.attr("recv"_n)(4096)).cast<std::string>();
    } catch (py::error_already_set &e) {
        sock.attr("settimeout"_n)(timeout);
        if (!e.matches(PyExc_OSError)) throw;
        return {};
    }
    sock.attr("settimeout"_n)(timeout);
    return got;
}

// Before a request of `key` goes out: what waits on the connection is taken
// away, the late answers among it settled; an answer of it that is not yet
// whole is kept, so that its rest is read as its own after the send. Answers
// of the request's own kind still owed are waited for until their deadline,
// since after the send they could not be told from its own answer; then they
// count as lost. With nothing owed and nothing waiting, nothing is read.
void take_away_waiting(O self, O sock, const Plain &s, int key) {
    if (sock.is_none()) return;
    iq2::LateAnswers &late = late_answers(self, sock);
    const double now = steady_seconds();
    late.expire(now);
    if (late.empty() && s.fd >= 0) {
        pollfd p{s.fd, POLLIN, 0};
        if (::poll(&p, 1, 0) == 0) return;
    }
    const double deadline = now + late_bound(self.attr("tcpTimeout"_n));
    std::size_t dropped = 0;
    auto settle = [&](const std::string &got) {
        dropped += got.size();
        late.settle_waiting(got, deadline);
        return !got.empty();
    };
    while (settle(input_within(sock, s, 0))) {
    }
    if (late.owes(key)) {
        const double until = late.deadline_of(key);
        for (;;) {
            double left = until - steady_seconds();
            if (!late.owes(key) || left <= 0 || !settle(input_within(sock, s, left))) break;
        }
        late.give_up(key);
    }
    if (dropped)
        log("debug", "IQ2-IP %s: dropped %s stale bytes", self.attr("address"_n), dropped);
}

const frames::Framing kFraming{1, &iq2::frame_length};

// The answer at level debugSendRecv, unless the host's logger drops it.
void log_answer(O address, O answer) {
    O iodd = host();
    if (iodd.is_none()) return;
    O logger = iodd.attr("_logger"_n);
    if (drops_send_recv(logger)) return;
    log_to(logger, "debugSendRecv", "IQ2-IP %s: recv %s", address, answer);
}

O sendRcvNoLock(O self, O data, O stat) {
    O mod = pelvane();
    O t0 = now_in(mod);
    O address = self.attr("address"_n);
    const int key = request_key_of(data);

    O before = self.attr("sock"_n);
    Plain fast = plain(before, mod);
    take_away_waiting(self, before, fast, key);
    // The answer to this request may still come: the next requests know it.
    auto owe = [&](O on) {
        late_answers(self, on)
            .owe(key, 1, steady_seconds() + late_bound(self.attr("tcpTimeout"_n)));
    };
    // The request counts as sent before it goes: a send interrupted after
    // its octets went leaves its answer owed. One that failed sent nothing.
    try {
        self.attr("_tcpWriteNoLock"_n)(data);
    } catch (py::error_already_set &e) {
        O sock = self.attr("sock"_n);
        if (!e.matches(PyExc_Exception) && !sock.is_none()) {
            try {
                owe(sock);
            } catch (py::error_already_set &again) {
                if (!again.matches(PyExc_Exception)) throw;
            }
        }
        throw;
    }
    // The write may have reconnected: a new socket is looked at afresh.
    O sock = open_socket(self);
    if (!sock.is(before)) fast = plain(sock, mod);
    iq2::LateAnswers &late = late_answers(self, sock);

    long retries = self.attr("_recvRetries"_n).cast<long>();
    long success = -1;
    int n = 2;
    frames::Frame frame;
    // The octets of the answer being read; kept when the exchange ends
    // within it, so that the next exchange reads its rest.
    std::string reading;
    // The length octet is waited for; the rest of an answer is mostly there
    // by then.
    auto recv = [&](long long want) {
        std::string got = fast.fd >= 0 ? receive(fast, want, want > 1, mod)
                                       : py::bytes(sock.attr("recv"_n)(want)).cast<std::string>();
        reading += got;
        return got;
    };
    auto drop = [&](const std::string &whole) {
        log("debug", "IQ2-IP %s: dropped a late answer %s", address, py::bytes(whole));
    };
    iq2::Partial begun = late.take_partial();
    // Octets read that begin the next answer.
    std::string start;
    try {
        // An answer begun before the request went out is an earlier
        // request's: its rest comes first. When its rest never came (the
        // join fails its checksum, or an answer of this request stands whole
        // before the rest could), it is dropped and what came begins the
        // stream.
        if (!begun.octets.empty()) {
            const std::size_t have = begun.octets.size();
            const std::size_t whole = 1 + static_cast<unsigned char>(begun.octets[0]);
            reading = begun.octets;
            iq2::Resumed r;
            for (;;) {
                r = iq2::resume(begun.octets, reading.substr(have), key);
                if (r.kind != iq2::Resumed::More) break;
                if (recv(static_cast<long long>(whole - reading.size())).empty()) break;
            }
            if (r.kind == iq2::Resumed::Finished) {
                const std::string done = reading.substr(0, have + r.next);
                late.settle(iq2::View(reinterpret_cast<const std::uint8_t *>(done.data()),
                                      done.size()));
                drop(done);
                start = reading.substr(have + r.next);
            } else {
                log("debug", "IQ2-IP %s: dropped %s octets of an answer never finished",
                    address, have + r.next);
                start = reading.substr(have + r.next);
            }
            reading.clear();
        }
        const double budget =
            steady_seconds() +
            (fast.fd >= 0 ? fast.timeout : late_bound(self.attr("tcpTimeout"_n)));
        for (long attempt = 0; attempt < retries;) {
            sleep_in(mod, kPacing);
            // A zero length octet announces nothing: the next octet is read
            // as a length again. A connection that ends within an answer
            // ends the exchange.
            reading = start;
            frame = frames::read_frame(recv, kFraming, 1, std::exchange(start, {}));
            if (frame.complete) {
                const auto whole = static_cast<std::size_t>(
                    std::max(1LL, frames::stated_length(frame.bytes, kFraming)));
                if (frame.bytes.size() > whole) {
                    start = frame.bytes.substr(whole);
                    frame.bytes.resize(whole);
                }
                reading.clear();
            }
            if (!frame.bytes.empty()) n = static_cast<unsigned char>(frame.bytes[0]);
            if (frame.bytes.size() > 1) {
                const iq2::View got(reinterpret_cast<const std::uint8_t *>(frame.bytes.data()),
                                    frame.bytes.size());
                if (frame.complete && !late.own(got, key)) {
                    drop(frame.bytes);
                    // Answers that are not its own do not lengthen the
                    // request's wait.
                    const double left = budget - steady_seconds();
                    if (left <= 0) break;
                    fast.timeout = std::min(fast.timeout, left);
                    continue;
                }
                success = attempt;
                break;
            }
            ++attempt;
        }
    } catch (py::error_already_set &e) {
        if (e.matches(mod.attr("socket"_n).attr("timeout"_n))) frames::mark_connection(self, true);
        if (!reading.empty())
            late.keep_partial(
                {reading, steady_seconds() + late_bound(self.attr("tcpTimeout"_n))});
        owe(sock);
        throw;
    }
    frames::mark_connection(self, false);

    if (success < 0) owe(sock);
    if (n < 2) raise_ostrel("DriverException", "Invalid message size");
    if (success < 0) timed_out(mod);
    if (!frame.complete)
        raise_ostrel("DriverException", "IQ2-IP " + std::string(py::str(address)) +
                                            ": connection closed within an answer");
    const std::string &whole = frame.bytes;
    py::bytes answer(whole);
    log_answer(address, answer);
    if (!stat.is_none()) {
        call_method(stat.attr("receiveDuration"_n), "add"_n, now_in(mod) - t0);
        call_method(stat.attr("receiveRepeats"_n), "add"_n, success);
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
