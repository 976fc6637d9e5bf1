// Value and list tests, hex text and the M-sequence capability decoding.
#include "functions.hpp"

#include "core/hex.hpp"
#include "core/mseq.hpp"

namespace brevant::ostrel_mod {

py::object equals(py::object obj1, py::object obj2) {
    PyObject *r = PyObject_RichCompare(obj1.ptr(), obj2.ptr(), Py_EQ);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object notequals(py::object obj1, py::object obj2) {
    PyObject *r = PyObject_RichCompare(obj1.ptr(), obj2.ptr(), Py_NE);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object undefIfNone(py::object obj) {
    return obj.is_none() ? py::object(py::str("undefined")) : obj;
}

namespace {

// The digits of one element, as format(item, "02X") writes them.
void append_element(std::string &out, py::handle item) {
    if (PyLong_CheckExact(item.ptr())) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(item.ptr(), &overflow);
        if (!overflow) {
            core::append_hex2(out, v);
            return;
        }
    }
    PyObject *s = PyObject_Format(item.ptr(), py::str("02X").ptr());
    if (!s) throw py::error_already_set();
    out += py::reinterpret_steal<py::str>(s).cast<std::string>();
}

// bytes and bytearray as a span, without copying.
bool byte_span(py::handle arr, std::span<const std::uint8_t> &out) {
    if (PyBytes_Check(arr.ptr())) {
        out = {reinterpret_cast<const std::uint8_t *>(PyBytes_AS_STRING(arr.ptr())),
               static_cast<std::size_t>(PyBytes_GET_SIZE(arr.ptr()))};
        return true;
    }
    if (PyByteArray_Check(arr.ptr())) {
        out = {reinterpret_cast<const std::uint8_t *>(PyByteArray_AS_STRING(arr.ptr())),
               static_cast<std::size_t>(PyByteArray_GET_SIZE(arr.ptr()))};
        return true;
    }
    return false;
}

// A plain text as UTF-8, or false when it is a subclass or cannot be encoded.
bool plain_utf8(py::handle s, std::string_view &out) {
    if (!PyUnicode_CheckExact(s.ptr())) return false;
    Py_ssize_t n = 0;
    const char *p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!p) {
        PyErr_Clear();
        return false;
    }
    out = {p, static_cast<std::size_t>(n)};
    return true;
}

}  // namespace

py::object toHex(py::object arr, py::object pre) {
    std::string digits;
    std::span<const std::uint8_t> bytes;
    if (byte_span(arr, bytes)) {
        digits = core::hex_join(bytes, "");
    } else {
        for (auto item : py::iter(arr)) append_element(digits, item);
    }
    return pre + py::str(digits);
}

py::object toHexDelim(py::object arr, py::object delim) {
    std::span<const std::uint8_t> bytes;
    std::string_view sep;
    if (byte_span(arr, bytes) && plain_utf8(delim, sep)) return py::str(core::hex_join(bytes, sep));
    py::list pieces;
    for (auto item : py::iter(arr)) {
        std::string piece;
        append_element(piece, item);
        pieces.append(py::str(piece));
    }
    return delim.attr("join"_n)(pieces);
}

namespace {

// is_list's answer for what is no list of the interpreter's own, without
// importing numpy for it: until numpy is loaded no numpy array can exist, so
// with numpy installed the answer is False, as it would be once loaded.
// Otherwise `np` is read, which binds it (None when numpy cannot be
// imported); a bound `np`, one the user set included, holds.
py::object numpy_array_answer(py::module_ &m, py::handle obj) {
    static bool installed = false;  // an installed package stays installed
    PyObject *bound = PyDict_GetItemString(PyModule_GetDict(m.ptr()), "np");
    if (!bound && !PyDict_GetItemString(PyImport_GetModuleDict(), "numpy")) {
        if (!installed) {
            try {
                installed = !import("importlib.util"_n).attr("find_spec"_n)("numpy").is_none();
            } catch (py::error_already_set &e) {
                rethrow_unless_exception(e);
                // Whatever keeps it from being found decides when `np` is read.
            }
        }
        if (installed) return py::bool_(false);
    }
    py::object np = bound ? py::reinterpret_borrow<py::object>(bound) : py::object(m.attr("np"_n));
    if (py::bool_(np)) return py::bool_(py::isinstance(obj, np.attr("ndarray"_n)));
    return np;
}

}  // namespace

py::object is_list(py::object obj) {
    auto m = self_module();
    PyObject *p = obj.ptr();
    if (PyList_Check(p) || PyTuple_Check(p) || PyRange_Check(p) || PySet_Check(p) ||
        py::isinstance(obj, m.attr("array"_n).attr("array"_n)) || PyMemoryView_Check(p))
        return py::bool_(true);
    return numpy_array_answer(m, obj);
}

namespace {

template <typename Accept>
py::object is_list_of(py::handle obj, Accept accept) {
    if (!py::bool_(module_attr("is_list")(obj))) return py::bool_(false);
    for (auto item : py::iter(obj))
        if (!accept(item.ptr())) return py::bool_(false);
    return py::bool_(true);
}

}  // namespace

py::object is_int_list(py::object obj) {
    return is_list_of(obj, [](PyObject *p) { return PyLong_Check(p) || PyFloat_Check(p); });
}

py::object is_str_list(py::object obj) {
    return is_list_of(obj, [](PyObject *p) { return PyUnicode_Check(p); });
}

py::object is_list_none(py::object obj) {
    if (obj.is_none()) return py::bool_(true);
    return module_attr("is_list")(obj);
}

py::object parseMseqCapability(py::object mSeqCap, py::object pdIn, py::object pdOut) {
    namespace ms = core::mseq;
    // Only the low octet is read; a value without bit operations fails here.
    PyObject *low = PyNumber_And(mSeqCap.ptr(), py::int_(0xFF).ptr());
    if (!low) throw py::error_already_set();
    auto cap = static_cast<std::uint8_t>(py::reinterpret_steal<py::int_>(low).cast<int>());

    py::int_ zero(0), two(2);
    py::dict operate;
    if (pdIn.equal(zero) && pdOut.equal(zero)) {
        const ms::Type &t = ms::operate_without_pd[ms::operate_code(cap)];
        operate["type"] = t.type ? py::object(py::str(t.type)) : py::none();
        operate["IsduByteLength"] = t.type ? py::object(py::int_(t.isduLength)) : py::none();
    } else if (pdIn > two || pdOut > two) {
        operate["type"] = ms::operate_interleaved.type;
        operate["IsduByteLength"] = ms::operate_interleaved.isduLength;
    } else {
        // TYPE_2_n: n counts the process-data octets, with the output data
        // offset past the input-only types.
        py::int_ a(pdIn > zero ? 1 : 0), b(pdOut > zero ? 1 : 0);
        py::object n = pdIn + (pdOut + two + a) * b;
        operate["type"] = py::str(ms::type2_prefix) + py::str(n);
        operate["IsduByteLength"] = ms::type2_isdu_length;
    }

    const ms::PreoperateType &p = ms::preoperate[ms::preoperate_code(cap)];
    py::dict preoperate;
    preoperate["type"] = p.type;
    preoperate["IsduByteLength"] = p.isduLength;
    preoperate["MinRecoveryBitTime"] = p.minRecoveryBitTime;

    py::dict result;
    result["IsduSupport"] = py::bool_(ms::isdu_supported(cap));
    result["Operate"] = operate;
    result["Preoperate"] = preoperate;
    return result;
}

}  // namespace brevant::ostrel_mod
