// Module _selftest: small throwaway classes that exercise the shared helpers,
// so the test suite can prove each helper through a real extension module.
// Nothing in the package uses it.
#include "pyhelp.hpp"

using namespace brevant;

namespace {

// Greeter: a plain class whose method reaches an overridable one through the object.
void Greeter_init(py::object self, py::object name) { self.attr("name"_n) = name; }
py::object Greeter_salutation(py::object) { return py::str("Hello"); }
py::object Greeter_greet(py::object self) {
    return self.attr("salutation"_n)() + py::str(", ") + py::str(self.attr("name"_n));
}
py::object Greeter_get_loud(py::object self) {
    return attr_or(self, "_loud"_n, py::bool_(false));
}
void Greeter_set_loud(py::object self, py::object value) {
    self.attr("_loud"_n) = py::bool_(value.cast<bool>());
}
py::object Greeter_twice(py::object x) { return x + x; }
py::object Greeter_make(py::object cls, py::object name) { return cls(name); }
// A C++ value parameter: an int argument reaches it through pybind11's conversion.
double Greeter_half(double x) { return x / 2; }

// Bag: a dict.
py::object Bag_keysSorted(py::object self) {
    return import("builtins"_n).attr("sorted"_n)(self.attr("keys"_n)());
}

// Oops: an exception carrying a message and a code.
void Oops_init(py::object self, py::object message, py::object code) {
    import("builtins"_n).attr("Exception"_n).attr("__init__"_n)(self, message);
    self.attr("message"_n) = message;
    self.attr("code"_n) = code;
}

// Ticker: a threading.Timer that counts its runs.
void Ticker_init(py::object self, py::object interval, py::object function) {
    import("threading"_n).attr("Timer"_n).attr("__init__"_n)(self, interval, function);
    self.attr("daemon"_n) = true;
}

py::object Color_describe(py::object self) {
    return py::str("color ") + py::str(self.attr("name"_n));
}

void fail(py::object type, py::object message) { raise(type, message); }
void log_fmt(py::str level, py::str fmt, py::args args) {
    host_logger().attr(level)(fmt, *args);
}
py::object sibling(py::object mod, py::str name) {
    return import_sibling(mod, name.cast<std::string>().c_str());
}

// The optional attribute `name` of `obj`: whether it is there, and its value
// or the default.
py::object look_up(py::object obj, py::str name, py::object fallback) {
    return py::make_tuple(has_attr(obj, name), attr_or(obj, name, fallback));
}

}  // namespace

BREVANT_MODULE(_selftest, m) {
    m.doc() = "Self test of the shared helpers.";
    auto builtins = import("builtins"_n);

    auto greeter = define_class(m, "Greeter", py::tuple(), "A greeter.");
    def(greeter, "__init__", &Greeter_init, py::arg("name") = "world");
    def(greeter, "salutation", &Greeter_salutation);
    def(greeter, "greet", &Greeter_greet);
    def_property(greeter, "loud", &Greeter_get_loud, &Greeter_set_loud, "Shout or not.");
    def_static(greeter, "twice", &Greeter_twice, py::arg("x"));
    def_classmethod(greeter, "make", &Greeter_make, py::arg("cls"), py::arg("name"));
    def_static(greeter, "half", &Greeter_half, py::arg("x"));
    def(greeter, "scaled", [](py::object, py::object factor, py::object offset, py::args,
                              py::object unit, py::kwargs) { return factor; },
        py::arg("factor"), py::arg("offset") = 0, py::kw_only(), py::arg("unit") = "m",
        "Scale, with every kind of parameter.");
    def(greeter, "tagged",
        [](py::object, py::object text, py::object mark) { return text + mark; },
        py::arg("text"), py::kw_only(), py::arg("mark") = "!");

    auto bag = define_class(m, "Bag", builtins.attr("dict"_n), "A dictionary.");
    def(bag, "keysSorted", &Bag_keysSorted);

    auto oops = define_class(m, "Oops", builtins.attr("Exception"_n), "An error.");
    def(oops, "__init__", &Oops_init, py::arg("message"), py::arg("code") = -1);

    auto ticker = define_class(m, "Ticker", import("threading"_n).attr("Timer"_n), "A timer.");
    def(ticker, "__init__", &Ticker_init, py::arg("interval"), py::arg("function"));

    // An enumeration, with a method bound in its namespace before creation.
    py::dict items;
    items["RED"] = 1;
    items["GREEN"] = 2;
    items["describe"] = py::reinterpret_steal<py::object>(
        PyInstanceMethod_New(make_function("Color", "describe", "self", &Color_describe).ptr()));
    auto color = define_class(m, "Color", import("enum"_n).attr("IntEnum"_n), "Colors.", items);
    auto inner = define_class(color, "Shade", py::tuple(), "A nested class.");
    (void)inner;

    def_function(m, "fail", &fail, py::arg("type"), py::arg("message"));
    def_function(m, "log", &log_fmt, py::arg("level"), py::arg("fmt"));
    def_function(m, "look_up", &look_up, py::arg("obj"), py::arg("name"), py::arg("default"));
    def_function(m, "sibling", [m](py::str name) { return sibling(m, name); }, py::arg("name"));
}
