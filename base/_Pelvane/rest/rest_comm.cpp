// RestCommDriver: every exchange with a REST master goes through one of its
// static request operations, which encode the body as compact JSON, call the
// caller's send function, decode the reply and turn the master's error
// replies into the system's exceptions. The class also reads the API
// description once per process, for its table of JSON error codes.
#include "rest_comm.hpp"

namespace brevant::pelvane::restc {

[[noreturn]] void raise_in_context(py::handle type, O message,
                                   const py::error_already_set &context) {
    O exc = type(std::move(message));
    O ctx = context.value();
    if (ctx) PyException_SetContext(exc.ptr(), ctx.release().ptr());
    PyErr_Restore(py::reinterpret_borrow<O>(type).release().ptr(), exc.release().ptr(), nullptr);
    throw py::error_already_set();
}

void unexpected_reply_to(O address, O adr) {
    raise_ostrel("RequestException",
                 py::str("Request failed for ") + py::str(address) +
                     py::str(": unexpected reply to ") + py::str(adr),
                 -1);
}

namespace {

O comm_class() { return global("RestCommDriver"); }
O text(py::handle value) { return py::str(value); }

// ---------------------------------------------------------------------------
// Requests

// None and text go out as they are; bytes as the list of their values;
// everything else as JSON without blanks.
O encode_body(O data) {
    if (data.is_none() || py::isinstance<py::str>(data)) return data;
    if (py::isinstance<py::bytes>(data) || py::isinstance<py::bytearray>(data))
        data = py::list(data);
    return global("json").attr("dumps"_n)(data, "separators"_a = py::make_tuple(",", ":"));
}

O decode_reply(O reply, O address) {
    if (reply.is_none() || !is_true(reply)) return py::none();
    try {
        return global("json").attr("loads"_n)(reply);
    } catch (py::error_already_set &e) {
        // Undecodable text and invalid UTF-8 are both ValueErrors; nesting
        // deep enough to exhaust the decoder is no valid reply either.
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_RecursionError)) throw;
        raise_in_context(ostrel().attr("RequestException"_n),
                         py::str("Request failed for ") + text(address) +
                             py::str(": Invalid JSON data"),
                         e);
    }
}

// The explaining text of an error object: "text", or "message" as masters
// that follow the published JSON integration name it.
O error_text(O obj) {
    O t = obj.attr("get"_n)("text");
    return t.is_none() ? O(obj.attr("get"_n)("message")) : t;
}

// A dictionary with a non-zero "code" is the master's error reply.
void raise_for_error(O result, O address, O adr, O iodd) {
    if (!py::isinstance<py::dict>(result)) return;
    O code = result.attr("get"_n)("code");
    if (!is_true(code)) return;
    O iol = result.attr("get"_n)("iolinkError");
    if (py::isinstance<py::dict>(iol) && is_true(iol)) {
        O iolCode = iol.attr("get"_n)("code");
        O iolText = error_text(iol);
        // The IO-Link error is a text with its number, or a number alone. A
        // text of another type, or an array where the number stands (it
        // would be taken for the two error bytes), is no answer a master
        // gives.
        const bool text_given = is_true(iolText);
        if (text_given ? !py::isinstance<py::str>(iolText)
                       : PyList_Check(iolCode.ptr()) || PyTuple_Check(iolCode.ptr()))
            unexpected_reply_to(address, adr);
        if (text_given) raise_ostrel("IOLinkException", iolText, iolCode);
        raise_ostrel("IOLinkException", iolCode, iodd);
    }
    O msg = text(error_text(result));
    O codeText = text(code);
    if (code.equal(py::int_(150)))
        raise_ostrel("PermissionDeniedException",
                     msg + py::str(" for ") + text(address) + py::str(" (") + codeText +
                         py::str(")"),
                     py::int_(150));
    raise_ostrel("RequestException",
                 py::str("Request failed for ") + text(address) + py::str(": ") + msg +
                     py::str(" (") + codeText + py::str(")"),
                 code);
}

// The send function's own failures, as errors of the system: urllib3's
// errors (retries used up, time-outs, a connection broken off) and those of
// the socket become CommException, a body that is not UTF-8 an invalid reply.
// The original stays attached as the context.
O send(O address, O sendRcvFnc, O adr, O body, O stat, O auth, O noLock, O timeout, O req) {
    try {
        return sendRcvFnc(address, adr, body, stat, auth, noLock, timeout, "req"_a = req);
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_UnicodeDecodeError))
            raise_in_context(ostrel().attr("RequestException"_n),
                             py::str("Request failed for ") + text(address) +
                                 py::str(": Invalid JSON data"),
                             e);
        O transport = py::make_tuple(global("urllib3").attr("exceptions"_n).attr("HTTPError"_n),
                                     py::handle(PyExc_OSError));
        if (!e.matches(transport)) throw;
        raise_in_context(ostrel().attr("CommException"_n),
                         py::str("Request failed for ") + text(address) + py::str(": ") +
                             text(e.value()),
                         e);
    }
}

O getTlg(O address, O sendRcvFnc, O adr, O stat, O data, O auth, O iodd, O noLock, O timeout,
         O req) {
    O clock = global("time").attr("time"_n);
    O start = clock();
    O body = encode_body(data);
    O reply = send(address, sendRcvFnc, adr, body, stat, auth, noLock, timeout, req);
    O result = decode_reply(reply, address);
    if (is_true(stat)) call_method(stat.attr("receiveDuration"_n), "add"_n, clock() - start);
    raise_for_error(result, address, adr, iodd);
    return result;
}

O getTlgWithNoneCode(O address, O sendRcvFnc, O adr, O stat, O noneCode, O data, O auth, O iodd,
                     O noLock, O timeout) {
    try {
        return comm_class().attr("_getTlg"_n)(address, sendRcvFnc, adr, stat, data, auth, iodd,
                                            noLock, timeout);
    } catch (py::error_already_set &e) {
        if (!e.matches(ostrel().attr("RequestException"_n))) throw;
        O code = attr_or(e.value(), "code", py::none());
        if (code.equal(noneCode)) return py::none();
        throw;
    }
}

O setTlgValue(O address, O sendRcvFnc, O adr, O stat, O value, O auth, O iodd, O noLock,
              O /*asStr*/) {
    if (py::isinstance<py::bytes>(value) || py::isinstance<py::bytearray>(value))
        value = py::list(value);
    py::dict body;
    body["value"] = value;
    return comm_class().attr("_getTlg"_n)(address, sendRcvFnc, adr, stat, body, auth, iodd, noLock);
}

O setTlgValueStr(O address, O sendRcvFnc, O adr, O stat, O value, O auth, O iodd, O noLock) {
    return comm_class().attr("_setTlgValue"_n)(address, sendRcvFnc, adr, stat, value, auth, iodd,
                                             noLock, "asStr"_a = true);
}

// ---------------------------------------------------------------------------
// The API description and its error codes

const char *const kDescriptionFile = "JSON_for_IO-Link.yaml";

O description_path() {
    O os = global("os");
    O file = os.attr("path"_n).attr("abspath"_n)(pelvane().attr("__file__"_n));
    return os.attr("path"_n).attr("join"_n)(os.attr("path"_n).attr("dirname"_n)(file), kDescriptionFile);
}

// The "## Error messages" section of the description: one line per item, an
// error line "* [code] ...: message", its remark on the following lines, an
// empty line closing the entry.
void walk_error_codes(O lines, O codes) {
    if (!py::isinstance<py::list>(lines) && !py::isinstance<py::tuple>(lines))
        raise_ostrel("DriverException",
                     py::str("REST API description: \"description\" is not a list of lines"));
    O pattern = global("re").attr("compile"_n)(R"(\* \[([0-9]+)\][^:]*: (.*))");
    bool section = false;
    bool open = false;
    O code, message, remark;
    auto store = [&] {
        codes[code] = py::make_tuple(message, remark);
        open = false;
    };
    for (auto item : lines) {
        O line = text(item).attr("strip"_n)();
        if (!section) section = line.equal(py::str("## Error messages"));
        if (open) {
            if (!is_true(line))
                store();
            else if (is_true(line.attr("startswith"_n)("- Remark: ")))
                remark = line[py::slice(10, std::nullopt, std::nullopt)];
            else
                remark = remark + py::str(" ") + line;
            continue;
        }
        if (!section) continue;
        if (is_true(line.attr("startswith"_n)("* ["))) {
            O match = pattern.attr("match"_n)(line);
            if (match.is_none())
                raise_ostrel("DriverException",
                             percent("REST API description: invalid error line %r",
                                     py::make_tuple(line)));
            code = match.attr("group"_n)(1);
            message = match.attr("group"_n)(2);
            remark = py::str("");
            open = true;
        } else if (is_true(line.attr("startswith"_n)("version:"))) {
            break;
        }
    }
    // The last entry of a description that ends without an empty line is as
    // valid as the others.
    if (open) store();
}

O readJsonCodes() {
    O cls = comm_class();
    O codes = cls.attr("_jsonCodes"_n);
    if (is_true(codes)) return py::none();
    O doc;
    {
        O file = import("builtins"_n).attr("open"_n)(description_path());
        try {
            doc = global("yaml").attr("safe_load"_n)(file);
        } catch (...) {
            file.attr("close"_n)();
            throw;
        }
        file.attr("close"_n)();
    }
    py::setattr(cls, "_tree", doc);
    walk_error_codes(doc[py::str("info")][py::str("description")], codes);
    return py::none();
}

// ---------------------------------------------------------------------------
// Constructors and the event hook

void Comm_init(O /*self*/) { comm_class().attr("_readJsonCodes"_n)(); }

O checkUpdateEvents(O /*self*/, O /*address*/) { return py::none(); }

void Base_init(O /*self*/) {}

// The event mixin's buffers first, then the API description.
void IpComm_init(O self) {
    global("IpCommDriver").attr("__init__"_n)(self);
    comm_class().attr("__init__"_n)(self);
}

}  // namespace

void define_rest_comm_requests(py::module_ &m) {
    O comm = m.attr("RestCommDriver"_n);
    O none = py::none();
    auto A = [](const char *name) { return py::arg(name); };
    def(comm, "__init__", &Comm_init);
    def(comm, "_checkUpdateEvents", &checkUpdateEvents, A("address") = none);
    def_static(comm, "_getTlg", &getTlg, A("address"), A("sendRcvFnc"), A("adr"), A("stat"),
               A("data") = none, A("auth") = none, A("iodd") = none, A("noLock") = false,
               A("timeout") = 0, A("req") = none, py::doc("Request data and return result"));
    def_static(comm, "_getTlgWithNoneCode", &getTlgWithNoneCode, A("address"), A("sendRcvFnc"),
               A("adr"), A("stat"), A("noneCode"), A("data") = none, A("auth") = none,
               A("iodd") = none, A("noLock") = false, A("timeout") = 0);
    def_static(comm, "_setTlgValue", &setTlgValue, A("address"), A("sendRcvFnc"), A("adr"),
               A("stat"), A("value"), A("auth") = none, A("iodd") = none, A("noLock") = false,
               A("asStr") = false);
    def_static(comm, "_setTlgValueStr", &setTlgValueStr, A("address"), A("sendRcvFnc"), A("adr"),
               A("stat"), A("value"), A("auth") = none, A("iodd") = none, A("noLock") = false);
    def_static(comm, "_readJsonCodes", &readJsonCodes);

    def(m.attr("RestBaseDriver"_n), "__init__", &Base_init);
    def(m.attr("RestIpCommDriver"_n), "__init__", &IpComm_init);
}

void define_rest_comm(py::module_ &m) {
    define_rest_comm_requests(m);
    define_rest_comm_base(m);
    define_rest_comm_events(m);
}

}  // namespace brevant::pelvane::restc
