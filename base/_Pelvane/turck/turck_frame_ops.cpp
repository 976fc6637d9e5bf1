// TurckIpBaseDriver's stateless frame operations: building requests, checking
// replies, the CRC, text fields and the direct request builders. The byte work
// is the core's; this file only converts arguments and errors.
#include "turck.hpp"

namespace brevant::pelvane::turck_ip {

namespace tf = brevant::turck;

tf::Bytes to_octets(O value) {
    std::string s = py::bytes(import("builtins"_n).attr("bytes"_n)(value));
    return tf::Bytes(s.begin(), s.end());
}

py::bytes to_bytes(tf::View v) {
    return py::bytes(reinterpret_cast<const char *>(v.data()), v.size());
}

unsigned uint_arg(O value, unsigned max) {
    py::int_ v(import("operator"_n).attr("index"_n)(value));
    if (v < py::int_(0))
        raise(import("builtins"_n).attr("OverflowError"_n), "can't convert negative int to unsigned");
    if (v > py::int_(max)) raise(import("builtins"_n).attr("OverflowError"_n), "int too big to convert");
    return v.cast<unsigned>();
}

void frame_error(const char *exc, const tf::FrameError &e, O raw) {
    std::string text = py::repr(raw);
    std::string msg;
    switch (e.kind) {
    case tf::FrameError::Underrun: msg = "Data length underrrun: " + text; break;
    case tf::FrameError::InvalidData: msg = "Invalid data: " + text; break;
    case tf::FrameError::InvalidLength: msg = "Invalid data length: " + text; break;
    case tf::FrameError::ContentUnderrun: msg = "Content length underrrun: " + text; break;
    case tf::FrameError::InvalidContent: msg = "Invalid content: " + text; break;
    case tf::FrameError::InvalidChecksum: {
        std::uint8_t crc[2] = {static_cast<std::uint8_t>(e.expected & 0xFF),
                               static_cast<std::uint8_t>(e.expected >> 8)};
        msg = "Invalid checksum: " + text + " (expected " +
              std::string(py::repr(to_bytes(crc))) + ")";
        break;
    }
    }
    raise_ostrel(exc, msg);
}

namespace {

O frame(O idx, tf::View gom, O port, tf::View data) {
    std::uint8_t service = static_cast<std::uint8_t>(uint_arg(idx, 255));
    std::uint8_t p = gom.empty() ? 0 : static_cast<std::uint8_t>(uint_arg(port, 255));
    return to_bytes(frame_guard("CommException", py::none(),
                                [&] { return tf::build_request(service, gom, p, data); }));
}

O reqTcp(O idx, O gom, O port, O data) {
    tf::Bytes g = to_octets(gom);
    tf::Bytes d = to_octets(data);
    return frame(idx, g, port, d);
}

O decodeString(O data) {
    tf::Bytes d = to_octets(data);
    return to_bytes(tf::text_field(d)).attr("decode"_n)("utf-8", "strict");
}

O decodeTcp(O idx, O data, O hasGom, O retString) {
    std::uint8_t service = static_cast<std::uint8_t>(uint_arg(idx, 255));
    tf::Bytes raw = to_octets(data);
    O rawBytes = to_bytes(raw);
    tf::View payload = frame_guard("CommException", rawBytes,
                                   [&] { return tf::check_reply(raw, service, is_true(hasGom)); });
    if (is_true(retString)) return decodeString(to_bytes(payload));
    return to_bytes(payload);
}

O decodeTcpString(O idx, O data, O hasGom) { return decodeTcp(idx, data, hasGom, py::bool_(true)); }

O crc(O data) {
    tf::Bytes d = to_octets(data);
    return py::int_(tf::crc16(d));
}

O builtins_format(O value, O spec) { return import("builtins"_n).attr("format"_n)(value, spec); }

O reflectbitorder(O width, O value) {
    py::int_ w(import("operator"_n).attr("index"_n)(width));
    py::int_ v(import("operator"_n).attr("index"_n)(value));
    if (w < py::int_(0)) raise_ostrel("DriverException", "bit width must not be negative");
    if (w <= py::int_(64)) {
        unsigned wd = w.cast<unsigned>();
        // Only the low `width` bits take part, negative values included.
        O mask = (py::int_(1).attr("__lshift__"_n)(w)).attr("__sub__"_n)(1);
        std::uint64_t low = py::int_(v.attr("__and__"_n)(mask)).cast<std::uint64_t>();
        return py::int_(tf::reflect(wd, low));
    }
    // Wider than the core handles: the binary digits, padded and reversed.
    O mask = (py::int_(1).attr("__lshift__"_n)(w)).attr("__sub__"_n)(1);
    O digits = builtins_format(v.attr("__and__"_n)(mask), py::str("0") + py::str(w) + py::str("b"));
    return import("builtins"_n).attr("int"_n)(digits[py::slice(std::nullopt, std::nullopt, -1)], 2);
}

// Direct requests.

O pdRead(O port) { return frame(py::int_(tf::kSvcRead), tf::kGomPdIn, port, {}); }

O pdWrite(O port, O data) {
    tf::Bytes d = to_octets(data);
    return frame(py::int_(tf::kSvcWrite), tf::kGomPdOut, port, tf::pd_out_block(d));
}

O setName(O name) {
    std::string text = py::bytes(py::str(name).attr("encode"_n)("utf-8"));
    tf::Bytes d(text.begin(), text.end());
    d.push_back(0);
    return frame(py::int_(tf::kSvcWrite), tf::kGomName, py::int_(0), d);
}

tf::Bytes isdu_data(O port, O index, O subIdx, bool write, O data) {
    unsigned p = uint_arg(port, 254);
    unsigned i = uint_arg(index, 0xFFFF);
    auto s = static_cast<std::uint8_t>(uint_arg(subIdx, 255));
    tf::Bytes d = write ? to_octets(data) : tf::Bytes{};
    return tf::isdu_request(p, i, s, write, d);
}

O isduRequest(O port, O index, O subIdx) {
    return frame(py::int_(tf::kSvcWrite), tf::kGomIsdu, py::int_(0),
                 isdu_data(port, index, subIdx, false, py::none()));
}

O isduWrite(O port, O index, O subIdx, O data) {
    return frame(py::int_(tf::kSvcWrite), tf::kGomIsdu, py::int_(0),
                 isdu_data(port, index, subIdx, true, data));
}

O isduRead() { return frame(py::int_(tf::kSvcRead), tf::kGomIsdu, py::int_(0), {}); }

O decodeIsduRead(O data) {
    tf::Bytes raw = to_octets(data);
    O rawBytes = to_bytes(raw);
    auto r = frame_guard("CommException", rawBytes, [&] {
        return tf::isdu_result(tf::check_reply(raw, tf::kSvcRead, true));
    });
    if (!r.present) return py::make_tuple(py::bytes(), py::none(), py::none(), py::none());
    return py::make_tuple(to_bytes(r.value), r.port, r.index, r.subIdx);
}

O reqHttp(O gom, O data, O write) {
    tf::Bytes g = to_octets(gom);
    tf::Bytes d = to_octets(data);
    return to_bytes(frame_guard("CommException", py::none(),
                                [&] { return tf::object_block(g, d, is_true(write)); }));
}

// The base driver's `_reqHttp` is two operations under one name: through the
// class (or with object-address bytes) it builds an object request block;
// the inherited HTTP helpers call it on the driver with the method text first
// and must reach the HTTP transport's own request.
O reqHttpDispatch(py::args args, py::kwargs kwargs) {
    O http = global("HttpBaseDriver");
    py::tuple rest = args;
    if (!rest.empty() && py::isinstance(rest[0], http)) {
        py::tuple tail = rest[py::slice(1, std::nullopt, std::nullopt)];
        if ((!tail.empty() && py::isinstance<py::str>(tail[0])) || kwargs.contains("meth"))
            return http.attr("_reqHttp"_n)(*args, **kwargs);
        rest = tail;
    }
    O gom = rest.size() > 0 ? O(rest[0]) : (kwargs.contains("gom") ? O(kwargs["gom"]) : O());
    if (!gom) raise(import("builtins"_n).attr("TypeError"_n),
                    "_reqHttp() missing required argument: 'gom'");
    O data = rest.size() > 1 ? O(rest[1])
                             : (kwargs.contains("data") ? O(kwargs["data"]) : O(py::bytes()));
    O write = rest.size() > 2 ? O(rest[2])
                              : (kwargs.contains("write") ? O(kwargs["write"]) : O(py::bool_(true)));
    return reqHttp(gom, data, write);
}

}  // namespace

void define_turck_frame(py::module_ &m) {
    O cls = m.attr("TurckIpBaseDriver"_n);
    auto a = [](const char *n) { return py::arg(n); };
    O empty = py::bytes();
    def_static(cls, "_reqTcp", &reqTcp, a("idx"), a("gom") = empty, a("port") = 0,
               a("data") = empty);
    def_static(cls, "_decodeTcp", &decodeTcp, a("idx"), a("data"), a("hasGom") = true,
               a("retString") = false);
    def_static(cls, "_decodeTcpString", &decodeTcpString, a("idx"), a("data"),
               a("hasGom") = true);
    def_static(cls, "_decodeString", &decodeString, a("data"));
    def_static(cls, "_crc", &crc, a("data"));
    def_static(cls, "_reflectbitorder", &reflectbitorder, a("width"), a("value"),
               "Reflects the bit order of the given value according to the given bit width.\n\n"
               "        Args:\n"
               "            width (int): bitwidth\n"
               "            value (int): value to reflect\n"
               "        ");
    def_static(cls, "_pdRead", &pdRead, a("port"));
    def_static(cls, "_pdWrite", &pdWrite, a("port"), a("data"));
    def_static(cls, "_setName", &setName, a("name"));
    def_static(cls, "_isduRequest", &isduRequest, a("port"), a("index"), a("subIdx") = 0);
    def_static(cls, "_isduWrite", &isduWrite, a("port"), a("index"), a("subIdx"), a("data"));
    def_static(cls, "_isduRead", &isduRead);
    def_static(cls, "_decodeIsduRead", &decodeIsduRead, a("data"));
    def(cls, "_reqHttp", &reqHttpDispatch);
}

}  // namespace brevant::pelvane::turck_ip
