// Shared helpers of the four extension modules.
//
// Every class of the package is a real Python class, made at module load the
// way a class statement makes it: the metaclass of its bases is resolved, its
// namespace is prepared by that metaclass and the class is created from it.
// Method bodies are C++ functions bound into the class; instance state lives in
// the instance `__dict__`, so subclasses, mixins and outside assignment behave
// exactly as they would for a class written in Python.
//
// Binding style: write a method body as a free function taking `py::object`
// (first parameter `self`) and returning `py::object` or `void`, and bind the
// function pointer. Functions of one signature share one template
// instantiation, which keeps compile times low as the code grows.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdarg>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brevant {

namespace py = pybind11;
using namespace pybind11::literals;

// ---------------------------------------------------------------------------
// Modules

// Import a module by its absolute name; once loaded, a look-up in sys.modules.
inline py::module_ import(const char *name) {
    py::str key(name);
    if (PyObject *mod = PyImport_GetModule(key.ptr())) {
        if (mod != Py_None) return py::reinterpret_steal<py::module_>(mod);
        // A module blocked in sys.modules (None): the import system's own
        // ImportError below.
        Py_DECREF(mod);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::module_::import(name);
}

// The package that holds `module` ("brevant.base" for "brevant.base.Ostrel").
inline std::string package_of(py::handle module) {
    auto name = py::str(module.attr("__name__")).cast<std::string>();
    auto dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(0, dot);
}

// Import a sibling module of the package that holds `module`.
inline py::module_ import_sibling(py::handle module, const char *sibling) {
    auto pkg = package_of(module);
    return import((pkg.empty() ? std::string(sibling) : pkg + "." + sibling).c_str());
}

// Optional packages bound on first read instead of at load, so that a host
// that never uses them never pays for importing them. Installs the module's
// `__getattr__` (and `__dir__`): reading `name` imports `dotted` and binds the
// package, or None when its import raises an ImportError, in the module; any
// other error of the import reaches the reader and nothing is bound.
//
//     bind_on_first_read(m, {{"np", "numpy"}});
struct LazyImport {
    const char *name;
    const char *dotted;
};

inline void bind_on_first_read(py::module_ &m, std::initializer_list<LazyImport> lazy) {
    std::vector<std::pair<std::string, std::string>> names;
    for (auto &l : lazy) names.emplace_back(l.name, l.dotted);
    auto module_name = py::str(m.attr("__name__")).cast<std::string>();
    // The functions find their module through sys.modules: a module that held
    // itself through them would be a reference cycle.
    m.attr("__getattr__") = py::cpp_function(
        [names, module_name](py::str attr) -> py::object {
            auto wanted = attr.cast<std::string>();
            for (auto &[name, dotted] : names) {
                if (name != wanted) continue;
                py::object value;
                try {
                    value = import(dotted.c_str());
                } catch (py::error_already_set &e) {
                    if (!e.matches(PyExc_ImportError)) throw;
                    value = py::none();
                }
                import(module_name.c_str()).attr(name.c_str()) = value;
                return value;
            }
            PyErr_Format(PyExc_AttributeError, "module '%s' has no attribute '%U'",
                         module_name.c_str(), attr.ptr());
            throw py::error_already_set();
        },
        py::name("__getattr__"), py::arg("name"));
    m.attr("__dir__") = py::cpp_function(
        [names, module_name]() {
            py::list out(import(module_name.c_str()).attr("__dict__").attr("keys")());
            for (auto &[name, dotted] : names) {
                py::str key(name);
                if (!out.contains(key)) out.append(key);
            }
            out.attr("sort")();
            return out;
        },
        py::name("__dir__"));
}

// The utility module; every other module reaches it by name.
inline py::module_ ostrel() { return import("brevant.base.Ostrel"); }

// A module built for one interpreter version only warns when another loads it.
inline void warn_on_interpreter_mismatch(py::handle module) {
    auto vi = import("sys").attr("version_info");
    int major = vi.attr("major").cast<int>(), minor = vi.attr("minor").cast<int>();
    if (major != PY_MAJOR_VERSION || minor != PY_MINOR_VERSION) {
        auto text = "module " + py::str(module.attr("__name__")).cast<std::string>() +
                    " was built for Python " + std::to_string(PY_MAJOR_VERSION) + "." +
                    std::to_string(PY_MINOR_VERSION) + " but is loaded by Python " +
                    std::to_string(major) + "." + std::to_string(minor);
        if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) < 0)
            throw py::error_already_set();
    }
}

// Entry point of an extension module with multi-phase initialisation.
//
//     BREVANT_MODULE(Ostrel, m) { ...module body... }
//
// Unlike PYBIND11_MODULE, an error raised by the body reaches the importer
// unchanged (a missing required package fails the import with that package's
// own import error), and an interpreter of another version loads the module
// with a warning (warn_on_interpreter_mismatch) instead of refusing it.
#if PY_VERSION_HEX >= 0x030C0000
#define BREVANT_MODULE_EXTRA_SLOTS \
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#else
#define BREVANT_MODULE_EXTRA_SLOTS
#endif
namespace detail {

// Run a module body; an error reaches the importer unchanged. 0 or -1.
inline int run_module_body(PyObject *pm, void (*warn)(py::handle),
                           void (*body)(py::module_ &)) {
    try {
        auto m = py::reinterpret_borrow<py::module_>(pm);
        warn(m);
        body(m);
        return 0;
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_ImportError, e.what());
    }
    return -1;
}

// Create slot of a module initialised once per process: a re-import after the
// module was taken out of sys.modules hands back the module already built.
inline PyObject *create_once(PyObject *initialised, PyObject *spec) {
    if (initialised) return Py_NewRef(initialised);
    PyObject *name = PyObject_GetAttrString(spec, "name");
    if (!name) return nullptr;
    PyObject *mod = PyModule_NewObject(name);
    Py_DECREF(name);
    return mod;
}

// Exec slot of such a module. `initialised` holds, for the life of the
// process and on purpose, the module object built; a failed load leaves
// nothing behind, so the next import starts afresh.
inline int exec_once(PyObject *&initialised, PyObject *pm, const char *name,
                     void (*warn)(py::handle), void (*body)(py::module_ &)) {
    if (initialised) {
        if (initialised == pm) return 0;
        PyErr_Format(PyExc_RuntimeError,
                     "Module '%s' has already been imported. Re-initialisation is not "
                     "supported.",
                     name);
        return -1;
    }
    initialised = Py_NewRef(pm);
    if (run_module_body(pm, warn, body) == 0) return 0;
    Py_CLEAR(initialised);
    return -1;
}

}  // namespace detail

#define BREVANT_MODULE(name, variable)                                                   \
    static void brevant_body_##name(::pybind11::module_ &);                              \
    static int brevant_exec_##name(PyObject *pm) {                                       \
        return ::brevant::detail::run_module_body(                                       \
            pm, &::brevant::warn_on_interpreter_mismatch, &brevant_body_##name);         \
    }                                                                                    \
    extern "C" PYBIND11_EXPORT PyObject *PyInit_##name() {                               \
        static PyModuleDef_Slot slots[] = {                                              \
            {Py_mod_exec, reinterpret_cast<void *>(&brevant_exec_##name)},               \
            BREVANT_MODULE_EXTRA_SLOTS{0, nullptr}};                                     \
        static PyModuleDef def = {PyModuleDef_HEAD_INIT, #name, nullptr, 0, nullptr,     \
                                  slots, nullptr, nullptr, nullptr};                     \
        return PyModuleDef_Init(&def);                                                   \
    }                                                                                    \
    void brevant_body_##name(::pybind11::module_ &variable)

// As BREVANT_MODULE, for a module whose body runs once per process: importing
// it anew after it was taken out of sys.modules hands back the module object
// already built, and running its initialisation on another module object
// fails. `warn` is the version check to run first.
#define BREVANT_MODULE_ONCE(name, variable, warn)                                        \
    static void brevant_body_##name(::pybind11::module_ &);                              \
    static PyObject *brevant_once_##name = nullptr;                                      \
    static PyObject *brevant_create_##name(PyObject *spec, PyModuleDef *) {              \
        return ::brevant::detail::create_once(brevant_once_##name, spec);                \
    }                                                                                    \
    static int brevant_exec_##name(PyObject *pm) {                                       \
        return ::brevant::detail::exec_once(brevant_once_##name, pm, #name, (warn),      \
                                            &brevant_body_##name);                       \
    }                                                                                    \
    extern "C" PYBIND11_EXPORT PyObject *PyInit_##name() {                               \
        static PyModuleDef_Slot slots[] = {                                              \
            {Py_mod_create, reinterpret_cast<void *>(&brevant_create_##name)},           \
            {Py_mod_exec, reinterpret_cast<void *>(&brevant_exec_##name)},               \
            BREVANT_MODULE_EXTRA_SLOTS{0, nullptr}};                                     \
        static PyModuleDef def = {PyModuleDef_HEAD_INIT, #name, nullptr, 0, nullptr,     \
                                  slots, nullptr, nullptr, nullptr};                     \
        return PyModuleDef_Init(&def);                                                   \
    }                                                                                    \
    void brevant_body_##name(::pybind11::module_ &variable)

// ---------------------------------------------------------------------------
// Classes

// Make a class the way a class statement does (types.new_class: metaclass
// resolution, __prepare__, then metaclass(name, bases, namespace)) and bind it
// in `scope`, a module or an outer class. `items` enter the namespace in their
// order before the class is created: class constants, and enumeration members
// for an enum metaclass.
// `bases` is a tuple of classes, or one class.
inline py::object define_class(py::handle scope, const char *name, py::object bases,
                               const char *doc, py::dict items = py::dict()) {
    if (!py::isinstance<py::tuple>(bases)) bases = py::make_tuple(bases);
    std::string module, qualname;
    if (PyModule_Check(scope.ptr())) {
        module = py::str(scope.attr("__name__"));
        qualname = name;
    } else {
        module = py::str(scope.attr("__module__"));
        qualname = py::str(scope.attr("__qualname__")).cast<std::string>() + "." + name;
    }
    py::cpp_function body([&](py::object ns) {
        ns["__module__"] = module;
        ns["__qualname__"] = qualname;
        if (doc) ns["__doc__"] = doc;
        for (auto item : items) ns[item.first] = item.second;
    });
    py::object cls = import("types").attr("new_class")(name, bases, py::dict(), body);
    py::setattr(scope, name, cls);
    return cls;
}

// An enumeration: a class of the enum metaclass `base` with integer members
// in the given order.
struct EnumMember {
    const char *name;
    long long value;
};

inline py::object define_enum(py::handle scope, const char *name, py::object base,
                              const char *doc, std::initializer_list<EnumMember> members) {
    py::dict items;
    for (const auto &mb : members) items[mb.name] = mb.value;
    return define_class(scope, name, std::move(base), doc, items);
}

// Bind an instance method. `extra` are pybind11 annotations (py::arg, doc
// text). `self` is bound implicitly and must not be named in `extra`. The
// binding helpers give each function exactly its documentation text, without
// pybind11's signature line.
template <typename Func, typename... Extra>
void def(py::handle cls, const char *name, Func &&f, const Extra &...extra) {
    // pybind11 treats a function named __init__ as a constructor of its own
    // classes; ours are plain Python classes, so the constructor is bound as an
    // ordinary method under another internal name.
    const char *fname = std::string_view(name) == "__init__" ? "__init" : name;
    py::options options;
    options.disable_function_signatures();
    py::cpp_function cf(std::forward<Func>(f), py::name(fname), py::is_method(cls), extra...);
    py::setattr(cls, name, cf);
}

// Bind a static method.
template <typename Func, typename... Extra>
void def_static(py::handle cls, const char *name, Func &&f, const Extra &...extra) {
    py::options options;
    options.disable_function_signatures();
    py::cpp_function cf(std::forward<Func>(f), py::name(name), extra...);
    py::setattr(cls, name, import("builtins").attr("staticmethod")(cf));
}

// Bind a class method; the function's first parameter is the class.
template <typename Func, typename... Extra>
void def_classmethod(py::handle cls, const char *name, Func &&f, const Extra &...extra) {
    py::options options;
    options.disable_function_signatures();
    py::cpp_function cf(std::forward<Func>(f), py::name(name), extra...);
    py::setattr(cls, name, import("builtins").attr("classmethod")(cf));
}

// Bind a property with a getter and no setter.
template <typename Get>
void def_property(py::handle cls, const char *name, Get &&get, const char *doc = nullptr) {
    py::options options;
    options.disable_function_signatures();
    py::cpp_function fget(std::forward<Get>(get), py::name(name));
    py::setattr(cls, name,
                import("builtins").attr("property")(fget, py::none(), py::none(),
                                                    doc ? py::object(py::str(doc)) : py::none()));
}

// Bind a property with a getter and a setter of the same name.
template <typename Get, typename Set>
void def_property(py::handle cls, const char *name, Get &&get, Set &&set,
                  const char *doc = nullptr) {
    py::options options;
    options.disable_function_signatures();
    py::cpp_function fget(std::forward<Get>(get), py::name(name));
    py::cpp_function fset(std::forward<Set>(set), py::name(name));
    py::setattr(cls, name,
                import("builtins").attr("property")(fget, fset, py::none(),
                                                    doc ? py::object(py::str(doc)) : py::none()));
}

// ---------------------------------------------------------------------------
// Errors

// Raise an exception of the Python class `type`, made with `args`.
template <typename... Args>
[[noreturn]] void raise(py::handle type, Args &&...args) {
    py::object exc = type(std::forward<Args>(args)...);
    PyErr_SetObject(type.ptr(), exc.ptr());
    throw py::error_already_set();
}

// Raise an exception class of the utility module by name.
template <typename... Args>
[[noreturn]] void raise_ostrel(const char *type, Args &&...args) {
    raise(ostrel().attr(type), std::forward<Args>(args)...);
}

// ---------------------------------------------------------------------------
// Logging

// The registered host object, CommonDriverManager.iodd; None before a host
// registered itself.
inline py::object host() { return ostrel().attr("CommonDriverManager").attr("iodd"); }

// The host's logger: CommonDriverManager.iodd._logger.
inline py::object host_logger() { return host().attr("_logger"); }

// Log printf-style through a level method of `logger` ("debug", "error", ...):
// the format and its arguments are passed apart, so a dropped message costs no
// formatting and outside text is never taken as a format.
template <typename... Args>
void log_to(py::handle logger, const char *level, const char *fmt, Args &&...args) {
    logger.attr(level)(fmt, std::forward<Args>(args)...);
}

// Log through the host's logger; without a registered host, nothing.
template <typename... Args>
void log(const char *level, const char *fmt, Args &&...args) {
    py::object iodd = host();
    if (iodd.is_none()) return;
    log_to(iodd.attr("_logger"), level, fmt, std::forward<Args>(args)...);
}

// ---------------------------------------------------------------------------
// Small conveniences

// The truth value of `obj`, as `if obj:` tests it.
inline bool is_true(py::handle obj) {
    int truth = PyObject_IsTrue(obj.ptr());
    if (truth < 0) throw py::error_already_set();
    return truth != 0;
}

// The interpreter's printf-style formatting, `fmt % args` (`args` a tuple or
// one value). Outside text only ever goes in as an argument.
inline py::object percent(py::handle fmt, py::handle args) {
    PyObject *r = PyNumber_Remainder(fmt.ptr(), args.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// `fmt % args` with a format of our own, as text.
inline py::str percent(const char *fmt, py::handle args) {
    return py::str(percent(py::str(fmt), args));
}

// Indented JSON text (4 blanks, non-ASCII kept), the text form of records,
// drivers and statistics; through Ostrel's `json`, looked up at the call.
inline py::object json_text(py::handle obj) {
    return ostrel().attr("json").attr("dumps")(obj, "indent"_a = 4, "ensure_ascii"_a = false);
}

// Holds a threading lock for a scope. Acquiring goes through the interpreter,
// so waiting releases the GIL; a failed release never throws out of the
// destructor.
class LockHold {
public:
    explicit LockHold(py::object lock) : lock_(std::move(lock)) { lock_.attr("acquire")(); }
    ~LockHold() {
        try {
            lock_.attr("release")();
        } catch (py::error_already_set &e) {
            e.discard_as_unraisable("releasing a lock");
        }
    }
    LockHold(const LockHold &) = delete;
    LockHold &operator=(const LockHold &) = delete;

private:
    py::object lock_;
};

}  // namespace brevant
