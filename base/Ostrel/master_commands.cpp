// MasterCommands: the base of every master's set of vendor commands. A family
// adds its commands as public methods; the base lists them by name.
#include "records.hpp"

namespace brevant::ostrel_mod {

namespace {

void MasterCommands_init(py::object self, py::object master) {
    self.attr("_master"_n) = master;
    // The public names the object has now, sorted: what a derived class set
    // up before calling this constructor is listed, later additions are not.
    py::list names;
    for (auto name : import("builtins"_n).attr("dir"_n)(self)) {
        bool reserved = PyUnicode_Check(name.ptr()) &&
                        (PyUnicode_GET_LENGTH(name.ptr()) == 0 ||
                         PyUnicode_READ_CHAR(name.ptr(), 0) == '_' ||
                         PyUnicode_CompareWithASCIIString(name.ptr(), "has") == 0 ||
                         PyUnicode_CompareWithASCIIString(name.ptr(), "getNames") == 0);
        if (!reserved) names.append(name);
    }
    self.attr("_commands"_n) = py::tuple(names);
}

py::object MasterCommands_has(py::object self, py::object cmd) {
    for (auto name : self.attr("_commands"_n))
        if (cmd.equal(name)) return py::bool_(true);
    return py::bool_(false);
}

py::object MasterCommands_getNames(py::object self) { return self.attr("_commands"_n); }

py::object MasterCommands_repr(py::object self) {
    py::object master = self.attr("_master"_n);
    py::object text = py::str("<");
    if (py::bool_(master)) text = text + master.attr("driverName"_n)() + py::str(" ");
    return text + py::str("master commands>");
}

}  // namespace

void define_master_commands(py::module_ &m) {
    auto cls = define_class(m, "MasterCommands", py::tuple(),
                            "Base master commands.\n\n"
                            "Use :meth:`getNames` to get all available command names and\n"
                            ":meth:`has` to check whether a command is available.");
    def(cls, "__init__", &MasterCommands_init, py::arg("master") = py::none());
    def(cls, "has", &MasterCommands_has, py::arg("cmd"),
        "Returns true iff command cmd available.");
    def(cls, "getNames", &MasterCommands_getNames, "Returns tuple of command names.");
    def(cls, "__repr__", &MasterCommands_repr);
}

}  // namespace brevant::ostrel_mod
