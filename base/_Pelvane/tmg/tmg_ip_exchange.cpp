// TMG over Ethernet: one request/reply exchange over the shared UDP socket.
// Whatever else arrives while a master's reply is awaited is sorted on the
// way: event telegrams go to the event handling, stream telegrams to their
// master's queue (or are noted as stray streams, stopped after the exchange),
// and replies of other masters are parked until their own receive.
//
// A master answers every copy of a request it gets, however late: an
// exchange never takes what came before its request (that is dropped before
// the first send), nor an answer still due for a copy sent earlier, nor a
// reply for another port (see core/tmg_answers_due.hpp). One receive waits
// its budget from its start, whatever is sorted on the way.
#include "tmg/tmg_ip.hpp"
#include "tmg/tmg_due.hpp"

#include <poll.h>

namespace brevant::tmg_ip {
namespace {

// A master that keeps talking without confirming a stream stop would keep
// the stop waiting for ever; this many other telegrams end the wait.
constexpr int kStopWaitTelegrams = 64;

bool is_timeout(py::error_already_set &e) { return e.matches(import("socket"_n).attr("timeout"_n)); }

// The module's clock, read once per exchange step and called for each reading.
O clock_fn() { return global("time"_n).attr("time"_n); }
double seconds(const O &clock) { return clock().cast<double>(); }

O sendTMGdata(O self, O address, O data, O wait) {
    tmg::log_send_recv("TMG-IP %s: send %s", address, data);
    py::bytes raw = telegram_bytes(data);
    call_method(self.attr("_udp"_n), "sendto"_n, raw,
                     py::make_tuple(address, self.attr("_udpport"_n)));
    if (wait.cast<double>() > 0) global("time"_n).attr("sleep"_n)(wait);
    return py::none();
}

// The telegram parked for `address` by an earlier receive, taken out; null
// when there is none.
O take_parked(const O &self, const O &address) {
    O parked = self.attr("_readBuffer"_n);
    if (!PyDict_CheckExact(parked.ptr())) {
        O telegram = parked.attr("pop"_n)(address, py::none());
        return telegram.is_none() ? O() : telegram;
    }
    PyObject *item = PyDict_GetItemWithError(parked.ptr(), address.ptr());
    if (!item) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return O();
    }
    O telegram = py::reinterpret_borrow<O>(item);
    if (PyDict_DelItem(parked.ptr(), address.ptr()) < 0) throw py::error_already_set();
    return telegram.is_none() ? O() : telegram;
}

// What is not a reply of the master awaited: an event telegram goes to the
// event handling, a stream telegram to its master's queue (or is noted as a
// stray stream), a reply of another master waits for that master's own
// receive. True when `data` was one of these.
bool set_aside(const O &self, const O &address, bool has_address, const py::bytes &data,
               const O &sender) {
    if (is_kind(data, 0x04)) {
        // An event telegram without its port byte carries no event.
        if (py::len(data) > 4) self.attr("_processEventTmg"_n)(data, sender);
        return true;
    }
    if (is_kind(data, 0x20)) {
        O queue = self.attr("_pdStreamBuffer"_n).attr("get"_n)(sender);
        if (!queue.is_none())
            queue.attr("put"_n)(data);
        else if (py::len(data) > 4)
            self.attr("_pdUnknownStreams"_n)[sender] = py::int_(byte_at(data, 4));
        return true;
    }
    if (has_address && !tmg::eq(sender, address)) {
        // A newer reply replaces the one parked: one master's traffic must not
        // make the exchange with this master fail.
        py::dict parked(self.attr("_readBuffer"_n));
        if (parked.contains(sender))
            log("debug", "TMG-IP %s: second data from another address %s replaces 0x%s",
                address, sender, O(parked[sender]).attr("hex"_n)());
        parked[sender] = data;
        return true;
    }
    return false;
}

// Gives the socket back the time-out `timeout` when it leaves its scope.
struct TimeoutBack {
    O sock, timeout;
    ~TimeoutBack() {
        try {
            sock.attr("settimeout"_n)(timeout);
        } catch (py::error_already_set &e) {
            e.discard_as_unraisable("restoring the UDP time-out");
        }
    }
};

// The next datagram that already waits on the socket, or null.
O receive_waiting(const O &sock) {
    pollfd p{py::int_(call_method(sock, "fileno"_n)).cast<int>(), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) return O();
    return call_method(sock, "recvfrom"_n, kDatagramSize);
}

// The next datagram within `seconds`, or null; the socket keeps its time-out.
O receive_within(const O &sock, double seconds) {
    const TimeoutBack restore{sock, sock.attr("gettimeout"_n)()};
    sock.attr("settimeout"_n)(seconds);
    try {
        return call_method(sock, "recvfrom"_n, kDatagramSize);
    } catch (py::error_already_set &e) {
        if (!is_timeout(e)) throw;
        return O();
    }
}

// One receive for `address`: the first datagram that is not set aside. It
// waits `_recvRetries` times the socket's time-out at most, counted from
// `until`'s start on the steady clock, whatever is set aside meanwhile:
// events and streams that keep coming do not hold a reply that was lost (nor
// the lock the exchange holds) beyond it. `until` below 0 starts it now; it
// is kept, so the exchange's next receive for the same copy goes on with the
// time left.
O receive(O self, O address, O stat, O readStream, double &until, bool exchanging = false) {
    self.attr("_lastEventCheckTime"_n) = now();
    bool has_address = !address.is_none() && is_true(address);
    if (has_address) {
        O parked = take_parked(self, address);
        if (parked) return py::make_tuple(parked, address);
    }
    O sock = self.attr("_udp"_n);
    O clock = clock_fn();
    double t0 = seconds(clock);
    int retries = py::int_(self.attr("_recvRetries"_n)).cast<int>();
    // A socket without a time-out waits for ever, as it is told to.
    O timeout = sock.attr("gettimeout"_n)();
    const double each = timeout.is_none() ? 0 : py::float_(timeout).cast<double>();
    const bool bounded = each > 0;
    if (bounded && until < 0) until = tmg::steady_seconds() + each * std::max(retries, 1);
    auto give_up = [&] {
        if (has_address) self.attr("_hasConnErr"_n)[address] = true;
        raise(import("socket"_n).attr("timeout"_n), "timed out");
    };
    for (;;) {
        O received;
        for (int i = 0;; ++i) {
            double left = bounded ? until - tmg::steady_seconds() : each;
            if (!bounded || left >= each) {
                try {
                    received = call_method(sock, "recvfrom"_n, kDatagramSize);
                } catch (py::error_already_set &e) {
                    if (!is_timeout(e)) throw;
                }
            } else {
                // Less than one time-out is left: what already waits is
                // still looked at.
                received = left > 0 ? receive_within(sock, left) : receive_waiting(sock);
            }
            if (!received) {
                if (i >= retries - 1 || (bounded && until - tmg::steady_seconds() <= 0)) give_up();
                continue;
            }
            if (!stat.is_none()) {
                tmg::add_sample(stat, "receiveDuration"_n, seconds(clock) - t0);
                tmg::add_sample(stat, "receiveRepeats"_n, i);
            }
            break;
        }
        if (has_address) self.attr("_hasConnErr"_n)[address] = false;
        py::tuple pair(received);
        py::bytes data(pair[0]);
        tmg::log_send_recv("TMG-IP %s: recv %s", address, data);
        O sender = O(pair[1])[py::int_(0)];
        // Too short to be a telegram: within an exchange it is dropped as
        // any damaged telegram is (its sorting logs it).
        if (py::len(data) < 4 && !exchanging)
            raise_ostrel("DriverException", py::str("Invalid data received: ") + py::repr(data));
        if (py::len(data) < 4) return py::make_tuple(data, sender);
        if (is_kind(data, 0x20) && is_true(readStream)) return py::make_tuple(data, sender);
        if (set_aside(self, address, has_address, data, sender)) {
            // Past the end only what already waited is looked at, once: a
            // master that sends faster than its traffic is handled would
            // keep the socket full for ever. The exchange's next copy takes
            // a reply that waited behind.
            if (bounded && until - tmg::steady_seconds() <= 0) give_up();
            continue;
        }
        return py::make_tuple(data, sender);
    }
}

O recvTMG(O self, O address, O stat, O readStream) {
    double until = -1;
    return receive(self, address, stat, readStream, until);
}

// ---------------------------------------------------------------------------
// Answers of earlier requests

// The answers `address` still owes (tmg_due.hpp), or null when none are noted.
O dues_of(const O &self, const O &address) {
    O all = attr_or(self, "_answersDue"_n, py::none());
    if (!PyDict_Check(all.ptr())) return O();
    PyObject *list = PyDict_GetItemWithError(all.ptr(), address.ptr());
    if (!list) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return O();
    }
    return PyList_Check(list) ? py::reinterpret_borrow<O>(list) : O();
}

void log_dropped(const O &address, const O &data) {
    log("debug", "TMG-IP %s: dropped a late answer 0x%s", address, data.attr("hex"_n)());
}

void drop_late(const O &self, const O &address, const py::bytes &data) {
    tmg::take_late_answer(dues_of(self, address), data);
    log_dropped(address, data);
}

// Whether `reply` of `address` is not the answer to the request `asked`: an
// answer still due for an earlier request, or the reply for another port. It
// is then dropped.
bool not_the_answer(const O &self, const O &address, tmg::telegram_head asked, const O &reply,
                    tmg::exchange_end &end) {
    switch (tmg::sort_reply(dues_of(self, address), asked, reply, end)) {
    case tmg::reply_is::the_answer: return false;
    case tmg::reply_is::late: log_dropped(address, reply); return true;
    case tmg::reply_is::another_port:
        log("debug", "TMG-IP %s: dropped an answer for another port 0x%s", address,
            reply.attr("hex"_n)());
        return true;
    case tmg::reply_is::stray:
        log("debug", "TMG-IP %s: dropped an answer of another request 0x%s", address,
            reply.attr("hex"_n)());
        return true;
    case tmg::reply_is::damaged:
        log("debug", "TMG-IP %s: dropped a damaged telegram 0x%s", address, reply.attr("hex"_n)());
        return true;
    }
    return false;
}

// The seconds one receive waits for a datagram.
double patience(const O &self) {
    O sock = self.attr("_udp"_n);
    O timeout = sock.is_none() ? O(py::none()) : O(sock.attr("gettimeout"_n)());
    if (timeout.is_none()) timeout = self.attr("_udpTimeout"_n);
    return py::float_(timeout).cast<double>() * py::int_(self.attr("_recvRetries"_n)).cast<double>();
}

void note_dues(const O &self, const O &address, tmg::telegram_head asked, tmg::exchange_end &end) {
    if (end.sent.empty() || (end.how == tmg::exchange_end::outcome::answered &&
                             end.sent.size() < 2 && !end.answer_unsure))
        return;
    end.patience = patience(self);
    O all = attr_or(self, "_answersDue"_n, py::none());
    if (!PyDict_Check(all.ptr())) {
        all = py::dict();
        self.attr("_answersDue"_n) = all;
    }
    O dues = dues_of(self, address);
    if (!dues) {
        dues = py::list();
        all[address] = dues;
    }
    py::list list(dues);
    tmg::note_due_answers(list, asked, end);
}

// Before the request to `address` goes out, nothing this master sent earlier
// can be its answer: a reply parked for it and what already waits on the
// socket are taken away, events, streams and other masters' replies handed
// on as the receive does. An answer still due that could pass for this
// request's answer (its confirmation or its error answer) is waited for,
// until it comes or is no longer awaited.
void settle(const O &self, const O &address, tmg::telegram_head asked) {
    if (O parked = take_parked(self, address)) drop_late(self, address, py::bytes(parked));
    O sock = self.attr("_udp"_n);
    O dues = dues_of(self, address);
    // Once no answer due is waited for, what waits is taken away for one
    // time-out at most: a master that sends faster than its traffic is
    // handled would keep the socket full for ever. 0 while answers due are
    // waited for.
    double drained_by = 0;
    for (;;) {
        double until = 0, now = tmg::steady_seconds();
        if (drained_by == 0 && dues && PyList_GET_SIZE(dues.ptr()) > 0) {
            py::list list(dues);
            until = tmg::due_passing_for(list, asked);
        }
        if (until <= now && drained_by == 0) {
            O timeout = sock.attr("gettimeout"_n)();
            drained_by = now + (timeout.is_none() ? py::float_(self.attr("_udpTimeout"_n))
                                                  : py::float_(timeout))
                                   .cast<double>();
        }
        if (drained_by != 0 && now >= drained_by) return;
        O received = until > now ? receive_within(sock, until - now) : receive_waiting(sock);
        if (!received) {
            if (until > now) continue;
            return;
        }
        py::tuple pair(received);
        py::bytes data(pair[0]);
        O sender = O(pair[1])[py::int_(0)];
        tmg::log_send_recv("TMG-IP %s: recv %s", address, data);
        if (py::len(data) >= 4 && set_aside(self, address, true, data, sender)) continue;
        drop_late(self, address, data);
    }
}

O checkAndStopStreaming(O self, O stat);

O sendTMGnoLock(O self, O address, O bytesdata, O stat, O wait) {
    O clock = clock_fn();
    double t0 = seconds(clock);
    int retries = py::int_(self.attr("_sendRetries"_n)).cast<int>();
    tmg::telegram_head asked = tmg::head_of(telegram_bytes(bytesdata));
    settle(self, address, asked);
    tmg::exchange_end end;
    O reply;
    try {
        for (int i = 0;; ++i) {
            try {
                tmg::send_counted(end, [&] {
                    tmg::call_own<&sendTMGdata>(self, "_sendTMGdata"_n, address, bytesdata, wait);
                });
                O recv = self.attr("_recvTMG"_n);
                // What is dropped on the way does not lengthen the wait for
                // this copy's answer.
                double until = -1;
                do {
                    O pair = tmg::bound_from(recv, self, &recvTMG)
                                 ? receive(self, address, stat, tmg::default_of(recv, 3), until,
                                           true)
                                 : recv(address, stat);
                    reply = PyTuple_CheckExact(pair.ptr()) && PyTuple_GET_SIZE(pair.ptr()) > 0
                                ? py::reinterpret_borrow<O>(PyTuple_GET_ITEM(pair.ptr(), 0))
                                : O(pair[py::int_(0)]);
                } while (not_the_answer(self, address, asked, reply, end));
            } catch (py::error_already_set &e) {
                if (!is_timeout(e)) throw;
                if (i >= retries - 1) {
                    log("debug", "TMG-IP: send timeout (%s): %s", address,
                        telegram_bytes(bytesdata).attr("hex"_n)());
                    throw;
                }
                continue;
            }
            if (!stat.is_none()) {
                tmg::add_sample(stat, "sendReceiveDuration"_n, seconds(clock) - t0);
                tmg::add_sample(stat, "sendRepeats"_n, i);
            }
            break;
        }
    } catch (py::error_already_set &e) {
        tmg::note_failed_exchange(
            end, e, [&](tmg::exchange_end &ended) { note_dues(self, address, asked, ended); });
        throw;
    }
    end.ended = tmg::steady_seconds();
    note_dues(self, address, asked, end);
    tmg::call_own<&checkAndStopStreaming>(self, "_checkAndStopStreaming"_n, stat);
    return reply;
}

O sendTMG(O self, O address, O bytesdata, O stat, O wait) {
    ThreadLock hold(self);
    return tmg::call_own<&sendTMGnoLock>(self, "_sendTMGnoLock"_n, address, bytesdata, stat, wait);
}

O processTMGmsg(O ret, O confCode, O retPort) {
    if (!py::isinstance<py::bytes>(ret)) ret = telegram_bytes(ret);
    return tmg::process_tmg_msg(ret, confCode, is_true(retPort));
}

}  // namespace

// ---------------------------------------------------------------------------
// A run of telegrams (tmg_ip.hpp)

void run_settle(O base, O address, tmg::telegram_head asked) { settle(base, address, asked); }

O run_receive(O base, O address, O stat, double &until) {
    O recv = base.attr("_recvTMG"_n);
    O pair = tmg::bound_from(recv, base, &recvTMG)
                 ? receive(base, address, stat, tmg::default_of(recv, 3), until, true)
                 : recv(address, stat);
    return pair[py::int_(0)];
}

bool run_not_the_answer(O base, O address, tmg::telegram_head asked, O reply,
                        tmg::exchange_end &end) {
    return not_the_answer(base, address, asked, reply, end);
}

void run_note_dues(O base, O address, tmg::telegram_head asked, tmg::exchange_end &end) {
    note_dues(base, address, asked, end);
}

O base_processTMG(O self, O address, O data, O stat, O confCode, O wait, O raiseErr, O errStr,
                  O iodd, O /*retPort*/, O noLock) {
    py::bytes request = telegram_bytes(data);
    if (confCode.is_none()) {
        int code = byte_at(request, 3);
        if (code < 0) raise_ostrel("DriverException", py::str("Invalid request: ") + py::repr(request));
        confCode = py::int_(code);
    } else if (py::isinstance<py::str>(confCode)) {
        py::bytes code = telegram_bytes(confCode);
        if (py::len(code) == 0) raise_ostrel("DriverException", "Invalid confirmation code: empty");
        confCode = py::int_(byte_at(code, 0));
    }
    O reply = is_true(noLock)
                  ? tmg::call_own<&sendTMGnoLock>(self, "_sendTMGnoLock"_n, address, request, stat, wait)
                  : tmg::call_own<&sendTMG>(self, "_sendTMG"_n, address, request, stat, wait);
    // The reply check is the class's, whatever the object says.
    O check = global("TmgIpBaseDriver"_n).attr("_processTMGmsg"_n);
    py::tuple triple(tmg::bound_from(check, py::handle(), &processTMGmsg)
                         ? processTMGmsg(reply, confCode, py::bool_(true))
                         : check(reply, confCode, true));
    if (is_true(raiseErr) && triple[0].is_none())
        tmg::raise_error_reply(address, request, triple[1], errStr.is_none() ? O(py::none()) : errStr,
                               iodd);
    return triple;
}

namespace {

// ---------------------------------------------------------------------------
// Streams

O processStream(O self, O addr, O data) {
    O sock = self.attr("_udp"_n);
    sock.attr("settimeout"_n)(0.0);
    const TimeoutBack restore{sock, self.attr("_udpTimeout"_n)};
    O blocking = import("builtins"_n).attr("BlockingIOError"_n);
    for (;;) {
        file_stream(self, addr, py::bytes(data));
        O received;
        try {
            received = sock.attr("recvfrom"_n)(kDatagramSize);
        } catch (py::error_already_set &e) {
            if (!e.matches(blocking)) throw;
            return py::make_tuple(py::none(), addr);
        }
        data = received[py::int_(0)];
        addr = received[py::int_(1)][py::int_(0)];
        if (!is_kind(py::bytes(data), 0x20)) return py::make_tuple(data, addr);
    }
}

O streamStopCmd(O self, O addr, O port) {
    std::string tlg("\x05\x00\x02\x1E", 4);
    tlg.push_back(static_cast<char>(tmg::u8(port, "port")));
    self.attr("_sendTMGdata"_n)(addr, py::bytes(tlg));
    return py::none();
}

O checkAndStopStreaming(O self, O stat) {
    py::dict unknown(self.attr("_pdUnknownStreams"_n));
    if (py::len(unknown) == 0) return py::none();
    py::list addresses(unknown.attr("keys"_n)());
    for (auto a : addresses) {
        O address = py::reinterpret_borrow<O>(a);
        O port = unknown[address];
        log("info", "TMG-IP: Unexpected streaming detected at %s port %s. Stopping it.", address, port);
        // Best effort: a stray stream (possibly forged by anyone who can
        // reach the socket) must not make the exchange that found it, or
        // every later one, fail. A stop that is not confirmed is logged and
        // forgotten; the stream is stopped again if it goes on.
        try {
            self.attr("_streamProcessDataStopCmd"_n)(address, port);
            for (int n = 0;; ++n) {
                if (n >= kStopWaitTelegrams)
                    raise_ostrel("DriverException",
                                 py::str("TMG-IP: no stop confirmation from ") + py::str(address));
                py::bytes tlg(self.attr("_recvTMG"_n)(address, stat)[py::int_(0)]);
                if (is_kind(tlg, 0x1E)) break;
            }
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            log("debug", "TMG-IP: stopping the stream of %s failed (error %s)", address, e.value());
        }
        unknown.attr("pop"_n)(address, py::none());
    }
    return py::none();
}

}  // namespace

void bind_tmg_ip_exchange(py::handle cls) {
    using A = py::arg;
    O none = py::none();
    def(cls, "_processStream", &processStream, A("addr"), A("data"));
    def(cls, "_checkAndStopStreaming", &checkAndStopStreaming, A("stat"));
    def(cls, "_streamProcessDataStopCmd", &streamStopCmd, A("addr"), A("port"));
    def(cls, "_sendTMG", &sendTMG, A("address"), A("bytesdata"), A("stat"), A("wait") = 0);
    def(cls, "_sendTMGnoLock", &sendTMGnoLock, A("address"), A("bytesdata"), A("stat"), A("wait") = 0);
    def(cls, "_sendTMGdata", &sendTMGdata, A("address"), A("data"), A("wait") = 0);
    def(cls, "_recvTMG", &recvTMG, A("address"), A("stat"), A("readStream") = false);
    def(cls, "_processTMG", &base_processTMG, A("address"), A("data"), A("stat"), A("confCode") = none,
        A("wait") = 0, A("raiseErr") = true, A("errStr") = none, A("iodd") = none,
        A("retPort") = none, A("noLock") = false);
    def_static(cls, "_processTMGmsg", &processTMGmsg, A("ret"), A("confCode"), A("retPort"));
}

}  // namespace brevant::tmg_ip
