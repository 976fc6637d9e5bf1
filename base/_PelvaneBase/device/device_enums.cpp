// The event enumerations nested in Pelvane: instance, type (severity), mode and
// source of the events the driver layer hands to the host. The parsers of the
// JSON REST interface look severities and modes up by that interface's own
// texts, so fromStr of EventType and EventMode knows those as well.
#include "device/device_driver.hpp"

namespace brevant::device_driver {
namespace {

using O = py::object;

long long value_of(O member) { return py::int_(member).cast<long long>(); }

// The interface's texts are matched exactly; everything else goes to the
// case-insensitive name lookup of DrvEnum.
O EventType_fromStr(O cls, O name) {
    if (name.equal(py::str("NOTICE"))) return cls.attr("NOTIFICATION"_n);
    return cls.attr("_fromStr"_n)(name);
}

O EventMode_fromStr(O cls, O name) {
    if (name.equal(py::str("SINGLESHOT"))) return cls.attr("SINGLE_SHOT"_n);
    if (name.equal(py::str("APPEARS"))) return cls.attr("APPEARED"_n);
    if (name.equal(py::str("DISAPPEARS"))) return cls.attr("DISAPPEARED"_n);
    return cls.attr("_fromStr"_n)(name);
}

// A raw event's master flag: any true value is the master, a false one the device.
O EventSource_fromSimple(O value) {
    O source = global("Pelvane").attr("EventSource"_n);
    return source(py::int_(is_true(value) ? 2 : 0));
}

// Port events count as the master's, but still name their port.
O EventSource_isMaster(O self) { return py::bool_(value_of(self) > 0); }
O EventSource_hasPort(O self) { return py::bool_(value_of(self) <= 1); }

}  // namespace

void define_device_enums(py::module_ &m) {
    O pelvane = m.attr("Pelvane"_n);
    O drv_enum = m.attr("DrvEnum"_n);

    define_enum(pelvane, "EventInstance", drv_enum, "Event instance",
              {{"UNKNOWN", 0}, {"PL", 1}, {"DL", 2}, {"AL", 3}, {"APPLICATION", 4}});

    O type = define_enum(pelvane, "EventType", drv_enum, "Event type (severity)",
                       {{"DEBUG", -1},
                        {"INFO", 0},
                        {"NOTIFICATION", 1},
                        {"WARNING", 2},
                        {"ERROR", 3},
                        {"CRITICAL", 4},
                        {"ALERT", 5},
                        {"EMERGENCY", 6}});
    def_classmethod(type, "fromStr", &EventType_fromStr, py::arg("cls"), py::arg("name"));

    O mode = define_enum(pelvane, "EventMode", drv_enum, "Event mode.",
                       {{"SINGLE_SHOT", 1}, {"DISAPPEARED", 2}, {"APPEARED", 3}});
    def_classmethod(mode, "fromStr", &EventMode_fromStr, py::arg("cls"), py::arg("name"));

    O source = define_enum(pelvane, "EventSource", drv_enum, "Event source.",
                         {{"DEVICE", 0}, {"PORT", 1}, {"MASTER", 2}, {"GATEWAY", 3}});
    def_static(source, "fromSimple", &EventSource_fromSimple, py::arg("value"));
    def(source, "isMaster", &EventSource_isMaster);
    def(source, "hasPort", &EventSource_hasPort);
}

}  // namespace brevant::device_driver
