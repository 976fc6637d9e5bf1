// Attribute-style access to a device's variables and system commands, and the
// view of its access locks. All three work through the host device object.
#include "records.hpp"

namespace brevant::ostrel_mod {

namespace {

// The host device object, read past the accessors' own attribute hooks: their
// __getattr__ would otherwise ask the device for a variable named "_ioc".
py::object ioc_of(py::handle self) {
    PyObject *r = PyObject_GenericGetAttr(self.ptr(), py::str("_ioc").ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

void store_ioc(py::handle self, py::handle talvox) {
    if (PyObject_GenericSetAttr(self.ptr(), py::str("_ioc").ptr(), talvox.ptr()) < 0)
        throw py::error_already_set();
}

// ---------------------------------------------------------------------------
// _IoddVarAccess

void VarAccess_init(py::object self, py::object talvox) { store_ioc(self, talvox); }

py::object VarAccess_dir(py::object self) {
    return ioc_of(self).attr("getVariableNames"_n)("sort"_a = true, "matlabNaming"_a = true);
}

py::object VarAccess_getattr(py::object self, py::object name) {
    return ioc_of(self).attr("read"_n)(name);
}

void VarAccess_setattr(py::object self, py::object name, py::object value) {
    py::object ioc = ioc_of(self);
    py::object code = ioc.attr("write"_n)(name, value);
    if (!code.equal(py::int_(0))) raise_write_error(ioc, code);
}

// ---------------------------------------------------------------------------
// _IoddSysAccess

constexpr int system_command_index = 2;

void SysAccess_init(py::object self, py::object talvox) { store_ioc(self, talvox); }

py::object SysAccess_dir(py::object self) {
    py::list names;
    for (auto name : py::iter(
             ioc_of(self).attr("getValueNames"_n)(system_command_index, "sort"_a = true)))
        names.append(_convertMatlabFieldName(py::reinterpret_borrow<py::object>(name),
                                             py::none(), py::bool_(false), py::bool_(false)));
    return names;
}

// A new callable per lookup; the command goes to the device only when it is
// called, through the host object the accessor holds at that moment.
py::object SysAccess_getattr(py::object self, py::object name) {
    py::object ioc = ioc_of(self);
    py::object value = ioc.attr("getValue"_n)(system_command_index, name);
    py::object text = ioc.attr("getValue"_n)(system_command_index, value);
    std::string doc = percent("System command %d (0x%X) : %s",
                                     py::make_tuple(value, value, text))
                          .cast<std::string>();
    py::options options;
    options.disable_function_signatures();
    py::object accessor = self, command = name;
    return py::cpp_function(
        [accessor, command]() -> py::object { return ioc_of(accessor).attr("sysCmd"_n)(command); },
        py::name("sysCmd"), py::doc(doc.c_str()));
}

void SysAccess_setattr(py::object, py::object, py::object) {
    raise_ostrel("TalvoxException", "Set attribute for system command accessor not allowed");
}

// ---------------------------------------------------------------------------
// AccessLocks: index 12 of the device, subindex 3 and 4

constexpr int access_locks_index = 12;
constexpr int parameterization_lock = 3;
constexpr int user_interface_lock = 4;

void AccessLocks_init(py::object self, py::object ioc) { self.attr("_ioc"_n) = ioc; }

py::object read_lock(py::handle self, int subindex) {
    return self.attr("_ioc"_n).attr("read"_n)(access_locks_index, subindex);
}

// A write the host answers with a non-zero error code failed: it is raised,
// never taken for success. None (no code) and 0 are success.
void write_lock(py::handle self, int subindex, py::handle value) {
    py::object ioc = self.attr("_ioc"_n);
    py::object code = ioc.attr("write"_n)(access_locks_index, subindex, value);
    bool error_code = PyLong_Check(code.ptr()) && !PyBool_Check(code.ptr()) &&
                      !code.equal(py::int_(0));
    if (error_code) raise_write_error(ioc, code);
}

py::object AccessLocks_getParam(py::object self) { return read_lock(self, parameterization_lock); }
void AccessLocks_setParam(py::object self, py::object value) {
    write_lock(self, parameterization_lock, value);
}
py::object AccessLocks_getUi(py::object self) { return read_lock(self, user_interface_lock); }
void AccessLocks_setUi(py::object self, py::object value) {
    write_lock(self, user_interface_lock, value);
}

py::object AccessLocks_repr(py::object self) {
    py::object value;
    try {
        value = self.attr("_ioc"_n).attr("read"_n)(access_locks_index);
    } catch (py::error_already_set &e) {
        if (!matches_ostrel(e, "TalvoxException")) throw;
        value = py::str(e.value());
    }
    py::dict text;
    text["AccessLocks"] = value;
    return json_text(text);
}

}  // namespace

void define_accessors(py::module_ &m) {
    using py::arg;
    auto var = define_class(m, "_IoddVarAccess", py::tuple(), "Variable access helper class.");
    def(var, "__init__", &VarAccess_init, arg("talvox"),
        "Constructor.\n\n:param talvox: the host device object");
    def(var, "__dir__", &VarAccess_dir);
    def(var, "__getattr__", &VarAccess_getattr, arg("name"), "Read variable.");
    def(var, "__setattr__", &VarAccess_setattr, arg("name"), arg("value"),
        "Write variable.\n\n:raises TalvoxException: on error");

    auto sys = define_class(m, "_IoddSysAccess", py::make_tuple(import("builtins"_n).attr("object"_n)),
                            "System command access helper class.");
    def(sys, "__init__", &SysAccess_init, arg("talvox"),
        "Constructor.\n\n:param talvox: the host device object");
    def(sys, "__dir__", &SysAccess_dir);
    def(sys, "__getattr__", &SysAccess_getattr, arg("name"));
    def(sys, "__setattr__", &SysAccess_setattr, arg("name"), arg("value"));
}

void define_access_locks(py::module_ &m) {
    auto cls = define_class(m, "AccessLocks", py::tuple(),
                            "Device access locks returned by :attr:`brevant.Talvox.Talvox.accessLocks`");
    def(cls, "__init__", &AccessLocks_init, py::arg("ioc"));
    def_property(cls, "localParameterizationLock", &AccessLocks_getParam, &AccessLocks_setParam,
                 "Local parameterization lock\n\n"
                 "True: Locked, the control elements of the device are disabled (write protection)\n"
                 "False: Unlocked");
    def_property(cls, "localUserInterfaceLock", &AccessLocks_getUi, &AccessLocks_setUi,
                 "Local user interface lock\n\n"
                 "True: Locked, the controls and displays on the device are disabled\n"
                 "False: Unlocked");
    def(cls, "__repr__", &AccessLocks_repr, "Returns the object data in JSON-format");
}

}  // namespace brevant::ostrel_mod
