// The exception tree of the package: TalvoxException with its descendants, and
// the two not-implemented markers beside it under NotImplementedError.
//
// Every class is a real Python exception class. Each defines its constructor
// only; the text an exception shows is its message, the only element of args.
#include "ostrel.hpp"

namespace brevant::ostrel_mod {

py::str text_form(py::handle value) {
    PyObject *text = PyObject_Format(value.ptr(), nullptr);
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

void raise_again(py::handle error) {
    PyObject *e = error.ptr();
    if (PyExceptionInstance_Check(e))
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(e)), e);
    else if (PyExceptionClass_Check(e))
        PyErr_SetNone(e);
    else
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    throw py::error_already_set();
}

namespace {

py::object cls_of(const char *name) { return ostrel().attr(name); }

void base_init(PyObject *base, py::handle self, py::handle message) {
    py::handle(base).attr("__init__"_n)(self, message);
}

// ---------------------------------------------------------------------------
// Outside the tree

void NotImplementedAbstract_init(py::object self) {
    base_init(PyExc_NotImplementedError, self, py::str("Abstract not implemented"));
}

void NotImplementedYet_init(py::object self, py::object message) {
    if (!is_true(message)) message = py::str("Not implemented yet");
    base_init(PyExc_NotImplementedError, self, message);
}

// ---------------------------------------------------------------------------
// The root and the constructors that pass their text through

void TalvoxException_init(py::object self, py::object message, py::object code) {
    self.attr("message"_n) = message;
    // Only an integer is a code; consumers test for the attribute.
    if (PyLong_Check(code.ptr())) self.attr("code"_n) = code;
    base_init(PyExc_Exception, self, message);
}

void talvox_init(py::object self, py::object message) {
    TalvoxException_init(self, message, py::int_(-1));
}

void DriverException_init(py::object self, py::object message) { talvox_init(self, message); }

// Pass-through classes under the root and under DriverException share these.
void pass_to_talvox(py::object self, py::object message) { talvox_init(self, message); }
void pass_to_driver(py::object self, py::object message) { DriverException_init(self, message); }

// ---------------------------------------------------------------------------
// Fixed texts

void NotConnectedException_init(py::object self) { talvox_init(self, py::str("not connected")); }
void MasterNotConnectedException_init(py::object self) {
    talvox_init(self, py::str("Master not connected"));
}
void NotSupportedBySimDeviceException_init(py::object self) {
    talvox_init(self, py::str("Function not supported by simulation device"));
}
void NotSimulatorException_init(py::object self) { talvox_init(self, py::str("not simulator")); }
void CommunicationFailedError_init(py::object self) {
    DriverException_init(self, py::str("Communication failed"));
}
void BlockParameterNotAllowedException_init(py::object self) {
    talvox_init(self, py::str("Block parameter command not allowed"));
}
void BlockParameterAlreadyActiveException_init(py::object self) {
    talvox_init(self, py::str("Block parameter already active"));
}
void BlockParameterWritingNotActiveException_init(py::object self) {
    talvox_init(self, py::str("Block parameter writing not active"));
}
void BlockParameterReadingNotActiveException_init(py::object self) {
    talvox_init(self, py::str("Block parameter reading not active"));
}

// ---------------------------------------------------------------------------
// Composed messages and codes

void MasterException_init(py::object self, py::object address, py::object bytesdata) {
    py::object hex = bytesdata.attr("hex"_n)(".");
    DriverException_init(self, py::str("Master Error (") + text_form(address) + py::str("): ") + hex);
}

void NotSupportedError_init(py::object self, py::object message, py::object name) {
    if (is_true(message)) {
        DriverException_init(self, message);
        return;
    }
    const std::string text = "Not supported by this master";
    py::object composed = py::str(text);
    if (is_true(name))
        composed = py::str("\"") + text_form(name) + py::str("\" is n" + text.substr(1));
    DriverException_init(self, composed);
}

void MasterMalfunctionException_init(py::object self, py::object masterDrv) {
    py::object driverName = masterDrv.attr("driverName"_n)();
    // A master whose information has not been read yet names no product.
    py::object info = masterDrv.attr("_masterInfo"_n);
    py::object product = info.is_none() ? py::none() : info.attr("get"_n)("Product Name");
    py::object address = masterDrv.attr("address"_n);
    DriverException_init(self, text_form(driverName) +
                                   py::str(": master malfunction detected: \"") +
                                   text_form(product) + py::str("\" (") + text_form(address) +
                                   py::str("). Please restart the master."));
}

void InvalidCallException_init(py::object self, py::object message) {
    DriverException_init(self, message + py::str(" Please send us traceback for analyse."));
}

void NotAvailableException_init(py::object self, py::object message) {
    talvox_init(self, message + py::str(" not active"));
}

void NoIoLinkException_init(py::object self) {
    NotAvailableException_init(self, py::str("IO-Link"));
}

void RequestException_init(py::object self, py::object message, py::object code) {
    TalvoxException_init(self, message, code);
}

void PermissionDeniedException_init(py::object self, py::object message, py::object code) {
    RequestException_init(self, message, code);
}

void InvalidIoddException_init(py::object self, py::object fn) {
    talvox_init(self, py::str("Not a valid IODD: \"") + text_form(fn) + py::str("\""));
}

void SimNotPluggedinException_init(py::object self, py::object message) {
    if (!is_true(message)) message = py::str("Simulation device or master not plugged in");
    talvox_init(self, message);
}

// The error number comes as an integer, as the two error bytes (list or tuple)
// or, with an error text as message, from `code`: an integer or the host
// object, which turns texts into numbers.
void IOLinkException_init(py::object self, py::object message, py::object code) {
    py::object number, text;
    PyObject *msg = message.ptr();
    if (PyLong_Check(msg) || PyList_Check(msg) || PyTuple_Check(msg)) {
        if (PyLong_Check(msg)) {
            number = message;
        } else {
            // The error code is the high byte, the additional code the low one.
            py::object high = message[py::int_(0)], low = message[py::int_(1)];
            number = high * py::int_(256) + low;
        }
        if (is_true(code))
            text = code.attr("_getErrorText"_n)(number);
        else
            text = ostrel().attr("ErrorHandler"_n).attr("getErrorMsg"_n)(number);
    } else {
        text = message;
        if (PyLong_Check(code.ptr())) {
            number = code;
        } else if (is_true(code) && has_attr(code, "_getError"_n)) {
            try {
                number = code.attr("_getError"_n)(message);
            } catch (py::error_already_set &e) {
                if (!e.matches(cls_of("TalvoxException"))) throw;
                number = py::int_(-1);
            }
        } else {
            // No host object to ask: the error has no known number.
            number = py::int_(-1);
        }
    }
    TalvoxException_init(self, text, number);
}

// ---------------------------------------------------------------------------

py::object define(py::module_ &m, const char *name, const char *base, const char *doc) {
    return define_class(m, name, m.attr(base), doc);
}

}  // namespace

void define_exceptions(py::module_ &m) {
    auto builtins = import("builtins"_n);
    auto a = [](const char *n) { return py::arg(n); };

    auto cls = define_class(m, "NotImplementedAbstract", builtins.attr("NotImplementedError"_n),
                            "Not implemented abstract exception");
    def(cls, "__init__", &NotImplementedAbstract_init);
    cls = define_class(m, "NotImplementedYet", builtins.attr("NotImplementedError"_n),
                       "Not implemented yet exception");
    def(cls, "__init__", &NotImplementedYet_init, a("message") = "");

    cls = define_class(m, "TalvoxException", builtins.attr("Exception"_n),
                       "Base class for Talvox exceptions");
    def(cls, "__init__", &TalvoxException_init, a("message"), a("code") = -1);

    cls = define(m, "NonConformIoddException", "TalvoxException", "Non conform IODD exception");
    def(cls, "__init__", &pass_to_talvox, a("message"));
    cls = define(m, "IoddCollectionException", "TalvoxException", "IoddCollection exception");
    def(cls, "__init__", &pass_to_talvox, a("message"));
    cls = define(m, "DriverException", "TalvoxException", "Talvox driver exception");
    def(cls, "__init__", &DriverException_init, a("message"));
    cls = define(m, "CouldNotOpenMasterException", "DriverException",
                 "Could not open master driver exception");
    def(cls, "__init__", &pass_to_driver, a("message"));
    cls = define(m, "InvalidCallException", "DriverException", "Invalid driver call exception");
    def(cls, "__init__", &InvalidCallException_init, a("message"));
    cls = define(m, "MasterException", "DriverException", "Talvox master exception");
    def(cls, "__init__", &MasterException_init, a("address"), a("bytesdata"));
    cls = define(m, "NotConnectedException", "TalvoxException", "Not connected exception");
    def(cls, "__init__", &NotConnectedException_init);
    cls = define(m, "MasterNotConnectedException", "NotConnectedException",
                 "Master not connected exception");
    def(cls, "__init__", &MasterNotConnectedException_init);
    cls = define(m, "NotSupportedError", "DriverException", "Not supported exception");
    def(cls, "__init__", &NotSupportedError_init, a("message") = py::none(),
        a("name") = py::none());
    cls = define(m, "CommunicationFailedError", "DriverException",
                 "Communication failed exception");
    def(cls, "__init__", &CommunicationFailedError_init);
    cls = define(m, "MasterMalfunctionException", "DriverException",
                 "Master malfunction exception");
    def(cls, "__init__", &MasterMalfunctionException_init, a("masterDrv"));
    cls = define(m, "CommException", "DriverException", "Communication exception");
    def(cls, "__init__", &pass_to_driver, a("message"));
    cls = define(m, "RequestException", "DriverException", "Request exception");
    def(cls, "__init__", &RequestException_init, a("message"), a("code") = 0);
    cls = define(m, "PermissionDeniedException", "RequestException",
                 "Permission denied exception");
    def(cls, "__init__", &PermissionDeniedException_init, a("message"), a("code"));
    cls = define(m, "IOLinkException", "TalvoxException", "IO-Link exception");
    def(cls, "__init__", &IOLinkException_init, a("message"), a("code"));
    cls = define(m, "InvalidIoddException", "TalvoxException", "Invalid IODD exception");
    def(cls, "__init__", &InvalidIoddException_init, a("fn"));
    cls = define(m, "NotSupportedBySimDeviceException", "TalvoxException",
                 "Function not supported by simulation device exception");
    def(cls, "__init__", &NotSupportedBySimDeviceException_init);
    cls = define(m, "SimNotPluggedinException", "TalvoxException",
                 "Simulation device or master not plugged in exception");
    def(cls, "__init__", &SimNotPluggedinException_init, a("message") = "");
    cls = define(m, "NotSimulatorException", "TalvoxException", "Not simulator exception");
    def(cls, "__init__", &NotSimulatorException_init);
    cls = define(m, "NotAvailableException", "TalvoxException",
                 "Operation not available exception, check port config");
    def(cls, "__init__", &NotAvailableException_init, a("message"));
    cls = define(m, "NoIoLinkException", "NotAvailableException", "IO-Link not active exception");
    def(cls, "__init__", &NoIoLinkException_init);
    cls = define(m, "IndexUnavailableException", "TalvoxException",
                 "Index unavailable exception.");
    def(cls, "__init__", &pass_to_talvox, a("message"));
    cls = define(m, "TTimeException", "TalvoxException", "TTime exception.");
    def(cls, "__init__", &pass_to_talvox, a("message"));
    cls = define(m, "RecordFieldException", "TalvoxException", "Record field exception.");
    def(cls, "__init__", &pass_to_talvox, a("message"));
    cls = define(m, "BlockParameterException", "TalvoxException", "Block parameter exception");
    def(cls, "__init__", &pass_to_talvox, a("message"));
    cls = define(m, "BlockParameterNotAllowedException", "BlockParameterException",
                 "Block parameter command not allowed exception");
    def(cls, "__init__", &BlockParameterNotAllowedException_init);
    cls = define(m, "BlockParameterAlreadyActiveException", "BlockParameterException",
                 "Block parameter already active exception");
    def(cls, "__init__", &BlockParameterAlreadyActiveException_init);
    cls = define(m, "BlockParameterWritingNotActiveException", "BlockParameterException",
                 "Block parameter writing not active exception");
    def(cls, "__init__", &BlockParameterWritingNotActiveException_init);
    cls = define(m, "BlockParameterReadingNotActiveException", "BlockParameterException",
                 "Block parameter reading not active exception");
    def(cls, "__init__", &BlockParameterReadingNotActiveException_init);
}

}  // namespace brevant::ostrel_mod
