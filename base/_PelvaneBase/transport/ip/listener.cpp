// TcpListenerBaseDriver: the listener threads that receive what masters push
// to the host, one thread and one server socket per listening address,
// shared by the listener kinds of a base driver. The registries are the
// deriving driver's and come with every call; the thread body is the
// family's, and ends when a connection delivers the stop text ";".
//
// Every listener thread also carries a stop flag (an Event in the thread's
// `_listenerStop`), set by every stop before the stop text goes out: a body
// that looks at it between messages and while it waits ends within its own
// bound even while a master keeps it busy on a connection of its own, when
// the stop connection would wait in the backlog.
//
// A listener that cannot be started or stopped is an error of the call, not
// only a log line. Listener threads still running when their driver closes,
// or when the interpreter exits, are sent the stop text then: they are not
// daemons, and one left running would keep the process from exiting.
//
// A listener belongs to the process that started it. What its thread holds
// open (the listening socket, the body's selector and connections) is noted
// with the process in the module's `__listenerResources` (a name kept out
// of the module's public names); a child made by
// fork closes its copies of them at once (never shuts them down: the
// parent's listener goes on), so that the parent can listen again on the
// address and a master's connection ends when the parent closes it. In the
// child the parent's threads are forgotten: never sent the stop text, never
// counted as running.
#include "transport/ip/ip_transport.hpp"
#include "master_life.hpp"

#include <cstdint>
#include <unistd.h>

#include "event_set.hpp"

namespace brevant::ip_transport {
namespace {

constexpr int kAttempts = 5;
constexpr double kAttemptPause = 1.0;
constexpr double kStopWait = 1.0;
constexpr double kClientTimeout = 1.0;
constexpr const char *kStopText = ";";
// Marks a listener thread with its listening address, for the stop at exit.
constexpr const char *kThreadMark = "_listenerNetAddr";
// The listener threads a driver started, stopped by its close.
constexpr const char *kOwnThreads = "_ownListenerThreads";
constexpr const char *kStopFlag = "_listenerStop";
// The backlog of a new server socket until its body sets its own.
constexpr int kBacklog = 5;
// The process that started a listener thread, and the thread registry that
// lists it.
constexpr const char *kThreadPid = "_listenerPid";
constexpr const char *kThreadRegistry = "_listenerThreadList";

O listener_class() { return global("TcpListenerBaseDriver"); }

long this_process() { return static_cast<long>(::getpid()); }

// Whether the thread was started by this process; one without the mark
// (not started through `_startListener`) counts as this process's own.
bool made_here(O thread) {
    O pid = attr_or(thread, kThreadPid, py::none());
    return pid.is_none() || pid.cast<long>() == this_process();
}

// What listener threads hold open: id -> (process, object with close()).
O resources() { return global("__listenerResources"); }

void hold(O obj) {
    resources()[py::int_(reinterpret_cast<std::uintptr_t>(obj.ptr()))] =
        py::make_tuple(this_process(), obj);
}
void let_go(O obj) {
    resources().attr("pop"_n)(py::int_(reinterpret_cast<std::uintptr_t>(obj.ptr())), py::none());
}

// Entries of sockets closed by a body that does not let go of them.
void prune_resources() {
    O res = resources();
    for (auto item : py::list(res.attr("items"_n)())) {
        O obj = O(item[py::int_(1)])[py::int_(1)];
        O fileno = attr_or(obj, "fileno"_n, py::none());
        bool closed = false;
        try {
            closed = !fileno.is_none() && fileno().cast<long>() < 0;
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            closed = true;
        }
        if (closed) res.attr("pop"_n)(item[py::int_(0)], py::none());
    }
}

O host_of(O netAddr) { return netAddr[py::int_(0)]; }
O port_of(O netAddr) { return netAddr[py::int_(1)]; }

O tcp_socket() {
    O s = global("socket");
    return s.attr("socket"_n)(s.attr("AF_INET"_n), s.attr("SOCK_STREAM"_n));
}

bool contains(O container, O value) {
    return is_true(container.attr("__contains__"_n)(value));
}

bool alive(O thread) { return is_true(thread.attr("is_alive"_n)()); }

void request_stop(O thread) {
    O flag = attr_or(thread, kStopFlag, py::none());
    if (!flag.is_none()) set_event(flag);
}

bool stop_requested(O thread) {
    O flag = attr_or(thread, kStopFlag, py::none());
    return !flag.is_none() && is_true(flag.attr("is_set"_n)());
}

// Sets the stop flag, or tells whether the thread is alive and then sets
// it, whatever interrupts: a Ctrl-C cut into either part still leaves the
// flag set (one that came before the flag was set is tried again), and
// reaches the caller after.
bool flag_stop(O thread, bool askAlive = false) {
    bool wasAlive = true;
    Undo undo("stopping a listener", true);
    if (askAlive) undo.step([&] { wasAlive = alive(thread); });
    for (int i = 0; i < 3; ++i) {
        undo.step([&] { request_stop(thread); });
        bool set = false;
        undo.step([&] { set = stop_requested(thread); });
        if (set) break;
    }
    undo.finish();
    return wasAlive;
}

// Takes a stopped thread out of the registry that lists it.
void unlist_thread(O thread) {
    O registry = attr_or(thread, kThreadRegistry, py::none());
    O netAddr = attr_or(thread, kThreadMark, py::none());
    if (registry.is_none() || netAddr.is_none()) return;
    if (O(registry.attr("get"_n)(netAddr)).is(thread)) registry.attr("pop"_n)(netAddr, py::none());
}

// The stop handshake on a connected client socket: the stop text, then up
// to a second for the thread to end, `tries` times.
bool send_stop(O client, O thread, int tries) {
    for (int i = 0; i < tries; ++i) {
        try {
            client.attr("send"_n)(py::bytes(kStopText));
        } catch (py::error_already_set &e) {
            // The body may close the connection as it leaves.
            if (!e.matches(PyExc_OSError)) throw;
        }
        thread.attr("join"_n)(kStopWait);
        if (!alive(thread)) return true;
    }
    return false;
}

// One connection and a few tries, for the stops at close and at exit; any
// failure leaves the thread as it is.
void stop_quietly(O netAddr, O thread, int tries) {
    if (!flag_stop(thread, true) || !made_here(thread)) return;
    O client = tcp_socket();
    try {
        client.attr("settimeout"_n)(kClientTimeout);
        client.attr("connect"_n)(netAddr);
        send_stop(client, thread, tries);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) {
            client.attr("close"_n)();
            throw;
        }
    }
    client.attr("close"_n)();
    // A body that saw its flag may have closed its socket before the stop
    // connection reached it.
    if (alive(thread)) thread.attr("join"_n)(kStopWait);
}

// All flags first, so that the listeners end side by side.
void stop_listeners_at_exit() {
    py::list listeners;
    for (auto t : py::list(global("threading").attr("enumerate"_n)())) {
        O thread = py::reinterpret_borrow<O>(t);
        if (attr_or(thread, kThreadMark, py::none()).is_none() || !made_here(thread)) continue;
        request_stop(thread);
        listeners.append(thread);
    }
    for (auto t : listeners) {
        O thread = py::reinterpret_borrow<O>(t);
        stop_quietly(py::getattr(thread, kThreadMark), thread, 2);
    }
}

// In a child made by fork: the copies of what the parent's listeners hold
// open are closed, and the parent's threads leave every driver's list of
// its own (its registries are the family's to forget). Nothing is sent,
// nothing shut down.
void forget_parents_listeners() {
    try {
        const long me = this_process();
        O res = resources();
        for (auto item : py::list(res.attr("items"_n)())) {
            O entry = item[py::int_(1)];
            if (O(entry[py::int_(0)]).cast<long>() == me) continue;
            res.attr("pop"_n)(item[py::int_(0)], py::none());
            try {
                O(entry[py::int_(1)]).attr("close"_n)();
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception)) throw;
            }
        }
        for (auto d : registry().attr("getBaseDrivers"_n)()) {
            O own = attr_or(py::reinterpret_borrow<O>(d), kOwnThreads, py::none());
            if (!py::isinstance<py::list>(own)) continue;
            py::list mine;
            for (auto t : own)
                if (made_here(py::reinterpret_borrow<O>(t))) mine.append(t);
            own.attr("clear"_n)();
            own.attr("extend"_n)(mine);
        }
    } catch (py::error_already_set &e) {
        e.discard_as_unraisable("forgetting the listeners of the parent process");
    }
}

// ---------------------------------------------------------------------------

void Listener_init(O, O, O, O, O) {}

// A new listener thread on `netAddr`, started with its bound and listening
// server socket (the body may set its own backlog with `listen`):
// the bind is tried a few times, as the address may still be held by a
// listener that just ended. Whatever fails, the socket is closed and no
// thread is left running.
O start_thread(O self, O netAddr, O name, O listener) {
    O drvName = self.attr("driverName"_n)();
    log("debug", "%s starting %s listener at %s:%s", drvName, name, host_of(netAddr),
        port_of(netAddr));
    O s = global("socket");
    prune_resources();
    O server = tcp_socket();
    O thread = py::none();
    try {
        hold(server);
        server.attr("setsockopt"_n)(s.attr("SOL_SOCKET"_n), s.attr("SO_REUSEADDR"_n), 1);
        O lastError = py::none();
        for (int attempt = 1; attempt <= kAttempts; ++attempt) {
            try {
                server.attr("bind"_n)(netAddr);
                lastError = py::none();
                break;
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_OSError)) throw;
                lastError = e.value();
            }
            if (attempt < kAttempts) sleep_s(kAttemptPause);
        }
        if (!lastError.is_none()) {
            O message = percent("%s failed to start %s listener at %s:%s: %s",
                                py::make_tuple(drvName, name, host_of(netAddr), port_of(netAddr),
                                               lastError));
            log("error", "%s", message);
            driver_error(message);
        }
        // Listening before the thread runs: a master told to push as soon as
        // the start returns is not refused while the thread has yet to run.
        server.attr("listen"_n)(kBacklog);
        thread = new_thread(listener, py::make_tuple(netAddr, server));
        py::setattr(thread, kThreadMark, netAddr);
        py::setattr(thread, kThreadPid, py::int_(this_process()));
        py::setattr(thread, kStopFlag, global("threading").attr("Event"_n)());
        thread.attr("start"_n)();
    } catch (py::error_already_set &) {
        // An interrupt may come while `start` waits for the thread to run:
        // the body then owns the socket and ends on its flag.
        if (!thread.is_none() && alive(thread)) {
            request_stop(thread);
        } else {
            server.attr("close"_n)();
            let_go(server);
        }
        throw;
    }
    return thread;
}

// Takes back the registration a start added (its last occurrence; a list it
// created goes when nothing else was added to it meanwhile).
void unlist(O portList, O netAddr, O portAdr, bool newList) {
    O keys = portList.attr("get"_n)(netAddr);
    if (keys.is_none()) return;
    for (auto i = py::len(keys); i-- > 0;) {
        if (O(keys[py::int_(i)]).equal(portAdr)) {
            keys.attr("pop"_n)(i);
            break;
        }
    }
    if (newList && !is_true(keys)) portList.attr("pop"_n)(netAddr, py::none());
}

O startListener(O self, O address, O port, O netAddr, O name, O threadList, O portAdr,
                O portList, O subscribedPorts, O listener, O dtMs, O dtMsAdr, O listenerDtMs,
                O shared) {
    bool running = contains(threadList, netAddr);
    if (running) {
        // A stop that did not finish (interrupted, or its connection
        // refused) or the driver's close may have left a thread that ends on
        // its flag: it is given its time to end and counts as gone whether
        // it has ended or not, as does a thread that ended otherwise. The
        // registration goes to a new thread, whose start waits for the
        // address the old one gives up as it leaves.
        O current = threadList[netAddr];
        if (!made_here(current)) {
            threadList.attr("pop"_n)(netAddr);
            running = false;
        } else if (stop_requested(current)) {
            current.attr("join"_n)(kStopWait);
            running = false;
        } else if (!alive(current)) {
            running = false;
        }
    }
    O keys = portList.attr("get"_n)(netAddr);
    if (running && !is_true(shared) && !keys.is_none() && contains(keys, portAdr))
        driver_error(text(name) + py::str(" listener already active for ") + text(address) +
                     py::str(" port ") + text(port) + py::str(": ") + text(host_of(netAddr)) +
                     py::str(":") + text(port_of(netAddr)));

    bool newList = keys.is_none();
    if (newList) {
        py::list fresh;
        fresh.append(portAdr);
        portList[netAddr] = fresh;
    } else {
        keys.attr("append"_n)(portAdr);
    }

    if (!running) {
        // A thread of ours whose stop was cut short is no longer listed but
        // may still hold the address: it is given its time to end.
        for (auto t : py::list(attr_or(self, kOwnThreads, py::list()).attr("copy"_n)())) {
            O old = py::reinterpret_borrow<O>(t);
            if (made_here(old) && O(attr_or(old, kThreadMark, py::none())).equal(netAddr) &&
                stop_requested(old) && alive(old))
                old.attr("join"_n)(kStopWait);
        }
        O thread;
        try {
            thread = start_thread(self, netAddr, name, listener);
        } catch (py::error_already_set &) {
            // Nobody listens for the key: it is not registered either.
            unlist(portList, netAddr, portAdr, newList);
            throw;
        }
        threadList[netAddr] = thread;
        py::setattr(thread, kThreadRegistry, threadList);
        py::list own;
        for (auto t : py::list(attr_or(self, kOwnThreads, py::list()))) {
            O other = py::reinterpret_borrow<O>(t);
            if (made_here(other) && alive(other)) own.append(other);
        }
        own.append(thread);
        self.attr(kOwnThreads) = own;
    }

    if (!listenerDtMs.is_none()) listenerDtMs[dtMsAdr] = dtMs;
    if (!subscribedPorts.is_none()) {
        if (!contains(subscribedPorts, address)) {
            py::list ports;
            ports.append(port);
            subscribedPorts[address] = ports;
        } else {
            subscribedPorts[address].attr("append"_n)(port);
        }
    }
    return py::none();
}

bool still_needed(O netAddr, O keys, O shared) {
    if (is_true(shared) && !py::isinstance<py::bool_>(shared)) {
        for (auto registry : shared)
            if (is_true(registry.attr("get"_n)(netAddr))) return true;
        return false;
    }
    return is_true(keys);
}

O stopListener(O self, O address, O port, O netAddr, O name, O threadList, O portAdr,
               O portList, O subscribedPorts, O dtMsAdr, O listenerDtMs, O shared) {
    O where = text(host_of(netAddr)) + py::str(":") + text(port_of(netAddr));
    if (!contains(threadList, netAddr))
        driver_error(text(name) + py::str(" listener not started: ") + where);
    O keys = portList[netAddr];
    if (!contains(keys, portAdr))
        driver_error(text(name) + py::str(" listener not active for ") + text(address) +
                     py::str(" port ") + text(port) + py::str(": ") + where);

    keys.attr("remove"_n)(portAdr);
    if (!subscribedPorts.is_none()) subscribedPorts[address].attr("remove"_n)(port);
    if (still_needed(netAddr, keys, shared)) return py::none();

    O drvName = self.attr("driverName"_n)();
    log("debug", "%s stopping %s listener at %s:%s", drvName, name, host_of(netAddr),
        port_of(netAddr));
    O thread = threadList[netAddr];
    if (!made_here(thread)) {
        // Another process's listener: it is not ours to stop.
        threadList.attr("pop"_n)(netAddr);
        if (is_true(listenerDtMs)) listenerDtMs.attr("pop"_n)(dtMsAdr, py::none());
        return py::none();
    }
    // A thread that runs now and ends on its flag is stopped, whether or
    // not the stop connection gets through; the flag is set whatever
    // interrupts. A stop cut short by an interrupt leaves the thread to end
    // on its flag, no longer listed (the driver's close and the exit still
    // know it).
    auto let_go_of_thread = [&] {
        threadList.attr("pop"_n)(netAddr, py::none());
        if (is_true(listenerDtMs)) listenerDtMs.attr("pop"_n)(dtMsAdr, py::none());
    };
    bool wasAlive = true;
    try {
        wasAlive = flag_stop(thread, true);
    } catch (py::error_already_set &) {
        let_go_of_thread();
        throw;
    }
    auto ended = [&] { return wasAlive && !alive(thread); };
    O client = py::none();
    O failure = py::none();
    try {
        client = tcp_socket();
        client.attr("settimeout"_n)(kClientTimeout);
        bool connected = false;
        for (int attempt = 1; attempt <= kAttempts && !connected && !ended(); ++attempt) {
            try {
                client.attr("connect"_n)(netAddr);
                connected = true;
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception)) throw;
                if (attempt == kAttempts) break;
                if (wasAlive)
                    thread.attr("join"_n)(kAttemptPause);
                else
                    sleep_s(kAttemptPause);
            }
        }
        if (ended() || (connected && send_stop(client, thread, kAttempts))) {
            threadList.attr("pop"_n)(netAddr);
            if (is_true(listenerDtMs)) listenerDtMs.attr("pop"_n)(dtMsAdr);
        } else if (!connected) {
            failure = percent("%s failed to stop %s listener: connect to %s:%s",
                              py::make_tuple(drvName, name, host_of(netAddr), port_of(netAddr)));
        } else {
            failure = percent("%s failed to stop %s listener: stop command to %s:%s",
                              py::make_tuple(drvName, name, host_of(netAddr), port_of(netAddr)));
        }
    } catch (py::error_already_set &e) {
        if (!client.is_none()) client.attr("close"_n)();
        if (!e.matches(PyExc_Exception)) let_go_of_thread();
        throw;
    }
    client.attr("close"_n)();
    if (!failure.is_none()) {
        log("error", "%s", failure);
        driver_error(failure);
    }
    return py::none();
}

// Every thread is told to stop and leaves the driver's lists before any
// stop connection is made, so an interrupt during the stops leaves no
// listener running nor listed (each ends on its flag); the stops and the
// rest of the close still run, and the interrupt reaches the caller after.
O Listener_close(O self) {
    O own = attr_or(self, kOwnThreads, py::none());
    py::list threads;
    if (!own.is_none()) threads = py::list(own.attr("copy"_n)());
    Undo undo("closing a listener driver", true);
    for (auto t : threads)
        undo.step([&] { flag_stop(py::reinterpret_borrow<O>(t)); });
    if (!own.is_none()) undo.step([&] { own.attr("clear"_n)(); });
    for (auto t : threads)
        undo.step([&] { unlist_thread(py::reinterpret_borrow<O>(t)); });
    for (auto t : threads) {
        O thread = py::reinterpret_borrow<O>(t);
        undo.step([&] { stop_quietly(py::getattr(thread, kThreadMark), thread, kAttempts); });
    }
    // A port a driver keeps reserved for its listeners (in a child made by
    // fork, where its parent's listener keeps the configured one).
    undo.step([&] {
        O reserved = attr_or(self, "_listenPortHold"_n, py::none());
        if (reserved.is_none()) return;
        self.attr("_listenPortHold"_n) = py::none();
        reserved.attr("close"_n)();
    });
    undo.step([&] {
        O next = super_of(listener_class(), self);
        if (has_attr(next, "close"_n)) next.attr("close"_n)();
    });
    undo.finish();
    return py::none();
}

O initCallbackIp(O address) {
    O s = global("socket");
    O sock = s.attr("socket"_n)(s.attr("AF_INET"_n), s.attr("SOCK_DGRAM"_n));
    O local;
    try {
        sock.attr("settimeout"_n)(kClientTimeout);
        // Connecting a datagram socket sends nothing: the system only picks
        // the route, and with it the local address.
        sock.attr("connect"_n)(py::make_tuple(address, 80));
        local = sock.attr("getsockname"_n)()[py::int_(0)];
    } catch (...) {
        sock.attr("close"_n)();
        throw;
    }
    sock.attr("close"_n)();
    return local;
}

}  // namespace

void define_listener(py::module_ &m) {
    O cls = m.attr("TcpListenerBaseDriver"_n);
    O none = py::none();
    auto A = [](const char *name) { return py::arg(name); };
    def(cls, "__init__", &Listener_init, A("driverPaths") = none, A("options") = none,
        A("portNumbering") = 0, A("timeout") = 5.0);
    def(cls, "_startListener", &startListener, A("address"), A("port"), A("netAddr"), A("name"),
        A("threadList"), A("portAdr"), A("portList"), A("subscribedPorts"), A("listener"),
        A("dtMs") = none, A("dtMsAdr") = none, A("listenerDtMs") = none, A("shared") = false);
    def(cls, "_stopListener", &stopListener, A("address"), A("port"), A("netAddr"), A("name"),
        A("threadList"), A("portAdr"), A("portList"), A("subscribedPorts"), A("dtMsAdr") = none,
        A("listenerDtMs") = none, A("shared") = false);
    def(cls, "close", &Listener_close);
    def_static(cls, "_initCallbackIp", &initCallbackIp, A("address"));

    m.attr("__listenerResources") = py::dict();
    import("os"_n).attr("register_at_fork"_n)(
        "after_in_child"_a = py::cpp_function(&forget_parents_listeners,
                                              py::name("_forgetParentsListeners")));

    // Before the interpreter joins its non-daemon threads at exit.
    O threading = import("threading"_n);
    O hook = py::cpp_function(&stop_listeners_at_exit, py::name("_stopListenersAtExit"));
    if (has_attr(threading, "_register_atexit"_n))
        threading.attr("_register_atexit"_n)(hook);
    else
        import("atexit"_n).attr("register"_n)(hook);
}

}  // namespace brevant::ip_transport
