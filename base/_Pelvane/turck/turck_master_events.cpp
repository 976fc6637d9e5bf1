// TurckIpMasterDriver: master and device events, read from the master's event
// history (a ring of entries with the master's clock), the master's own event
// texts, the event-check switches and the event-timer hooks; the event
// history and active events objects.
//
// An entry is new when it comes after the newest entry already seen for its
// port; entries are compared by their content (time stamp, qualifier, code),
// not by whether they still carry the master's present clock. When the entry
// last seen is gone (the ring wrapped over it, or the master started afresh),
// every entry present is newer than it. The per-port event state is changed
// under a lock of its own, and a stored event leaves the store only once it
// has been handed out.
#include "turck_master.hpp"

namespace brevant::pelvane::turck_ip {
namespace {

O result_none() { return py::make_tuple(py::none(), py::none(), false); }

O parse_fn() { return global("TurckIpMasterDriver").attr("_parseRawEvent"_n); }

O process(O self, O port, O triple) {
    O base = self.attr("baseDrv"_n);
    return base.attr("_processEvent"_n)(port, triple, self.attr("address"_n), parse_fn(),
                                      base.attr("_processMasterEventsState"_n), "store"_a = false);
}

// What an event will be, without counting or filing it.
O preview(O self, O port, O triple) {
    return parse_fn()(triple, port, self.attr("address"_n), py::dict())[py::int_(0)];
}

bool paused_for_timer(O self) {
    O timer = self.attr("_eventTimer"_n);
    if (!is_true(timer) || !is_true(self.attr("_eventCheckPaused"_n))) return false;
    return import("threading"_n).attr("current_thread"_n)().is(timer);
}

// With `store` false the oldest new event is handed out (processed and
// counted) and the later ones stay stored. With `store` true every new event
// is stored, none is processed, and the result shows what the oldest one will
// be: a look ahead never makes an event count twice.
O readEventFromHistory(O self, O port, O /*stat*/, O store) {
    O base = self.attr("baseDrv"_n), address = self.attr("address"_n);
    if (is_true(self.attr("_eventTimer"_n))) {
        O buffered = base.attr("_readEventBuffer"_n)(address, port);
        if (is_true(buffered[py::int_(1)]))
            return py::make_tuple(buffered[py::int_(0)], buffered[py::int_(1)], false);
    }
    bool keep = is_true(store);
    LockHold hold(self.attr("_eventStateLock"_n));
    py::dict stored = self.attr("_statusEvents"_n);
    O plist;
    if (port.is_none() && py::len(stored) > 0) {
        py::list first;
        for (auto kv : stored) {
            first.append(kv.first);
            break;
        }
        plist = first;
    } else {
        plist = self.attr("_parsePorts"_n)(port);
    }
    if (py::len(plist) == 1 && stored.contains(plist[py::int_(0)])) {
        O p = plist[py::int_(0)];
        py::list events = stored[p];
        O oldest = events[py::len(events) - 1];
        if (keep) return py::make_tuple(p, preview(self, p, oldest), false);
        O event = process(self, p, oldest);
        events.attr("pop"_n)();
        if (py::len(events) == 0) stored.attr("pop"_n)(p);
        return event.is_none() ? result_none() : py::make_tuple(p, event, false);
    }
    O parsed = self.attr("_readEventHist"_n)();
    O offset = parsed[py::int_(0)];
    py::dict hist = parsed[py::int_(1)];
    py::dict last = self.attr("_lastEvent"_n);
    for (auto item : plist) {
        O p = py::reinterpret_borrow<O>(item);
        if (!hist.contains(p)) continue;
        py::list entries = hist[p];
        size_t n = py::len(entries), start = 0;
        if (n == 0) continue;
        if (last.contains(p)) {
            O seen = last[p][py::int_(1)];
            for (size_t i = n; i-- > 0;)
                if (O(entries[i][py::int_(1)]).equal(seen)) {
                    start = i + 1;
                    break;
                }
        }
        if (start >= n) continue;
        // Every new entry is stored before the newest is taken as seen, and
        // the oldest leaves the store only once it has been handed on: an
        // interrupt while it is processed leaves it for the next read.
        if (!stored.contains(p)) stored[p] = py::list();
        py::list events = stored[p];
        for (size_t i = start; i < n; ++i)
            events.insert(0, py::make_tuple(offset, entries[i][py::int_(0)], entries[i][py::int_(1)]));
        last[p] = entries[n - 1];
        O oldest = events[py::len(events) - 1];
        if (keep) return py::make_tuple(p, preview(self, p, oldest), false);
        O event = process(self, p, oldest);
        events.attr("pop"_n)();
        if (py::len(events) == 0) stored.attr("pop"_n)(p);
        return event.is_none() ? result_none() : py::make_tuple(p, event, false);
    }
    return result_none();
}

O readEvent(O self, O port, O stat, O /*timeout*/, O store) {
    // While event checking is paused the timer's polls read nothing.
    if (paused_for_timer(self)) return result_none();
    return self.attr("_readEventFromHistory"_n)(port, stat, store);
}

O statusDirect(O self, O port) {
    py::list plist;
    if (port.is_none()) {
        long n = py::int_(self.attr("numPorts"_n)).cast<long>();
        for (long p = 0; p < n; ++p) plist.append(p);
    } else if (py::isinstance<py::list>(port)) {
        plist = port;
    } else {
        plist.append(port);
    }
    py::list result;
    for (auto item : plist) {
        O p = py::reinterpret_borrow<O>(item);
        O mode = self.attr("_portModes"_n)[p];
        bool available = false;
        if (!mode.is_none() && is_true(mode.attr("activated"_n)())) {
            {
                LockHold hold(self.attr("_eventStateLock"_n));
                available = is_true(O(self.attr("_statusEvents"_n)).attr("__contains__"_n)(p));
            }
            // Reading ahead stores the new events; nothing is handed out or
            // counted until a read takes them.
            if (!available)
                available = is_true(self.attr("_readEventFromHistory"_n)(p, py::none(), true)[py::int_(1)]);
        }
        result.append(available);
    }
    if (port.is_none() || py::isinstance<py::list>(port)) return result;
    return result[0];
}

O getStatusEventAvailable(O self, O port) {
    if (is_true(self.attr("_eventTimer"_n)))
        return self.attr("baseDrv"_n).attr("_getStatusEventAvailableFromBuffer"_n)(
            self.attr("address"_n), port, self.attr("numPorts"_n));
    return self.attr("_getStatusEventAvailableDirect"_n)(port);
}

// The switches nest: each disable is undone by one enable. They may be
// called with the master's lock held, so they take a lock of their own.
O disableEventChecking(O self) {
    LockHold hold(self.attr("_eventCheckLock"_n));
    self.attr("_eventCheckPaused"_n) = O(self.attr("_eventCheckPaused"_n)) + py::int_(1);
    return py::none();
}

O enableEventChecking(O self) {
    LockHold hold(self.attr("_eventCheckLock"_n));
    O count = self.attr("_eventCheckPaused"_n);
    if (count > py::int_(0)) self.attr("_eventCheckPaused"_n) = count - py::int_(1);
    return py::none();
}

O startEventCallback(O self) {
    self.attr("_stopConnRefresh"_n)();
    return py::none();
}

O stopEventCallback(O self, O disconnect) {
    if (!is_true(disconnect)) self.attr("_startConnRefresh"_n)();
    return py::none();
}

O isMasterEventCode(O self, O code) {
    long c = py::int_(code).cast<long>();
    if ((c & 0xF000) == 0xC000 || (c & 0xF000) == 0xD000) return py::bool_(true);
    return py::bool_(
        is_true(O(self.attr("_masterEventsOwn"_n)[py::int_(0)]).attr("__contains__"_n)(code)));
}

O getMasterEventName(O self, O code, O mode) {
    return core().attr("getMasterEventNameEx"_n)(self.attr("_masterEventsOwn"_n), code, mode);
}

O getMasterEventDef() {
    return global("TurckIpMasterDriver").attr("_masterEventsOwn"_n)[py::int_(0)];
}

O processMasterEventsState(O, O code, O, O, O port, O, O lostDevice) {
    if (lostDevice.is_none()) return py::none();
    if (code.equal(py::int_(0xFF22))) lostDevice[port] = true;
    else if (code.equal(py::int_(0xFF21))) lostDevice[port] = false;
    return py::none();
}

// ---------------------------------------------------------------------------
// Event history and active events objects

O readEventHist(O self) {
    O now = global("datetime").attr("datetime"_n).attr("now"_n)();
    O stat = stat_of(self, -1);
    O clock = read_gom(self, gom_bytes(gom::Clock), stat);
    O ring = read_gom(self, gom_bytes(gom::History), stat);
    return global("TurckIpMasterDriver").attr("_parseEventHist"_n)(now, clock, ring);
}

O parseEventHist(O now, O t, O r) {
    O hostMs = builtins().attr("int"_n)(now.attr("timestamp"_n)() * py::int_(1000));
    O offset = hostMs - py::int_(tf::le_uint(to_octets(t)));
    tf::Bytes ring = to_octets(r);
    py::dict hist;
    for (const auto &e : tf::parse_history(ring)) {
        py::int_ port(e.port);
        if (!hist.contains(port)) hist[port] = py::list();
        hist[port].attr("append"_n)(py::make_tuple(e.current, to_bytes(tf::View(e.raw))));
    }
    return py::make_tuple(offset, hist);
}

// The host's local date-time of an entry stamped on the master's present
// clock, or None when the master's clock lies so far from the host's that no
// date can be made: the entry then keeps its time stamp as a duration, as an
// entry off the present clock does.
O host_time(O datetime, O offset, O stamp) {
    try {
        return datetime.attr("datetime"_n).attr("fromtimestamp"_n)((offset + stamp) * py::float_(0.001));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_OverflowError) && !e.matches(PyExc_OSError))
            throw;
        tlog("debug", "Turck-IP: event time stamp %s ms with clock offset %s ms gives no date (%s)", stamp,
             offset, py::str(e.value()));
        return py::none();
    }
}

O parseRawEvent(O data, O port, O /*address*/, O eventCounters) {
    py::tuple parts = builtins().attr("tuple"_n)(data);
    if (parts.size() != 3)
        raise(PyExc_ValueError, py::str("expected 3 values to unpack, got {}").format(parts.size()));
    O offset = parts[0], current = parts[1], raw = parts[2];
    O stamp = builtins().attr("int"_n).attr("from_bytes"_n)(raw[py::slice(0, 4, 1)], "little");
    O datetime = global("datetime");
    O time = py::none();
    if (is_true(current)) time = host_time(datetime, offset, stamp);
    if (time.is_none()) time = datetime.attr("timedelta"_n)("milliseconds"_a = stamp);
    long q = py::int_(raw[py::int_(4)]).cast<long>();
    O common = global("CommonMasterDriver");
    O type = common.attr("_evTypeFromRaw"_n)(q & 0x30);
    O mode = common.attr("_evModeFromRaw"_n)(q & 0xC0);
    O code = builtins().attr("int"_n).attr("from_bytes"_n)(raw[py::slice(5, 7, 1)], "big");
    O count = eventCounters.attr("get"_n)(port, 0) + py::int_(1);
    eventCounters[port] = count;
    bool master = (q & 8) != 0;
    O source = global("Pelvane").attr("EventSource"_n).attr("fromSimple"_n)(master);
    return py::make_tuple(py::make_tuple(code, type, mode, source, count, time, py::none()), q & 7,
                          master, port);
}

O readEventsActive(O self) {
    tf::Bytes d = read_gom_octets(self, gom::ActiveEvents, stat_of(self, -1));
    py::list out;
    for (const auto &e : tf::parse_active_events(d))
        for (unsigned v : {e.port, e.instance, e.source, e.type, e.mode, e.code}) out.append(v);
    return out;
}

}  // namespace

void define_turck_master_events(py::module_ &m) {
    O cls = m.attr("TurckIpMasterDriver"_n);
    O none = py::none();
    auto A = [](const char *n) { return py::arg(n); };
    def(cls, "getStatusEventAvailable", &getStatusEventAvailable, A("port") = none);
    def(cls, "readEvent", &readEvent, A("port") = none, A("stat") = none, A("timeout") = 0,
        A("store") = false);
    def(cls, "isMasterEventCode", &isMasterEventCode, A("code"));
    def(cls, "getMasterEventName", &getMasterEventName, A("code"), A("mode") = none);
    def(cls, "disableEventChecking", &disableEventChecking);
    def(cls, "enableEventChecking", &enableEventChecking);
    def(cls, "_startEventCallback", &startEventCallback);
    def(cls, "_stopEventCallback", &stopEventCallback, A("disconnect") = false);
    def(cls, "_readEventFromHistory", &readEventFromHistory, A("port"), A("stat"),
        A("store") = false);
    def(cls, "_getStatusEventAvailableDirect", &statusDirect, A("port") = none);
    def_static(cls, "_processMasterEventsState", &processMasterEventsState, A("mode"), A("code"),
               A("instance"), A("address"), A("port"), A("wrongDevice"), A("lostDevice"));
    def(cls, "_readEventHist", &readEventHist);
    def_static(cls, "_parseEventHist", &parseEventHist, A("now"), A("t"), A("r"));
    def_static(cls, "_parseRawEvent", &parseRawEvent, A("data"), A("port"), A("address"),
               A("eventCounters"));
    def(cls, "_readEventsActive", &readEventsActive);
    def_static(cls, "getMasterEventDef", &getMasterEventDef);
}

}  // namespace brevant::pelvane::turck_ip
