// UsbSerialMasterDriver: the mixin that gives a vendor master driver its serial
// line to a USB master. Vendor classes list it first among their bases, so
// its operations come before the vendor's, and the hooks it calls on `self`
// (getMasterInfo, _getNumPorts, _readPortModes, _activatePorts,
// _checkUpdateEvents, ...) reach the vendor class.
//
// This file holds construction and options, connecting, the master
// information, disconnecting, the state queries, and the event-check counter
// and event buffer; reconnection is usb_serial_reconnect.cpp.
#include "transport/usb/usb_serial.hpp"

#include "master_life.hpp"

#include <unistd.h>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace brevant::usb_serial {

namespace {

// The descriptors pyserial's POSIX line holds while open: the port and the
// two pipes that cut its blocking reads and writes short.
constexpr const char *kDescriptors[] = {"fd", "pipe_abort_read_r", "pipe_abort_read_w",
                                        "pipe_abort_write_r", "pipe_abort_write_w"};

// Whether `line` is pyserial's POSIX line itself, closing as it does, which
// this module then does in its place. A line of another kind, one whose
// close was replaced, or an object that only hands calls on to a line (its
// descriptors are the line's, not its own) closes itself.
bool closes_as_posix_line(O line) {
    O posix = attr_or(pelvanebase::require_pyserial(), "serialposix", py::none());
    if (posix.is_none()) return false;
    O serial = posix.attr("Serial"_n);
    if (!py::isinstance(line, serial)) return false;
    if (!py::type::of(line).attr("close"_n).is(serial.attr("close"_n))) return false;
    PyObject *own = PyObject_GenericGetDict(line.ptr(), nullptr);
    if (!own) throw py::error_already_set();
    py::dict attrs = py::reinterpret_steal<py::dict>(own);
    return !attrs.contains("close"_n) && attrs.contains("fd"_n);
}

// Takes every descriptor the line holds away from it, marks it closed and
// closes them, with no Python code run between: a Ctrl-C cannot come between
// a number's close and the line forgetting it, so neither this close nor the
// line's finalizer (io.RawIOBase closes on collection) can close a number
// that by then belongs to something else.
void take_and_close(O line) {
    if (!closes_as_posix_line(line)) {
        line.attr("close"_n)();
        return;
    }
    std::vector<int> fds;
    for (const char *name : kDescriptors) {
        O held = attr_or(line, name, py::none());
        if (held.is_none()) continue;
        if (PyLong_Check(held.ptr())) fds.push_back(held.cast<int>());
        line.attr(name) = py::none();
    }
    line.attr("is_open"_n) = false;
    // A serial port may wait for its output to drain as it closes.
    py::gil_scoped_release nogil;
    for (int fd : fds) ::close(fd);
}

// A Ctrl-C held back in the main thread while a step runs that cannot be
// undone from outside: pyserial's open loses a descriptor when the interrupt
// comes as os.open or os.pipe returns, before the number is stored. The
// Python handler of SIGINT is replaced by one that notes the signal;
// `release` puts it back and calls it when a signal came (the usual handler
// then raises KeyboardInterrupt). Elsewhere, or with no Python handler, a
// Ctrl-C is not held.
//
// The swap and the restore are each one call of `_signal.signal`, which runs
// the handlers of signals already pending before it changes anything (one of
// them may raise: nothing is changed then) and runs no Python code after; the
// handler it hands back is kept from that same call on. The previous handler
// is kept until a restore has put it back: a restore cut short by another
// signal's handler is made again, and what the handler raised goes out once
// SIGINT's handler is back, so a note-only handler never stays installed.
class HeldCtrlC {
  public:
    HeldCtrlC() {
        O threading = import("threading"_n);
        if (!threading.attr("current_thread"_n)().is(threading.attr("main_thread"_n)())) return;
        signal_ = import("_signal"_n);
        sigint_ = signal_.attr("SIGINT"_n);
        if (!PyCallable_Check(O(signal_.attr("getsignal"_n)(sigint_)).ptr())) return;
        auto came = came_;
        O note = py::cpp_function([came](O, O) { *came = true; });
        previous_ = signal_.attr("signal"_n)(sigint_, note);
        // A pending handler run by the swap may have set SIGINT's handler to
        // the default or to ignore: then nothing is held.
        if (!PyCallable_Check(previous_.ptr())) release();
    }
    HeldCtrlC(const HeldCtrlC &) = delete;
    HeldCtrlC &operator=(const HeldCtrlC &) = delete;
    ~HeldCtrlC() {
        if (!previous_) return;
        try {
            if (auto error = restore()) error->discard_as_unraisable("restoring the SIGINT handler");
        } catch (py::error_already_set &e) {
            e.discard_as_unraisable("restoring the SIGINT handler");
        }
    }
    // Puts the handler back and hands it the Ctrl-C that came meanwhile;
    // then what another handler raised during the restore goes out.
    void release() {
        if (!previous_) return;
        O handler = previous_;
        auto error = restore();
        if (*came_ && PyCallable_Check(handler.ptr())) {
            // The Ctrl-C goes out in place of the other error.
            if (error) error->discard_as_unraisable("restoring the SIGINT handler");
            error.reset();
            handler(sigint_, py::none());
        }
        if (error) throw std::move(*error);
    }

  private:
    // Each failed call ran (and cleared) the handlers of the signals that were
    // pending, so a next call finds fewer; it is made until one succeeds (a
    // bounded number of times: a handler that raised on every call would
    // otherwise hold the thread here).
    std::optional<py::error_already_set> restore() {
        std::optional<py::error_already_set> first;
        for (int tries = 0; previous_ && tries < 100; ++tries) {
            try {
                signal_.attr("signal"_n)(sigint_, previous_);
                previous_ = O();
            } catch (py::error_already_set &e) {
                if (first)
                    e.discard_as_unraisable("restoring the SIGINT handler");
                else
                    first.emplace(std::move(e));
            }
        }
        return first;
    }
    O signal_, sigint_, previous_;
    std::shared_ptr<bool> came_ = std::make_shared<bool>(false);
};

}  // namespace

void open_whole(O line) {
    HeldCtrlC held;
    try {
        line.attr("open"_n)();
        // A Ctrl-C that came meanwhile reaches the caller now, and the open
        // it cut leaves nothing open.
        held.release();
    } catch (py::error_already_set &) {
        // pyserial closes what it opened only for a failure within its
        // set-up; cut just before or after that, the port (and the pipes)
        // stay open in the line. A Ctrl-C held meanwhile goes out in place
        // of the failure.
        take_and_close(line);
        held.release();
        throw;
    }
}

void close_whole(O line) { take_and_close(line); }

O open_line(O port, O timeout) {
    O serial = pelvanebase::require_pyserial();
    O line = serial.attr("Serial"_n)("port"_a = py::none(), "baudrate"_a = 115200,
                                   "timeout"_a = timeout);
    line.attr("rts"_n) = false;
    line.attr("dtr"_n) = false;
    line.attr("port"_n) = port;
    open_whole(line);
    return line;
}

namespace {

O mixin() { return global("UsbSerialMasterDriver"); }
O lock_of(O self) { return self.attr("_threadLock"_n); }

// ---------------------------------------------------------------------------
// Construction and options

O refreshOptions(O self, O options);

void init(O self, O /*baseDrv*/, O /*address*/, O options, O /*connect*/, O defTimeout,
          O defRecvRetries) {
    pelvanebase::require_pyserial();
    O threading = global("threading");
    self.attr("handle"_n) = py::none();
    self.attr("_commThreadLock"_n) = threading.attr("Lock"_n)();
    self.attr("minEventcheckTime"_n) = py::float_(1.0);
    self.attr("_eventCheckDisabled"_n) = 0;
    self.attr("_eventCheckLock"_n) = threading.attr("Lock"_n)();
    self.attr("_lastEventCheckTime"_n) = now();
    self.attr("_pdStreamBuffer"_n) = py::list();
    self.attr("_hasConnErr"_n) = false;
    self.attr("_timeout"_n) = defTimeout;
    self.attr("_recvRetries"_n) = defRecvRetries;
    self.attr("refreshOptions"_n)(options);
}

O refreshOptions(O self, O options) {
    if (!is_true(options)) return py::none();
    import("builtins"_n).attr("super"_n)(mixin(), self).attr("refreshOptions"_n)(options);

    O retries = options.attr("get"_n)("receiveRetries");
    if (!retries.is_none()) {
        O n = import("builtins"_n).attr("int"_n)(retries);
        self.attr("_recvRetries"_n) = n < py::int_(1) ? O(py::int_(1)) : n;
    }
    O timeout = options.attr("get"_n)("timeout");
    if (!timeout.is_none()) {
        self.attr("_timeout"_n) = timeout;
        if (!O(self.attr("handle"_n)).is_none()) {
            LockHold hold(lock_of(self));
            self.attr("handle"_n).attr("timeout"_n) = self.attr("_timeout"_n);
        }
    }
    return py::none();
}

// ---------------------------------------------------------------------------
// Connection

O connected(O self) {
    if (!is_true(self.attr("_connected"_n))) return py::bool_(false);
    // A line of the parent's counts as absent in a child made by fork.
    if (process_links::forget_inherited(self)) return py::bool_(false);
    O line = self.attr("handle"_n);
    if (line.is_none()) return py::bool_(false);
    return py::bool_(is_true(line.attr("is_open"_n)));
}

// Forgets the master's line, if it has one, and closes it; for pyserial's
// POSIX line nothing runs between the two that a Ctrl-C could cut. A
// failure to close is not the caller's failure.
void close_held_line(O self) {
    O line = self.attr("handle"_n);
    if (line.is_none()) return;
    self.attr("handle"_n) = py::none();
    try {
        close_whole(line);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        log("debug", "%s: failed to disconnect: %s", self.attr("driverName"_n)(), e.value());
    }
}

// Drops the line of a connect that failed after opening it.
void drop_line(O self) { close_held_line(self); }

// The USB master's own steps of the master life cycle: its serial line is the
// link, and a master that has just been plugged in may need a few tries
// before it answers.
void open(O self, O) {
    O serial = pelvanebase::require_pyserial();
    try {
        self.attr("handle"_n) = open_line(self.attr("address"_n), self.attr("_timeout"_n));
    } catch (py::error_already_set &e) {
        if (!e.matches(serial.attr("SerialException"_n))) throw;
        pelvanebase::raise_in_context(ostrel().attr("CouldNotOpenMasterException"_n),
                                      py::str(e.value()), e);
    }
    self.attr("nextdata"_n) = py::bytes("");
}

void identify(O self, O options) {
    for (int attempt = 0; attempt < 10; ++attempt) {
        self.attr("_masterInfo"_n) = self.attr("getUsbMasterInfo"_n)(options);
        if (is_true(self.attr("_masterInfo"_n))) return;
        sleep_s(0.1);
    }
    raise_ostrel("DriverException",
                 py::str("Failed to connect to ") + py::str(self.attr("address"_n)));
}

// The line stays open until the master's devices are disconnected.
void close_line(O self, bool) { close_held_line(self); }

// A master whose line was lost is still connected as far as the registry
// and its event timer know: it is torn down like any other; only a master
// that is not connected at all is refused.
bool flagged_connected(O self) { return is_true(self.attr("_connected"_n)); }

void prepare(O, O &options) {
    pelvanebase::require_pyserial();
    if (options.is_none()) options = py::dict();
}

const master_life::MasterSteps kSteps{.now = &now,
                                      .prepare = &prepare,
                                      .open = &open,
                                      .identify = &identify,
                                      .read_port_modes = true,
                                      .close = &drop_line,
                                      .after_disconnect = &close_line,
                                      .is_connected = &flagged_connected,
                                      .refuse_disconnected_origin = true};

// A line that fails while the master connects (unplugged, or answering
// another process that opened it too) is a master that could not be opened,
// whichever step met it: the serial library's errors never leave a connect.
O connect(O self, O options, O check, O activatePorts) {
    O serial = pelvanebase::require_pyserial();
    try {
        return master_life::connect(self, options, check, activatePorts, kSteps);
    } catch (py::error_already_set &e) {
        if (!e.matches(serial.attr("SerialException"_n))) throw;
        pelvanebase::raise_in_context(ostrel().attr("CouldNotOpenMasterException"_n),
                                      py::str(e.value()), e);
    }
}

// The master's information with its USB serial number and details. Inside an
// enumeration they come with the options, so the serial ports are listed
// again only when a caller connects a master without them.
O getUsbMasterInfo(O self, O options, O noLock) {
    if (O(self.attr("handle"_n)).is_none()) return py::none();
    O info = self.attr("getMasterInfo"_n)(noLock);
    // A master that gave no answer has nothing to add to; connect asks again.
    if (info.is_none()) return info;
    if (!is_true(options)) options = py::dict();
    O serialNumber = options.attr("get"_n)("serial");
    O special = options.attr("get"_n)("special");
    if (!is_true(serialNumber) || !is_true(special)) {
        O record = self.attr("baseDrv"_n).attr("discover"_n)(self.attr("address"_n), options,
                                                          py::none(), info);
        // No single record: the port is not among the USB serial ports (or
        // not alone there); the master then has no USB details.
        if (has_attr(record, "serial"_n) && has_attr(record, "special"_n)) {
            serialNumber = record.attr("serial"_n);
            special = record.attr("special"_n);
        }
    }
    info[py::str("Serial Number")] = serialNumber;
    if (is_true(special)) {
        info.attr("update"_n)(special);
        if (!is_true(info[py::str("Product Code")])) {
            O ids = global("SerialBaseDriver")
                        .attr("_usbToNameCode"_n)(special.attr("get"_n)("USB VID"),
                                                special.attr("get"_n)("USB PID"));
            info[py::str("Product Name")] = ids[py::int_(0)];
            info[py::str("Product Code")] = ids[py::int_(1)];
        }
    }
    return info;
}


// ---------------------------------------------------------------------------
// State queries

O hasConnectionError(O self) { return self.attr("_hasConnErr"_n); }

O clearStatus(O self, O port) {
    for (const char *name : {"_lostDevice", "_wrongDevice"}) {
        O flags = self.attr(name);
        if (is_true(flags.attr("__contains__"_n)(port)) && is_true(flags[port]))
            flags[port] = py::bool_(false);
    }
    return py::none();
}

O getWrongDeviceInfo(O self, O port) { return self.attr("_wrongDevice"_n).attr("get"_n)(port); }

// ---------------------------------------------------------------------------
// Event-check counter and event buffer

// The counter nests: each operation that needs polling off disables once and
// enables once. An enable without its disable stops at 0, so it can never
// turn polling off; the change is made under a lock of its own, since an
// operation holding _threadLock may switch polling.
O disableEventChecking(O self) {
    LockHold hold(self.attr("_eventCheckLock"_n));
    self.attr("_eventCheckDisabled"_n) = O(self.attr("_eventCheckDisabled"_n)) + py::int_(1);
    return py::none();
}

O enableEventChecking(O self) {
    bool unmatched = false;
    {
        LockHold hold(self.attr("_eventCheckLock"_n));
        O count = self.attr("_eventCheckDisabled"_n);
        if (count > py::int_(0))
            self.attr("_eventCheckDisabled"_n) = count - py::int_(1);
        else
            unmatched = true;
    }
    if (unmatched)
        log("debug", "%s: event checking enabled without a disable", self.attr("address"_n));
    return py::none();
}

// Polls once, outside the lock, then hands out the oldest buffered event of
// the port, or of any port.
O readEventBuffer(O self, O port) {
    O none = py::none();
    self.attr("_checkUpdateEvents"_n)();
    LockHold hold(lock_of(self));
    // No order yet: nothing was ever buffered.
    if (O(self.attr("eventOrder"_n)).is_none()) return py::make_tuple(none, none);
    try {
        port = self.attr("_removeEventOrder"_n)(port);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_IndexError) && !e.matches(PyExc_ValueError)) throw;
        return py::make_tuple(none, none);
    }
    O queue = self.attr("events"_n).attr("get"_n)(port);
    if (!is_true(queue)) return py::make_tuple(none, none);
    return py::make_tuple(port, queue.attr("popleft"_n)());
}

}  // namespace

void define_usb_serial_master(py::module_ &m) {
    O cls = m.attr("UsbSerialMasterDriver"_n);
    O none = py::none();
    auto A = [](const char *name) { return py::arg(name); };
    def(cls, "__init__", &init, A("baseDrv"), A("address"), A("options") = none,
        A("connect") = false, A("defTimeout") = 2.3, A("defRecvRetries") = 3);
    def(cls, "refreshOptions", &refreshOptions, A("options"));
    master_life::bind<kSteps>(cls);
    def(cls, "connect", &connect, A("options") = none, A("check") = false,
        A("activatePorts") = true);
    def(cls, "connected", &connected);
    def(cls, "getUsbMasterInfo", &getUsbMasterInfo, A("options") = none, A("noLock") = false);
    def(cls, "hasConnectionError", &hasConnectionError);
    def(cls, "clearStatus", &clearStatus, A("port"));
    def(cls, "_getWrongDeviceInfo", &getWrongDeviceInfo, A("port"));
    def(cls, "disableEventChecking", &disableEventChecking);
    def(cls, "enableEventChecking", &enableEventChecking);
    def(cls, "_readEventBuffer", &readEventBuffer, A("port") = none);
}

}  // namespace brevant::usb_serial
