// IfmCommDriver: the JSON request and reply of ifm masters, the value
// services getdata, setdata and getdatamulti, and the subscription services.
//
// A request is one JSON object with the members code, cid, adr, data and
// auth, in that order. It is always made by the JSON encoder: addresses,
// values and callback texts that hold quotation marks or backslashes arrive
// at the master as exactly those texts and can never add members of their
// own. A reply is believed only after it has been checked: a text that is no
// JSON, a reply without a numeric code, a correlation id other than the one
// sent, or a data member of the wrong kind fail with CommException.
#include "ifm.hpp"

namespace brevant::pelvane::ifm {

[[noreturn]] void bad_reply(O address, O adr, O what) {
    raise_ostrel("CommException", py::str("Invalid reply from ") + text(address) +
                                                  py::str(" for ") + text(adr) +
                                                  py::str(": ") + text(what));
}

[[noreturn]] void bad_reply(O address, O adr, const char *what) {
    bad_reply(address, adr, O(py::str(what)));
}

long long reply_int(O value, O address, O adr, const char *what, long long lo, long long hi) {
    constexpr long long kMin = std::numeric_limits<long long>::min();
    constexpr long long kMax = std::numeric_limits<long long>::max();
    if (!py::isinstance<py::int_>(value) || py::isinstance<py::bool_>(value))
        bad_reply(address, adr, percent("%s is no whole number: %r", py::make_tuple(what, value)));
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (!overflow && v >= lo && v <= hi) return v;
    if (lo == kMin && hi == kMax)
        bad_reply(address, adr, percent("%s out of range: %r", py::make_tuple(what, value)));
    bad_reply(address, adr,
              percent("%s out of range (%s to %s): %r", py::make_tuple(what, lo, hi, value)));
}

namespace {

using A = py::arg;

O json() { return global("json"); }
O compact(O obj) {
    return json().attr("dumps"_n)(obj, "separators"_a = py::make_tuple(",", ":"));
}
bool is_int(py::handle v) { return py::isinstance<py::int_>(v) && !py::isinstance<py::bool_>(v); }

O base64_text(O value) {
    if (py::isinstance<py::str>(value)) value = value.attr("encode"_n)("utf-8");
    return global("base64").attr("b64encode"_n)(value).attr("decode"_n)("ascii");
}

// The data member: a map as it is; a text holds the members without their
// braces, so it is read back into a map and re-encoded.
O data_member(O data, O address, O adr) {
    if (py::isinstance<py::dict>(data)) return data;
    if (py::isinstance<py::str>(data)) {
        O parsed;
        try {
            parsed = json().attr("loads"_n)(py::str("{") + data + py::str("}"));
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_ValueError)) throw;
            parsed = py::none();
        }
        if (py::isinstance<py::dict>(parsed)) return parsed;
    }
    raise_ostrel("DriverException", percent("Invalid request data for %s %s: %r",
                                            py::make_tuple(address, adr, data)));
}

O build(O address, O adr, O data, O auth, O cid) {
    py::dict req;
    req["code"] = "request";
    req["cid"] = cid;
    req["adr"] = adr;
    if (is_true(data)) req["data"] = data_member(data, address, adr);
    if (is_true(auth)) {
        py::dict a;
        a["user"] = base64_text(auth[py::int_(0)]);
        a["passwd"] = base64_text(auth[py::int_(1)]);
        req["auth"] = a;
    }
    return compact(req);
}

O parse(O reply, O address, O adr) {
    try {
        if (py::isinstance<py::bytes>(reply) || py::isinstance<py::bytearray>(reply))
            reply = reply.attr("decode"_n)("utf-8");
        return json().attr("loads"_n)(reply);
    } catch (py::error_already_set &e) {
        // Undecodable text and invalid UTF-8 are both ValueErrors, a reply of
        // another kind than text a TypeError, nesting too deep a RecursionError.
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError) &&
            !e.matches(PyExc_RecursionError))
            throw;
    }
    bad_reply(address, adr, "not JSON");
}

}  // namespace

O code_text(O code) {
    O codes = global("IfmIpBaseDriver").attr("_codes"_n);
    if (is_true(codes.attr("__contains__"_n)(code)))
        return text(codes[code][py::int_(0)]) + py::str(" (") + text(code) + py::str(")");
    return py::str("code ") + text(code);
}

O request(O address, O sendRcvFnc, O adr, O stat, O data, O auth, O cid, O iodd, O noLock,
          O timeout) {
    O clock = global("time").attr("time"_n);
    O start = clock();
    O body = build(address, adr, data, auth, cid);
    O reply = parse(sendRcvFnc(address, body, stat, auth, noLock, timeout), address, adr);
    if (is_true(stat)) stat.attr("receiveDuration"_n).attr("add"_n)(clock() - start);
    if (!py::isinstance<py::dict>(reply)) bad_reply(address, adr, "not a JSON object");
    O code = reply.attr("get"_n)("code");
    if (!is_int(code)) bad_reply(address, adr, "no numeric code");
    O got = reply.attr("get"_n)("cid");
    if (!got.is_none() && !got.equal(cid))
        bad_reply(address, adr,
                  py::str(percent("correlation id %r, %r expected", py::make_tuple(got, cid)))
                      .cast<std::string>()
                      .c_str());
    long long c = reply_int(code, address, adr, "code");
    if (c == 200 || c == 230) return reply;
    O error = reply.attr("get"_n)("error");
    if (c == 531 && is_true(error)) {
        O number;
        try {
            number = import("builtins"_n).attr("int"_n)(error, 16);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
            bad_reply(address, adr, "IO-Link error is no hexadecimal number");
        }
        raise_ostrel("IOLinkException", number, iodd);
    }
    raise_ostrel("RequestException",
                 py::str("Request failed for ") + text(address) + py::str(": ") + code_text(code),
                 code);
}

O getTlg(O address, O sendRcvFnc, O adr, O stat, O data, O auth, O cid, O iodd, O noLock,
         O timeout) {
    O reply = request(address, sendRcvFnc, adr, stat, data, auth, cid, iodd, noLock, timeout);
    if (O(reply[py::str("code")]).equal(py::int_(230))) return code_text(py::int_(230));
    return reply;
}

// A read answered with 230 (done, the master wants a restart) still carries
// the data read: the reply is taken as it is.
O getTlgData(O address, O sendRcvFnc, O adr, O stat, O data, O auth, O cid, O iodd, O noLock,
             O timeout) {
    O reply = request(address, sendRcvFnc, adr, stat, data, auth, cid, iodd, noLock, timeout);
    if (!is_true(reply.attr("__contains__"_n)("data"))) bad_reply(address, adr, "no data");
    return reply[py::str("data")];
}

O getTlgValue(O address, O sendRcvFnc, O adr, O stat, O data, O auth, O cid, O iodd, O noLock,
              O timeout) {
    O d = getTlgData(address, sendRcvFnc, adr, stat, data, auth, cid, iodd, noLock, timeout);
    if (!py::isinstance<py::dict>(d) || !is_true(d.attr("__contains__"_n)("value")))
        bad_reply(address, adr, "no value");
    return d[py::str("value")];
}

O getTlgMulti(O address, O sendRcvFnc, O adrs, O stat, O auth, O cid, O base, O strip, O iodd,
              O noLock) {
    if (base.is_none()) base = py::str("");
    if (is_true(base) && strip.is_none()) strip = base;
    py::list send;
    for (auto a : adrs) {
        O s = py::reinterpret_borrow<O>(a);
        if (is_true(s.attr("endswith"_n)("/getdata"))) s = s[py::slice(0, -8, 1)];
        send.append(base + s);
    }
    py::dict data;
    data["datatosend"] = send;
    O adr = py::str("/getdatamulti");
    O items = getTlgData(address, sendRcvFnc, adr, stat, data, auth, cid, iodd, noLock,
                         py::int_(0));
    if (!py::isinstance<py::dict>(items)) bad_reply(address, adr, "data is no object");
    bool stripping = py::isinstance<py::str>(strip) && is_true(strip);
    py::dict result;
    for (auto kv : py::reinterpret_borrow<py::dict>(items)) {
        O key = py::reinterpret_borrow<O>(kv.first);
        O item = py::reinterpret_borrow<O>(kv.second);
        if (!py::isinstance<py::str>(key) || !py::isinstance<py::dict>(item))
            bad_reply(address, adr, "item is no object");
        if (!is_true(key.attr("startswith"_n)("/"))) key = py::str("/") + key;
        O code = item.attr("get"_n)("code");
        if (!is_int(code)) bad_reply(address, adr, "item without numeric code");
        if (stripping && is_true(key.attr("startswith"_n)(strip)))
            key = key[py::slice(py::len(strip), py::len(key), 1)];
        if (!code.equal(py::int_(200)))
            raise_ostrel("DriverException",
                         py::str("Failed to read ") + key + py::str(": ") +
                             global("IfmIpBaseDriver").attr("_getError"_n)(code));
        result[key] = item.attr("get"_n)("data");
    }
    return result;
}

O setTlgValue(O address, O sendRcvFnc, O adr, O stat, O value, O auth, O cid, O duration,
              O iodd, O noLock, O asStr) {
    if (!is_true(adr.attr("endswith"_n)("/setdata"))) adr = adr + py::str("/setdata");
    py::dict data;
    if (is_true(asStr) || py::isinstance<py::str>(value))
        data["newvalue"] = text(value);
    else if (py::isinstance<py::bool_>(value))
        data["newvalue"] = py::int_(is_true(value) ? 1 : 0);
    else if (is_int(value) || py::isinstance<py::float_>(value) || value.is_none() ||
             py::isinstance<py::list>(value) || py::isinstance<py::dict>(value))
        data["newvalue"] = value;
    else
        data["newvalue"] = text(value);
    if (!duration.is_none()) data["duration"] = text(duration);
    O reply = getTlg(address, sendRcvFnc, adr, stat, data, auth, cid, iodd, noLock, py::int_(0));
    return py::isinstance<py::str>(reply) ? reply : none_();
}

namespace {

// ---------------------------------------------------------------------------
// Bound forms of the statics

O s_getTlg(O address, O sendRcvFnc, O adr, O stat, O data, O auth, O cid, O iodd, O noLock,
           O timeout) {
    return getTlg(address, sendRcvFnc, adr, stat, data, auth, cid, iodd, noLock, timeout);
}
O s_setTlgValueStr(O address, O sendRcvFnc, O adr, O stat, O value, O auth, O cid, O duration,
                   O iodd, O noLock) {
    return setTlgValue(address, sendRcvFnc, adr, stat, value, auth, cid, duration, iodd, noLock,
                       py::bool_(true));
}

// ---------------------------------------------------------------------------
// Subscriptions

py::dict callback_data(O callback) {
    py::dict d;
    d["callback"] = callback;
    return d;
}

O subscribe(O address, O sendRcvFnc, O adr, O stat, O callback, O datatosend, O auth, O cid,
            O duration) {
    if (!py::isinstance<py::list>(datatosend)) {
        py::list one;
        one.append(datatosend);
        datatosend = one;
    }
    py::list send;
    for (auto a : datatosend) {
        if (!py::isinstance<py::str>(a))
            raise(PyExc_TypeError, py::str("datatosend: addresses must be texts"));
        send.append(a);
    }
    if (py::len(send) == 0) send.append(py::str(""));
    py::dict data = callback_data(callback);
    data["datatosend"] = send;
    if (!duration.is_none()) data["duration"] = text(duration);
    getTlg(address, sendRcvFnc, adr + py::str("/datachanged/subscribe"), stat, data, auth, cid,
           none_(), py::bool_(false), py::int_(0));
    return none_();
}

O unsubscribe(O address, O sendRcvFnc, O adr, O stat, O callback, O auth, O cid) {
    getTlg(address, sendRcvFnc, adr + py::str("/datachanged/unsubscribe"), stat,
           callback_data(callback), auth, cid, none_(), py::bool_(false), py::int_(0));
    return none_();
}

O getSubscriptionInfo(O address, O sendRcvFnc, O adr, O stat, O callback, O auth, O cid) {
    return getTlgData(address, sendRcvFnc, adr + py::str("/datachanged/getsubscriptioninfo"),
                      stat, callback_data(callback), auth, cid, none_(), py::bool_(false),
                      py::int_(0));
}

O checkUpdateEvents(O, O) { return none_(); }

O getSubscribedPorts(O self, O address) {
    O ports = self.attr("_eventSubscribedPorts"_n).attr("get"_n)(address);
    return ports.is_none() ? O(py::list()) : ports;
}

// ---------------------------------------------------------------------------
// Code table readers and mixin constructors

O getCodeText(O code) { return code_text(code); }

O getError(O code) {
    O codes = global("IfmIpBaseDriver").attr("_codes"_n);
    if (is_true(codes.attr("__contains__"_n)(code))) return codes[code][py::int_(0)];
    return py::str("code ") + text(code);
}

O getErrorDescription(O code) { return global("IfmIpBaseDriver").attr("_codes"_n)[code][py::int_(1)]; }

void IpComm_init(O self) { global("IpCommDriver").attr("__init__"_n)(self); }
void UsbComm_init(O self) { global("UsbCommDriver").attr("__init__"_n)(self); }

void Base_init(O self) {
    self.attr("_cid"_n) = 7317;
    self.attr("_tree"_n) = py::dict();
    self.attr("_eventSubscribedPorts"_n) = py::dict();
    self.attr("_timerSubscribedPorts"_n) = py::dict();
}

}  // namespace

void define_ifm_comm(py::module_ &m) {
    O comm = m.attr("IfmCommDriver"_n);
    O none = py::none();
    def_static(comm, "_getTlg", &s_getTlg, A("address"), A("sendRcvFnc"), A("adr"), A("stat"),
               A("data") = none, A("auth") = none, A("cid") = -1, A("iodd") = none,
               A("noLock") = false, A("timeout") = 0);
    def_static(comm, "_getTlgValue", &getTlgValue, A("address"), A("sendRcvFnc"), A("adr"),
               A("stat"), A("data") = none, A("auth") = none, A("cid") = -1, A("iodd") = none,
               A("noLock") = false, A("timeout") = 0);
    def_static(comm, "_getTlgData", &getTlgData, A("address"), A("sendRcvFnc"), A("adr"),
               A("stat"), A("data") = none, A("auth") = none, A("cid") = -1, A("iodd") = none,
               A("noLock") = false, A("timeout") = 0);
    def_static(comm, "_getTlgMulti", &getTlgMulti, A("address"), A("sendRcvFnc"), A("adrs"),
               A("stat"), A("auth") = none, A("cid") = -1, A("base") = "", A("strip") = none,
               A("iodd") = none, A("noLock") = false);
    def_static(comm, "_setTlgValue", &setTlgValue, A("address"), A("sendRcvFnc"), A("adr"),
               A("stat"), A("value"), A("auth") = none, A("cid") = -1, A("duration") = none,
               A("iodd") = none, A("noLock") = false, A("asStr") = false);
    def_static(comm, "_setTlgValueStr", &s_setTlgValueStr, A("address"), A("sendRcvFnc"),
               A("adr"), A("stat"), A("value"), A("auth") = none, A("cid") = -1,
               A("duration") = none, A("iodd") = none, A("noLock") = false);
    def_static(comm, "_subscribe", &subscribe, A("address"), A("sendRcvFnc"), A("adr"),
               A("stat"), A("callback"), A("datatosend"), A("auth") = none, A("cid") = -1,
               A("duration") = none);
    def_static(comm, "_unsubscribe", &unsubscribe, A("address"), A("sendRcvFnc"), A("adr"),
               A("stat"), A("callback"), A("auth") = none, A("cid") = -1);
    def_static(comm, "_getSubscriptionInfo", &getSubscriptionInfo, A("address"),
               A("sendRcvFnc"), A("adr"), A("stat"), A("callback"), A("auth") = none,
               A("cid") = -1);
    def(comm, "_checkUpdateEvents", &checkUpdateEvents, A("address") = none);
    def(comm, "__init__", [](O) {});

    O base = m.attr("IfmBaseDriver"_n);
    def(base, "__init__", &Base_init);
    def(base, "_getSubscribedPorts", &getSubscribedPorts, A("address"));

    O ip = m.attr("IfmIpBaseDriver"_n);
    def_static(ip, "_getCodeText", &getCodeText, A("code"));
    def_static(ip, "_getError", &getError, A("code"));
    def_static(ip, "_getErrorDescription", &getErrorDescription, A("code"));

    def(m.attr("IfmIpCommDriver"_n), "__init__", &IpComm_init);
    def(m.attr("IfmUsbCommDriver"_n), "__init__", &UsbComm_init);
}

}  // namespace brevant::pelvane::ifm
