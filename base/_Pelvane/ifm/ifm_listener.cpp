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
// A stop reaches the thread within a bound whatever its connections do: the
// thread looks at its stop flag (set by every stop of the listener) after
// every receive and while it waits for a connection, and each wait is
// short. A master that keeps its connection busy has it to itself only while
// no other connection waits: past its turn, the listener hands the
// connection back between two messages and takes the next one in the
// backlog (where a stop connection may wait too).
#include "ifm.hpp"
#include "core/ifm_push.hpp"

#include <chrono>
#include <optional>

namespace brevant::pelvane::ifm {
namespace {

using A = py::arg;
using Clock = std::chrono::steady_clock;

// The first receive of a connection, every later one, and a whole message.
constexpr double kFirstReceive = 1.0;
constexpr double kReceive = 0.5;
constexpr double kMessageTime = 5.0;
constexpr std::size_t kReceiveSize = 4096;
// How often the stop flag is looked at while no connection comes.
constexpr double kAcceptWait = 0.5;
// How long a connection may keep the listener while others wait, and how
// long what its master still sends is read after the listener has told it
// (by closing its own side) that the connection ends.
constexpr double kTurn = 1.0;
constexpr double kHandBack = 1.0;

O common_drivers() { return global("IoddBaseDriver").attr("commonDrivers"_n); }

double since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The address of the master of this driver that `peer` (an IPv4 text) is, or
// None. A master's address is its IP address, or "IP:port" for a master that
// answers on another port than the standard one.
O known_master(O self, O peer) {
    for (auto d : common_drivers().attr("getMasterDrivers"_n)()) {
        O drv = py::reinterpret_borrow<O>(d);
        if (!O(py::getattr(drv, "baseDrv"_n, py::none())).is(self)) continue;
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

// The listening side of the thread: its socket and its stop flag (None for a
// body that was started without one, which ends on the stop text only).
struct Listening {
    O sock, stop;

    bool stopping() const { return !stop.is_none() && is_true(stop.attr("is_set"_n)()); }

    bool others_waiting() const {
        O ready = import("select"_n).attr("select"_n)(py::make_tuple(sock), py::tuple(), py::tuple(),
                                                      0.0)[py::int_(0)];
        return is_true(ready);
    }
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
        LockHold hold(self.attr("_threadLock"_n));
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

// One connection: its messages in order, until it closes, falls silent,
// breaks a bound, or is handed back for a waiting one. True when the
// listener is to stop: our own stop text came, or the stop flag is set.
bool serve(const Listening &l, O self, O logger, O netAddr, O conn, O peer, O master) {
    Connection c{self, logger, peer, master, {}};
    conn.attr("settimeout"_n)(kFirstReceive);
    std::string buf;
    bool first = true;
    int messages = 0;
    auto opened = Clock::now(), started = opened;
    std::optional<Clock::time_point> handedBack;
    bool stop = false;
    while (true) {
        bool ended = false;
        try {
            O data = conn.attr("recv"_n)(kReceiveSize);
            std::string chunk = data.cast<std::string>();
            if (chunk.empty()) ended = true;
            buf += chunk;
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_OSError)) throw;
            ended = true;
        }
        if (l.stopping()) {
            stop = true;
            break;
        }
        if (handedBack && since(*handedBack) > kHandBack) ended = true;
        if (first) {
            if (buf.empty()) return false;  // silent, or closed at once
            first = false;
            if (brevant::ifm::is_stop_line(buf)) {
                if (peer.equal(netAddr[py::int_(0)])) return true;
                log_to(logger, "debugPeriodic", "ifm event listener %s: stop text ignored", peer);
                return false;
            }
            if (c.master.is_none()) {
                log_to(logger, "debugPeriodic", "ifm event listener %s: push of unknown sender dropped",
                       peer);
                return false;
            }
            conn.attr("settimeout"_n)(kReceive);
        }
        while (!buf.empty()) {
            auto m = brevant::ifm::parse_push(buf);
            if (!m.complete) {
                if (!ended) break;
                // What arrived before the peer went quiet is all there is.
                c.received = buf;
                process_message(c, m);
                buf.clear();
                break;
            }
            c.received = buf.substr(0, m.consumed);
            process_message(c, m);
            buf.erase(0, m.consumed);
            ++messages;
            started = Clock::now();
        }
        if (ended) break;
        if (buf.size() > brevant::ifm::kMaxPushMessage || since(started) > kMessageTime) {
            log_to(logger, "warning", "ifm event listener %s: message too long, connection closed",
                   peer);
            break;
        }
        if (!handedBack && buf.empty() && since(opened) > kTurn && l.others_waiting()) {
            // Between two messages: the master learns that this connection
            // ends, and what it sent meanwhile is still read.
            log_to(logger, "debugPeriodic",
                   "ifm event listener %s: connection handed back after %s events", peer,
                   messages);
            try {
                conn.attr("shutdown"_n)(import("socket"_n).attr("SHUT_WR"_n));
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_OSError)) throw;
            }
            handedBack = Clock::now();
        }
    }
    if (messages > 0)
        log_to(logger, "debugPeriodic", "ifm event listener %s: %s events processed", peer,
               messages);
    return stop;
}

O eventListener(O self, O netAddr, O sock) {
    O logger = host_logger();
    Listening l{sock, py::getattr(import("threading"_n).attr("current_thread"_n)(),
                                  "_listenerStop"_n, py::none())};
    O acceptTimeout = import("socket"_n).attr("timeout"_n);
    bool stopped = false;
    try {
        sock.attr("listen"_n)(self.attr("_eventListenerMaxConnections"_n));
        sock.attr("settimeout"_n)(kAcceptWait);
        while (!stopped && !l.stopping()) {
            O conn, peer;
            try {
                O pair = sock.attr("accept"_n)();
                conn = pair[py::int_(0)];
                peer = O(pair[py::int_(1)])[py::int_(0)];
            } catch (py::error_already_set &e) {
                if (e.matches(acceptTimeout)) continue;
                if (!e.matches(PyExc_OSError)) throw;
                // A closed listening socket cannot accept again.
                if (sock.attr("fileno"_n)().cast<long>() < 0) break;
                log_to(logger, "error", "ifm failed to process received event from %s: %s", "",
                       text(e.value()));
                // A failing accept (no descriptors left) is not retried at once.
                global("time").attr("sleep"_n)(0.1);
                continue;
            }
            // This host's own connection may carry the stop text; a host
            // that is no master of this driver is not listened to at all.
            O master = known_master(self, peer);
            if (master.is_none() && !peer.equal(netAddr[py::int_(0)])) {
                conn.attr("close"_n)();
                log_to(logger, "debugPeriodic",
                       "ifm event listener %s: connection of unknown sender dropped", peer);
                continue;
            }
            try {
                stopped = serve(l, self, logger, netAddr, conn, peer, master);
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception)) {
                    conn.attr("close"_n)();
                    throw;
                }
                log_to(logger, "error", "ifm failed to process received event from %s: %s", peer,
                       text(e.value()));
            }
            conn.attr("close"_n)();
        }
    } catch (...) {
        sock.attr("close"_n)();
        throw;
    }
    sock.attr("close"_n)();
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
    LockHold hold(self.attr("_threadLock"_n));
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

}  // namespace

void define_ifm_listener(py::module_ &m) {
    O base = m.attr("IfmIpBaseDriver"_n);
    def(base, "_eventListener", &eventListener, A("netAddr"), A("sock"));
    def(base, "_processTimer", &processTimer, A("evnum"), A("pload"), A("addr"));
    def(base, "_timerPush", &timerPush, A("addr"), A("evnum"), A("tmr"), A("counter"), A("pdIn"),
        A("data"), A("logger"));
}

}  // namespace brevant::pelvane::ifm
