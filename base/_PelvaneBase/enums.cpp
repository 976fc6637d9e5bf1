// The root enumerations: SubAccMode, MultiDataFunc, DrvEnum and DrvStrEnum.
//
// Enumerations are made by the interpreter's enum metaclass, so they behave as
// any enum does (iteration, lookup, pickling, format). Functions enter their
// namespace as descriptors (instance method or classmethod objects): a plain C
// function there would be taken for a member.
#include "pelvanebase.hpp"

namespace brevant::pelvanebase {

namespace {

template <typename Func, typename... Extra>
py::object instance_method(const char *owner, const char *name, Func &&f,
                           const Extra &...extra) {
    auto cf = make_function(owner, name, "self", std::forward<Func>(f), extra...);
    return py::reinterpret_steal<py::object>(PyInstanceMethod_New(cf.ptr()));
}

template <typename Func, typename... Extra>
py::object class_method(const char *owner, const char *name, Func &&f, const Extra &...extra) {
    auto cf = make_function(owner, name, "cls", std::forward<Func>(f), extra...);
    return import("builtins"_n).attr("classmethod"_n)(cf);
}

// DrvEnum: members print as their names, so log lines and option texts name them.
py::object DrvEnum_str(py::object self) { return self.attr("name"_n); }

// Derived enumerations override fromStr for further spellings and fall back
// to _fromStr; calling through the class keeps such overrides in reach.
py::object DrvEnum_fromStr(py::object cls, py::object name) {
    return cls.attr("_fromStr"_n)(name);
}

py::object DrvEnum__fromStr(py::object cls, py::object name) {
    try {
        py::object key = name.attr("upper"_n)();
        return cls[key];
    } catch (py::error_already_set &e) {
        rethrow_unless_exception(e);
        raise_in_context(PyExc_ValueError,
                         py::str(cls.attr("__name__"_n)) + py::str(" '") + py::str(name) +
                             py::str("' not defined"),
                         e);
    }
}

// DrvStrEnum: members print as their values.
py::object DrvStrEnum_str(py::object self) { return self.attr("value"_n); }

}  // namespace

void define_root_enums(py::module_ &m) {
    py::object Enum = m.attr("Enum"_n), IntEnum = m.attr("IntEnum"_n);

    py::dict sub_acc;
    sub_acc["NONE"] = 0;
    sub_acc["DIRECT"] = 1;
    sub_acc["INDIRECT_RECORD"] = 2;
    sub_acc["INDIRECT_ARRAY"] = 3;
    define_class(m, "SubAccMode", Enum,
                 "Sub index access mode.\n"
                 "NONE: no sub index access\n"
                 "DIRECT: direct sub index access\n"
                 "INDIRECT_RECORD: indirect (emulated) sub index access into a record\n"
                 "INDIRECT_ARRAY: indirect (emulated) sub index access into an array",
                 sub_acc);

    // Bits 0-1: level (master, device, raw); bits 2-3: direction; bits 4-5: data kind.
    constexpr int READ = 4, WRITE = 8, PROCESS_DATA = 16, DIGITAL_IO = 32;
    py::dict flags;
    flags["MASTER"] = 0;
    flags["DEVICE"] = 1;
    flags["RAW"] = 2;
    flags["READ"] = READ;
    flags["WRITE"] = WRITE;
    flags["PROCESS_DATA"] = PROCESS_DATA;
    flags["READ_PROCESS_DATA"] = PROCESS_DATA + READ;
    flags["WRITE_PROCESS_DATA"] = PROCESS_DATA + WRITE;
    flags["DIGITAL_IO"] = DIGITAL_IO;
    flags["READ_DIGITAL_INPUT"] = DIGITAL_IO + READ;
    flags["WRITE_DIGITAL_OUTPUT"] = DIGITAL_IO + WRITE;
    flags["RW_MASK"] = 0xFC;
    define_class(m, "MultiDataFunc", py::tuple(), "Multi data function", flags);

    py::dict drv_enum;
    drv_enum["__str__"] = instance_method("DrvEnum", "__str__", &DrvEnum_str);
    drv_enum["fromStr"] =
        class_method("DrvEnum", "fromStr", &DrvEnum_fromStr, py::arg("cls"), py::arg("name"));
    drv_enum["_fromStr"] =
        class_method("DrvEnum", "_fromStr", &DrvEnum__fromStr, py::arg("cls"), py::arg("name"));
    define_class(m, "DrvEnum", IntEnum, "Base driver enum class", drv_enum);

    py::dict drv_str_enum;
    drv_str_enum["__str__"] = instance_method("DrvStrEnum", "__str__", &DrvStrEnum_str);
    define_class(m, "DrvStrEnum", Enum, "Base driver str enum class", drv_str_enum);
}

}  // namespace brevant::pelvanebase
