// Matlab field names and argument values, dictionary key renaming and depth.
#include "functions.hpp"

#include "core/matlab_name.hpp"

namespace brevant::ostrel_mod {

namespace {

std::u32string code_points(py::handle s) {
    PyObject *p = s.ptr();
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(p) < 0) throw py::error_already_set();
#endif
    int kind = PyUnicode_KIND(p);
    const void *data = PyUnicode_DATA(p);
    Py_ssize_t n = PyUnicode_GET_LENGTH(p);
    std::u32string out(static_cast<std::size_t>(n), U'\0');
    for (Py_ssize_t i = 0; i < n; ++i) out[i] = PyUnicode_READ(kind, data, i);
    return out;
}

py::str from_code_points(const std::u32string &s) {
    PyObject *r = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, s.data(),
                                            static_cast<Py_ssize_t>(s.size()));
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(r);
}

// Calls `fn(key, value)` for each item of `adict.items()`, in its order.
template <typename Fn>
void for_items(py::handle adict, Fn fn) {
    for (auto item : py::iter(adict.attr("items"_n)())) {
        py::tuple kv(py::reinterpret_borrow<py::object>(item));
        if (kv.size() != 2) throw py::value_error("dictionary item is not a (key, value) pair");
        fn(kv[0], kv[1]);
    }
}

// Nested dictionaries may refer to themselves: deep recursion ends in the
// interpreter's RecursionError, not in a C stack overflow.
struct RecursionGuard {
    explicit RecursionGuard(const char *where) {
        if (Py_EnterRecursiveCall(where)) throw py::error_already_set();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard &) = delete;
    RecursionGuard &operator=(const RecursionGuard &) = delete;
};

std::size_t count_alnum(const std::u32string &s) {
    std::size_t n = 0;
    for (char32_t c : s) n += Py_UNICODE_ISALNUM(static_cast<Py_UCS4>(c)) ? 1 : 0;
    return n;
}

}  // namespace

py::object _convertToAscii(py::object aName) {
    if (!PyUnicode_Check(aName.ptr())) {
        PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute 'replace'",
                     Py_TYPE(aName.ptr())->tp_name);
        throw py::error_already_set();
    }
    return from_code_points(core::matlab::to_ascii(code_points(aName)));
}

py::object _convertMatlabFieldName(py::object aName, py::object subIdx, py::object index,
                                   py::object dot) {
    py::object name = aName;
    if (PyTuple_Check(name.ptr()) && PyTuple_GET_SIZE(name.ptr()) == 2 &&
        !PyUnicode_Check(PyTuple_GET_ITEM(name.ptr(), 0))) {
        // An (index, subindex) pair.
        py::tuple pair(name);
        name = py::str("index_") + py::str(pair[0]) + py::str("_") + py::str(pair[1]);
    } else if (!PyUnicode_Check(name.ptr())) {
        name = py::str(name);
    }
    std::u32string given = code_points(name);
    for (char32_t &c : given)
        if (c == U'\\') c = U'_';
    std::string converted = core::matlab::field_name(given, py::bool_(index), py::bool_(dot));

    // Fall back to the subindex name when the conversion lost nearly every
    // letter and digit of the name (a name written in another script).
    if (py::bool_(subIdx)) {
        std::size_t kept = 0;
        for (char c : converted) kept += core::matlab::is_ascii_alnum(c) ? 1 : 0;
        if (count_alnum(given) > 2 && kept <= 2) return py::str("subIdx_") + py::str(subIdx);
    }
    return py::str(converted);
}

py::object _dictMatlabReplace(py::object aDict, py::object index, py::object dot) {
    py::dict out;
    for_items(aDict, [&](py::object key, py::object value) {
        if (PyDict_Check(value.ptr())) {
            RecursionGuard guard(" while converting nested dictionary keys");
            value = _dictMatlabReplace(value, index, dot);
        }
        out[_convertMatlabFieldName(key, py::none(), index, dot)] = value;
    });
    return out;
}

py::object isMatlabNaming(py::object recordFieldNaming) {
    py::object lower = recordFieldNaming.attr("lower"_n)();
    py::str original("original"), matlab("matlab");
    if (!lower.equal(original) && !lower.equal(matlab))
        raise_ostrel("TalvoxException", py::str("Invalid record field naming: ") + recordFieldNaming);
    return py::reinterpret_steal<py::object>([&] {
        PyObject *r = PyObject_RichCompare(lower.ptr(), original.ptr(), Py_NE);
        if (!r) throw py::error_already_set();
        return r;
    }());
}

py::object matlabConvert(py::object args) {
    py::object passed = args;
    auto list_if_tuple = [&] {
        if (PyTuple_Check(args.ptr())) args = py::list(args);
    };
    auto to_int = [](py::handle f) {
        PyObject *r = PyNumber_Long(f.ptr());
        if (!r) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(r);
    };
    py::object array_type = module_attr("array").attr("array"_n);
    py::object is_list_fn = module_attr("is_list");

    Py_ssize_t i = 0;
    for (auto item_h : py::iter(passed)) {
        py::object item = py::reinterpret_borrow<py::object>(item_h);
        if (PyFloat_Check(item.ptr())) {
            list_if_tuple();
            args[py::int_(i)] = to_int(item);
        } else if (py::bool_(is_list_fn(item))) {
            if (py::isinstance(item, array_type)) {
                list_if_tuple();
                item = py::list(item);
                args[py::int_(i)] = item;
            }
            Py_ssize_t j = 0;
            for (auto value : py::iter(item)) {
                if (PyFloat_Check(value.ptr())) {
                    list_if_tuple();
                    item[py::int_(j)] = to_int(value);
                }
                ++j;
            }
        }
        ++i;
    }
    if (PyList_Check(args.ptr())) return py::tuple(args);
    return args;
}

py::object dict_depth(py::object d) {
    if (!PyDict_Check(d.ptr())) return py::int_(0);
    if (PyDict_GET_SIZE(d.ptr()) == 0) return py::int_(1);
    py::object self = module_attr("dict_depth");
    py::list depths;
    for (auto value : py::iter(d.attr("values"_n)())) {
        RecursionGuard guard(" while measuring dictionary depth");
        depths.append(self(value));
    }
    return py::int_(1) + import("builtins"_n).attr("max"_n)(depths);
}

py::object dictReplace(py::object adict, py::object old, py::object new_, py::object strip) {
    py::dict out;
    bool do_strip = py::bool_(strip);
    for_items(adict, [&](py::object key, py::object value) {
        if (do_strip) key = key.attr("strip"_n)(strip);
        out[key.attr("replace"_n)(old, new_)] = value;
    });
    return out;
}

py::object dictRename(py::object adict, py::object old, py::object new_) {
    py::dict out;
    for_items(adict, [&](py::object key, py::object value) {
        py::object pos;
        try {
            pos = old.attr("index"_n)(key);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_ValueError)) throw;  // not listed: the key keeps its name
        }
        out[pos ? py::object(new_[pos]) : key] = value;
    });
    return out;
}

py::object dictRenameCapitals(py::object adict) {
    py::dict out;
    py::object pattern = module_attr("re").attr("compile"_n)("(.)([A-Z])");
    py::str repl("\\1 \\2");
    for_items(adict, [&](py::object key, py::object value) {
        py::object first = key[py::int_(0)].attr("upper"_n)();
        py::object rest = key[py::slice(1, std::nullopt, std::nullopt)];
        out[first + pattern.attr("sub"_n)(repl, rest)] = value;
    });
    return out;
}

}  // namespace brevant::ostrel_mod
