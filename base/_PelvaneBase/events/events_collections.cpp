// The event store of a master driver: per-port collections of the events the
// event timer read, the order in which they were stored across all ports, the
// pop positions of popEventFifo; the event callbacks; the arrival order of the
// driver's own event buffer; and the log line of a received event.
//
// The store is shared between the event timer's thread and the host's
// threads: every access holds the master driver's _threadLock, and what the
// public operations hand out are copies, never the live lists.
#include "events/events.hpp"
#include "master/master_core.hpp"

namespace brevant::events {
namespace {

using master_core::abstract_op;

O lock_of(O self) { return self.attr("_threadLock"_n); }

long long num_ports(O self) { return py::int_(self.attr("numPorts"_n)).cast<long long>(); }

// A whole number as a collection size: an integer is taken as it is, anything
// else goes through the interpreter's integer conversion.
O whole_number(O value) {
    if (Py_IS_TYPE(value.ptr(), &PyLong_Type)) return value;
    return import("builtins"_n).attr("int"_n)(value);
}

// Sizes below 0 have no meaning; refused before anything changes.
void check_size(O size) {
    if (size < py::int_(0))
        raise_ostrel("DriverException",
                     py::str("Event collection size must not be negative: ") + py::str(size));
}

// ---------------------------------------------------------------------------
// Sizes

O getEventCollectionSizeNoLock(O self, O port) {
    O sizes = self.attr("_eventCollectionSizes"_n);
    if (!port.is_none() && py::isinstance<py::list>(sizes)) return port_entry(sizes, port);
    return sizes;
}

O getEventCollectionSize(O self, O port) {
    LockHold hold(lock_of(self));
    O size = self.attr("_getEventCollectionSize"_n)(port);
    // The stored list stays the driver's own.
    if (py::isinstance<py::list>(size)) return copy_list(size);
    return size;
}

// The size-list conversion: one whole number per element, in order.
py::list size_list(O sizes) {
    py::list out;
    for (auto item : sizes) out.append(whole_number(py::reinterpret_borrow<O>(item)));
    return out;
}

void setEventCollectionSizeNoLock(O self, O port, O size) {
    O current = self.attr("_getEventCollectionSize"_n)(port);
    bool perPort = port.is_none() && is_true(ostrel().attr("is_list"_n)(size));
    O converted = perPort ? O(size_list(size)) : whole_number(size);
    long long n = num_ports(self);

    // Everything is checked before anything changes.
    if (perPort) {
        for (auto s : converted) check_size(py::reinterpret_borrow<O>(s));
        if (static_cast<long long>(py::len(converted)) < n)
            raise_ostrel("DriverException",
                         py::str("Event collection sizes for {} ports expected, got {}")
                             .format(n, py::len(converted)));
    } else {
        check_size(converted);
    }

    if (port.is_none()) {
        self.attr("_eventCollectionSizes"_n) = converted;
    } else if (!converted.equal(current)) {
        // A single size for all ports becomes one size per port first; the
        // new list replaces the old only once the port is known to fit.
        O sizes = self.attr("_eventCollectionSizes"_n);
        py::list perPortSizes;
        if (py::isinstance<py::list>(sizes)) {
            perPortSizes = copy_list(sizes);
        } else {
            for (long long i = 0; i < n; ++i) perPortSizes.append(sizes);
        }
        set_port_entry(perPortSizes, port, converted);
        self.attr("_eventCollectionSizes"_n) = perPortSizes;
    }

    // Trim what is stored to the new sizes, newest entries kept.
    O collections = self.attr("_eventCollections"_n);
    if (!is_true(collections)) return;
    O order = self.attr("eventCollectionOrder"_n);
    O fifo = self.attr("eventCollectionFifo"_n);
    py::list ports;
    if (port.is_none()) {
        for (long long p = 0; p < n; ++p) ports.append(py::int_(p));
    } else {
        ports.append(port);
    }
    for (size_t i = 0; i < ports.size(); ++i) {
        O p = ports[i];
        long long keep = (perPort ? O(converted[py::int_(i)]) : converted).cast<long long>();
        O coll = port_entry(collections, p);
        if (coll.is_none()) continue;
        long long drop = static_cast<long long>(py::len(coll)) - keep;
        if (drop <= 0) continue;
        collections[p] = coll[py::slice(py::int_(drop), py::none(), py::none())];
        remove_order_entries(order, p, drop);
        if (is_true(fifo)) {
            long long pos = py::int_(fifo[p]).cast<long long>() - drop;
            fifo[p] = py::int_(pos > 0 ? pos : 0);
        }
    }
}

O setEventCollectionSize(O self, O port, O size) {
    LockHold hold(lock_of(self));
    self.attr("_setEventCollectionSize"_n)(port, size);
    self.attr("_setupEventTimer"_n)();
    return py::none();
}

// ---------------------------------------------------------------------------
// Collections

O getEventCollection(O self, O port) {
    LockHold hold(lock_of(self));
    O collections = self.attr("_eventCollections"_n);
    if (!is_true(collections)) return py::list();
    if (port.is_none()) {
        // All stored events in the order they were stored: the k-th entry of
        // a port in the order record stands for the port's k-th oldest event.
        py::dict taken;
        py::list out;
        for (auto item : self.attr("eventCollectionOrder"_n)) {
            O p = py::reinterpret_borrow<O>(item);
            long long k = py::int_(taken.attr("get"_n)(p, 0)).cast<long long>();
            py::tuple entry = port_entry(collections, p)[py::int_(k)];
            out.append(py::make_tuple(p, entry[0], entry[1]));
            taken[p] = py::int_(k + 1);
        }
        return out;
    }
    O coll = port_entry(collections, port);
    if (coll.is_none()) return py::list();
    return copy_list(coll);
}

O clearEventCollection(O self, O port) {
    LockHold hold(lock_of(self));
    O collections = self.attr("_eventCollections"_n);
    O fifo = self.attr("eventCollectionFifo"_n);
    // A port out of range changes nothing.
    if (!port.is_none()) {
        if (is_true(collections)) port_entry(collections, port);
        if (is_true(fifo)) port_entry(fifo, port);
    }
    if (is_true(fifo)) {
        if (port.is_none())
            self.attr("eventCollectionFifo"_n) = py::none();
        else
            fifo[port] = py::int_(0);
    }
    if (is_true(collections)) {
        O order = self.attr("eventCollectionOrder"_n);
        if (port.is_none()) {
            self.attr("_eventCollections"_n) = py::none();
            order.attr("clear"_n)();
        } else {
            O coll = collections[port];
            if (is_true(coll)) {
                long long n = static_cast<long long>(py::len(coll));
                coll.attr("clear"_n)();
                remove_order_entries(order, port, n);
            }
        }
    }
    return py::none();
}

// The port's next stored event not handed out yet, or None.
O next_unread(O collections, O fifo, O port) {
    O coll = port_entry(collections, port);
    O pos = port_entry(fifo, port);
    if (coll.is_none() || !greater(py::int_(py::len(coll)), pos)) return py::none();
    py::tuple entry = coll[pos];
    fifo[port] = pos + py::int_(1);
    return py::make_tuple(port, entry[0], entry[1]);
}

O popEventFifo(O self, O port) {
    LockHold hold(lock_of(self));
    O fifo = self.attr("eventCollectionFifo"_n);
    O collections = self.attr("_eventCollections"_n);
    O none = py::none();
    if (!is_true(fifo) || !is_true(collections)) return py::make_tuple(none, none, none);
    if (!port.is_none()) {
        O entry = next_unread(collections, fifo, port);
        return entry.is_none() ? O(py::make_tuple(port, none, none)) : entry;
    }
    // The port whose oldest stored event was stored first, among the ports
    // that still have one to hand out.
    py::set seen;
    for (auto item : self.attr("eventCollectionOrder"_n)) {
        O p = py::reinterpret_borrow<O>(item);
        if (seen.contains(p)) continue;
        seen.add(p);
        O entry = next_unread(collections, fifo, p);
        if (!entry.is_none()) return entry;
    }
    return py::make_tuple(none, none, none);
}

// ---------------------------------------------------------------------------
// Callbacks

O setEventCallbackNoLock(O self, O port, O callback, O iodd) {
    O entry = is_true(callback) ? O(py::make_tuple(callback, iodd)) : O(py::none());
    if (port.is_none()) {
        self.attr("_eventCallback"_n) = entry;
        return py::none();
    }
    if (is_true(callback) && !PyCallable_Check(callback.ptr())) throw py::type_error("Not a callable");
    O callbacks = self.attr("_eventCallbacks"_n);
    if (callbacks.is_none()) {
        py::list fresh;
        for (long long i = 0, n = num_ports(self); i < n; ++i) fresh.append(py::none());
        self.attr("_eventCallbacks"_n) = fresh;
        callbacks = fresh;
    }
    set_port_entry(callbacks, port, entry);
    return py::none();
}

O setEventCallback(O self, O port, O callback, O iodd) {
    LockHold hold(lock_of(self));
    self.attr("_setEventCallback"_n)(port, callback, iodd);
    self.attr("_setupEventTimer"_n)();
    return py::none();
}

O getEventCallback(O self, O port) {
    LockHold hold(lock_of(self));
    O entry;
    if (port.is_none()) {
        entry = self.attr("_eventCallback"_n);
    } else {
        O callbacks = self.attr("_eventCallbacks"_n);
        if (!is_true(callbacks)) return py::none();
        entry = port_entry(callbacks, port);
    }
    return is_true(entry) ? O(entry[py::int_(0)]) : O(py::none());
}

// ---------------------------------------------------------------------------
// Arrival order of the driver's own event buffer

O addEventOrder(O self, O port) {
    self.attr("eventOrder"_n).attr("append"_n)(port);
    return py::none();
}

O removeEventOrder(O self, O port) {
    O order = self.attr("eventOrder"_n);
    if (port.is_none()) return order.attr("popleft"_n)();
    order.attr("remove"_n)(port);
    return port;
}

// ---------------------------------------------------------------------------
// Log line of a received event

O logEvent(O self, O port, O event, O description, O logger) {
    if (!is_true(logger)) logger = host_logger();
    O shown = event;
    if (py::isinstance<py::tuple>(event)) {
        py::tuple t = event;
        if (t.size() == 6 && PyLong_Check(O(t[0]).ptr())) {
            // Member names rather than their numbers.
            shown = py::make_tuple(t[0], py::str(t[1]), py::str(t[2]), py::str(t[3]), t[4]);
        } else if (t.size() == 7) {
            shown = t[py::slice(0, 6, 1)];
        }
    }
    O detail = is_true(description) ? O(py::str(": ") + description) : O(py::str(""));
    log_to(logger, "info", "%s port %s: Read event %s%s", self.attr("address"_n), port,
           py::str(shown), detail);
    return py::none();
}

}  // namespace

void define_event_collections(py::module_ &m) {
    O cls = m.attr("IoddMasterDriver"_n);
    O none = py::none();
    auto A = [](const char *name) { return py::arg(name); };

    // Reading events: every family implements these.
    def(cls, "readEvent", &abstract_op<O, O>, A("port") = none, A("timeout") = 0);
    def(cls, "getStatusEventAvailable", &abstract_op<O>, A("port") = none);
    def(cls, "getStatusPdInvalid", &abstract_op<O>, A("port"));

    def(cls, "_getEventCollectionSize", &getEventCollectionSizeNoLock, A("port") = none);
    def(cls, "getEventCollectionSize", &getEventCollectionSize, A("port") = none,
        py::doc("Returns the event collection size of a port, or of all ports."));
    def(cls, "_setEventCollectionSize", &setEventCollectionSizeNoLock, A("port"), A("size"));
    def(cls, "setEventCollectionSize", &setEventCollectionSize, A("port"), A("size"),
        py::doc("Sets the event collection size of a port, or of all ports."));
    def(cls, "getEventCollection", &getEventCollection, A("port") = none,
        py::doc("Returns the collected events of a port, or of all ports in their order."));
    def(cls, "clearEventCollection", &clearEventCollection, A("port") = none,
        py::doc("Clears the collected events of a port, or of all ports."));
    def(cls, "popEventFifo", &popEventFifo, A("port") = none,
        py::doc("Returns the next collected event not handed out yet."));

    def(cls, "_setEventCallback", &setEventCallbackNoLock, A("port") = none,
        A("callback") = none, A("iodd") = none);
    def(cls, "setEventCallback", &setEventCallback, A("port") = none, A("callback") = none,
        A("iodd") = none, py::doc("Sets the event callback of a port, or of all ports."));
    def(cls, "getEventCallback", &getEventCallback, A("port") = none,
        py::doc("Returns the event callback of a port, or of all ports."));

    def(cls, "_addEventOrder", &addEventOrder, A("port"));
    def(cls, "_removeEventOrder", &removeEventOrder, A("port") = none);
    def(cls, "logEvent", &logEvent, A("port"), A("event"), A("description") = none,
        A("logger") = none);
}

}  // namespace brevant::events
