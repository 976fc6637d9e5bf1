// Wait events: a caller registers the pattern of the one event it waits for on
// a port (with a command to run and the host object that names the event),
// every event the driver reads for that port is matched against it, and the
// first event that fits ends the wait and becomes its result.
//
// A registration is ((eventcode, drvmode, drvsource), (command, args, kwargs)
// or None, iodd); a result is the (event, description) pair of the parsed
// event. Both live in per-port dictionaries guarded by _threadLock.
#include "events/events.hpp"

#include <optional>

namespace brevant::events {
namespace {

O lock_of(O self) { return self.attr("_threadLock"_n); }

O registerWaitEvent(O self, O port, O eventcode, O drvmode, O drvsource, O iodd, O command,
                    O args, O kwargs) {
    LockHold hold(lock_of(self));
    // A result always belongs to the latest registration of its port.
    self.attr("_waitEventRets"_n).attr("pop"_n)(port, py::none());
    O cmd = is_true(command) ? O(py::make_tuple(command, args, kwargs)) : O(py::none());
    self.attr("_waitEvents"_n)[port] =
        py::make_tuple(py::make_tuple(eventcode, drvmode, drvsource), cmd, iodd);
    return py::none();
}

O getWaitEventNoLock(O self, O port) {
    O rec = self.attr("_waitEvents"_n).attr("get"_n)(port);
    return rec.is_none() ? rec : O(rec[py::int_(0)]);
}

O popWaitEventNoLock(O self, O port) {
    O rec = self.attr("_waitEvents"_n).attr("pop"_n)(port, py::none());
    return rec.is_none() ? rec : O(rec[py::int_(0)]);
}

// Only a list counts as several ports; any other value is one port key.
template <typename PerPort>
O per_port(O ports, PerPort each) {
    if (!py::isinstance<py::list>(ports)) return each(ports);
    py::list out;
    for (auto p : ports) out.append(each(py::reinterpret_borrow<O>(p)));
    return out;
}

O getWaitEventRet(O self, O ports) {
    LockHold hold(lock_of(self));
    O rets = self.attr("_waitEventRets"_n);
    return per_port(ports, [&](O p) { return O(rets.attr("get"_n)(p)); });
}

O popWaitEvent(O self, O ports) {
    LockHold hold(lock_of(self));
    return per_port(ports, [&](O p) { return O(self.attr("_popWaitEvent"_n)(p)); });
}

// Whether the event fits the pattern: each element that is not None equals
// the event's code (field 0), mode (field 2) or source (field 3).
bool fits(O pattern, O drvev) {
    auto crit = unpack(pattern, 3);
    const int fields[3] = {0, 2, 3};
    for (int i = 0; i < 3; ++i)
        if (!crit[i].is_none() && !crit[i].equal(drvev[py::int_(fields[i])])) return false;
    return true;
}

// Matches one read event against its port's registration and parses it; the
// caller holds _threadLock. The registration goes only after a successful
// parse, so a failed parse leaves the wait pending.
O processWaitEvent(O self, O port, O drvev, O dioEvent) {
    self.attr("_checkLock"_n)();
    O iodd = registry().attr("getConnectedDev"_n)(py::make_tuple(self.attr("address"_n), port));
    O waits = self.attr("_waitEvents"_n);
    O rec = waits.attr("get"_n)(port);
    if (!rec.is_none() && is_true(rec[py::int_(0)]) && fits(rec[py::int_(0)], drvev)) {
        O own = rec[py::int_(2)];
        if (is_true(own)) iodd = own;
        auto parsed = unpack(self.attr("_parseEvent"_n)(drvev, dioEvent, iodd), 2);
        O result = py::make_tuple(parsed[0], parsed[1]);
        waits.attr("pop"_n)(port, py::none());
        self.attr("_waitEventRets"_n)[port] = result;
        return result;
    }
    auto parsed = unpack(self.attr("_parseEvent"_n)(drvev, dioEvent, iodd), 2);
    return py::make_tuple(parsed[0], parsed[1]);
}

// Without an event timer the wait reads the ports itself. An event read here
// that the timer would have collected goes into its port's collection, so a
// read that does not end the wait loses nothing.
O getWaitEvent(O self, O ports) {
    if (!is_true(self.attr("_eventTimer"_n))) {
        py::list check;
        if (py::isinstance<py::list>(ports))
            check = py::reinterpret_borrow<py::list>(ports);
        else
            check.append(ports);
        for (auto item : check) {
            O p = py::reinterpret_borrow<O>(item);
            if (!is_true(self.attr("_waitEvents"_n).attr("__contains__"_n)(p))) continue;
            auto read = unpack(self.attr("readEvent"_n)(p), 3);
            O evport = read[0], drvev = read[1], dioEvent = read[2];
            if (!is_true(drvev)) continue;
            O event, description;
            std::optional<py::error_already_set> notFiled;
            {
                LockHold hold(lock_of(self));
                auto parsed = unpack(self.attr("_processWaitEvent"_n)(evport, drvev, dioEvent), 2);
                event = parsed[0];
                description = parsed[1];
                try {
                    O size = self.attr("_getEventCollectionSize"_n)(evport);
                    if (greater(size, py::int_(0)))
                        file_event(self, evport, drvev, dioEvent, size, event);
                } catch (py::error_already_set &e) {
                    notFiled = std::move(e);
                }
            }
            self.attr("logEvent"_n)(evport, event, description);
            if (notFiled) throw std::move(*notFiled);
        }
    }
    LockHold hold(lock_of(self));
    return per_port(ports, [&](O p) { return O(self.attr("_getWaitEvent"_n)(p)); });
}

// Runs the registered commands without the lock: a command may well call
// back into the driver.
O execWaitEventCommand(O self, O ports) {
    bool executed = false;
    py::list results;
    for (auto item : ports) {
        O p = py::reinterpret_borrow<O>(item);
        O rec;
        {
            LockHold hold(lock_of(self));
            rec = self.attr("_waitEvents"_n).attr("get"_n)(p);
        }
        O value = py::none();
        if (!rec.is_none() && is_true(rec[py::int_(1)])) {
            auto cmd = unpack(rec[py::int_(1)], 3);
            bool hasArgs = is_true(cmd[1]), hasKwargs = is_true(cmd[2]);
            py::tuple args = hasArgs ? py::tuple(cmd[1]) : py::tuple();
            py::dict kwargs = hasKwargs ? py::dict(cmd[2]) : py::dict();
            PyObject *r = PyObject_Call(cmd[0].ptr(), args.ptr(), kwargs.ptr());
            if (!r) throw py::error_already_set();
            value = py::reinterpret_steal<O>(r);
            executed = true;
        }
        results.append(value);
    }
    return py::make_tuple(py::bool_(executed), results);
}

}  // namespace

void define_event_wait(py::module_ &m) {
    O cls = m.attr("IoddMasterDriver"_n);
    O none = py::none();
    auto A = [](const char *name) { return py::arg(name); };

    def(cls, "registerWaitEvent", &registerWaitEvent, A("port"), A("eventcode") = none,
        A("drvmode") = none, A("drvsource") = none, A("iodd") = none, A("command") = none,
        A("args") = none, A("kwargs") = none,
        py::doc("Registers the event a caller waits for on a port."));
    def(cls, "getWaitEventRet", &getWaitEventRet, A("ports"),
        py::doc("Returns the event that ended the wait of a port (or of a list of ports)."));
    def(cls, "popWaitEvent", &popWaitEvent, A("ports"),
        py::doc("Withdraws the wait event of a port (or of a list of ports)."));
    def(cls, "_getWaitEvent", &getWaitEventNoLock, A("port"));
    def(cls, "_popWaitEvent", &popWaitEventNoLock, A("port"));
    def(cls, "_processWaitEvent", &processWaitEvent, A("port"), A("drvev"), A("dioEvent"));
    def(cls, "getWaitEvent", &getWaitEvent, A("ports"),
        py::doc("Returns the pending wait event of a port (or of a list of ports), None once "
                "it was satisfied or withdrawn."));
    def(cls, "execWaitEventCommand", &execWaitEventCommand, A("ports"),
        py::doc("Runs the commands registered with the wait events of the ports."));
}

}  // namespace brevant::events
