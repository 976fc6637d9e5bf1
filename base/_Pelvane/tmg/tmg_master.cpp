// TmgMasterDriver: construction, the exchange contract, the port numbering,
// the port command and the reply checks every operation shares.
#include "tmg/tmg_master.hpp"
#include "tmg/core/tmg_answers_due.hpp"

#include <array>
#include <optional>
#include <vector>

namespace brevant::tmg {

void check_port_ret(O, O port, O rport) {
    if (!eq(port, rport)) driver_error("Invalid port data. Please send report!");
}

namespace {

std::vector<process_fn> &own_exchanges() {
    static std::vector<process_fn> fns;
    return fns;
}

}  // namespace

void add_own_exchange(process_fn fn) { own_exchanges().push_back(fn); }

py::tuple exchange(O self, const bytes &request, const exchange_args &a) {
    O method = self.attr("_processTMG"_n);
    O result;
    process_fn own = nullptr;
    for (process_fn fn : own_exchanges())
        if (bound_from(method, self, fn)) own = fn;
    if (own) {
        // `wait` is not given: the transport's default applies.
        result = own(self, to_bytes(request), a.stat, a.confCode, default_of(method, 4), a.raiseErr,
                     a.errStr, a.iodd, a.retPort, a.noLock);
    } else {
        result = method(to_bytes(request), a.stat, "confCode"_a = a.confCode, "raiseErr"_a = a.raiseErr,
                        "errStr"_a = a.errStr, "iodd"_a = a.iodd, "retPort"_a = a.retPort,
                        "noLock"_a = a.noLock);
    }
    auto triple = py::tuple(result);
    if (triple.size() != 3) driver_error("Invalid exchange result");
    return triple;
}

py::bytes payload_of(py::handle triple, const char *what) {
    O payload = py::reinterpret_borrow<py::tuple>(triple)[0];
    if (payload.is_none()) driver_error(std::string("No reply data: ") + what);
    return py::bytes(payload);
}

namespace {

// The confirmation codes a caller accepts: an integer, a text of hexadecimal
// digits (its first byte), or a collection of integers.
std::vector<std::uint8_t> accepted_codes(O confCode) {
    std::vector<std::uint8_t> codes;
    if (py::isinstance<py::str>(confCode)) {
        py::bytes raw = py::module_::import("builtins").attr("bytes"_n).attr("fromhex"_n)(confCode);
        byte_view v(raw);
        if (!v.span().empty()) codes.push_back(v.span()[0]);
        return codes;
    }
    auto add = [&](py::handle c) {
        // A code outside one byte can never match a reply.
        py::int_ number = as_index(c);
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (!overflow && 0 <= v && v <= 0xFF) codes.push_back(std::uint8_t(v));
    };
    if (PyIndex_Check(confCode.ptr()))
        add(confCode);
    else
        for (auto c : confCode) add(c);
    return codes;
}

std::string hex_dotted(view v) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += '.';
        out += digits[v[i] >> 4];
        out += digits[v[i] & 0x0F];
    }
    return out;
}

}  // namespace

py::tuple process_tmg_msg(O ret, O confCode, bool retPort) {
    std::optional<byte_view> v;
    byte_span tlg;
    if (PyBytes_Check(ret.ptr())) {
        tlg = bytes_span(py::reinterpret_borrow<py::bytes>(ret));
    } else {
        v.emplace(ret);
        tlg = v->span();
    }
    auto codes = accepted_codes(confCode);
    auto r = check_reply(tlg, codes, retPort);
    switch (r.fault) {
    case reply_fault::bad_format:
        driver_error("Invalid data format: " + hex_dotted(tlg));
    case reply_fault::wrong_length:
        driver_error("Wrong data length: " + std::to_string(r.received) + "/" +
                     std::to_string(r.expected) + " Bytes");
    case reply_fault::none:
        break;
    }
    if (!r.accepted) return py::make_tuple(py::none(), to_bytes(tlg.subspan(r.rest)), py::none());
    O port = r.has_port ? O(py::int_(r.port)) : O(py::none());
    return py::make_tuple(to_bytes(tlg.subspan(r.rest)), py::int_(r.code), port);
}

void raise_error_reply(O address, O request, O conf, O errStr, O iodd) {
    if (!errStr.is_none() && is_true(errStr)) driver_error(errStr);
    byte_view req(request), cv(conf);
    std::optional<std::uint8_t> request_port;
    if (req.span().size() > 4) request_port = req.span()[4];
    auto e = classify_error_reply(cv.span(), request_port);
    // An IO-Link error comes only with the request's own command; a reply of
    // any other is no error of this request's device.
    if (e.kind == error_kind::iolink &&
        (req.span().size() < 4 || !answers_with(req.span()[3], cv.span()[0])))
        e.kind = error_kind::unexpected;
    switch (e.kind) {
    case error_kind::master_error:
        driver_error(py::str("Unexpected master error code ") + py::str(address) + py::str(": ") +
                     py::str(py::int_(e.master_code)));
    case error_kind::unexpected:
        driver_error(py::str("Unexpected response ") + py::str(address) + py::str(": ") +
                     py::str(hex_dotted(cv.span())));
    case error_kind::iolink:
        break;
    }
    raise_ostrel("IOLinkException", py::make_tuple(e.iolink_code >> 8, e.iolink_code & 0xFF), iodd);
}

namespace {

// ---------------------------------------------------------------------------
// Construction

void init(O self, O baseDrv, O address, O options, O connect, O numPorts) {
    if (options.is_none()) options = py::dict();
    py::int_ retries(options.attr("get"_n)("connectRetries", 5));
    self.attr("_retries"_n) = retries < py::int_(1) ? py::int_(1) : retries;
    base_global("CommonMasterDriver")
        .attr("__init__"_n)(self, baseDrv, address, options, connect, numPorts);
    self.attr("_pdByteLenSupport"_n) = true;
    // The master-driver constructor leaves the mode caches empty; a master
    // that knows its port count from the start needs one entry per port.
    long long n = py::int_(numPorts).cast<long long>();
    for (const char *name : {"_portModes", "_dioModes"}) {
        if (static_cast<long long>(py::len(self.attr(name))) >= n) continue;
        py::list entries;
        for (long long i = 0; i < n; ++i) entries.append(py::none());
        self.attr(name) = entries;
    }
}

// ---------------------------------------------------------------------------
// Port numbering and the port command

O getDioPort(O self, O port) { return O(self.attr("numPorts"_n)) + port; }

// The master confirms a port command with its result byte. An error reply
// is the master refusing the command: it is raised as any exchange raises
// it, not handed back as if it were a result.
O setCommand(O self, O port, O cmd, O noLock) {
    auto request = port_command_request(u8(port, "port"), u8(cmd, "command"));
    exchange_args a;
    a.stat = self.attr("_getStat"_n)(port);
    a.raiseErr = py::bool_(false);
    a.noLock = noLock;
    auto triple = exchange(self, request, a);
    if (triple[0].is_none())
        raise_error_reply(self.attr("address"_n), to_bytes(request), triple[1], py::none(),
                          py::none());
    py::bytes payload(triple[0]);
    byte_view v(payload);
    if (v.span().empty()) return py::none();
    return py::int_(v.span()[0]);
}

void bind_abstract_hooks(py::handle cls) {
    using master_args = py::arg;
    def(cls, "_processTMGmsg", +[](O, O, O, O) -> O { raise_ostrel("NotImplementedAbstract"); },
        master_args("ret"), master_args("confCode"), master_args("retPort") = py::none());
    def(cls, "_processTMG",
        +[](O, O, O, O, O, O, O, O, O, O) -> O { raise_ostrel("NotImplementedAbstract"); },
        master_args("data"), master_args("stat"), master_args("confCode") = py::none(),
        master_args("wait") = 0.001, master_args("raiseErr") = true,
        master_args("errStr") = py::none(), master_args("iodd") = py::none(),
        master_args("retPort") = py::none(), master_args("noLock") = false);
    def(cls, "_sendTMGdata", +[](O, O, O) -> O { raise_ostrel("NotImplementedAbstract"); },
        master_args("data"), master_args("wait") = 0);
    def(cls, "_recvTMG", +[](O, O, O) -> O { raise_ostrel("NotImplementedAbstract"); },
        master_args("stat"), master_args("readStream") = false);
}

}  // namespace

void bind_tmg_core(py::handle cls) {
    using A = py::arg;
    def(cls, "__init__", &init, A("baseDrv"), A("address"), A("options"), A("connect"),
        A("numPorts"));
    def(cls, "_getDioPort", &getDioPort, A("port"));
    def(cls, "_checkPortRet", &check_port_ret, A("port"), A("rport"));
    def(cls, "_setCommand", &setCommand, A("port"), A("cmd"), A("noLock") = false);
    bind_abstract_hooks(cls);
}

void define_tmg_master(py::module_ &m) {
    py::object cls = m.attr("TmgMasterDriver"_n);
    bind_tmg_core(cls);
    bind_tmg_modes(cls);
    bind_tmg_config(cls);
    bind_tmg_ports(cls);
    bind_tmg_isdu(cls);
    bind_tmg_ds(cls);
    bind_tmg_dio(cls);
}

}  // namespace brevant::tmg
