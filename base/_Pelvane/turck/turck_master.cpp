// TurckIpMasterDriver: construction, connecting and disconnecting, the
// connection refresh that keeps an idle connection alive, the port count, the
// text form; the one exchange of a frame on the master's TCP connection and
// the object access built on it.
//
// A reply is read until its length field is satisfied, however it arrives.
// After a time-out or a reply that fails its checks the connection is out of
// step: the next exchange opens a fresh connection first, so a reply that
// comes late is never taken for the answer to a later request.
#include "turck_master.hpp"

#include "frames.hpp"
#include "master_life.hpp"

#include <string>

namespace brevant::pelvane::turck_ip {

namespace {

constexpr int kTcpPort = 58554;
constexpr double kRefreshPeriod = 15.0;
constexpr double kRefreshIdle = 35.0;
constexpr double kTimerJoin = 2.0;
constexpr double kDefaultIsduTimeout = 0.28;  // 14 waits of 0.02 s: 15 reads

O tcp() { return global("TcpMasterDriver"); }

}  // namespace

O logger_or_none() {
    O iodd = ostrel().attr("CommonDriverManager"_n).attr("iodd"_n);
    return iodd.is_none() ? iodd : O(iodd.attr("_logger"_n));
}

py::list repeated(O value, size_t n) {
    py::list l;
    for (size_t i = 0; i < n; ++i) l.append(value);
    return l;
}

long check_port(O self, O port) {
    long n = py::int_(self.attr("numPorts"_n)).cast<long>();
    long p = py::int_(import("operator"_n).attr("index"_n)(port)).cast<long>();
    if (p < 0 || p >= n)
        raise_ostrel("DriverException", py::str("Port {} out of range 0..{} of master {}")
                                            .format(port, n - 1, self.attr("address"_n)));
    return p;
}

// ---------------------------------------------------------------------------
// The exchange of one frame

namespace {

void drop_stale(O self) {
    O dropped = self.attr("_tcpDropStaleNoLock"_n)();
    if (is_true(dropped)) tlog("debug", "Turck-IP %s: dropped %s stale bytes", self.attr("address"_n), dropped);
}

// A fresh connection in place of one that is out of step. The old socket is
// kept until the new one stands, so a master that cannot be reached leaves
// the driver as it was and the next exchange tries again.
void renew_connection(O self) {
    O old = self.attr("sock"_n);
    tlog("debug", "Turck-IP %s: renewing the connection", self.attr("address"_n));
    self.attr("_connect"_n)();
    self.attr("_turckResync"_n) = false;
    if (!old.is_none() && !old.is(self.attr("sock"_n))) {
        try {
            old.attr("close"_n)();
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_OSError)) throw;
        }
    }
}

// A frame: the start octet, service and sub-service, a 16-bit length of
// the data (low octet first), the data and two check octets. A reply that
// does not begin like one has no length to trust: it stands as it is.
constexpr std::size_t kHead = 5;
long long frame_length(byte_span head) {
    if (head[0] != tf::kStart) return 0;
    return static_cast<long long>(kHead + (head[3] | (head[4] << 8)) + 2);
}
const frames::Framing kFraming{kHead, &frame_length};

O writeReadNoLock(O self, O data, O /*num*/) {
    if (is_true(self.attr("_turckResync"_n)) && !O(self.attr("sock"_n)).is_none())
        renew_connection(self);
    drop_stale(self);
    frames::Frame frame;
    try {
        // The shared exchange sends, polls for the first piece and keeps the
        // connection-error flag; the rest of the frame is read here, within
        // the TCP time-out.
        O first = tcp().attr("_tcpWriteReadNoLock"_n)(self, data, py::int_(kHead));
        O deadline = wall_time() + O(self.attr("tcpTimeout"_n));
        auto read = [&](long long n) {
            if (!(wall_time() < deadline))
                raise(global("socket").attr("timeout"_n), "timed out within a reply");
            std::string piece = py::bytes(self.attr("_tcpReadNoLock"_n)(py::int_(n)));
            if (piece.empty())
                raise(PyExc_ConnectionResetError,
                      py::str("Turck-IP {}: connection closed within a reply")
                          .format(self.attr("address"_n)));
            return piece;
        };
        frame = frames::read_frame(read, kFraming, 1, py::bytes(first).cast<std::string>());
        if (frames::stated_length(frame.bytes, kFraming) < static_cast<long long>(kHead))
            self.attr("_turckResync"_n) = true;
    } catch (py::error_already_set &) {
        self.attr("_turckResync"_n) = true;
        throw;
    }
    return py::bytes(frame.bytes);
}

// Runs an object exchange; a reply that fails its checks leaves the
// connection out of step.
template <typename F>
O checked(O self, F &&decode) {
    try {
        return decode();
    } catch (py::error_already_set &e) {
        if (e.matches(ostrel().attr("CommException"_n))) self.attr("_turckResync"_n) = true;
        throw;
    }
}

void add_duration(O stat, O t0) {
    if (is_true(stat)) stat.attr("sendReceiveDuration"_n).attr("add"_n)(wall_time() - t0);
}

}  // namespace

O read_gom(O self, py::bytes g, O stat, O port, bool retString, O noLock) {
    O t0 = wall_time();
    O cls = global("TurckIpBaseDriver");
    O request = cls.attr("_reqTcp"_n)(tf::kSvcRead, g, port);
    self.attr("lastConnTime"_n) = t0;
    O reply = self.attr("_tcpWriteRead"_n)(request, "noLock"_a = noLock);
    add_duration(stat, t0);
    return checked(self, [&] { return O(cls.attr("_decodeTcp"_n)(tf::kSvcRead, reply, true, retString)); });
}

O write_gom(O self, py::bytes g, O data, O stat, O port) {
    O t0 = wall_time();
    O cls = global("TurckIpBaseDriver");
    O request = cls.attr("_reqTcp"_n)(tf::kSvcWrite, g, port, data);
    self.attr("lastConnTime"_n) = t0;
    O reply = self.attr("_tcpWriteRead"_n)(request);
    add_duration(stat, t0);
    return checked(self, [&] { return O(cls.attr("_decodeTcp"_n)(tf::kSvcWrite, reply)); });
}

tf::Bytes read_gom_octets(O self, const std::uint8_t (&g)[3], O stat, O port) {
    return to_octets(read_gom(self, gom_bytes(g), stat, port));
}

namespace {

O readGom(O self, O g, O stat, O port, O retString, O noLock) {
    return read_gom(self, py::bytes(builtins().attr("bytes"_n)(g)), stat, port, is_true(retString),
                    noLock);
}

O writeGom(O self, O g, O data, O stat, O port) {
    return write_gom(self, py::bytes(builtins().attr("bytes"_n)(g)), data, stat, port);
}

O readIdx(O self, O idx, O stat, O retString) {
    O t0 = wall_time();
    O cls = global("TurckIpBaseDriver");
    O request = cls.attr("_reqTcp"_n)(idx);
    self.attr("lastConnTime"_n) = wall_time();
    O reply = self.attr("_tcpWriteRead"_n)(request);
    add_duration(stat, t0);
    return checked(self, [&] { return O(cls.attr("_decodeTcp"_n)(idx, reply, false, retString)); });
}

O readGomString(O self, O g, O stat) { return readGom(self, g, stat, py::int_(0), py::bool_(true), py::bool_(false)); }

O readGomInt(O self, O g, O stat) {
    return py::int_(builtins().attr("int"_n).attr("from_bytes"_n)(
        readGom(self, g, stat, py::int_(0), py::bool_(false), py::bool_(false)), "little"));
}

O readGomRevision(O self, O g, O stat) {
    O data = readGom(self, g, stat, py::int_(0), py::bool_(false), py::bool_(false));
    return global("TurckIpBaseDriver").attr("_decodeIp"_n)(data);
}

// ---------------------------------------------------------------------------
// Construction, connection

void init(O self, O baseDrv, O address, O options, O connect) {
    if (options.is_none()) options = py::dict();
    global("CommonMasterDriver").attr("__init__"_n)(self, baseDrv, address, options, connect, 0);
    tcp().attr("__init__"_n)(self, baseDrv, address, kTcpPort, options, connect);
    self.attr("_commAddr"_n) = self.attr("address"_n);
    self.attr("_sendRcv"_n) = baseDrv.attr("_sendRcv"_n);
    self.attr("_portCache"_n) = py::none();
    self.attr("_outputCache"_n) = py::none();
    self.attr("minEventcheckTime"_n) = 1.0;
    self.attr("commands"_n) = global("TurckIpMasterDriver").attr("TurckMasterCommands"_n)(self);
    self.attr("_lastEvent"_n) = py::dict();
    self.attr("_statusEvents"_n) = py::dict();
    self.attr("lastConnTime"_n) = wall_time();
    self.attr("_refreshConnTimer"_n) = py::none();
    self.attr("pdInLen"_n) = py::none();
    // State of this system's own: port-configuration changes not yet written,
    // the locks of the caches and of the event state, the event-check pause,
    // the ISDU wait and what the ISDU object may still hold, and the
    // connection's step.
    self.attr("_portPending"_n) = py::none();
    self.attr("_portCfgLock"_n) = new_lock();
    self.attr("_outputLock"_n) = new_lock();
    self.attr("_eventStateLock"_n) = new_lock();
    self.attr("_eventCheckLock"_n) = new_lock();
    self.attr("_eventCheckPaused"_n) = 0;
    self.attr("_turckResync"_n) = false;
    self.attr("_isduStale"_n) = false;
    self.attr("_isduOwed"_n) = py::list();
    O isdu = options.attr("get"_n)("isduTimeout");
    self.attr("_isduTimeout"_n) = isdu.is_none() ? O(py::float_(kDefaultIsduTimeout))
                                               : O(builtins().attr("float"_n)(isdu));

    master_life::construct(self, options, connect);
}

O connect(O self, O options, O check, O activatePorts) {
    // Outputs another client or a restart may have changed since: the next
    // output write reads the image from the master.
    self.attr("_outputCache"_n) = py::none();
    self.attr("_turckResync"_n) = false;
    tcp().attr("connect"_n)(self, options, check, activatePorts);
    if (!is_true(check) && !is_true(self.attr("_eventTimer"_n))) self.attr("_startConnRefresh"_n)();
    return py::none();
}

O disconnect(O self, O options, O force, O removeDriverOrigin, O check) {
    self.attr("_stopConnRefresh"_n)();
    tcp().attr("disconnect"_n)(self, options, force, removeDriverOrigin, check);
    self.attr("_outputCache"_n) = py::none();
    self.attr("_portPending"_n) = py::none();
    self.attr("_turckResync"_n) = false;
    return py::none();
}

// ---------------------------------------------------------------------------
// Connection refresh

// Cancels the timer and waits (bounded) for its thread to end, unless the
// timer itself asks or the master's lock is held (the event-timer hooks run
// under it, and a refresh under way may be waiting for it). A cancel cut
// short by a Ctrl-C is made again (a timer nobody holds would run on, or
// wait out its period), then the interrupt goes on without the wait.
void end_timer(O self, O timer) {
    try {
        timer.attr("cancel"_n)();
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_Exception)) throw;
        timer.attr("cancel"_n)();
        throw;
    }
    O current = import("threading"_n).attr("current_thread"_n)();
    if (current.is(timer) || is_true(self.attr("_threadLock"_n).attr("locked"_n)())) return;
    if (is_true(timer.attr("is_alive"_n)())) timer.attr("join"_n)(kTimerJoin);
}

O startConnRefresh(O self) {
    tlog("debug", "%s", py::str("Start connection refresh timer: ") + py::str(self.attr("address"_n)));
    // A second start replaces the first timer instead of leaving it running.
    O running = self.attr("_refreshConnTimer"_n);
    self.attr("_refreshConnTimer"_n) = py::none();
    if (is_true(running)) end_timer(self, running);
    O timer = ostrel().attr("RepeatTimer"_n)("connection timer", kRefreshPeriod,
                                           self.attr("_checkRefreshConnection"_n));
    self.attr("_refreshConnTimer"_n) = timer;
    timer.attr("start"_n)();
    return py::none();
}

O stopConnRefresh(O self) {
    O timer = self.attr("_refreshConnTimer"_n);
    if (!is_true(timer)) return py::none();
    tlog("debug", "%s", py::str("Stop connection refresh timer: ") + py::str(self.attr("address"_n)));
    self.attr("_refreshConnTimer"_n) = py::none();
    end_timer(self, timer);
    return py::none();
}

// A failed refresh is logged and the timer serves on: the next one tries
// again.
O checkRefreshConnection(O self) {
    try {
        O now = wall_time();
        O idle = now - O(self.attr("lastConnTime"_n));
        if (idle < py::float_(kRefreshIdle)) return py::none();
        tlog("debug", "Turck-IP: %s: sending connection refresh (%.1f s)", self.attr("address"_n),
             idle);
        self.attr("lastConnTime"_n) = now;
        if (is_true(self.attr("sock"_n)))
            read_gom(self, gom_bytes(gom::KeepAlive), stat_of(self, -1));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        tlog("warning", "Turck-IP: %s: connection refresh failed: %s", self.attr("address"_n),
             e.value());
    }
    return py::none();
}

O getNumPorts(O self, O /*options*/) {
    self.attr("getPortConfigs"_n)();
    O n = self.attr("numPorts"_n);
    tlog("debug", "%s: %s ports detected", self.attr("address"_n), n);
    if (!is_true(n)) raise_ostrel("MasterMalfunctionException", self);
    size_t count = py::int_(n).cast<size_t>();
    self.attr("pdInLen"_n) = repeated(py::none(), count);
    py::list activated;
    for (auto item : self.attr("_portModes"_n)) {
        O mode = py::reinterpret_borrow<O>(item);
        activated.append(mode.is_none() ? O(py::bool_(false)) : O(mode.attr("activated"_n)()));
    }
    self.attr("_portsActivated"_n) = activated;
    self.attr("_status"_n) = repeated(py::int_(0), count * 2);
    return py::none();
}

O repr(O self) {
    return master_life::text_form(self, !master_life::lock_held(self), &master_life::mode_text);
}

}  // namespace

void define_turck_master_conn(py::module_ &m) {
    O cls = m.attr("TurckIpMasterDriver"_n);
    O none = py::none();
    auto A = [](const char *n) { return py::arg(n); };
    def(cls, "__init__", &init, A("baseDrv"), A("address"), A("options") = none,
        A("connect") = false);
    def(cls, "connect", &connect, A("options") = none, A("check") = false,
        A("activatePorts") = true);
    def(cls, "disconnect", &disconnect, A("options") = none, A("force") = false,
        A("removeDriverOrigin") = false, A("check") = false);
    def(cls, "_tcpWriteReadNoLock", &writeReadNoLock, A("data"), A("num") = none);
    def(cls, "_readGom", &readGom, A("gom"), A("stat") = none, A("port") = 0,
        A("retString") = false, A("noLock") = false);
    def(cls, "_writeGom", &writeGom, A("gom"), A("data"), A("stat") = none, A("port") = 0);
    def(cls, "_readIdx", &readIdx, A("idx"), A("stat") = none, A("retString") = false);
    def(cls, "_readGomString", &readGomString, A("gom"), A("stat") = none);
    def(cls, "_readGomInt", &readGomInt, A("gom"), A("stat") = none);
    def(cls, "_readGomRevision", &readGomRevision, A("gom"), A("stat") = none);
    def(cls, "_startConnRefresh", &startConnRefresh);
    def(cls, "_stopConnRefresh", &stopConnRefresh);
    def(cls, "_checkRefreshConnection", &checkRefreshConnection);
    def(cls, "_getNumPorts", &getNumPorts, A("options") = none);
    def(cls, "__repr__", &repr, py::doc("Returns the object data in JSON format"));
}

void define_turck_master(py::module_ &m) {
    define_turck_master_conn(m);
    define_turck_master_ident(m);
    define_turck_master_config(m);
    define_turck_master_isdu(m);
    define_turck_master_pd(m);
    define_turck_master_events(m);
    define_turck_master_cmds(m);
}

}  // namespace brevant::pelvane::turck_ip
