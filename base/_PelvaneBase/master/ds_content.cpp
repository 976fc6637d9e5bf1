// IoddMasterDriver._encodeDS / _decodeDS: the object-layer side of the
// data-storage content list. The byte work is in core/ds_content; here Python
// values are checked and converted at the boundary.
#include "pelvanebase.hpp"

#include "core/ds_content.hpp"

#include <bit>
#include <string>

namespace brevant::pelvanebase {

namespace {

using core::byte_order;

[[noreturn]] void raise_struct_error(const std::string &text) {
    raise(global("struct").attr("error"_n), text);
}

// An integer field of the entry header, with the range rules of a packing
// format: "H" for the index, "B" for subindex and length.
unsigned long packed_field(py::handle value, unsigned long max, const char *fmt) {
    py::int_ number;
    try {
        number = as_index(value);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_TypeError)) throw;
        raise_struct_error("required argument is not an integer");
    }
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow || v < 0 || static_cast<unsigned long long>(v) > max)
        raise_struct_error(std::string("'") + fmt + "' format requires 0 <= number <= " +
                           std::to_string(max));
    return static_cast<unsigned long>(v);
}

// The byte order of the index field as the writer names it: a packing format
// for one unsigned 16-bit integer.
byte_order writer_order(py::handle endian) {
    if (py::isinstance<py::str>(endian)) {
        auto fmt = endian.cast<std::string>();
        if (fmt == "<H") return byte_order::little;
        if (fmt == ">H" || fmt == "!H") return byte_order::big;
        if (fmt == "H" || fmt == "@H" || fmt == "=H")
            return std::endian::native == std::endian::big ? byte_order::big : byte_order::little;
    }
    raise_ostrel("DriverException",
                 "Unsupported index format for data storage: " + py::repr(endian).cast<std::string>());
}

// The byte order of the index field as the reader names it.
byte_order reader_order(py::handle endian) {
    if (py::isinstance<py::str>(endian)) {
        auto name = endian.cast<std::string>();
        if (name == "little") return byte_order::little;
        if (name == "big") return byte_order::big;
    }
    raise_ostrel("DriverException",
                 "Unsupported byte order for data storage: " + py::repr(endian).cast<std::string>());
}

// Unpack one item of the index list into (index, subindex) the way a for
// statement with two targets does.
std::pair<py::object, py::object> unpack_pair(py::handle item) {
    PyObject *it = PyObject_GetIter(item.ptr());
    if (!it) {
        rethrow_unless_exception(py::error_already_set());
        raise(py::handle(PyExc_TypeError),
              std::string("cannot unpack non-iterable ") + Py_TYPE(item.ptr())->tp_name + " object");
    }
    auto iter = py::reinterpret_steal<py::iterator>(it);
    py::object values[2];
    int got = 0;
    for (; got < 2; ++got) {
        PyObject *next = PyIter_Next(it);
        if (!next) {
            if (PyErr_Occurred()) throw py::error_already_set();
            raise(py::handle(PyExc_ValueError),
                  "not enough values to unpack (expected 2, got " + std::to_string(got) + ")");
        }
        values[got] = py::reinterpret_steal<py::object>(next);
    }
    if (PyObject *extra = PyIter_Next(it)) {
        Py_DECREF(extra);
        raise(py::handle(PyExc_ValueError), "too many values to unpack (expected 2)");
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return {values[0], values[1]};
}

py::object IoddMasterDriver__decodeDS(py::object dsbytes, py::object endian) {
    byte_order order = reader_order(endian);
    byte_view view(dsbytes);
    auto content = view.span();
    auto decoded = core::decode_ds_content(content, order);
    if (decoded.error) {
        // The first number is the content length less 3: long-standing wording
        // of this message that callers and logs already know.
        auto have = static_cast<long long>(content.size()) - 3;
        raise_ostrel("DriverException", "Data storage too short: " + std::to_string(have) + "/" +
                                            std::to_string(decoded.error->end) + " Bytes");
    }
    py::list indexes;
    py::dict table;
    for (const auto &e : decoded.entries) {
        py::int_ index(e.index), subindex(e.subindex);
        indexes.append(py::make_tuple(index, subindex));
        py::dict inner;
        if (table.contains(index))
            inner = py::reinterpret_borrow<py::dict>(table[index]);
        else
            table[index] = inner;
        inner[subindex] = py::bytes(reinterpret_cast<const char *>(e.data.data()), e.data.size());
    }
    return py::make_tuple(indexes, table);
}

py::object IoddMasterDriver__encodeDS(py::object indexList, py::object dsdata, py::object endian) {
    byte_order order = writer_order(endian);
    std::vector<std::uint8_t> out;
    for (py::handle item : py::iter(indexList)) {
        auto [index, subindex] = unpack_pair(item);
        py::object data = dsdata[index][subindex];
        auto idx = packed_field(index, 0xFFFF, "H");
        auto sub = packed_field(subindex, 0xFF, "B");
        if (PyUnicode_Check(data.ptr()) || !PyObject_CheckBuffer(data.ptr()))
            raise(py::handle(PyExc_TypeError), std::string("can't concat ") +
                                                   Py_TYPE(data.ptr())->tp_name + " to bytes");
        byte_view view(data);
        if (view.span().size() > core::ds_max_entry_data)
            raise_struct_error("'B' format requires 0 <= number <= 255");
        core::append_ds_entry(out, static_cast<std::uint16_t>(idx), static_cast<std::uint8_t>(sub),
                              view.span(), order);
    }
    return py::bytes(reinterpret_cast<const char *>(out.data()), out.size());
}

}  // namespace

void define_ds_content(py::module_ &m) {
    py::object cls = m.attr("IoddMasterDriver"_n);
    def_static(cls, "_decodeDS", &IoddMasterDriver__decodeDS, py::arg("dsbytes"), py::arg("endian"));
    def_static(cls, "_encodeDS", &IoddMasterDriver__encodeDS, py::arg("indexList"),
               py::arg("dsdata"), py::arg("endian"));
}

}  // namespace brevant::pelvanebase
