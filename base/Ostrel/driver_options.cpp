// DriverOptions: the store of driver options, a dict from section name to
// section. Section names are matched without regard to case and with "_" for
// "-", and filed under their canonical names.
//
// Only item reading and writing, copy and reset are overridden: get, in,
// update and setdefault stay the plain dict operations and see the keys as
// stored. The overrides use the dict's own primitives on `self` for the same
// reason.
#include "ostrel.hpp"

namespace brevant::ostrel_mod {
namespace {

const char *const kDoc =
    "Driver options class for the driver options of the host (its `driverOptions`).\n"
    "\n"
    "A dictionary from section name to section, a dictionary of options. Valid section\n"
    "names are \"general\" and the names of the drivers the store is made for. Driver\n"
    "names are case-insensitive, and underscores may be used in place of minus signs\n"
    "(\"tmg_ip\" addresses \"TMG-IP\").";

py::object dict_get(py::handle self, py::handle key) {
    PyObject *value = PyDict_GetItemWithError(self.ptr(), key.ptr());
    if (!value && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(value);  // null when absent
}

bool dict_has(py::handle self, py::handle key) {
    int found = PyDict_Contains(self.ptr(), key.ptr());
    if (found < 0) throw py::error_already_set();
    return found != 0;
}

// The key as given when it is exactly a valid name, else its canonical name.
py::object canonical(py::object self, py::object key) {
    if (PySequence_Contains(self.attr("_driverNames"_n).ptr(), key.ptr()) == 1) return key;
    if (PyErr_Occurred()) throw py::error_already_set();
    return self.attr("_getName"_n)(key);
}

void DriverOptions_init(py::object self, py::object driverList, py::args content) {
    py::list names;
    names.append("general");
    for (auto drv : driverList) names.append(drv.attr("driverName"_n)());
    self.attr("_driverNames"_n) = py::tuple(names);
    py::list lower;
    for (auto name : names) lower.append(name.attr("lower"_n)());
    self.attr("_lowerNames"_n) = py::tuple(lower);
    if (py::len(content) > 0) self.attr("_setOptions"_n)(*content);
    self.attr("_default"_n) = self.attr("copy"_n)();
}

py::object DriverOptions_getValidNames(py::object self) { return self.attr("_driverNames"_n); }

py::object DriverOptions_copy(py::object self) {
    py::object deepcopy = ostrel().attr("copy"_n).attr("deepcopy"_n);
    py::object cls = py::type::of(self);
    py::object copied = cls.attr("__new__"_n)(cls);
    copied.attr("_driverNames"_n) = self.attr("_driverNames"_n);
    copied.attr("_lowerNames"_n) = self.attr("_lowerNames"_n);
    // The store made while constructing is the defaults itself: it has none.
    copied.attr("_default"_n) = deepcopy(attr_or(self, "_default"_n, py::none()));
    for (auto item : py::reinterpret_borrow<py::dict>(self))
        copied.attr("__setitem__"_n)(item.first, deepcopy(item.second));
    return copied;
}

void DriverOptions_reset(py::object self) {
    py::object deepcopy = ostrel().attr("copy"_n).attr("deepcopy"_n);
    self.attr("_setOptions"_n)(deepcopy(self.attr("_default"_n)));
}

py::object DriverOptions_getitem(py::object self, py::object key) {
    key = canonical(self, key);
    if (!dict_has(self, key)) self.attr("__setitem__"_n)(key, py::dict());
    py::object section = dict_get(self, key);
    if (!section) throw py::key_error();  // a section removed by __setitem__ of a subclass
    return section;
}

void DriverOptions_setitem(py::object self, py::object key, py::object value) {
    key = canonical(self, key);
    self.attr("_checkOptions"_n)(value);
    if (PyDict_SetItem(self.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

void DriverOptions_checkOptions(py::object options) {
    if (!PyDict_Check(options.ptr()))
        throw py::type_error("Invalid type. Driver options have to be dictionaries");
}

void DriverOptions_setOptions(py::object self, py::object value) {
    // Every test comes before the first change: all or nothing.
    self.attr("_checkOptions"_n)(value);
    py::list names, sections;
    for (auto key : value) names.append(self.attr("_getName"_n)(key));
    for (auto section : value.attr("values"_n)()) {
        self.attr("_checkOptions"_n)(section);
        sections.append(section);
    }
    PyDict_Clear(self.ptr());
    for (size_t i = 0; i < names.size(); ++i) self.attr("__setitem__"_n)(names[i], sections[i]);
}

[[noreturn]] void invalid_name(py::object self, py::object name) {
    py::object text = py::str("Invalid driver options name: '") + py::str(name) +
                      py::str("'. Valid names are: ") +
                      py::repr(py::tuple(self.attr("_driverNames"_n)));
    PyErr_SetObject(PyExc_ValueError, text.ptr());
    throw py::error_already_set();
}

py::object DriverOptions_getName(py::object self, py::object name) {
    if (!PyUnicode_Check(name.ptr())) invalid_name(self, name);
    py::object driverNames = self.attr("_driverNames"_n);
    py::object lowerNames = self.attr("_lowerNames"_n);
    py::object lower = name.attr("lower"_n)();
    for (py::object candidate : {lower, lower.attr("replace"_n)("_", "-")}) {
        py::ssize_t i = 0;
        for (auto known : lowerNames) {
            if (known.equal(candidate)) return driverNames[py::int_(i)];
            ++i;
        }
    }
    invalid_name(self, name);
}

}  // namespace

void define_driver_options(py::module_ &m) {
    auto cls = define_class(m, "DriverOptions", import("builtins"_n).attr("dict"_n), kDoc);
    def(cls, "__init__", &DriverOptions_init, py::arg("driverList"));
    def(cls, "getValidNames", &DriverOptions_getValidNames, "Get valid names for driver options");
    def(cls, "copy", &DriverOptions_copy,
        "Copy driver options.\n\nReturns:\n    DriverOptions: a copy of the driver options as "
        "a dictionary of dictionaries; nothing is shared with this store.");
    def(cls, "reset", &DriverOptions_reset,
        "Reset driver options to the content they were made with.\n\nUse "
        "`updateDriverOptions` of the host afterwards to bring the options into the active "
        "drivers.");
    def(cls, "__getitem__", &DriverOptions_getitem, py::arg("key"));
    def(cls, "__setitem__", &DriverOptions_setitem, py::arg("key"), py::arg("value"));
    def_static(cls, "_checkOptions", &DriverOptions_checkOptions, py::arg("options"));
    def(cls, "_setOptions", &DriverOptions_setOptions, py::arg("value"));
    def(cls, "_getName", &DriverOptions_getName, py::arg("name"));
}

}  // namespace brevant::ostrel_mod
