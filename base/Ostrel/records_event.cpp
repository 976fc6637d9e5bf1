// IoddEvent: one event of a master or a device as the host hands it out.
#include "records.hpp"

namespace brevant::ostrel_mod {

namespace {

void IoddEvent_init(py::object self, py::object address, py::object port, py::object event,
                    py::object description) {
    self.attr("_address"_n) = address;
    self.attr("_port"_n) = port;
    self.attr("_event"_n) = event;
    self.attr("_description"_n) = description;
}

py::object item(py::handle self, int index) { return self.attr("_event"_n)[py::int_(index)]; }

py::object IoddEvent_address(py::object self) { return self.attr("_address"_n); }
py::object IoddEvent_port(py::object self) { return self.attr("_port"_n); }
py::object IoddEvent_name(py::object self) { return item(self, 0); }
py::object IoddEvent_description(py::object self) { return self.attr("_description"_n); }
py::object IoddEvent_code(py::object self) { return item(self, 1); }
py::object IoddEvent_time(py::object self) { return item(self, 6); }
py::object IoddEvent_type(py::object self) { return item(self, 2); }
py::object IoddEvent_mode(py::object self) { return item(self, 3); }
py::object IoddEvent_source(py::object self) { return item(self, 4); }
py::object IoddEvent_counter(py::object self) { return item(self, 5); }

py::object IoddEvent_equalKind(py::object self, py::object event) {
    return compare_attrs(self, event, {"code", "source", "type", "mode"});
}

// The time takes part in none of the equality tests.
py::object IoddEvent_eq(py::object self, py::object event) {
    py::object kind = self.attr("equalKind"_n)(event);
    if (!py::bool_(kind)) return kind;
    return compare_attrs(self, event, {"address", "port", "counter"});
}

py::object IoddEvent_equalExact(py::object self, py::object event) {
    py::object equal = self.attr("__eq__"_n)(event);
    if (!py::bool_(equal)) return equal;
    return compare_attrs(self, event, {"name", "description"});
}

py::object IoddEvent_getType() { return module_attr("IoddEvent"); }

py::object IoddEvent_getitem(py::object self, py::object index) {
    // Only the upper bound is ours; a negative index counts from the end of
    // the stored content, as that sequence's own indexing does.
    if (index > py::int_(6)) throw py::index_error("Index out of range, only 0..6 allowed");
    return self.attr("_event"_n)[index];
}

py::object IoddEvent_iter(py::object self) {
    // Six items, name to counter: the time is not part of the tuple form.
    // Each item is read from the content when the iteration reaches it.
    auto builtins = import("builtins"_n);
    return builtins.attr("map"_n)(import("operator"_n).attr("getitem"_n),
                                import("itertools"_n).attr("repeat"_n)(self.attr("_event"_n), 6),
                                builtins.attr("range"_n)(6));
}

py::object IoddEvent_repr(py::object self) {
    py::dict event;
    for (const char *name : {"address", "port", "name", "description", "code", "type", "mode",
                             "source", "counter", "time"})
        event[name] = self.attr(name);
    py::dict text;
    text["Event"] = event;
    return json_text(text);
}

}  // namespace

void define_iodd_event(py::module_ &m) {
    using py::arg;
    auto cls = define_class(
        m, "IoddEvent", py::tuple(),
        "Event received from master or device returned by\n"
        ":meth:`brevant.Talvox.Talvox.readEvent`, :meth:`brevant.Talvox.Talvox.getEventCollection`\n"
        "and :meth:`brevant.Talvox.Talvox.waitEvent`, and passed to the event callback\n"
        "(:meth:`brevant.Talvox.Talvox.eventCallback`).\n\n"
        "The event can be read by index or converted to a tuple (``event[index]``,\n"
        "``tuple(event)``); access by index is deprecated, use the properties.");
    def(cls, "__init__", &IoddEvent_init, arg("address"), arg("port"), arg("event"),
        arg("description"));
    def_property(cls, "address", &IoddEvent_address, "Event address");
    def_property(cls, "port", &IoddEvent_port, "Event port");
    def_property(cls, "name", &IoddEvent_name, "Event name");
    def_property(cls, "description", &IoddEvent_description, "Event description");
    def_property(cls, "code", &IoddEvent_code, "Event code");
    def_property(cls, "time", &IoddEvent_time, "Event time (hh:mm:ss.fff)");
    def_property(cls, "type", &IoddEvent_type, "Event type: NOTIFICATION, WARNING or ERROR");
    def_property(cls, "mode", &IoddEvent_mode, "Event mode: SINGLE_SHOT, APPEARED or DISAPPEARED");
    def_property(cls, "source", &IoddEvent_source,
                 "Event source: GATEWAY, MASTER, PORT or DEVICE\n\n"
                 "GATEWAY and PORT come from REST masters only; PORT stands where other\n"
                 "masters report MASTER.");
    def_property(cls, "counter", &IoddEvent_counter, "Event counting number");
    def(cls, "equalKind", &IoddEvent_equalKind, arg("event"), "Event is of equal kind?");
    def(cls, "equalExact", &IoddEvent_equalExact, arg("event"), "Event is exactly equal?");
    def_static(cls, "_getType", &IoddEvent_getType);
    def(cls, "__eq__", &IoddEvent_eq, arg("event"), "Event is equal?");
    def(cls, "__getitem__", &IoddEvent_getitem, arg("index"));
    def(cls, "__iter__", &IoddEvent_iter);
    def(cls, "__repr__", &IoddEvent_repr);
    // Equality without a hash, as a class statement would have it.
    py::setattr(cls, "__hash__", py::none());
}

}  // namespace brevant::ostrel_mod
