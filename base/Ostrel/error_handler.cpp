// ErrorHandler: turns an exception into one text, records it as the last error,
// logs it, keeps it on a bounded stack and, by its mode, raises it again.
#include "ostrel.hpp"

namespace brevant::ostrel_mod {
namespace {

constexpr int kRaise = 1;
constexpr int kLastError = 2;

// The numbers of the two mode texts; None for any other value.
py::object mode_number(py::handle value) {
    if (PyUnicode_Check(value.ptr())) {
        if (value.equal(py::str("raise"))) return py::int_(kRaise);
        if (value.equal(py::str("lastError"))) return py::int_(kLastError);
    }
    return py::none();
}

// The setters hand every Exception they meet to handleError of the object.
template <typename Body>
void handled(py::object self, Body &&body) {
    try {
        body();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::object error = e.value();
        self.attr("handleError"_n)(error);
    }
}

[[noreturn]] void raise_plain_exception(py::str text) {
    raise(py::handle(PyExc_Exception), text);
}

void ErrorHandler_init(py::object self, py::object mode, py::object logger) {
    self.attr("_mode"_n) = kRaise;
    self.attr("maxStackLength"_n) = 100;
    self.attr("_logger"_n) = logger;
    self.attr("_errorStack"_n) = py::list();
    self.attr("mode"_n) = mode;
    self.attr("_lastErrorCode"_n) = 0;
    self.attr("_lastError"_n) = "";
    self.attr("clearLastError"_n)();
}

py::object ErrorHandler_get_mode(py::object self) {
    py::object mode = self.attr("_mode"_n);
    if (mode.equal(py::int_(kRaise))) return py::str("raise");
    if (mode.equal(py::int_(kLastError))) return py::str("lastError");
    return py::none();
}

void ErrorHandler_set_mode(py::object self, py::object value) {
    handled(self, [&] {
        py::object number = mode_number(value);
        if (number.is_none()) raise_plain_exception(py::str("invalid mode: ") + py::str(value));
        self.attr("_mode"_n) = number;
    });
}

py::object ErrorHandler_get_logLevel(py::object self) {
    return self.attr("_logger"_n).attr("_logLevel"_n);
}

void ErrorHandler_set_logLevel(py::object self, py::object value) {
    handled(self, [&] {
        if (!PyLong_Check(value.ptr())) raise_plain_exception(py::str("logLevel must be integer"));
        self.attr("_logger"_n).attr("_logLevel"_n) = value;
    });
}

// The text of an exception that carries only `args`.
py::object args_text(py::object self, py::object args) {
    if (py::len(args) == 2) {
        py::object first = args[py::int_(0)], second = args[py::int_(1)];
        self.attr("_lastError"_n) = second;
        if (PyTuple_Check(second.ptr()) && py::len(second) == 4) {
            // A syntax error: message, then file, line, column and source text.
            py::tuple fields = py::make_tuple(first, second[py::int_(0)], second[py::int_(1)],
                                              second[py::int_(2)], second[py::int_(3)]);
            PyObject *text = PyUnicode_Format(
                py::str("%s: File \"%s\", line %s, col %s: %s").ptr(), fields.ptr());
            if (!text) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(text);
        }
        return py::str(second) + py::str(" (") + py::str(first) + py::str(")");
    }
    py::object text = py::str("");
    for (auto arg : args) text = text + py::str(arg) + py::str(" ");
    text = text.attr("rstrip"_n)();
    self.attr("_lastError"_n) = text;
    return text;
}

void ErrorHandler_handleError(py::object self, py::object error, py::object mode,
                              py::object errInfo) {
    self.attr("_lastErrorCode"_n) = -1;
    // A mode text counts as the mode property reads it.
    if (PyUnicode_Check(mode.ptr())) {
        py::object number = mode_number(mode);
        if (!number.is_none()) mode = number;
    }
    py::object effective = mode.is_none() ? py::object(self.attr("_mode"_n)) : mode;

    py::object text;
    if (has_attr(error, "message"_n)) {
        py::object message = error.attr("message"_n);
        self.attr("_lastError"_n) = message;
        text = py::str(message);
        if (has_attr(error, "code"_n)) {
            py::object code = error.attr("code"_n);
            if (code.not_equal(py::int_(-1))) {
                self.attr("_lastErrorCode"_n) = code;
                text = text + py::str(" (error code ") + py::str(code) + py::str(")");
            }
        }
        if (is_true(errInfo)) text = text + py::str(" [") + py::str(errInfo) + py::str("]");
    } else if (has_attr(error, "args"_n)) {
        text = args_text(self, error.attr("args"_n));
    } else {
        text = py::str("DANGEROUS");
        self.attr("_lastError"_n) = text;
    }

    // Error texts come from masters and devices: they are the argument of a
    // fixed format, never a format themselves.
    self.attr("_logger"_n).attr("error"_n)("%s", text);

    py::object stack = self.attr("_errorStack"_n);
    stack.attr("append"_n)(text);
    int over = PyObject_RichCompareBool(py::int_(py::len(stack)).ptr(),
                                        self.attr("maxStackLength"_n).ptr(), Py_GT);
    if (over < 0) throw py::error_already_set();
    if (over) stack.attr("pop"_n)(0);

    if (effective.equal(py::int_(kRaise))) raise_again(error);
}

void ErrorHandler_clearLastError(py::object self) {
    self.attr("_lastErrorCode"_n) = 0;
    self.attr("_lastError"_n) = "";
}

py::object ErrorHandler_getErrorList(py::object self) { return self.attr("_errorStack"_n); }
py::object ErrorHandler_getLastError(py::object self) { return self.attr("_lastError"_n); }
py::object ErrorHandler_getLastErrorCode(py::object self) { return self.attr("_lastErrorCode"_n); }

py::object ErrorHandler_getErrorMsg(py::object errCode) {
    PyObject *digits = PyObject_Format(errCode.ptr(), py::str("04X").ptr());
    if (!digits) throw py::error_already_set();
    return py::str("IO-Link error code 0x") + py::reinterpret_steal<py::object>(digits);
}

}  // namespace

void define_error_handler(py::module_ &m) {
    auto cls = define_class(m, "ErrorHandler", py::tuple(), "Talvox error handler.");
    // One logger of level 0, made with the class, is the default of every
    // handler made without a logger of its own.
    py::object defaultLogger = m.attr("Logger"_n)(0);
    def(cls, "__init__", &ErrorHandler_init, py::arg("mode") = "raise",
        py::arg("logger") = defaultLogger);
    def_property(cls, "mode", &ErrorHandler_get_mode, &ErrorHandler_set_mode);
    def_property(cls, "logLevel", &ErrorHandler_get_logLevel, &ErrorHandler_set_logLevel);
    def(cls, "handleError", &ErrorHandler_handleError, py::arg("error"),
        py::arg("mode") = py::none(), py::arg("errInfo") = py::none());
    def(cls, "clearLastError", &ErrorHandler_clearLastError);
    def(cls, "getErrorList", &ErrorHandler_getErrorList);
    def(cls, "getLastError", &ErrorHandler_getLastError);
    def(cls, "getLastErrorCode", &ErrorHandler_getLastErrorCode);
    def_static(cls, "getErrorMsg", &ErrorHandler_getErrorMsg, py::arg("errCode"));
}

}  // namespace brevant::ostrel_mod
