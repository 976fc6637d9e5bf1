// Naming and describing events, and the device state that master events
// report: the parsed event of a driver event, the names of master event codes
// from a family's event definition, and the wrong-device and lost-device
// flags that TMG-coded and standard-coded master events set and clear.
#include "events/events.hpp"
#include "master/master_core.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace brevant::events {
namespace {

using master_core::abstract_op;

// ---------------------------------------------------------------------------
// Time text of a parsed event

// h:mm:ss.mmm, or hh:mm:ss.mmm with `padHours`.
std::string clock_text(long long h, long long m, long long s, long long ms, bool padHours) {
    char buf[64];
    std::snprintf(buf, sizeof buf, padHours ? "%02lld:%02lld:%02lld.%03lld" : "%lld:%02lld:%02lld.%03lld",
                  h, m, s, ms);
    return buf;
}

long long as_ll(py::handle v) { return py::int_(py::reinterpret_borrow<O>(v)).cast<long long>(); }

// A duration since the master's start-up: "3 days, 4:05:06.789 after startup".
std::string duration_text(O td) {
    long long days = as_ll(td.attr("days"_n)), secs = as_ll(td.attr("seconds"_n));
    long long ms = as_ll(td.attr("microseconds"_n)) / 1000;
    std::string prefix;
    if (days != 0)
        prefix = std::to_string(days) + (std::llabs(days) == 1 ? " day, " : " days, ");
    return prefix + clock_text(secs / 3600, secs % 3600 / 60, secs % 60, ms, false) + " after startup";
}

// hh:mm:ss.mmm of a date and time or a time of day.
std::string time_of_day(O t) {
    return clock_text(as_ll(t.attr("hour"_n)), as_ll(t.attr("minute"_n)), as_ll(t.attr("second"_n)),
                      as_ll(t.attr("microsecond"_n)) / 1000, true);
}

O time_text(O t) {
    O dt = global("datetime");
    O isodate = global("isodate");
    if (py::isinstance(t, isodate.attr("Duration"_n)))
        t = t.attr("totimedelta"_n)("start"_a = dt.attr("datetime"_n).attr("now"_n)());
    if (py::isinstance(t, dt.attr("timedelta"_n))) return py::str(duration_text(t));
    if (py::isinstance(t, dt.attr("datetime"_n))) return py::str(time_of_day(t));
    if (py::isinstance(t, dt.attr("time"_n))) {
        std::string text = time_of_day(t);
        O offset = t.attr("utcoffset"_n)();
        if (!offset.is_none()) {
            long long total = static_cast<long long>(
                std::llround(offset.attr("total_seconds"_n)().cast<double>()));
            char buf[48];
            std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", total < 0 ? '-' : '+',
                          std::llabs(total) / 3600, std::llabs(total) % 3600 / 60);
            text += buf;
        }
        return py::str(text + " after startup");
    }
    // Seconds since the epoch, shown as the local time of day. Milliseconds
    // that round up to a whole second carry into the seconds.
    double secs = import("builtins"_n).attr("float"_n)(t).cast<double>();
    double whole = std::floor(secs);
    long long ms = static_cast<long long>(std::nearbyint((secs - whole) * 1000.0));
    if (ms >= 1000) {
        whole += 1;
        ms -= 1000;
    }
    O time = global("time");
    O local = time.attr("localtime"_n)(static_cast<long long>(whole));
    char buf[24];
    std::snprintf(buf, sizeof buf, "%03lld", ms);
    return py::str(time.attr("strftime"_n)("%H:%M:%S.", local)) + py::str(buf);
}

// ---------------------------------------------------------------------------
// Parsed event

O parseEvent(O self, O drvev, O dioEvent, O iodd) {
    O code = drvev[py::int_(0)], type = drvev[py::int_(1)], mode = drvev[py::int_(2)];
    O source = drvev[py::int_(3)], counter = drvev[py::int_(4)], time = drvev[py::int_(5)];
    bool device = source.equal(event_enum("EventSource", "DEVICE"));

    O name = py::str(""), description = py::str("");
    if (device) {
        if (is_true(iodd)) {
            auto pair = unpack(iodd.attr("_getEventNameDescr"_n)(code), 2);
            name = pair[0];
            description = pair[1];
        }
    } else if (O text = drvev[py::int_(6)]; is_true(text)) {
        name = text;
    } else if (is_true(self.attr("isMasterEventCode"_n)(code))) {
        name = self.attr("getMasterEventName"_n)(code, mode);
    }

    O timeText = time_text(time);
    if (is_true(dioEvent)) name = py::str(name) + py::str(" (pin2)");
    O typeText = is_true(type) ? O(py::str(type)) : O(py::none());
    O event = py::make_tuple(name, code, typeText, py::str(mode), py::str(source), counter, timeText);
    return py::make_tuple(event, description);
}

// ---------------------------------------------------------------------------
// Master event names

O getMasterEventNameEx(O events, O code, O mode) {
    O table = events, masks = py::none();
    if (py::isinstance<py::tuple>(events)) {
        auto parts = unpack(events, 2);
        table = parts[0];
        masks = parts[1];
    }
    O name = py::none();
    if (is_true(masks)) {
        // The last fitting mask wins.
        for (auto item : masks.attr("items"_n)()) {
            auto kv = unpack(item, 2);
            auto key = unpack(kv[0], 2);
            if (!(code & key[1]).equal(key[0])) continue;
            name = kv[1];
            if (py::isinstance<py::str>(name) && is_true(name.attr("__contains__"_n)("%s")))
                name = name.attr("replace"_n)("%s", py::str(code & ~key[1]));
        }
    }
    if (!is_true(name)) name = table.attr("get"_n)(code, "");
    if (is_true(name) && !py::isinstance<py::str>(name)) {
        if (py::len(name) == 3) {
            O common = name[py::int_(0)];
            if (is_true(mode)) {
                bool gone = mode.equal(event_enum("EventMode", "DISAPPEARED"));
                name = common + O(name[py::int_(gone ? 2 : 1)]);
            } else {
                name = common + O(name[py::int_(1)]) + py::str(" / ") + O(name[py::int_(2)]);
            }
        } else {
            name = name[py::int_(0)];
        }
    }
    return name;
}

O isMasterEventCode(O, O) { return py::bool_(false); }

// ---------------------------------------------------------------------------
// Device state from master events

// The code as an integer; codes of another kind name no master event here.
bool int_code(O code, long long &out) {
    if (!PyLong_Check(code.ptr())) return false;
    out = PyLong_AsLongLong(code.ptr());
    if (out == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return true;
}

O processMasterTmgEventsState(O mode, O code, O /*instance*/, O /*address*/, O port,
                              O wrongDevice, O lostDevice) {
    bool appeared = mode.equal(event_enum("EventMode", "APPEARED"));
    bool singleShot = mode.equal(event_enum("EventMode", "SINGLE_SHOT"));
    long long c;
    if (!int_code(code, c)) return py::none();
    if (c == 26 || (c >= 64 && c <= 72)) {
        // Identification and validation failures: a wrong device is present.
        wrongDevice[port] = py::bool_(appeared);
        if (appeared) lostDevice[port] = py::bool_(false);
    } else if (c == 16 || c == 36) {
        // A preoperate notification means the device is there again.
        if (c == 36 && singleShot) appeared = false;
        lostDevice[port] = py::bool_(appeared);
        if (!appeared) wrongDevice[port] = py::bool_(false);
    }
    return py::none();
}

O processMasterStdEventsState(O mode, O code, O /*instance*/, O /*address*/, O port,
                              O wrongDevice, O lostDevice) {
    bool appeared = mode.equal(event_enum("EventMode", "APPEARED"));
    long long c;
    if (!int_code(code, c)) return py::none();
    if ((c >= 0x1802 && c <= 0x1803) || c == 0x6001) {
        // Incorrect vendor ID, incorrect device ID, revision fault.
        wrongDevice[port] = py::bool_(appeared);
        if (appeared) lostDevice[port] = py::bool_(false);
    } else if (c == 0x1800) {
        // No device communication.
        lostDevice[port] = py::bool_(appeared);
        if (!appeared) wrongDevice[port] = py::bool_(false);
    }
    return py::none();
}

}  // namespace

void define_event_parsing(py::module_ &m) {
    O cls = m.attr("IoddMasterDriver"_n);
    O none = py::none();
    auto A = [](const char *name) { return py::arg(name); };

    def(cls, "isMasterEventCode", &isMasterEventCode, A("code"));
    def(cls, "getMasterEventDef", &abstract_op<>);
    def(cls, "getMasterEventName", &abstract_op<O, O>, A("code"), A("mode") = none);
    def_static(cls, "getMasterEventNameEx", &getMasterEventNameEx, A("events"), A("code"),
               A("mode") = none);
    def(cls, "_parseEvent", &parseEvent, A("drvev"), A("dioEvent"), A("iodd") = none);
    def_static(cls, "_processMasterTmgEventsState", &processMasterTmgEventsState, A("mode"),
               A("code"), A("instance"), A("address"), A("port"), A("wrongDevice"),
               A("lostDevice"));
    def_static(cls, "_processMasterStdEventsState", &processMasterStdEventsState, A("mode"),
               A("code"), A("instance"), A("address"), A("port"), A("wrongDevice"),
               A("lostDevice"));
}

}  // namespace brevant::events
