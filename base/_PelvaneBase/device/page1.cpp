// Pelvane's static codecs of direct parameter page 1 and its single fields.
// The octet work is in core/page1; here Python values are converted at the
// boundary and the results shaped into the dictionaries callers read.
//
// The decoders call one another directly, never through the class they were
// called on, so a family that redefines one codec leaves the others as they are.
#include "device/device_driver.hpp"

#include "core/page1.hpp"

#include <vector>

namespace brevant::device_driver {
namespace {

namespace page1 = core::page1;
using O = py::object;

// A field value as an integer. The interpreter's own conversion refuses a
// float or a text with its type error, as a bit operator on it would.
std::int64_t field(py::handle value) { return int_arg(value); }

// The octets of an ID field: a bytes-like slice as it stands, any other
// sequence element by element, each an integer from 0 to 255.
std::vector<std::uint8_t> octets_of(py::handle seq) {
    if (PyBytes_Check(seq.ptr()) || PyByteArray_Check(seq.ptr())) {
        std::string_view raw = PyBytes_Check(seq.ptr())
                                   ? std::string_view(PyBytes_AS_STRING(seq.ptr()),
                                                      PyBytes_GET_SIZE(seq.ptr()))
                                   : std::string_view(PyByteArray_AS_STRING(seq.ptr()),
                                                      PyByteArray_GET_SIZE(seq.ptr()));
        return {raw.begin(), raw.end()};
    }
    std::vector<std::uint8_t> out;
    for (auto item : seq) {
        std::int64_t v = field(item);
        if (v < 0 || v > 255) raise(py::handle(PyExc_ValueError), "bytes must be in range(0, 256)");
        out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
}

// The unsigned big-endian integer of page[begin:end].
O id_field(O page, std::size_t begin, std::size_t end) {
    O slice = page[py::slice(static_cast<py::ssize_t>(begin), static_cast<py::ssize_t>(end), 1)];
    auto octets = octets_of(slice);
    auto v = page1::read_be(octets);
    if (!v) raise(py::handle(PyExc_ValueError), "identifier field longer than 8 octets");
    return py::int_(*v);
}

py::dict pd_length_dict(const page1::pd_length &pd, bool withSio) {
    py::dict d;
    d["Type"] = pd.type;
    d["Byte Length"] = pd.byte_length;
    if (withSio) d["SIO Supported"] = py::bool_(pd.sio);
    return d;
}

py::dict pd_length_of(py::handle value, bool isPdIn) {
    return pd_length_dict(page1::decode_pd_length(field(value)), isPdIn);
}

// (milliseconds or None or -1, text)
py::tuple cycle_time_pair(py::handle value) {
    auto ct = page1::decode_cycle_time(field(value));
    O ms = ct.what == page1::cycle_time::kind::none       ? O(py::none())
           : ct.what == page1::cycle_time::kind::reserved ? O(py::int_(-1))
                                                          : O(py::float_(ct.ms));
    return py::make_tuple(ms, ct.text);
}

py::str cycle_time_text(py::handle value) {
    return py::str(page1::decode_cycle_time(field(value)).text);
}

py::str iol_revision(py::handle value) { return py::str(page1::decode_iol_revision(field(value))); }

O mseq_capability(py::handle value, O pdIn, O pdOut) {
    return ostrel().attr("parseMseqCapability"_n)(value, pdIn, pdOut);
}

// ---------------------------------------------------------------------------
// The static methods

// The simulated device names the SIO flag `single`; both names set it.
O encodePdLength(O pdLen, O sio, O single) {
    if (!is_true(pdLen)) return py::int_(0);
    auto bits = field(pdLen);
    auto value = page1::encode_pd_length(bits, is_true(sio) || is_true(single));
    if (!value)
        raise_ostrel("DriverException",
                     percent("Process data length %d bits cannot be stated in a length byte "
                             "(0 to %d bits)",
                             py::make_tuple(bits, page1::pd_max_bits)));
    return py::int_(*value);
}

O parsePdLength(O pdLen, O isPdIn) {
    auto pd = page1::decode_pd_length(field(pdLen));
    return py::make_tuple(pd_length_dict(pd, is_true(isPdIn)), pd.bit_length);
}

O parseCycleTime(O cycleTime) { return cycle_time_text(cycleTime); }

O parseCycleTimeMs(O cycleTime) { return cycle_time_pair(cycleTime); }

O parseIolRev(O val) { return iol_revision(val); }

O toStr(O obj) {
    if (py::isinstance<py::str>(obj)) return obj;
    return obj.attr("decode"_n)();
}

O parseDirectParameterPage(O page, O subIdx) {
    // A text stands for its octets, one character each.
    if (PyUnicode_Check(page.ptr())) {
        Py_ssize_t n = PyUnicode_GetLength(page.ptr());
        py::list codes(n);
        for (Py_ssize_t i = 0; i < n; ++i)
            codes[i] = py::int_(PyUnicode_ReadChar(page.ptr(), i));
        page = codes;
    }
    auto at = [&page](std::size_t i) { return O(page[py::int_(i)]); };

    if (subIdx.equal(py::int_(0))) {
        py::dict pdIn = pd_length_of(at(page1::pd_in), true);
        py::dict pdOut = pd_length_of(at(page1::pd_out), false);
        py::tuple master_cycle = cycle_time_pair(at(page1::master_cycle_time));

        py::dict p1;
        p1["Device ID"] = id_field(page, page1::device_id, page1::device_id_end);
        p1["Vendor ID"] = id_field(page, page1::vendor_id, page1::vendor_id_end);
        p1["IO-Link Version ID"] = iol_revision(at(page1::iol_revision));
        p1["Master Cycle Time"] = master_cycle[1];
        p1["Min Cycle Time"] = cycle_time_text(at(page1::min_cycle_time));
        p1["Process Data Input Length"] = pdIn;
        p1["Process Data Output Length"] = pdOut;
        p1["Frame Capability"] =
            mseq_capability(at(page1::mseq_capability), pdIn["Byte Length"], pdOut["Byte Length"]);
        return py::make_tuple(p1, pdIn["Byte Length"], pdOut["Byte Length"], master_cycle[0]);
    }

    // One octet read with subindex n: the page field at offset n - 1.
    O v = at(0);
    auto is = [&subIdx](std::size_t offset) { return subIdx.equal(py::int_(offset + 1)); };
    if (is(page1::master_cycle_time) || is(page1::min_cycle_time)) return cycle_time_text(v);
    if (is(page1::mseq_capability)) return mseq_capability(v, py::int_(0), py::int_(0));
    if (is(page1::iol_revision)) return iol_revision(v);
    if (is(page1::pd_in)) return pd_length_of(v, true);
    if (is(page1::pd_out)) return pd_length_of(v, false);
    return v;
}

}  // namespace

void define_page1_codecs(py::object cls) {
    auto A = [](const char *name) { return py::arg(name); };
    def_static(cls, "encodePdLength", &encodePdLength, A("pdLen"), A("sio") = false,
               A("single") = false);
    def_static(cls, "parsePdLength", &parsePdLength, A("pdLen"), A("isPdIn") = false);
    def_static(cls, "parseCycleTime", &parseCycleTime, A("cycleTime"));
    def_static(cls, "parseCycleTimeMs", &parseCycleTimeMs, A("cycleTime"));
    def_static(cls, "parseIolRev", &parseIolRev, A("val"));
    def_static(cls, "toStr", &toStr, A("obj"));
    def_static(cls, "parseDirectParameterPage", &parseDirectParameterPage, A("page"),
               A("subIdx") = 0);
}

}  // namespace brevant::device_driver
