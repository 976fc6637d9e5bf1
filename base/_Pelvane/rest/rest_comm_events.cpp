// The gateway event log of REST masters: each read asks for the newest
// entries, takes those newer than the last one seen, hands one event to the
// caller and keeps the others per port for later calls.
//
// The seen entry and the waiting events are kept per master address: logs of
// different masters are never compared with each other, and an event of one
// master is never handed to another.
#include "rest_comm.hpp"

namespace brevant::pelvane::restc {
namespace {

O text(py::handle value) { return py::str(value); }

O none_triple() { return py::make_tuple(py::none(), py::none(), false); }

// The waiting events of one master (port -> events, newest first).
O status_of(O self, O address) {
    return self.attr("_statusEvents"_n).attr("setdefault"_n)(address, py::dict());
}

O gatewayStatusEvents(O self, O address) { return status_of(self, address); }

O ports_of(O port, O parsePorts) {
    if (!parsePorts.is_none()) return py::list(parsePorts(port));
    py::list ports;
    if (py::isinstance<py::list>(port) || py::isinstance<py::tuple>(port))
        return py::list(port);
    if (!port.is_none()) ports.append(port);
    return ports;
}

void file_event(O status, O port, O evt) {
    O events = status.attr("get"_n)(port);
    if (!is_true(events)) {
        events = py::list();
        status[port] = events;
    }
    events.attr("insert"_n)(0, evt);
}

O readGatewayEvent(O self, O address, O sendRcvFnc, O port, O stat, O timeout, O store,
                   O evtTmr, O parsePorts) {
    if (is_true(evtTmr)) {
        py::tuple pair = self.attr("_readEventBuffer"_n)(address, port);
        if (is_true(pair[1])) return py::make_tuple(pair[0], pair[1], false);
    }
    O status = status_of(self, address);
    py::list ports;
    if (port.is_none() && is_true(status))
        ports.append(py::iter(status).attr("__next__"_n)());
    else
        ports = ports_of(port, parsePorts);

    if (py::len(ports) == 1 && is_true(status.attr("__contains__"_n)(ports[0]))) {
        O p = ports[0];
        O events = status[p];
        O evt = events.attr("pop"_n)();
        if (!is_true(events)) status.attr("__delitem__"_n)(p);
        return py::make_tuple(p, evt, false);
    }

    O lastEvents = self.attr("_lastEvent"_n);
    O last = lastEvents.attr("get"_n)(address);
    long latest = O(self.attr("_eventReadLastest"_n)).cast<long>();
    long bottom = !last.is_none() ? 5 : (latest != 0 ? latest : 1);
    O path = global("RestMasterDriver").attr("_getGatewayEventAdr"_n)() + py::str("?bottom=") +
             text(py::int_(bottom));
    O reply = global("RestCommDriver").attr("_getTlg"_n)(address, sendRcvFnc, path, stat,
                                                       "timeout"_a = timeout);
    if (!is_true(reply)) return none_triple();
    if (!py::isinstance<py::list>(reply))
        raise_ostrel("RequestException", py::str("Request failed for ") + text(address) +
                                             py::str(": Invalid event log"));
    if (latest == 0 && last.is_none()) {
        last = reply[py::int_(0)];
        lastEvents[address] = last;
    }
    long n = static_cast<long>(py::len(reply));
    O logger = host_logger();
    if (!last.is_none()) {
        if (is_true(reply.attr("__contains__"_n)(last)))
            n = O(reply.attr("index"_n)(last)).cast<long>();
        else if (n >= bottom)
            // More entries arrived since the last read than one read brings.
            log_to(logger, "warning", "REST-IP %s: gateway events may have been lost", address);
    }
    if (n == 0) return none_triple();

    O chosenPort = py::none(), chosen = py::none();
    O parser = global("CommDriver").attr("_parseRestEvent"_n);
    O lookupErrors = py::make_tuple(py::handle(PyExc_KeyError), py::handle(PyExc_TypeError),
                                    py::handle(PyExc_ValueError), py::handle(PyExc_IndexError),
                                    py::handle(PyExc_AttributeError));
    for (long i = n - 1; i >= 0; --i) {
        O entry = reply[py::int_(i)];
        O evt, p = py::none();
        try {
            evt = self.attr("_processEvent"_n)(py::none(), entry, address, parser, "store"_a = false);
            // A master this process does not know: the event is dropped.
            if (evt.is_none()) continue;
            if (is_true(O(evt[py::int_(3)]).attr("hasPort"_n)()))
                p = O(entry[py::str("origin")][py::str("portNumber")]) - py::int_(1);
        } catch (py::error_already_set &e) {
            // One malformed entry must neither stop the others nor make them
            // count as new again on the next read.
            if (!e.matches(lookupErrors)) throw;
            log_to(logger, "warning", "REST-IP %s: gateway event skipped: %r", address,
                   e.value());
            continue;
        }
        if (chosen.is_none() && is_true(ports.attr("__contains__"_n)(p))) {
            chosen = evt;
            chosenPort = p;
            if (is_true(store)) file_event(status, p, evt);
        } else {
            file_event(status, p, evt);
        }
    }
    lastEvents[address] = reply[py::int_(0)];
    if (chosen.is_none()) return none_triple();
    return py::make_tuple(chosenPort, chosen, false);
}

}  // namespace

void define_rest_comm_events(py::module_ &m) {
    O cls = m.attr("RestIpBaseDriver"_n);
    O none = py::none();
    auto A = [](const char *name) { return py::arg(name); };
    def(cls, "readGatewayEvent", &readGatewayEvent, A("address"), A("sendRcvFnc"),
        A("port") = none, A("stat") = none, A("timeout") = 0, A("store") = false,
        A("evtTmr") = false, A("parsePorts") = none);
    def(cls, "_gatewayStatusEvents", &gatewayStatusEvents, A("address"));
}

}  // namespace brevant::pelvane::restc
