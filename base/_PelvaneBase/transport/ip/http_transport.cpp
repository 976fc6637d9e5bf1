// HttpBaseDriver: one urllib3 pool manager per base driver, and `_sendRcv`,
// the JSON request of the HTTP families to one master, serialised per master
// address, with the connection-error bookkeeping of `_hasConnErr`.
//
// Bodies are logged with their secret values masked: login and password
// requests of the families go through here, and so do answers that carry
// session tokens.
#include "transport/ip/ip_transport.hpp"
#include "transport/ip/socket_deadlines.hpp"
#include "address_locks.hpp"
#include "master_life.hpp"
#include "event_set.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace brevant::ip_transport {

// JSON members and form fields whose names mark a secret ("password",
// "newPassword", "token", "Authorization", session ids such as
// "JSESSIONID", ...), with their values.
static const char *const kJsonSecret =
    R"re(("[^"\\]*(?:passw|pwd|secret|token|auth|credential|session|cookie)[^"\\]*"\s*:\s*)("(?:[^"\\]|\\.)*"|[^\s,}\]]+))re";
static const char *const kFormSecret =
    R"re(((?:^|[&?\s])[\w.-]*(?:passw|pwd|secret|token|auth|credential|session|cookie)[\w.-]*=)[^&\s]*)re";

py::str masked(py::handle body) {
    O value = py::reinterpret_borrow<O>(body);
    if (py::isinstance<py::bytes>(value))
        value = value.attr("decode"_n)("utf-8", "replace");
    else if (!py::isinstance<py::str>(value))
        value = text(value);
    O re = import("re"_n);
    O flags = re.attr("IGNORECASE"_n);
    value = re.attr("sub"_n)(kJsonSecret, "\\1\"***\"", value, "flags"_a = flags);
    value = re.attr("sub"_n)(kFormSecret, "\\1***", value, "flags"_a = flags);
    return py::str(value);
}

namespace {

O http_class() { return global("HttpBaseDriver"); }

// A request or answer body at level debugSendRecv, masked. Masking scans the
// whole body, so it is skipped when the host's logger would drop the line.
void log_body(O logger, const char *fmt, O name, O address, O body) {
    if (drops_send_recv(logger)) return;
    log_to(logger, "debugSendRecv", fmt, name, address, masked(body));
}
O u3_exceptions() { return global("urllib3").attr("exceptions"_n); }

// ---------------------------------------------------------------------------
// Construction, pool, connected masters

void Http_init(O self, O driverPaths, O options, O portNumbering, O timeout) {
    self.attr("_active"_n) = false;
    self.attr("_http"_n) = py::none();
    self.attr("_connected"_n) = py::list();
    self.attr("_hasConnErr"_n) = py::dict();
    self.attr("_firstPing"_n) = true;
    self.attr("_version"_n) = py::none();
    self.attr("_build"_n) = py::none();
    self.attr("_datum"_n) = py::none();
    self.attr("_httpTimeout"_n) = timeout;
    self.attr("_maxNumParallelDiscoveries"_n) = 32;
    // The families create these two before their first request; made here
    // too when absent, so a family that forgets gets working bookkeeping
    // rather than a failing request.
    if (!has_attr(self, "_masterThreadLocks"_n)) self.attr("_masterThreadLocks"_n) = py::dict();
    if (!has_attr(self, "_lastEventCheckTime"_n)) self.attr("_lastEventCheckTime"_n) = py::dict();
    // Scan workers still running are stopped with the driver (close).
    self.attr("_discoveryWorkers"_n) = py::list();
    self.attr("_discoveryStop"_n) = global("threading").attr("Event"_n)();
    global("IoddBaseDriver").attr("__init__"_n)(self, driverPaths, options, portNumbering);
    global("EthBaseDriver").attr("__init__"_n)(self);
}

void use_exchange_pools(O manager);

// The pools that leave a manager's store (cleared, or pushed out by newer
// ones) are no longer closed by urllib3 (2.x), or are closed at once with
// their requests under way (1.26). Here they are kept in view, weakly: a pool
// that nobody uses any more goes, and the driver's close closes the rest.
void keep_pools_in_view(O manager) {
    O store = attr_or(manager, "pools"_n, py::none());
    if (store.is_none() || !has_attr(store, "dispose_func")) return;
    O left = import("weakref"_n).attr("WeakSet"_n)();
    store.attr("dispose_func") = left.attr("add"_n);
    manager.attr("_poolsLeft"_n) = left;
}

O initHttp(O self, O maxsize) {
    if (O(self.attr("_http"_n)).is_none()) {
        O manager = global("urllib3").attr("PoolManager"_n)(
            "maxsize"_a = maxsize, "timeout"_a = self.attr("_httpTimeout"_n), "block"_a = true);
        use_exchange_pools(manager);
        keep_pools_in_view(manager);
        self.attr("_http"_n) = manager;
        self.attr("_httpPid"_n) = py::int_(static_cast<long>(::getpid()));
    }
    return py::none();
}

// Whether the pool manager was made in this process.
bool http_made_here(O self) {
    return O(attr_or(self, "_httpPid"_n, py::none())).equal(py::int_(static_cast<long>(::getpid())));
}

// The pool manager of this process. A child made by fork holds its parent's,
// whose lock a thread of the parent may have held at the fork: it is
// forgotten (never cleared or closed, which takes that lock; its pools close
// only the child's copies of their sockets when they go), and the child
// makes one of its own, with pools of the same size.
O http_here(O self) {
    O manager = self.attr("_http"_n);
    if (manager.is_none() || http_made_here(self)) return manager;
    O kw = attr_or(manager, "connection_pool_kw"_n, py::none());
    O maxsize = py::isinstance<py::dict>(kw) ? O(kw.attr("get"_n)("maxsize", 3)) : O(py::int_(3));
    self.attr("_http"_n) = py::none();
    self.attr("initHttp"_n)(maxsize);
    return self.attr("_http"_n);
}

// Every pool the manager made is closed, each even when closing another was
// cut short: callers in line for a connection leave at once. An interrupt
// reaches the caller once all are closed.
void close_pools(O manager) {
    std::optional<py::error_already_set> interrupt;
    auto step = [&](auto &&f) {
        try {
            f();
        } catch (py::error_already_set &e) {
            if (e.matches(PyExc_Exception))
                e.discard_as_unraisable("closing an HTTP connection pool");
            else if (!interrupt)
                interrupt.emplace(std::move(e));
        }
    };
    step([&] { manager.attr("clear"_n)(); });
    O left = attr_or(manager, "_poolsLeft"_n, py::none());
    if (!left.is_none()) {
        py::list pools;
        step([&] { pools = py::list(left); });
        for (auto pool : pools) step([&] { pool.attr("close"_n)(); });
    }
    if (interrupt) throw std::move(*interrupt);
}

// Workers of an address scan that outlived it get a bounded time to finish;
// those that have not started their probe yet leave at once.
void stop_discovery_workers(O self) {
    O workers = attr_or(self, "_discoveryWorkers"_n, py::none());
    if (workers.is_none()) return;
    set_event(self.attr("_discoveryStop"_n));
    O clock = global("time").attr("monotonic"_n);
    double deadline = clock().cast<double>() + 10.0;
    for (auto worker : py::list(workers)) {
        double left = deadline - clock().cast<double>();
        if (left <= 0) break;
        if (is_true(worker.attr("is_alive"_n)())) worker.attr("join"_n)(left);
    }
}

O Http_close(O self) {
    stop_discovery_workers(self);
    O pool = self.attr("_http"_n);
    if (!pool.is_none() && http_made_here(self))
        close_pools(pool);
    else
        self.attr("_http"_n) = py::none();  // a child's: its parent's pools, left to the parent
    // The next class's close: the root's, or that of the family's other
    // transport (UDP socket, listeners), which ends in the root's.
    super_of(http_class(), self).attr("close"_n)();
    return py::none();
}

O isConnected(O self, O address) {
    return py::bool_(is_true(self.attr("_connected"_n).attr("__contains__"_n)(address)));
}

[[noreturn]] void internal_error() { driver_error(py::str("Internal error. Please contact support")); }

O addConnected(O self, O address) {
    if (is_true(self.attr("isConnected"_n)(address))) internal_error();
    self.attr("_connected"_n).attr("append"_n)(address);
    return py::none();
}

O removeConnected(O self, O address) {
    if (!is_true(self.attr("isConnected"_n)(address))) internal_error();
    self.attr("_connected"_n).attr("remove"_n)(address);
    return py::none();
}

// ---------------------------------------------------------------------------
// Requests

O getHttp(O self, O addr, O headers, O timeout) {
    return self.attr("_reqHttp"_n)("GET", addr, py::none(), headers, timeout);
}

O postHttp(O self, O addr, O body, O headers, O timeout) {
    return self.attr("_reqHttp"_n)("POST", addr, body, headers, timeout);
}

O deleteHttp(O self, O addr, O body, O headers, O timeout) {
    return self.attr("_reqHttp"_n)("DELETE", addr, body, headers, timeout);
}

// The host part of a request address ("host" or "host:port", before the
// path) must name a host and nothing more: a master address from outside
// must not bring user information, a second host or a path of its own into
// the URL.
void check_host(O host, O shown) {
    // Compiled once; kept for the life of the process.
    static py::object *pattern = new py::object(import("re"_n).attr("compile"_n)(
        R"([A-Za-z0-9._\-]+(:[0-9]{1,5})?|\[[0-9A-Fa-f:.]+\](:[0-9]{1,5})?)"));
    O match = pattern->attr("fullmatch"_n)(text(host));
    if (match.is_none())
        driver_error(percent("Invalid master address in request: %r", py::make_tuple(shown)));
}

// ---------------------------------------------------------------------------
// One exchange, bounded
//
// A time-out bounds each receive, not the exchange: a master that sends a
// little before each time-out runs out (its status line and headers as well
// as its body), or a body without end, would hold the caller (and the lock of
// its master) for as long as it likes. So one request has one deadline, from
// its connect to the last octet of its reply, and its reply one size cap.
// Every socket the exchange uses is watched from before the request goes out,
// and shut down at the deadline, so a send or a receive that is waiting
// returns at once. The body is read here, in pieces, and counted.

// IO-Link replies are small; this leaves room for a master's web pages and
// its own API description.
constexpr long kMaxReplyBytes = 4L * 1024 * 1024;
constexpr long kReadPiece = 64 * 1024;
// urllib3's default retry policy: three retries after the first attempt.
constexpr int kDefaultAttempts = 4;

// The watch is the backstop for a master that keeps each receive short. A
// master that says nothing runs out the library's own time-out of a receive
// first, which callers know as urllib3's time-out errors: the socket is shut
// this much after the deadline, a quarter of the bound, from 50 ms to 1 s.
double watch_grace(double bound) { return std::clamp(bound / 4, 0.05, 1.0); }

// Deadlines are kept on the steady clock, as the socket watcher keeps them.
using Clock = SteadyClock;

// Seconds as a number, or nothing (no bound) for values that are none.
std::optional<double> seconds_of(O value) {
    if (value.is_none()) return std::nullopt;
    try {
        double s = py::float_(value).cast<double>();
        if (s > 0) return s;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
    }
    return std::nullopt;
}

// The bound of one exchange: the request's own time-out (no retries), or the
// pool's time-out for every attempt that the pool's retry policy allows.
std::optional<double> exchange_seconds(O self, O timeout) {
    if (is_true(timeout)) return seconds_of(timeout);
    O pool = self.attr("_http"_n);
    O kw = attr_or(pool, "connection_pool_kw", py::none());
    O t = py::isinstance<py::dict>(kw) ? O(kw.attr("get"_n)("timeout", self.attr("_httpTimeout"_n)))
                                       : O(self.attr("_httpTimeout"_n));
    std::optional<double> each = seconds_of(t);
    if (!each) return std::nullopt;
    return *each * kDefaultAttempts;
}

// Drops the connection of a reply that is not read to its end: it must not
// go back to the pool in the middle of a body, but its place in the pool
// must (with blocking pools, a lost place would stall later requests).
void drop_connection(O response) {
    try {
        response.attr("close"_n)();
        response.attr("release_conn"_n)();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

// The descriptor of a connection's socket, or -1 when it has none (or the
// pool's objects do not show it).
int socket_fd(O conn) {
    try {
        O sock = conn.is_none() ? O(py::none()) : O(attr_or(conn, "sock"_n, py::none()));
        if (sock.is_none()) return -1;
        return py::int_(sock.attr("fileno"_n)()).cast<int>();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return -1;
    }
}

// The connection a reply is read from, or None.
O reply_connection(O response) {
    try {
        return attr_or(response, "connection"_n, py::none());
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::none();
    }
}

O master_of(O addr) { return text(addr).attr("split"_n)("/", 1)[py::int_(0)]; }

// CommException with `message`, caused by urllib3's error `cause`.
[[noreturn]] void comm_error(O message, py::handle cause) {
    O exc = ostrel().attr("CommException"_n)(message);
    exc.attr("__cause__"_n) = cause;
    PyErr_SetObject(py::type::of(exc).ptr(), exc.ptr());
    throw py::error_already_set();
}

[[noreturn]] void too_slow(O addr, O url, double bound) {
    O message = percent("HTTP exchange with %s not complete within %g s",
                        py::make_tuple(master_of(addr), bound));
    // The cause says what happened in urllib3's terms: the exchange timed
    // out. `_sendRcv` counts it as a lost connection, as it does urllib3's.
    comm_error(message, u3_exceptions().attr("ReadTimeoutError"_n)(py::none(), url, message));
}

[[noreturn]] void too_large(O addr) {
    raise_ostrel("CommException", percent("HTTP reply of %s larger than %d bytes",
                                          py::make_tuple(master_of(addr), kMaxReplyBytes)));
}

// An exchange past its deadline and grace gives its connection back within
// this: the end of its receive, and the library's clean-up and ours.
constexpr double kGiveBackSeconds = 1.0;

void return_place(O places, O item);
void wake_line(O places);

// The exchange that this thread has under way: its deadline, the places of
// the pools it holds, and the connections it sends on, each with its socket
// watched until the exchange ends or gives the connection back to its pool.
// The pools of `initHttp` tell it of all three (exchange_pool_*, places_*): its
// deadline starts when it has its connection. With any other pool it starts
// with the exchange, and a reply has its socket watched once it arrives.
class Exchange {
public:
    Exchange(O addr, O url, std::optional<double> bound, bool start_now)
        : addr_(std::move(addr)), url_(std::move(url)), bound_(bound), outer_(current_) {
        if (start_now) start();
        current_ = this;
    }
    Exchange(const Exchange &) = delete;
    Exchange &operator=(const Exchange &) = delete;
    ~Exchange() {
        passed();
        current_ = outer_;
    }

    // The exchange under way in this thread, if any. Exchanges nest where a
    // signal handler makes one in the middle of another.
    static Exchange *current() { return current_; }

    bool bounded() const { return bound_.has_value(); }
    void start() {
        if (!bound_ || deadline_) return;
        deadline_ = steady_deadline(*bound_);
        shut_at_ = steady_deadline(*bound_ + watch_grace(*bound_));
    }
    double seconds_left() const {
        if (!deadline_) return bound_.value_or(0);
        return std::chrono::duration<double>(*deadline_ - Clock::now()).count();
    }
    bool over() const { return deadline_ && Clock::now() >= *deadline_; }

    // How long the exchange holds a place of a pool at most (none: no bound).
    std::optional<double> hold_seconds() const {
        if (!bound_) return std::nullopt;
        return *bound_ + watch_grace(*bound_) + kGiveBackSeconds;
    }

    // The exchange has a place of `places`, after waiting `waited` for it.
    // Its bound runs from its first place; a wait for a later one (a retry
    // after the connection was given back) does not count against it.
    void placed(O places, Clock::duration waited) {
        held_.push_back({std::move(places), py::none()});
        if (!bound_) return;
        if (!deadline_) {
            start();
        } else if (waited > Clock::duration::zero()) {
            deadline_ = put_off(*deadline_, waited);
            shut_at_ = put_off(shut_at_, waited);
        }
    }
    // It sends on `conn`, of the place it holds in `places`.
    void sends_on(O places, O conn) {
        for (auto &h : held_)
            if (h.places.is(places)) h.conn = conn;
    }
    // Its place in `places` went back.
    void left(O places) {
        for (auto it = held_.begin(); it != held_.end(); ++it)
            if (it->places.is(places)) {
                held_.erase(it);
                return;
            }
    }
    // Gives back every place it still holds, each empty, and closes the
    // connection that was in it: the places first, which runs no Python
    // code, so that a second interrupt cannot keep them.
    void drop_places() {
        std::vector<Held> held;
        held.swap(held_);
        for (auto &h : held) return_place(h.places, py::none());
        for (auto &h : held) {
            wake_line(h.places);
            if (h.conn.is_none()) continue;
            try {
                h.conn.attr("close"_n)();
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception)) throw;
            }
        }
    }

    // A wait for a place ran out after `seconds`.
    void found_no_place(double seconds) { no_place_after_ = seconds; }

    // Watches the socket `fd` of `conn` (in place of an earlier one).
    void watch(O conn, int fd) {
        if (!deadline_ || fd < 0) return;
        give_back(conn);
        SocketWatch w = watch_socket(fd, shut_at_);
        if (w.id) watched_.push_back({std::move(conn), w});
    }

    bool watches(O conn) const {
        for (const auto &w : watched_)
            if (w.conn.is(conn)) return true;
        return false;
    }

    // Ends the watch of a connection that leaves the exchange: back in its
    // pool, another thread's request may use it.
    void give_back(O conn) {
        for (auto it = watched_.begin(); it != watched_.end();) {
            if (it->conn.is(conn)) {
                fired_ |= unwatch_socket(it->watch);
                it = watched_.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Ends every watch; true when the deadline passed and a socket was shut.
    bool passed() {
        for (auto &w : watched_) fired_ |= unwatch_socket(w.watch);
        watched_.clear();
        return fired_;
    }

    [[noreturn]] void too_slow() const { ip_transport::too_slow(addr_, url_, bound_.value_or(0)); }
    [[noreturn]] void too_large() const { ip_transport::too_large(addr_); }
    // The pool had no connection free in time: the error carries the
    // library's own (`cause`).
    [[noreturn]] void no_place(py::handle cause) const {
        comm_error(
            percent("HTTP exchange with %s found no free connection of its pool within %.1f s",
                    py::make_tuple(master_of(addr_), no_place_after_.value_or(0))),
            cause);
    }
    // Its pool was closed (with its driver) before it had a connection.
    [[noreturn]] void pool_closed(py::handle cause) const {
        comm_error(percent("HTTP exchange with %s not made: its connection pool was closed",
                           py::make_tuple(master_of(addr_))),
                   cause);
    }
    bool ran_out_of_places() const { return no_place_after_.has_value(); }

    // Whether it holds a place of `places`.
    bool holds(O places) const {
        for (const auto &h : held_)
            if (h.places.is(places)) return true;
        return false;
    }

private:
    static Clock::time_point put_off(Clock::time_point t, Clock::duration by) {
        if (t >= Clock::time_point::max() - by) return Clock::time_point::max();
        return t + by;
    }
    struct Watched {
        O conn;
        SocketWatch watch;
    };
    struct Held {
        O places, conn;
    };
    O addr_, url_;
    std::optional<double> bound_;
    std::optional<Clock::time_point> deadline_;
    Clock::time_point shut_at_;
    std::vector<Watched> watched_;
    std::vector<Held> held_;
    std::optional<double> no_place_after_;
    bool fired_ = false;
    Exchange *outer_;
    static inline thread_local Exchange *current_ = nullptr;
};

// ---------------------------------------------------------------------------
// The places of a pool
//
// A blocking pool has `maxsize` places, each an idle connection or an empty
// place (None) where the pool makes one. A call that finds none free waits in
// line, first come first served, so that no later call takes the place it
// waits for. Its wait is bounded by what is ahead of it: the exchanges that
// hold places, until their ends, and then those ahead in line, one after the
// other, each for as long as it may hold a place. Only an exchange ahead that
// overruns its own bound (or has none) makes a wait run out: then the call
// fails without sending.
//
// Taking a place and giving one back run no Python code, so an interrupt
// never comes between a place and the one who holds it. urllib3 gives back an
// empty place for every request that failed, also for one cut short before it
// had a place (an interrupt before it asked, or while it waited). An exchange
// owes back only the places it holds (a signal handler's exchange in the
// middle of another has its own); any other give-back of an empty place is
// dropped. Outside our exchanges, the thread marks the pool it waits for.

thread_local const PyObject *unowed_outside_exchanges = nullptr;

// Outside exchanges: `pool` is owed no empty place by this thread (none: it
// is owed whatever comes).
void owe_no_place(const PyObject *pool) {
    if (!Exchange::current()) unowed_outside_exchanges = pool;
}

// Whether the caller owes the exchange pool `pool` the empty place it gives
// back.
bool owes_place(O pool) {
    O places = pool.attr("pool"_n);
    if (places.is_none()) return true;  // closed: the library drops it
    if (Exchange *exchange = Exchange::current()) return exchange->holds(places);
    if (unowed_outside_exchanges != pool.ptr()) return true;
    unowed_outside_exchanges = nullptr;
    return false;
}

struct PlaceWaiter {
    std::uint64_t ticket;
    unsigned long thread;
    std::optional<double> hold;  // none: no bound
    O wake;                      // an Event
};
struct PlaceHolder {
    const Exchange *by;
    std::optional<Clock::time_point> until;  // none: no bound
};
struct PlaceState {
    py::ssize_t maxsize;  // 0 or less: no limit
    std::vector<O> items;
    std::deque<PlaceWaiter> line;
    std::vector<PlaceHolder> held;
    std::uint64_t tickets = 0;
    bool closed = false;
    pid_t pid = ::getpid();
};

// A child made by fork has none of its parent's threads: their places are
// free in it, and nobody is in line. The idle connections are its parent's
// too: a request of the child on one of them would share the socket with the
// parent's requests, each reading the other's answers. They are dropped,
// each closing only the child's copy of the descriptor, never shutting the
// socket down, and the child makes connections of its own.
void renew_in_child(PlaceState &p) {
    if (p.pid == ::getpid()) return;
    p.pid = ::getpid();
    p.line.clear();
    p.held.clear();
    std::vector<O> parents;
    parents.swap(p.items);
    while (p.maxsize > 0 && static_cast<py::ssize_t>(p.items.size()) < p.maxsize)
        p.items.push_back(py::none());
    for (auto &conn : parents) {
        if (conn.is_none()) continue;
        try {
            conn.attr("close"_n)();
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
}

PlaceState &places_state(O self) {
    auto &p = *static_cast<PlaceState *>(py::capsule(self.attr("_state"_n)).get_pointer());
    renew_in_child(p);
    return p;
}

O places_init(O self, O maxsize) {
    auto *state = new PlaceState;
    state->maxsize = py::int_(maxsize).cast<py::ssize_t>();
    self.attr("_state"_n) =
        py::capsule(state, [](void *p) { delete static_cast<PlaceState *>(p); });
    return py::none();
}

[[noreturn]] void raise_queue(const char *which) {
    PyErr_SetNone(import("queue"_n).attr(which).ptr());
    throw py::error_already_set();
}

// Wakes the first in line when a place is free for it.
void wake_head(PlaceState &p) {
    if (!p.line.empty() && (!p.items.empty() || p.closed)) p.line.front().wake.attr("set"_n)();
}

void leave_line(PlaceState &p, std::uint64_t ticket) {
    for (auto it = p.line.begin(); it != p.line.end(); ++it)
        if (it->ticket == ticket) {
            p.line.erase(it);
            return;
        }
}

// A holder's place went back: its own record, or else the one that ends
// first (the bound of a wait stays on the safe side).
void release_holder(PlaceState &p, const Exchange *by) {
    if (p.held.empty()) return;
    auto pick = p.held.begin();
    for (auto it = p.held.begin(); it != p.held.end(); ++it) {
        if (it->by == by) {
            pick = it;
            break;
        }
        if (it->until && (!pick->until || *it->until < *pick->until)) pick = it;
    }
    p.held.erase(pick);
}

O take_place(O self, PlaceState &p, Clock::duration waited) {
    O item = std::move(p.items.back());
    p.items.pop_back();
    owe_no_place(nullptr);
    Exchange *exchange = Exchange::current();
    std::optional<double> hold = exchange ? exchange->hold_seconds() : std::nullopt;
    // Records of places lost outside our exchanges do not pile up.
    py::ssize_t out = p.maxsize - static_cast<py::ssize_t>(p.items.size());
    while (p.maxsize > 0 && static_cast<py::ssize_t>(p.held.size()) >= out)
        release_holder(p, nullptr);
    p.held.push_back({exchange, hold ? std::optional(steady_deadline(*hold)) : std::nullopt});
    if (exchange) exchange->placed(self, waited);
    return item;
}

// Seconds until every holder and everyone in line is done, at most; none
// when one of them has no bound.
std::optional<double> line_clear_in(const PlaceState &p, Clock::time_point now) {
    double seconds = 0;
    for (const auto &h : p.held) {
        if (!h.until) return std::nullopt;
        seconds = std::max(seconds, std::chrono::duration<double>(*h.until - now).count());
    }
    for (const auto &w : p.line) {
        if (!w.hold) return std::nullopt;
        seconds += *w.hold;
    }
    return seconds;
}

// While waiting, the line is looked at again at least this often.
constexpr double kLineLook = 1.0;

O places_get(O self, O block, O timeout) {
    PlaceState &p = places_state(self);
    if (!p.items.empty() && (p.line.empty() || !is_true(block)))
        return take_place(self, p, Clock::duration::zero());
    if (!is_true(block) || p.closed) {
        owe_no_place(nullptr);
        raise_queue("Empty");
    }
    const auto joined = Clock::now();
    std::optional<double> bound = line_clear_in(p, joined);
    if (std::optional<double> own = seconds_of(timeout)) bound = std::min(bound.value_or(*own), *own);
    const std::optional<Clock::time_point> until =
        bound ? std::optional(steady_deadline(*bound)) : std::nullopt;
    Exchange *exchange = Exchange::current();
    const std::uint64_t ticket = ++p.tickets;
    O wake = global("threading").attr("Event"_n)();
    PlaceWaiter waiter{ticket, PyThread_get_thread_ident(),
                       exchange ? exchange->hold_seconds() : std::nullopt, wake};
    // A request made by a signal handler while its thread waits in this line
    // goes first: the request it interrupted cannot go on before it ends.
    bool nested = std::any_of(p.line.begin(), p.line.end(),
                              [&](const PlaceWaiter &w) { return w.thread == waiter.thread; });
    if (nested)
        p.line.push_front(std::move(waiter));
    else
        p.line.push_back(std::move(waiter));
    try {
        for (;;) {
            if (!p.items.empty() && p.line.front().ticket == ticket) {
                p.line.pop_front();
                O item = take_place(self, p, Clock::now() - joined);
                wake_head(p);
                return item;
            }
            auto now = Clock::now();
            if (p.closed || (until && now >= *until)) break;
            double step = until ? std::min(kLineLook, std::chrono::duration<double>(*until - now).count())
                                : kLineLook;
            wake.attr("wait"_n)(step);
            wake.attr("clear"_n)();
        }
    } catch (py::error_already_set &) {
        leave_line(p, ticket);
        wake_head(p);
        throw;
    }
    leave_line(p, ticket);
    owe_no_place(nullptr);
    if (exchange && !p.closed) exchange->found_no_place(bound.value_or(0));
    wake_head(p);
    raise_queue("Empty");
}

// A place back, with a connection or empty; nothing of the caller's
// exchange is touched.
bool put_place(PlaceState &p, O item) {
    if (p.maxsize > 0 && static_cast<py::ssize_t>(p.items.size()) >= p.maxsize) return false;
    p.items.push_back(std::move(item));
    return true;
}

O places_put(O self, O item, O /*block*/, O /*timeout*/) {
    PlaceState &p = places_state(self);
    if (!put_place(p, item)) raise_queue("Full");
    Exchange *exchange = Exchange::current();
    release_holder(p, exchange);
    if (exchange) exchange->left(self);
    wake_head(p);
    return py::none();
}

void return_place(O places, O item) {
    PlaceState &p = places_state(places);
    if (!put_place(p, std::move(item))) return;
    release_holder(p, Exchange::current());
}

void wake_line(O places) { wake_head(places_state(places)); }

O places_qsize(O self) { return py::int_(places_state(self).items.size()); }
O places_empty(O self) { return py::bool_(places_state(self).items.empty()); }
O places_full(O self) {
    PlaceState &p = places_state(self);
    return py::bool_(p.maxsize > 0 && static_cast<py::ssize_t>(p.items.size()) >= p.maxsize);
}

// The pool is closed: those in line leave at once.
void close_places(O places) {
    PlaceState &p = places_state(places);
    p.closed = true;
    for (auto &w : p.line) w.wake.attr("set"_n)();
}

// The pools of `initHttp` (class `_ExchangePool`, urllib3's plain HTTP pool
// otherwise). Outside an exchange they are urllib3's pools unchanged.
O exchange_pool_class() { return http_class().attr("_ExchangePool"_n); }

// Right before a request goes out on `conn`: a connection without a socket
// connects here, within what is left of the exchange, so that its socket is
// watched before the first octet is sent.
O exchange_pool_make_request(O self, O conn, O method, O url, py::kwargs kwargs) {
    owe_no_place(nullptr);  // the request has its place
    Exchange *exchange = Exchange::current();
    if (exchange) {
        exchange->start();
        exchange->sends_on(self.attr("pool"_n), conn);
    }
    if (exchange && exchange->bounded()) {
        double left = exchange->seconds_left();
        if (left <= 0) exchange->too_slow();
        if (O(conn.attr("sock"_n)).is_none()) {
            std::optional<double> each = seconds_of(conn.attr("timeout"_n));
            conn.attr("timeout"_n) = py::float_(each ? std::min(*each, left) : left);
            conn.attr("connect"_n)();
        }
        exchange->watch(conn, socket_fd(conn));
    }
    return super_of(exchange_pool_class(), self).attr("_make_request"_n)(conn, method, url,
                                                                          **kwargs);
}

// Until it has a place, a request owes none back (see owes_place).
O exchange_pool_get_conn(O self, O timeout) {
    owe_no_place(self.ptr());
    try {
        return super_of(exchange_pool_class(), self).attr("_get_conn"_n)(timeout);
    } catch (py::error_already_set &e) {
        // Those in line when the pool closed leave with the library's error
        // of a closed pool.
        if (e.matches(u3_exceptions().attr("EmptyPoolError"_n)) && O(self.attr("pool"_n)).is_none()) {
            O closed = u3_exceptions().attr("ClosedPoolError"_n)(self, "Pool is closed.");
            PyErr_SetObject(py::type::of(closed).ptr(), closed.ptr());
            throw py::error_already_set();
        }
        throw;
    }
}

O exchange_pool_put_conn(O self, O conn) {
    if (conn.is_none() && !owes_place(self)) return py::none();
    if (Exchange *exchange = Exchange::current()) exchange->give_back(conn);
    return super_of(exchange_pool_class(), self).attr("_put_conn"_n)(conn);
}

// The library forgets the places first and then closes the idle
// connections; those in line leave once the places are forgotten, even
// where the rest was cut short.
O exchange_pool_close(O self) {
    O places = self.attr("pool"_n);
    try {
        super_of(exchange_pool_class(), self).attr("close"_n)();
    } catch (py::error_already_set &) {
        if (!places.is_none() && O(self.attr("pool"_n)).is_none()) close_places(places);
        throw;
    }
    if (!places.is_none()) close_places(places);
    return py::none();
}

// Plain HTTP of a new pool manager goes through the exchange pools, unless
// the manager was made to use pools of its own.
void use_exchange_pools(O manager) {
    O classes = attr_or(manager, "pool_classes_by_scheme"_n, py::none());
    if (!py::isinstance<py::dict>(classes)) return;
    O plain = classes.attr("get"_n)("http");
    if (!plain.is(global("urllib3").attr("HTTPConnectionPool"_n))) return;
    O own = classes.attr("copy"_n)();
    own["http"] = exchange_pool_class();
    manager.attr("pool_classes_by_scheme"_n) = own;
}

// The announced length of a body, when it is a number.
std::optional<long long> announced_length(O headers) {
    O value = headers.attr("get"_n)("Content-Length");
    if (value.is_none()) return std::nullopt;
    try {
        return py::int_(text(value).attr("strip"_n)()).cast<long long>();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_OverflowError)) throw;
        return std::nullopt;
    }
}

// The reply whole, its body read before the exchange's deadline and within
// the size cap.
O read_reply(O response, O meth, O url, Exchange &exchange) {
    O headers = response.attr("headers"_n);
    auto announced = announced_length(headers);
    // With a transfer coding the library goes by the coding, not the length.
    const bool coded = !O(headers.attr("get"_n)("Transfer-Encoding")).is_none();
    if (announced && !coded && *announced > kMaxReplyBytes) {
        drop_connection(response);
        exchange.too_large();
    }
    if (exchange.over()) {
        drop_connection(response);
        exchange.too_slow();
    }
    O conn = reply_connection(response);
    if (!conn.is_none() && !exchange.watches(conn)) exchange.watch(conn, socket_fd(conn));
    auto passed = [&] { return exchange.passed(); };
    // A body is read at once only where the library reads exactly the
    // announced length, known to be within the cap: a length from 0 up, no
    // transfer coding, and no content coding (decoded, it may grow). Any
    // other body is read in pieces and counted.
    O encoding = headers.attr("get"_n)("Content-Encoding");
    const bool whole =
        announced && *announced >= 0 && !coded && (encoding.is_none() || !is_true(encoding));

    py::list pieces;
    long long size = 0;
    bool complete = false;
    try {
        if (whole) {
            response.attr("read"_n)("cache_content"_a = true);
            complete = true;
        }
        while (!complete) {
            O piece = response.attr("read"_n)(kReadPiece);
            // A reply without a body to read gives None.
            py::ssize_t n = piece.is_none() ? 0 : py::len(piece);
            complete = n == 0;
            size += n;
            if (size > kMaxReplyBytes) {
                passed();
                drop_connection(response);
                exchange.too_large();
            }
            if (n) pieces.append(piece);
            if (!complete && exchange.over()) break;
        }
    } catch (py::error_already_set &e) {
        bool fired = passed();
        drop_connection(response);
        if (fired && e.matches(PyExc_Exception)) exchange.too_slow();
        throw;
    }
    // A socket shut at its deadline ends a body without a length as the
    // end of the body would: only what the deadline says counts.
    if (passed() || !complete) {
        drop_connection(response);
        exchange.too_slow();
    }
    if (whole) return response;
    // A complete answer, as a request that reads its body at once returns it.
    return global("urllib3").attr("HTTPResponse"_n)(
        "body"_a = import("io"_n).attr("BytesIO"_n)(py::bytes("").attr("join"_n)(pieces)),
        "headers"_a = headers, "status"_a = response.attr("status"_n),
        "version"_a = response.attr("version"_n), "reason"_a = response.attr("reason"_n),
        "preload_content"_a = true, "decode_content"_a = false, "request_method"_a = meth,
        "request_url"_a = url);
}

// Whether the requests of `manager` go through the exchange pools.
bool uses_exchange_pools(O manager) {
    O classes = attr_or(manager, "pool_classes_by_scheme"_n, py::none());
    return py::isinstance<py::dict>(classes) &&
           O(classes.attr("get"_n)("http")).is(exchange_pool_class());
}

O reqHttp(O self, O meth, O addr, O body, O headers, O timeout) {
    check_host(master_of(addr), addr);
    if (http_here(self).is_none()) self.attr("initHttp"_n)();
    O url = py::str("http://") + text(addr);
    O pool = self.attr("_http"_n);
    Exchange exchange(addr, url, exchange_seconds(self, timeout), !uses_exchange_pools(pool));
    O response;
    try {
        if (is_true(timeout))
            response = pool.attr("request"_n)(meth, url, "body"_a = body, "headers"_a = headers,
                                              "timeout"_a = timeout, "retries"_a = false,
                                              "preload_content"_a = false);
        else
            response = pool.attr("request"_n)(meth, url, "body"_a = body, "headers"_a = headers,
                                              "preload_content"_a = false);
    } catch (py::error_already_set &e) {
        // Whatever step of the library was cut short, the place it took
        // goes back.
        exchange.drop_places();
        if (exchange.ran_out_of_places() && e.matches(u3_exceptions().attr("EmptyPoolError"_n)))
            exchange.no_place(e.value());
        if (e.matches(u3_exceptions().attr("ClosedPoolError"_n))) exchange.pool_closed(e.value());
        // A socket shut at the deadline ends the exchange with whatever
        // error the library makes of it.
        if (exchange.passed() && e.matches(PyExc_Exception)) exchange.too_slow();
        throw;
    }
    try {
        return read_reply(response, meth, url, exchange);
    } catch (py::error_already_set &) {
        exchange.drop_places();
        throw;
    }
}

O sendRcv(O self, O address, O adr, O data, O /*stat*/, O auth, O /*noLock*/, O timeout,
          O /*wait*/, O req) {
    // The TMG IP family keeps a single poll time under this name; only a
    // table of addresses is written here.
    check_host(address, address);
    master_life::resume_masters_here(self);
    O lastTimes = attr_or(self, "_lastEventCheckTime"_n, py::none());
    if (py::isinstance<py::dict>(lastTimes)) lastTimes[address] = now();
    O logger = host_logger();
    O lock = address_lock(self, address);
    O name = self.attr("driverName"_n)();
    O url = address + adr;
    O errors = self.attr("_hasConnErr"_n);

    O response;
    {
        AddressLockHold hold(lock, name, address);
        if (is_true(data))
            log_body(logger, "%s %s: send %s", name, address, data);
        else if (!drops_send_recv(logger))
            log_to(logger, "debugSendRecv", "%s %s: req", name, address);
        py::dict headers;
        headers["Content-Type"] = "application/json";
        O ReqMode = http_class().attr("ReqMode"_n);
        bool post = is_true(data) || (!req.is_none() && req.equal(ReqMode.attr("REQ_POST"_n)));
        bool del = !post && !req.is_none() && req.equal(ReqMode.attr("REQ_DELETE"_n));
        try {
            if (post || del) {
                if (is_true(auth)) headers["Authorization"] = auth;
                response = self.attr(post ? "postHttp" : "deleteHttp")(url, data, headers, timeout);
            } else {
                response = self.attr("getHttp"_n)(url, headers, timeout);
            }
        } catch (py::error_already_set &e) {
            O ex = u3_exceptions();
            O lost = py::make_tuple(ex.attr("MaxRetryError"_n), ex.attr("ConnectTimeoutError"_n),
                                    ex.attr("ReadTimeoutError"_n));
            // An exchange past its bound timed out as well: its CommException
            // carries the read time-out (see too_slow).
            if (is_or_carries(e, lost) && is_true(self.attr("isConnected"_n)(address))) {
                if (!is_true(errors.attr("get"_n)(address)))
                    log_to(logger, "debug", "%s %s: connection error", name, address);
                errors[address] = true;
            }
            throw;
        }
    }

    if (is_true(errors.attr("get"_n)(address)))
        log_to(logger, "debug", "%s %s: connection back again", name, address);
    errors[address] = false;

    O body = response.attr("data"_n);
    if (py::isinstance<py::bytes>(body)) body = body.attr("decode"_n)("utf-8");
    if (body.is_none()) body = py::str("");
    O status = response.attr("status"_n);
    long code = status.cast<long>();
    bool json_error = py::isinstance<py::str>(body) && is_true(body) &&
                      is_true(body.attr("startswith"_n)("{")) &&
                      is_true(body.attr("__contains__"_n)("\"code\":"));
    if ((200 <= code && code <= 204) || json_error) {
        log_body(logger, "%s %s: recv %s", name, address, body);
        return body;
    }
    driver_error(py::str("Failed to read request for ") + text(address) + py::str(": ") +
                 text(py::int_(code)));
}

}  // namespace

void define_http_transport(py::module_ &m) {
    O cls = m.attr("HttpBaseDriver"_n);
    O none = py::none();
    auto A = [](const char *name) { return py::arg(name); };
    O pool = define_class(cls, "_ExchangePool", m.attr("urllib3"_n).attr("HTTPConnectionPool"_n),
                          "HTTP connection pool whose connections are watched by the exchange "
                          "that sends on them.");
    def(pool, "_make_request", &exchange_pool_make_request, A("conn"), A("method"), A("url"));
    def(pool, "_put_conn", &exchange_pool_put_conn, A("conn"));
    def(pool, "_get_conn", &exchange_pool_get_conn, A("timeout") = none);
    def(pool, "close", &exchange_pool_close);
    O places = define_class(cls, "_PoolPlaces", py::module_::import("builtins").attr("object"),
                            "The places of an exchange pool: its idle connections, and a line "
                            "of the requests that wait for one.");
    def(places, "__init__", &places_init, A("maxsize") = 0);
    def(places, "get", &places_get, A("block") = true, A("timeout") = none);
    def(places, "put", &places_put, A("item"), A("block") = true, A("timeout") = none);
    def(places, "qsize", &places_qsize);
    def(places, "empty", &places_empty);
    def(places, "full", &places_full);
    pool.attr("QueueCls") = places;
    def(cls, "__init__", &Http_init, A("driverPaths") = none, A("options") = none,
        A("portNumbering") = 0, A("timeout") = 5.0);
    def(cls, "close", &Http_close);
    def(cls, "isConnected", &isConnected, A("address"));
    def(cls, "addConnected", &addConnected, A("address"));
    def(cls, "removeConnected", &removeConnected, A("address"));
    def(cls, "initHttp", &initHttp, A("maxsize") = 3,
        py::doc("maxsize: max number of concurrent connections"));
    def(cls, "getHttp", &getHttp, A("addr"), A("headers"), A("timeout") = 0);
    def(cls, "postHttp", &postHttp, A("addr"), A("body"), A("headers"), A("timeout") = 0);
    def(cls, "deleteHttp", &deleteHttp, A("addr"), A("body"), A("headers"), A("timeout") = 0);
    def(cls, "_reqHttp", &reqHttp, A("meth"), A("addr"), A("body"), A("headers"),
        A("timeout") = 0);
    def(cls, "_sendRcv", &sendRcv, A("address"), A("adr"), A("data"), A("stat") = none,
        A("auth") = none, A("noLock") = false, A("timeout") = 0, A("wait") = 0,
        A("req") = none);
}

}  // namespace brevant::ip_transport
