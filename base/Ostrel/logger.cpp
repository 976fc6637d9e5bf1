// Logger: levelled, time-stamped lines on the interpreter's standard output.
//
// Every attribute is a plain instance attribute, read afresh on each call, and
// every method can be overridden: the level methods reach `log`, and the
// constructor `setSecondsDecimals`, through the object.
#include "ostrel.hpp"

#include <vector>

namespace brevant::ostrel_mod {
namespace {

void Logger_init(py::object self, py::object logLevel, py::object prefix) {
    self.attr("_logLevel"_n) = logLevel;
    self.attr("_printDate"_n) = true;
    self.attr("_prefix"_n) = prefix;
    self.attr("setSecondsDecimals"_n)(1);
}

void Logger_setPrefix(py::object self, py::object label) {
    self.attr("_prefix"_n) = py::str(" ") + label;
}

void Logger_setSecondsDecimals(py::object self, py::object decimals) {
    self.attr("_printSecDecimals"_n) = decimals;
    if (is_true(decimals)) {
        self.attr("_dateformat"_n) =
            py::str("%.2d:%.2d:%.2d.%.") + py::str(self.attr("_printSecDecimals"_n)) + py::str("d");
        py::object exponent = py::int_(6) - self.attr("_printSecDecimals"_n);
        PyObject *scale = PyNumber_Power(py::int_(10).ptr(), exponent.ptr(), Py_None);
        if (!scale) throw py::error_already_set();
        self.attr("_decimalsscale"_n) = py::reinterpret_steal<py::object>(scale);
    } else {
        self.attr("_dateformat"_n) = "%H:%M:%S";
    }
}

// `msg % args`, the interpreter's printf-style formatting; only a text is a
// format (a byte string is refused like any other non-text message).
py::object printf_format(py::handle msg, py::handle args) {
    if (!PyUnicode_Check(msg.ptr()))
        throw py::type_error("log message must be str, not " +
                             std::string(Py_TYPE(msg.ptr())->tp_name));
    PyObject *text = PyUnicode_Format(msg.ptr(), args.ptr());
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(text);
}

py::object time_stamp(py::object self) {
    if (!is_true(self.attr("_printDate"_n))) return py::str("");
    // The clock is read through the module's `datetime` binding at each call.
    py::object now = ostrel().attr("datetime"_n).attr("datetime"_n).attr("now"_n)();
    if (is_true(self.attr("_printSecDecimals"_n))) {
        py::object fraction = now.attr("microsecond"_n) / self.attr("_decimalsscale"_n);
        py::tuple fields = py::make_tuple(now.attr("hour"_n), now.attr("minute"_n),
                                          now.attr("second"_n), py::int_(fraction));
        return printf_format(self.attr("_dateformat"_n), fields);
    }
    return now.attr("strftime"_n)(self.attr("_dateformat"_n));
}

void Logger_log(py::object self, py::object level, py::object head, py::object msg,
                py::args args) {
    int dropped = PyObject_RichCompareBool(self.attr("_logLevel"_n).ptr(), level.ptr(), Py_LT);
    if (dropped < 0) throw py::error_already_set();
    if (dropped) return;
    py::object stamp = time_stamp(self);
    py::object text = printf_format(msg, args);
    py::object line = py::str("[") + stamp + self.attr("_prefix"_n) + py::str("] ") + head + text;
    import("builtins"_n).attr("print"_n)(line);
}

// The level methods: each hands its level, its head, the message and the
// format arguments to `log` of its own object.
template <int Level, const char *Head>
void level_method(py::object self, py::object msg, py::args args) {
    // Most calls are dropped by `log` at once (periodic and per-sample debug
    // lines): the call itself makes no text, bound method or tuple.
    static PyObject *head = nullptr;
    if (!head && !(head = PyUnicode_InternFromString(Head))) throw py::error_already_set();
    py::int_ level(Level);
    std::vector<PyObject *> stack{self.ptr(), level.ptr(), head, msg.ptr()};
    for (auto arg : args) stack.push_back(arg.ptr());
    PyObject *r = PyObject_VectorcallMethod("log"_n.ptr(), stack.data(), stack.size(), nullptr);
    if (!r) throw py::error_already_set();
    Py_DECREF(r);
}

constexpr char kInfo[] = "INFO: ";
constexpr char kWarning[] = "WARNING: ";
constexpr char kDeprecated[] = "DEPRECATED: ";
constexpr char kError[] = "ERROR: ";
constexpr char kDebugExecute[] = "DEBUG: calling ";
constexpr char kDebug[] = "DEBUG: ";
constexpr char kRw[] = "R/W: ";
constexpr char kRwr[] = "R/W Result: ";
constexpr char kRwv[] = "R/W Value: ";
constexpr char kRwd[] = "R/W Data: ";

}  // namespace

void define_logger(py::module_ &m) {
    auto cls = define_class(m, "Logger", py::tuple(), "Talvox Logger class.");
    def(cls, "__init__", &Logger_init, py::arg("logLevel"), py::arg("prefix") = "",
        "default logger class");
    def(cls, "setPrefix", &Logger_setPrefix, py::arg("label"), "Set logger prefix (label).");
    def(cls, "setSecondsDecimals", &Logger_setSecondsDecimals, py::arg("decimals"),
        "Set number of decimals for seconds in time format.");
    def(cls, "info", &level_method<3, kInfo>, py::arg("msg"), "print on information level");
    def(cls, "warning", &level_method<2, kWarning>, py::arg("msg"), "print on warning level");
    def(cls, "deprecated", &level_method<0, kDeprecated>, py::arg("msg"),
        "print deprecated warning");
    def(cls, "error", &level_method<1, kError>, py::arg("msg"), "print on error level");
    def(cls, "debugExecute", &level_method<9, kDebugExecute>, py::arg("methodCall"),
        "print method execution on debug level");
    def(cls, "debug", &level_method<9, kDebug>, py::arg("msg"), "print on debug level");
    def(cls, "debugPeriodic", &level_method<10, kDebug>, py::arg("msg"),
        "print on periodig debug level");
    def(cls, "debugSendRecv", &level_method<11, kDebug>, py::arg("msg"),
        "print on send/recv debug level");
    def(cls, "rw", &level_method<4, kRw>, py::arg("msg"), "print on read/write level");
    def(cls, "rwr", &level_method<5, kRwr>, py::arg("msg"), "print on read/write result level");
    def(cls, "rwv", &level_method<5, kRwv>, py::arg("msg"), "print on write value level");
    def(cls, "rwd", &level_method<6, kRwd>, py::arg("msg"), "print on read/write data level");
    def(cls, "log", &Logger_log, py::arg("level"), py::arg("head"), py::arg("msg"),
        "general log method");
}

}  // namespace brevant::ostrel_mod
