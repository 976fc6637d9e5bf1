// The notification listener of the ifm base driver: the thread body that
// receives what ifm masters push (IO-Link events and timer data, HTTP POSTs
// with a chunked JSON body), and the filing of timer data in the stream
// buffers of the masters.
//
// What a peer sends is data, checked before it is believed: only masters
// this driver knows are served (the sender's address against the masters'
// addresses, at accept: any other host's connection is closed unread, so it
// cannot hold up the masters' pushes), a peer is given a bounded time and
// size for each message, the stop text is taken only from this host's own
// stop connection, and no failure of one message ends the thread.
//
// One thread serves the listening socket and all its connections together,
// each connection with its own buffer and bounds, so every master is heard
// while others push, and several messages may come over one connection. A
// connection is closed only when its master closes it, when it breaks a
// bound (a message too long in size or time), at the cap of connections when
// others wait (the one idle the longest, between two messages), or at a
// stop: never between two messages of a master that keeps pushing, which
// could not tell that a message written then was lost. A connection that
// makes room is therefore closed for writing only, and read on until its
// master, having seen the close, closes it too (for a bounded time): a
// message written before the master could see the close is still filed.
//
// A failure of one turn of the loop (the selector, an accept, a close) is
// logged and the thread goes on serving after a short pause; it ends only
// at a stop or when its listening socket is gone.
//
// A stop reaches the thread within a bound whatever its connections do: the
// thread looks at its stop flag (set by every stop of the listener) after
// every wait and after every connection it served, and each wait is short.
// What holds the thread is processing a message: the filing of an event or
// of timer data, under the base driver's lock.
//
// Every socket is shut down before it is closed, and the listening socket,
// the selector and the connections are closed as the thread ends, whatever
// ended it: a copy of a descriptor that a child made by fork may still hold
// keeps neither the address nor a master's connection. What the thread
// holds open is noted in `__listenerResources` of the base module, so that
// such a child closes its copies at once.
#include "ifm.hpp"
#include "core/ifm_push.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <unistd.h>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

namespace brevant::pelvane::ifm {
namespace {

using A = py::arg;
using Clock = std::chrono::steady_clock;

// A whole message, and one receive of a connection.
constexpr double kMessageTime = 5.0;
constexpr std::size_t kReceiveSize = 64 * 1024;
// How often the stop flag is looked at while nothing comes.
constexpr double kAcceptWait = 0.5;
// How long a connection is idle at least before it makes room for a waiting
// one at the cap, and how long one that makes room is read on at most.
constexpr double kIdleTurn = 1.0;
constexpr double kDrainTime = 2.0;
// The pause after a failed turn of the loop, doubled while failures go on.
constexpr double kFailPause = 0.1;
constexpr double kFailPauseMax = 1.0;
// The receives of what a connection that made room holds at its end: a
// whole message at most.
constexpr int kDrainReceives = static_cast<int>(brevant::ifm::kMaxPushMessage / kReceiveSize) + 2;

O common_drivers() { return global("IoddBaseDriver").attr("commonDrivers"_n); }

// Notes what the listener holds open with this process, and takes it off
// again once closed.
O open_resources() { return import("brevant.base._PelvaneBase"_n).attr("__listenerResources"_n); }
O resource_key(O obj) { return py::int_(reinterpret_cast<std::uintptr_t>(obj.ptr())); }
void hold(O obj) {
    open_resources()[resource_key(obj)] = py::make_tuple(static_cast<long>(::getpid()), obj);
}
void let_go(O obj) { open_resources().attr("pop"_n)(resource_key(obj), py::none()); }

// A socket shut down first, so that the connection ends (or the address is
// given up) even where another process still holds a copy of it; a socket
// that is not connected (any more) has nothing to shut down.
void shut_and_close(O sock) {
    try {
        sock.attr("shutdown"_n)(import("socket"_n).attr("SHUT_RDWR"_n));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) {
            sock.attr("close"_n)();
            let_go(sock);
            throw;
        }
    }
    sock.attr("close"_n)();
    let_go(sock);
}

double since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The address of the master of this driver that `peer` (an IPv4 text) is, or
// None. A master's address is its IP address, or "IP:port" for a master that
// answers on another port than the standard one.
O known_master(O self, O peer) {
    for (auto d : common_drivers().attr("getMasterDrivers"_n)()) {
        O drv = py::reinterpret_borrow<O>(d);
        if (!O(attr_or(drv, "baseDrv"_n, py::none())).is(self)) continue;
        O address = text(drv.attr("address"_n));
        if (address.equal(peer) || O(address.attr("rpartition"_n)(":")[py::int_(0)]).equal(peer))
            return address;
    }
    return py::none();
}

struct Connection {
    O self, logger, peer, master;
    std::string received;  // for the log lines of a message that fails
};

void dispatch(Connection &c, O doc) {
    O self = c.self;
    O data = doc[py::str("data")];
    O evnum = import("builtins"_n).attr("int"_n)(data[py::str("eventno")]);
    O parts = O(data[py::str("srcurl")]).attr("split"_n)("/", 1);
    if (py::len(parts) != 2)
        raise(PyExc_ValueError, py::str("srcurl without '/': ") + text(data[py::str("srcurl")]));
    O payload = data[py::str("payload")];
    if (is_true(O(parts[py::int_(1)]).attr("startswith"_n)("timer["))) {
        self.attr("_processTimer"_n)(evnum, payload, c.master);
        return;
    }
    O masterCls = global("IfmMasterDriver");
    O eventTail = py::str("/") + text(masterCls.attr("STR_IOLINK_EVENT"_n));
    O parser = global("CommDriver").attr("_parseTmgRawEvent"_n);
    for (auto item : payload.attr("items"_n)()) {
        O adr = item[py::int_(0)], value = item[py::int_(1)];
        O code = value[py::str("code")];
        if (!code.equal(py::int_(200))) {
            log_to(c.logger, "warning", "ifm received event with error code %s from %s", code,
                   c.peer);
            continue;
        }
        O raw = py::module_::import("builtins").attr("bytes"_n).attr("fromhex"_n)(value[py::str("data")]);
        O port = py::none();
        if (is_true(adr.attr("startswith"_n)("/iolinkmaster/port[")))
            port = masterCls.attr("_parseAdrPort"_n)(adr, 19);
        if (!is_true(adr.attr("endswith"_n)(eventTail))) {
            log_to(c.logger, "warning", "ifm received unknown event type from %s: %s", c.peer, adr);
            continue;
        }
        ThreadLock hold(self);
        self.attr("_processEvent"_n)(port, raw, c.master, parser);
    }
}

void process_message(Connection &c, const brevant::ifm::PushMessage &m) {
    O self = c.self;
    if (m.badChunk)
        log_to(c.logger, "warning", "ifm event invalid chunk length: %s (expected: %s)",
               m.badChunk->first, m.badChunk->second);
    try {
        O doc = py::none();
        if (!m.body.empty())
            doc = import("json"_n).attr("loads"_n)(
                py::bytes(m.body.data(), m.body.size()).attr("decode"_n)("utf-8"));
        if (!py::isinstance<py::dict>(doc) || !is_true(doc)) {
            log_to(c.logger, "warning", "ifm failed to process event for %s: %s", c.peer,
                   py::bytes(c.received).attr("decode"_n)("utf-8", "replace"));
            return;
        }
        O cid = doc.attr("get"_n)("cid"), adr = doc.attr("get"_n)("adr");
        if (!cid.equal(self.attr("_cid"_n)) || !adr.equal(self.attr("_cbAdr"_n))) {
            log_to(c.logger, "debugPeriodic",
                   "ifm event listener %s: foreign event discarded (cid %s, adr %s)", c.peer, cid,
                   adr);
            return;
        }
        dispatch(c, doc);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        log_to(c.logger, "error", "ifm failed to process received event from %s: %s", c.peer,
               text(e.value()));
    }
}

// The connections of the listener, served together by one thread through a
// selector: each with its own buffer and bounds. Times are measured on the
// listener's own clock, which stands while a message is processed, so a
// master is not charged for the time the listener spent on other messages.
class Listener {
public:
    Listener(O self, O logger, O netAddr, O sock, O stop)
        : self_(self), logger_(logger), netAddr_(netAddr), sock_(sock), stop_(stop),
          origin_(Clock::now()) {}

    void run() {
        try {
            read_ = import("selectors"_n).attr("EVENT_READ"_n);
            sel_ = new_selector();
            hold(sel_);
            // Connections waiting in the backlog show on the listening socket
            // while it is out of the selector. A poll object, as the selector,
            // takes descriptors of any number.
            O select = import("select"_n);
            waiting_ = select.attr("poll"_n)();
            waiting_.attr("register"_n)(sock_, select.attr("POLLIN"_n));
            cap_ = std::max<long>(1, py::int_(self_.attr("_eventListenerMaxConnections"_n)).cast<long>());
            sock_.attr("listen"_n)(cap_);
            sock_.attr("setblocking"_n)(false);
            loop();
        } catch (...) {
            close_all();
            throw;
        }
        close_all();
    }

private:
    struct Conn {
        O sock, peer, master;
        std::string buf;
        bool first = true;
        int messages = 0;
        double lastData = 0;               // the last receive
        std::optional<double> messageStart;  // the first receive of an unfinished message
        std::optional<double> drainUntil;    // closed for writing to make room: read until then
    };
    enum class Next { keep, close, stop };

    O self_, logger_, netAddr_, sock_, stop_, sel_, read_, waiting_;
    Clock::time_point origin_;
    double busy_ = 0;  // time spent processing messages
    long cap_ = 1;
    bool accepting_ = false;
    bool renew_ = false;  // the selector is made anew after a failed turn
    double acceptAfter_ = 0;
    std::map<long, Conn> conns_;

    double now() const { return since(origin_) - busy_; }
    bool stopping() const { return !stop_.is_none() && is_true(stop_.attr("is_set"_n)()); }
    bool own_host(O peer) const { return peer.equal(netAddr_[py::int_(0)]); }

    static O new_selector() { return import("selectors"_n).attr("DefaultSelector"_n)(); }

    // The connections served, not those closed for writing to make room.
    long open_count() const {
        long n = 0;
        for (auto &[fd, c] : conns_)
            if (!c.drainUntil) ++n;
        return n;
    }

    void loop() {
        double pause = kFailPause;
        while (!stopping()) {
            try {
                if (!turn()) return;
                pause = kFailPause;
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception)) throw;
                log_to(logger_, "error", "ifm event listener at %s:%s failed, goes on: %s",
                       netAddr_[py::int_(0)], netAddr_[py::int_(1)], text(e.value()));
                if (sock_.attr("fileno"_n)().cast<long>() < 0) return;
                if (stop_.is_none())
                    sleep_s(pause);
                else
                    stop_.attr("wait"_n)(pause);
                pause = std::min(2 * pause, kFailPauseMax);
                renew_ = true;
            }
        }
    }

    // After a failed turn the selector may be what failed, or may not hold
    // what the listener thinks: a new one takes every connection.
    void renew_selector() {
        O old = sel_;
        sel_ = py::none();
        accepting_ = false;
        try {
            old.attr("close"_n)();
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
        let_go(old);
        sel_ = new_selector();
        hold(sel_);
        renew_ = false;
        std::vector<long> broken;
        for (auto &[fd, c] : conns_) {
            try {
                sel_.attr("register"_n)(c.sock, read_, py::bool_(true));
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception)) throw;
                broken.push_back(fd);
            }
        }
        for (long fd : broken) close(fd);
    }

    // One wait and what it brings; false when the listener is to end.
    bool turn() {
        if (renew_) renew_selector();
        if (open_count() >= cap_) make_room();
        // New connections wait in the backlog while the cap is reached.
        bool want = open_count() < cap_ && now() >= acceptAfter_;
        if (want != accepting_) {
            if (want)
                sel_.attr("register"_n)(sock_, read_, py::none());
            else
                sel_.attr("unregister"_n)(sock_);
            accepting_ = want;
        }
        O ready = sel_.attr("select"_n)(kAcceptWait);
        if (stopping()) return false;
        for (auto item : ready) {
            O key = item[py::int_(0)];
            if (O(key.attr("data"_n)).is_none()) {
                try {
                    if (!accept_waiting()) return false;
                } catch (py::error_already_set &e) {
                    if (!e.matches(PyExc_Exception)) throw;
                    log_to(logger_, "error", "ifm failed to process received event from %s: %s",
                           "", text(e.value()));
                }
                continue;
            }
            long fd = key.attr("fd"_n).cast<long>();
            auto it = conns_.find(fd);
            if (it == conns_.end()) continue;
            Next next = Next::close;
            try {
                next = receive(it->second);
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception)) throw;
                log_to(logger_, "error", "ifm failed to process received event from %s: %s",
                       it->second.peer, text(e.value()));
            }
            if (next == Next::stop) return false;
            if (next == Next::close) close(fd);
            if (stopping()) return false;
        }
        expire();
        return true;
    }

    // Takes every connection the backlog holds, up to the cap. False when the
    // listening socket is gone.
    bool accept_waiting() {
        while (open_count() < cap_) {
            O conn, peer;
            try {
                O pair = sock_.attr("accept"_n)();
                conn = pair[py::int_(0)];
                peer = O(pair[py::int_(1)])[py::int_(0)];
            } catch (py::error_already_set &e) {
                if (e.matches(PyExc_BlockingIOError)) return true;
                if (!e.matches(PyExc_OSError)) throw;
                // A closed listening socket cannot accept again.
                if (sock_.attr("fileno"_n)().cast<long>() < 0) return false;
                log_to(logger_, "error", "ifm failed to process received event from %s: %s", "",
                       text(e.value()));
                // A failing accept (no descriptors left) is not retried at once.
                acceptAfter_ = now() + 0.1;
                return true;
            }
            // This host's own connection may carry the stop text; a host
            // that is no master of this driver is not listened to at all.
            hold(conn);
            O master;
            try {
                master = known_master(self_, peer);
            } catch (...) {
                shut_and_close(conn);
                throw;
            }
            if (master.is_none() && !own_host(peer)) {
                shut_and_close(conn);
                log_to(logger_, "debugPeriodic",
                       "ifm event listener %s: connection of unknown sender dropped", peer);
                continue;
            }
            try {
                conn.attr("setblocking"_n)(false);
                long fd = conn.attr("fileno"_n)().cast<long>();
                sel_.attr("register"_n)(conn, read_, py::bool_(true));
                Conn c;
                c.sock = conn;
                c.peer = peer;
                c.master = master;
                c.lastData = now();
                conns_.emplace(fd, std::move(c));
            } catch (...) {
                shut_and_close(conn);
                throw;
            }
        }
        return true;
    }

    void process(Conn &c, const brevant::ifm::PushMessage &m, std::string received) {
        Connection msg{self_, logger_, c.peer, c.master, std::move(received)};
        auto t0 = Clock::now();
        try {
            process_message(msg, m);
        } catch (...) {
            busy_ += since(t0);
            throw;
        }
        busy_ += since(t0);
    }

    // One receive on a ready connection, and the messages it completes.
    Next receive(Conn &c) {
        bool ended = false;
        try {
            std::string chunk = c.sock.attr("recv"_n)(kReceiveSize).cast<std::string>();
            if (chunk.empty()) ended = true;
            c.buf += chunk;
        } catch (py::error_already_set &e) {
            if (e.matches(PyExc_BlockingIOError)) return Next::keep;
            if (!e.matches(PyExc_OSError)) throw;
            ended = true;
        }
        double t = now();
        c.lastData = t;
        if (c.first) {
            if (c.buf.empty()) return Next::close;  // closed at once
            c.first = false;
            if (brevant::ifm::is_stop_line(c.buf)) {
                if (own_host(c.peer)) return Next::stop;
                log_to(logger_, "debugPeriodic", "ifm event listener %s: stop text ignored",
                       c.peer);
                return Next::close;
            }
            if (c.master.is_none()) {
                log_to(logger_, "debugPeriodic",
                       "ifm event listener %s: push of unknown sender dropped", c.peer);
                return Next::close;
            }
        }
        std::size_t pos = 0;
        while (pos < c.buf.size()) {
            std::string_view rest(c.buf.data() + pos, c.buf.size() - pos);
            auto m = brevant::ifm::parse_push(rest);
            if (!m.complete) {
                if (!ended) break;
                // What arrived before the peer closed is all there is.
                process(c, m, std::string(rest));
                pos = c.buf.size();
                break;
            }
            process(c, m, std::string(rest.substr(0, m.consumed)));
            pos += m.consumed;
            ++c.messages;
            c.messageStart.reset();
        }
        c.buf.erase(0, pos);
        if (ended) return Next::close;
        if (c.buf.empty()) {
            c.messageStart.reset();
        } else {
            if (!c.messageStart) c.messageStart = t;
            if (c.buf.size() > brevant::ifm::kMaxPushMessage) {
                log_to(logger_, "warning",
                       "ifm event listener %s: message too long, connection closed", c.peer);
                return Next::close;
            }
        }
        return Next::keep;
    }

    // A message that is not complete within its time is cut off; a
    // connection that made room and is not closed by its master within its
    // time is closed after what it holds is read.
    void expire() {
        double t = now();
        std::vector<long> late, drained;
        for (auto &[fd, c] : conns_) {
            if (c.messageStart && t - *c.messageStart > kMessageTime)
                late.push_back(fd);
            else if (c.drainUntil && t > *c.drainUntil)
                drained.push_back(fd);
        }
        for (long fd : late) {
            log_to(logger_, "warning", "ifm event listener %s: message too long, connection closed",
                   conns_.at(fd).peer);
            close(fd);
        }
        for (long fd : drained) {
            // Bounded by the size of a message: more is cut off by receive.
            for (int i = 0; i < kDrainReceives && conns_.count(fd) && has_unread(conns_.at(fd));
                 ++i) {
                if (receive(conns_.at(fd)) != Next::keep) break;
            }
            close(fd);
        }
    }

    // Whether something waits unread in the connection's socket, its
    // master's close included; a broken socket counts too, for the receive
    // to find out.
    bool has_unread(Conn &c) {
        try {
            c.sock.attr("recv"_n)(1, import("socket"_n).attr("MSG_PEEK"_n));
            return true;
        } catch (py::error_already_set &e) {
            if (e.matches(PyExc_BlockingIOError)) return false;
            if (!e.matches(PyExc_OSError)) throw;
            return true;
        }
    }

    // At the cap, with connections waiting: the connection idle the longest
    // (between two messages, past its turn, with nothing waiting unread) is
    // closed for writing and read on until its master closes it; at most as
    // many as the cap are closing at a time.
    void make_room() {
        if (static_cast<long>(conns_.size()) - open_count() >= cap_) return;
        if (!is_true(waiting_.attr("poll"_n)(0))) return;
        double t = now();
        std::vector<std::pair<double, long>> idle;
        for (auto &[fd, c] : conns_)
            if (!c.drainUntil && !c.messageStart && c.buf.empty() && t - c.lastData >= kIdleTurn)
                idle.emplace_back(c.lastData, fd);
        std::sort(idle.begin(), idle.end());
        for (auto [last, fd] : idle) {
            Conn &c = conns_.at(fd);
            if (has_unread(c)) continue;
            log_to(logger_, "debugPeriodic",
                   "ifm event listener %s: idle connection closed for a waiting one", c.peer);
            try {
                c.sock.attr("shutdown"_n)(import("socket"_n).attr("SHUT_WR"_n));
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_OSError)) throw;
                close(fd);  // broken already: nothing more comes
                return;
            }
            c.drainUntil = t + kDrainTime;
            return;
        }
    }

    void close(long fd) {
        auto it = conns_.find(fd);
        if (it == conns_.end()) return;
        Conn c = std::move(it->second);
        conns_.erase(it);
        try {
            sel_.attr("unregister"_n)(c.sock);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) {
                shut_and_close(c.sock);
                throw;
            }
        }
        shut_and_close(c.sock);
        if (c.messages > 0)
            log_to(logger_, "debugPeriodic", "ifm event listener %s: %s events processed", c.peer,
                   c.messages);
    }

    // At the end, whatever ended it: every socket and the selector are
    // closed, each whatever the others do; an interrupt among them is
    // passed on once all are closed.
    void close_all() {
        std::optional<py::error_already_set> cut;
        auto each = [&](auto &&step) {
            try {
                step();
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception) && !cut) cut.emplace(std::move(e));
            }
        };
        for (auto &[fd, c] : conns_) each([&] { shut_and_close(c.sock); });
        conns_.clear();
        if (sel_) {
            each([&] { sel_.attr("close"_n)(); });
            each([&] { let_go(sel_); });
        }
        each([&] { shut_and_close(sock_); });
        if (cut) throw *cut;
    }
};

O eventListener(O self, O netAddr, O sock) {
    O logger = host_logger();
    O stop = attr_or(import("threading"_n).attr("current_thread"_n)(), "_listenerStop"_n,
                         py::none());
    try {
        Listener(self, logger, netAddr, sock, stop).run();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        log_to(logger, "error", "ifm event listener at %s:%s ended: %s", netAddr[py::int_(0)],
               netAddr[py::int_(1)], text(e.value()));
        return py::none();
    }
    log_to(logger, "debug", "ifm stopped event listener at %s:%s", netAddr[py::int_(0)],
           netAddr[py::int_(1)]);
    return py::none();
}

// ---------------------------------------------------------------------------
// Timer data

O processTimer(O self, O evnum, O pload, O addr) {
    O logger = host_logger();
    O tmr = py::none(), counter = py::none();
    py::dict pdIn, data;
    O builtins = import("builtins"_n);
    for (auto item : pload.attr("items"_n)()) {
        O adr = item[py::int_(0)], value = item[py::int_(1)];
        O code = value[py::str("code")];
        if (!code.equal(py::int_(200))) {
            log_to(logger, "warning", "ifm received stream data with error code %s at %s from %s",
                   code, adr, addr);
            continue;
        }
        O d = value[py::str("data")];
        if (is_true(adr.attr("startswith"_n)("/timer[")) && is_true(adr.attr("endswith"_n)("/counter"))) {
            O rest = O(adr.attr("split"_n)("[", 1))[py::int_(1)];
            tmr = builtins.attr("int"_n)(rest.attr("split"_n)("]", 1)[py::int_(0)]);
            counter = d;
            continue;
        }
        O bytes = builtins.attr("bytes"_n).attr("fromhex"_n)(d);
        if (is_true(adr.attr("endswith"_n)("/iolinkdevice/pdin")))
            pdIn[global("IfmMasterDriver").attr("_parseAdrPort"_n)(adr, 19)] = bytes;
        else
            data[adr] = bytes;
    }
    ThreadLock hold(self);
    self.attr("_timerPush"_n)(addr, evnum, tmr, counter, pdIn, data, logger);
    return py::none();
}

O timerPush(O self, O addr, O /*evnum*/, O tmr, O counter, O pdIn, O data, O logger) {
    if (is_true(pdIn)) {
        O buffers = self.attr("_pdStreamBuffer"_n);
        if (is_true(buffers.attr("__contains__"_n)(addr)))
            buffers[addr].attr("put"_n)(py::make_tuple(tmr, counter, pdIn));
        else
            log_to(logger, "warning",
                   "ifm ignore received stream process data for %s (timer %s): not registered",
                   addr, tmr);
    }
    if (is_true(data)) {
        O buffers = self.attr("_dataStreamBuffer"_n);
        if (is_true(buffers.attr("__contains__"_n)(addr)))
            buffers[addr].attr("put"_n)(py::make_tuple(tmr, counter, data));
        else
            log_to(logger, "warning",
                   "ifm ignore received stream data for %s (timer %s): not registered", addr, tmr);
    }
    return py::none();
}

// ---------------------------------------------------------------------------
// A child made by fork

// The listener registries and push subscriptions of a base driver.
constexpr const char *kListenerState[] = {
    "_eventListenerThreads", "_eventListenerPorts", "_smobListenerPorts", "_timerListenerAdrs",
    "_smobListenerDtMs",     "_timerListenerDtMs",  "_eventSubscribedPorts",
    "_timerSubscribedPorts"};

// A listening port of this process's own, chosen by the system and kept
// reserved by a bound socket that does not listen (the listener binds it
// beside that socket); the driver's masters call back there from now on.
void take_own_port(O self) {
    if (!is_true(self.attr("_eventListenPort"_n))) return;
    O old = attr_or(self, "_listenPortHold"_n, py::none());
    if (!old.is_none()) old.attr("close"_n)();
    self.attr("_listenPortHold"_n) = py::none();
    O socket = import("socket"_n);
    O hold = socket.attr("socket"_n)(socket.attr("AF_INET"_n), socket.attr("SOCK_STREAM"_n));
    try {
        hold.attr("setsockopt"_n)(socket.attr("SOL_SOCKET"_n), socket.attr("SO_REUSEADDR"_n), 1);
        hold.attr("bind"_n)(py::make_tuple("", 0));
    } catch (...) {
        hold.attr("close"_n)();
        throw;
    }
    O port = hold.attr("getsockname"_n)()[py::int_(1)];
    self.attr("_listenPortHold"_n) = hold;
    self.attr("_eventListenPort"_n) = port;
    for (auto m : common_drivers().attr("getMasterDrivers"_n)()) {
        O master = py::reinterpret_borrow<O>(m);
        if (O(attr_or(master, "baseDrv"_n, py::none())).is(self) && has_attr(master, "_netport"_n))
            master.attr("_netport"_n) = port;
    }
}

// The parent's listeners and the subscriptions that push to them are
// forgotten here, never stopped nor taken off a master: they are the
// parent's. A subscription made in this process gets a listener of this
// process's own, on a port of its own.
void forget_parents_subscriptions() {
    try {
        O cls = global("IfmIpBaseDriver");
        for (auto d : common_drivers().attr("getBaseDrivers"_n)()) {
            O drv = py::reinterpret_borrow<O>(d);
            if (!py::isinstance(drv, cls)) continue;
            for (const char *name : kListenerState) {
                O registry = attr_or(drv, name, py::none());
                if (py::isinstance<py::dict>(registry)) registry.attr("clear"_n)();
            }
            take_own_port(drv);
        }
    } catch (py::error_already_set &e) {
        e.discard_as_unraisable("forgetting the ifm listeners of the parent process");
    }
}

}  // namespace

void define_ifm_listener(py::module_ &m) {
    import("os"_n).attr("register_at_fork"_n)(
        "after_in_child"_a = py::cpp_function(&forget_parents_subscriptions,
                                              py::name("_forgetParentsSubscriptions")));
    O base = m.attr("IfmIpBaseDriver"_n);
    def(base, "_eventListener", &eventListener, A("netAddr"), A("sock"));
    def(base, "_processTimer", &processTimer, A("evnum"), A("pload"), A("addr"));
    def(base, "_timerPush", &timerPush, A("addr"), A("evnum"), A("tmr"), A("counter"), A("pdIn"),
        A("data"), A("logger"));
}

}  // namespace brevant::pelvane::ifm
