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

#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>
#include <algorithm>
#include <iterator>

namespace brevant {

namespace py = pybind11;
using namespace pybind11::literals;

// ---------------------------------------------------------------------------
// Names

// A name spelled in the source, as an interned Python string made once per
// spelling: `obj.attr("connected"_n)`. The interpreter's per-type attribute
// cache and its dictionaries match interned names by identity, so a lookup
// through one hits where a name built afresh at each call (`attr("...")`)
// misses and walks the whole MRO. The string is immutable and holds no state;
// it lives as long as the process, like the interpreter's own interned names.
// Made under the GIL, so no guard is needed; a failure is not cached.
template <std::size_t N>
struct name_text {
    char text[N];
    constexpr name_text(const char (&s)[N]) {
        for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
    }
};

template <name_text S>
inline py::handle operator""_n() {
    static PyObject *name = nullptr;
    if (!name) {
        name = PyUnicode_InternFromString(S.text);
        if (!name) throw py::error_already_set();
    }
    return name;
}

// ---------------------------------------------------------------------------
// Calls

// `obj.<name>(args...)`, with `name` interned ("x"_n): the method is found as
// the interpreter finds it (an attribute of the instance first) but no bound
// method and no argument tuple are made for the call, which on an exchange's
// or a stream's path add up. Arguments that are not Python objects are
// converted as pybind11 converts them.
template <typename T>
py::object as_object(T &&value) {
    if constexpr (py::detail::is_pyobject<std::decay_t<T>>::value)
        return py::reinterpret_borrow<py::object>(value);
    else
        return py::cast(std::forward<T>(value));
}

template <typename... A>
py::object call_method(py::handle obj, py::handle name, A &&...args) {
    py::object held[] = {py::reinterpret_borrow<py::object>(obj),
                         as_object(std::forward<A>(args))...};
    PyObject *argv[sizeof...(A) + 1];
    for (std::size_t i = 0; i <= sizeof...(A); ++i) argv[i] = held[i].ptr();
    PyObject *result = PyObject_VectorcallMethod(name.ptr(), argv, sizeof...(A) + 1, nullptr);
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// `callable(args...)` by position, without an argument tuple.
template <typename... A>
py::object call(py::handle callable, A &&...args) {
    py::object held[] = {py::object(), as_object(std::forward<A>(args))...};
    PyObject *argv[sizeof...(A) + 1];
    for (std::size_t i = 0; i <= sizeof...(A); ++i) argv[i] = held[i].ptr();
    PyObject *result = PyObject_Vectorcall(
        callable.ptr(), argv + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// ---------------------------------------------------------------------------
// Interrupts

// For a handler that answers an error with a default, a log line, a retry
// or an error of its own: an error that is no Exception (KeyboardInterrupt,
// SystemExit) is not a failure of the step but the caller's request to
// stop, and goes on as it is, at once. The first statement of such a handler.
inline void rethrow_unless_exception(const py::error_already_set &e) {
    if (!e.matches(PyExc_Exception)) throw e;
}

// Optional attributes, as Python's `getattr(obj, name, default)` and
// `hasattr` look them up: only an AttributeError means the attribute is
// absent. Whatever else the look-up raises (a Ctrl-C inside a property of a
// serial line, an HTTP response or a host's object) goes on to the caller.
// pybind11's own `py::getattr` with a default and `py::hasattr` clear every
// error, a KeyboardInterrupt included; use these in their place.
//
// The attribute, or a null object when it is absent; an attribute missing
// from an instance or a class costs no exception object.
inline py::object attr_if_any(py::handle obj, py::handle name) {
    PyObject *value = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
    int found = PyObject_GetOptionalAttr(obj.ptr(), name.ptr(), &value);
#else
    int found = _PyObject_LookupAttr(obj.ptr(), name.ptr(), &value);
#endif
    if (found < 0) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}
inline py::object attr_if_any(py::handle obj, const char *name) {
    return attr_if_any(obj, py::str(name));
}
template <typename Name>
py::object attr_or(py::handle obj, Name &&name, py::handle fallback) {
    py::object value = attr_if_any(obj, std::forward<Name>(name));
    return value ? value : py::reinterpret_borrow<py::object>(fallback);
}
template <typename Name>
bool has_attr(py::handle obj, Name &&name) {
    return static_cast<bool>(attr_if_any(obj, std::forward<Name>(name)));
}

// ---------------------------------------------------------------------------
// Modules

// Import a module by its absolute name; once loaded, a look-up in sys.modules.
inline py::module_ import(py::handle name) {
    if (PyObject *mod = PyImport_GetModule(name.ptr())) {
        if (mod != Py_None) return py::reinterpret_steal<py::module_>(mod);
        // A module blocked in sys.modules (None): the import system's own
        // ImportError below.
        Py_DECREF(mod);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    PyObject *mod = PyImport_Import(name.ptr());
    if (!mod) throw py::error_already_set();
    return py::reinterpret_steal<py::module_>(mod);
}
inline py::module_ import(const char *name) { return import(py::str(name)); }

// The package that holds `module` ("brevant.base" for "brevant.base.Ostrel").
inline std::string package_of(py::handle module) {
    auto name = py::str(module.attr("__name__"_n)).cast<std::string>();
    auto dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(0, dot);
}

// Import a sibling module of the package that holds `module`.
inline py::module_ import_sibling(py::handle module, const char *sibling) {
    auto pkg = package_of(module);
    return import((pkg.empty() ? std::string(sibling) : pkg + "." + sibling).c_str());
}

// The utility module; every other module reaches it by name.
inline py::module_ ostrel() { return import("brevant.base.Ostrel"_n); }

// A module built for one interpreter version only warns when another loads it.
inline void warn_on_interpreter_mismatch(py::handle module) {
    auto vi = import("sys"_n).attr("version_info"_n);
    int major = vi.attr("major"_n).cast<int>(), minor = vi.attr("minor"_n).cast<int>();
    if (major != PY_MAJOR_VERSION || minor != PY_MINOR_VERSION) {
        auto text = "module " + py::str(module.attr("__name__"_n)).cast<std::string>() +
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
    // A body makes a few thousand objects that all live on, so the cyclic
    // collector's passes during it would find nothing to free yet walk
    // every object made so far: it is paused for the body (the bodies of
    // sibling modules imported from it included) and set back as it was.
    struct collector_paused {
        int was = PyGC_Disable();
        ~collector_paused() {
            if (was) PyGC_Enable();
        }
    } paused;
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
        module = py::str(scope.attr("__name__"_n));
        qualname = name;
    } else {
        module = py::str(scope.attr("__module__"_n));
        qualname = py::str(scope.attr("__qualname__"_n)).cast<std::string>() + "." + name;
    }
    py::cpp_function body([&](py::object ns) {
        ns["__module__"] = module;
        ns["__qualname__"] = qualname;
        if (doc) ns["__doc__"] = doc;
        for (auto item : items) ns[item.first] = item.second;
    });
    py::object cls = import("types"_n).attr("new_class"_n)(name, bases, py::dict(), body);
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

// Every function bound through the helpers below behaves as a function of the
// same parameters written in Python would:
// - it carries its text signature ("read(self, port, index, subIdx=0)") in
//   the interpreter's own form at the head of its internal documentation, so
//   `inspect.signature` and `__text_signature__` work while `__doc__` stays
//   exactly the documentation text;
// - a call that does not fit its parameters raises the TypeError the
//   interpreter raises for such a call ("A.read() missing 1 required
//   positional argument: 'index'"). pybind11's own message would show the text
//   form of every argument, and the text form of a driver may ask its master.
//   A function whose parameters all take any Python object is marked so
//   that pybind11 answers an unfitting call with NotImplemented instead of
//   its message, and is entered through checked_dispatch, which turns that
//   answer into the interpreter's error; a fitting call passes straight
//   through. Other functions get a catch-all overload after the real one,
//   which pybind11 tries only once the real one has failed.
namespace detail {

// How a function's parameters take their arguments.
enum class arguments {
    any_object,  // every parameter takes any object as it comes
    checked,     // some parameter takes only objects of one type (py::str, ...)
    converted,   // some parameter converts its argument to a C++ value
};

// What the error of an unfitting call needs to know of the function.
struct call_shape {
    std::string name;      // as Python spells it ("__init__", "read")
    std::string qualname;  // "Class.read", or "read" for a module function
    std::string params;    // the parameters, every default written as None
    arguments kind = arguments::any_object;
};

// A default value as the text signature writes it: its text form where that
// is a literal the interpreter reads back; for a member of an enumeration of
// ours, its name as the function's module reaches it ("Cls.Mode.DISABLED",
// which inspect reads back when the member is a number or a text); else
// "...", as a default with no such text (range(16, 25), a shared object).
inline std::string default_text(py::handle value, py::handle scope) {
    PyTypeObject *type = Py_TYPE(value.ptr());
    std::string text = py::repr(value).cast<std::string>();
    if (value.is_none() || type == &PyBool_Type || type == &PyLong_Type ||
        type == &PyUnicode_Type || type == &PyBytes_Type)
        return text;
    try {
        import("ast"_n).attr("literal_eval"_n)(text);
        return text;
    } catch (py::error_already_set &e) {
        rethrow_unless_exception(e);
    }
    try {
        if (scope && py::isinstance(value, import("enum"_n).attr("Enum"_n))) {
            py::object module = import("sys"_n).attr("modules"_n)[PyModule_Check(scope.ptr())
                                                                  ? scope.attr("__name__"_n)
                                                                  : scope.attr("__module__"_n)];
            std::string name = py::str(py::type::handle_of(value).attr("__qualname__"_n))
                                   .cast<std::string>() +
                               "." + py::str(value.attr("name"_n)).cast<std::string>();
            if (import("builtins"_n).attr("eval"_n)(name, module.attr("__dict__"_n)).is(value))
                return name;
        }
    } catch (py::error_already_set &e) {
        rethrow_unless_exception(e);
    }
    return "...";
}

// The parameter list of a bound function from its pybind11 record: the text
// signature's list, and the same list with every default None. `first` names
// the leading parameter when the binding gave no names ("self", "cls").
// False when some parameter has no name: such a function gets no signature.
inline bool parameter_lists(const py::detail::function_record &rec, const char *first,
                            std::string &signature, std::string &plain) {
    bool named = true;
    const size_t count = rec.nargs - rec.has_args - rec.has_kwargs;
    auto add = [&](const std::string &text, const std::string &plain_text) {
        if (!signature.empty()) {
            signature += ", ";
            plain += ", ";
        }
        signature += text;
        plain += plain_text;
    };
    for (size_t i = 0; i < count; ++i) {
        if (i == rec.nargs_pos) add(rec.has_args ? "*args" : "*", rec.has_args ? "*args" : "*");
        const py::detail::argument_record *arg = i < rec.args.size() ? &rec.args[i] : nullptr;
        std::string name;
        if (arg && arg->name && *arg->name) {
            name = arg->name;
        } else if (i == 0 && first) {
            name = first;
        } else {
            named = false;
            name = "arg" + std::to_string(i);
        }
        if (arg && arg->value)
            add(name + "=" + default_text(arg->value, rec.scope), name + "=None");
        else
            add(name, name);
        if (i + 1 == rec.nargs_pos_only) add("/", "/");
    }
    if (rec.has_args && rec.nargs_pos >= count) add("*args", "*args");
    if (rec.has_kwargs) add("**kwargs", "**kwargs");
    return named;
}

// Raise the TypeError of a call of `shape` with `args` and `kwargs` when they
// do not fit its parameters; return when they do. The interpreter itself binds
// the arguments to a function of the same parameters, so the text is exactly
// its own; it never looks at the arguments' values.
inline void check_call(const call_shape &shape, py::handle args, py::handle kwargs) {
    py::dict ns;
    import("builtins"_n).attr("exec"_n)("def " + shape.name + "(" + shape.params + "): pass", ns);
    py::object probe = ns[shape.name.c_str()];
    probe.attr("__qualname__"_n) = shape.qualname;
    probe(*args, **kwargs);
}

// The catch-all overload's body: the error of a call that did not fit.
[[noreturn]] inline void raise_call_error(const call_shape &shape, const py::tuple &args,
                                          const py::dict &kwargs) {
    check_call(shape, args, kwargs);
    // The arguments fit the parameters. A function that converts arguments to
    // C++ values leaves them to the real overload's converting pass.
    if (shape.kind == arguments::converted) throw py::reference_cast_error();
    // Else an argument of a type the function does not take: named by its type only.
    std::string types;
    for (auto arg : args) types += (types.empty() ? "" : ", ") + std::string(py::str(
                                       py::type::handle_of(arg).attr("__name__"_n)));
    for (auto item : kwargs)
        types += (types.empty() ? "" : ", ") + std::string(py::str(item.first)) + "=" +
                 std::string(py::str(py::type::handle_of(item.second).attr("__name__"_n)));
    PyErr_SetString(PyExc_TypeError,
                    (shape.qualname + "(): incompatible argument types (" + types + ")").c_str());
    throw py::error_already_set();
}

using fastcall = PyObject *(*)(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);

// pybind11's own entry of every function (the same for all).
inline fastcall &pybind11_dispatcher() {
    static fastcall dispatcher = nullptr;
    return dispatcher;
}

// The shapes of the functions entered through checked_dispatch, by pybind11
// record. Functions live as long as their module; so do their shapes.
inline std::unordered_map<const void *, call_shape> &call_shapes() {
    static std::unordered_map<const void *, call_shape> shapes;
    return shapes;
}

// True when a call with `given` positional arguments and no keywords fills
// every parameter of `rec`, the rest from defaults.
inline bool fits_by_position(const py::detail::function_record &rec, size_t given) {
    if (rec.has_args || rec.has_kwargs || rec.nargs_pos != rec.nargs || given > rec.nargs)
        return false;
    for (size_t i = given; i < rec.nargs; ++i)
        if (i >= rec.args.size() || !rec.args[i].value) return false;
    return true;
}

// Entry of a function whose parameters all take any object. The common call,
// arguments by position only, goes to the function directly; any other goes
// through pybind11's dispatcher, which answers NotImplemented when the
// arguments do not fit (the function was marked so): that becomes the error.
inline PyObject *checked_dispatch(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                  PyObject *kwnames) {
    const auto *rec = py::detail::function_record_ptr_from_PyObject(self);
    if (!kwnames && fits_by_position(*rec, static_cast<size_t>(nargs))) {
        py::handle result;
        try {
            py::detail::function_call call(*rec, nargs > 0 ? args[0] : nullptr);
            for (size_t i = 0; i < rec->nargs; ++i) {
                call.args.push_back(i < static_cast<size_t>(nargs) ? args[i]
                                                                   : rec->args[i].value);
                call.args_convert.push_back(true);
            }
            py::detail::loader_life_support guard{};
            result = rec->impl(call);
        } catch (py::error_already_set &e) {
            e.restore();
            return nullptr;
#ifdef __GLIBCXX__
        } catch (abi::__forced_unwind &) {
            throw;
#endif
        } catch (...) {
            py::detail::try_translate_exceptions();
            return nullptr;
        }
        if (result.ptr() != PYBIND11_TRY_NEXT_OVERLOAD) {
            if (!result && !PyErr_Occurred())
                PyErr_SetString(PyExc_TypeError,
                                "Unable to convert function return value to a Python type");
            return result.ptr();
        }
    }
    PyObject *result = pybind11_dispatcher()(self, args, nargs, kwnames);
    if (result != Py_NotImplemented) return result;
    Py_DECREF(result);
    try {
        py::tuple positional(nargs);
        for (Py_ssize_t i = 0; i < nargs; ++i)
            positional[i] = py::reinterpret_borrow<py::object>(args[i]);
        py::dict keywords;
        for (Py_ssize_t i = 0; kwnames && i < PyTuple_GET_SIZE(kwnames); ++i)
            keywords[PyTuple_GET_ITEM(kwnames, i)] = py::handle(args[nargs + i]);
        raise_call_error(call_shapes().at(rec), positional, keywords);
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (...) {
        py::detail::try_translate_exceptions();
    }
    return nullptr;
}

// Give a function just made by pybind11 its text signature and its error for
// unfitting calls. `owner` is the qualified name of its class ("" for a module
// function), `name` its Python name, `first` as for parameter_lists. Returns
// the parameter list of the signature, empty when some parameter has no name.
inline std::string finish_function(py::handle func, const std::string &owner, const char *name,
                            const char *first, arguments kind) {
    py::handle cfunc = py::detail::get_function(func);
    auto *rec = py::detail::function_record_ptr_from_PyObject(PyCFunction_GET_SELF(cfunc.ptr()));
    call_shape shape{name, owner.empty() ? std::string(name) : owner + "." + name, {}, kind};
    std::string signature;
    bool named = parameter_lists(*rec, first, signature, shape.params);

    // Special methods other than the constructor may answer NotImplemented
    // themselves: they take the catch-all overload.
    std::string_view view(name);
    bool special = view.size() > 4 && view.substr(0, 2) == "__" && view != "__init__" &&
                   view.substr(view.size() - 2) == "__";
    auto meth = reinterpret_cast<fastcall>(reinterpret_cast<void (*)()>(rec->def->ml_meth));
    if (!pybind11_dispatcher()) pybind11_dispatcher() = meth;
    if (kind == arguments::any_object && !special && meth == pybind11_dispatcher()) {
        rec->is_operator = true;
        rec->def->ml_meth = reinterpret_cast<PyCFunction>(
            reinterpret_cast<void (*)()>(&checked_dispatch));
        call_shapes()[rec] = std::move(shape);
    } else {
        auto fallback = [shape](py::args args, py::kwargs kwargs) -> py::object {
            raise_call_error(shape, args, kwargs);
        };
        if (rec->is_method)
            py::cpp_function(fallback, py::name(rec->name), py::is_method(rec->scope),
                             py::sibling(func));
        else
            py::cpp_function(fallback, py::name(rec->name), py::scope(rec->scope),
                             py::sibling(func));
    }

    // The documentation after the overload: pybind11 rewrites it on each one.
    std::string doc = rec->doc ? rec->doc : "";
    if (named) doc = std::string(rec->name) + "(" + signature + ")\n--\n\n" + doc;
    auto *object = reinterpret_cast<PyCFunctionObject *>(cfunc.ptr());
    std::free(const_cast<char *>(PYBIND11_PYCFUNCTION_GET_DOC(object)));
    PYBIND11_PYCFUNCTION_SET_DOC(object,
                                 doc.empty() ? nullptr : PYBIND11_COMPAT_STRDUP(doc.c_str()));
    return named ? signature : std::string();
}

// Give a class the signature of its constructor, less `self`, so that
// inspect.signature(cls) works. The interpreter reads a class's text signature
// from the head of its internal documentation, which for a class made like
// ours is not the text that __doc__ shows.
inline void set_class_signature(py::handle cls, const std::string &init_params) {
    auto *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
    bool self_only = init_params == "self";
    if (!(type->tp_flags & Py_TPFLAGS_HEAPTYPE) ||
        (!self_only && init_params.rfind("self, ", 0) != 0))
        return;
    std::string params = self_only ? std::string() : init_params.substr(6);
    std::string_view name(type->tp_name);
    name = name.substr(name.rfind('.') + 1);
    // A constructor bound again replaces the signature of the one before.
    std::string_view rest(type->tp_doc ? type->tp_doc : "");
    auto end = rest.find(")\n--\n\n");
    if (rest.substr(0, name.size() + 1) == std::string(name) + "(" && end != rest.npos)
        rest.remove_prefix(end + 6);
    std::string doc = std::string(name) + "(" + params + ")\n--\n\n" + std::string(rest);
    auto *copy = static_cast<char *>(PyObject_Malloc(doc.size() + 1));
    if (!copy) throw std::bad_alloc();
    std::memcpy(copy, doc.c_str(), doc.size() + 1);
    PyObject_Free(const_cast<char *>(type->tp_doc));
    type->tp_doc = copy;
}

// How the parameters of `Func` take their arguments.
template <typename A>
constexpr bool takes_any_object = std::is_same_v<A, py::object> || std::is_same_v<A, py::handle> ||
                                  std::is_same_v<A, py::args> || std::is_same_v<A, py::kwargs>;

template <typename Sig>
struct arguments_of;
template <typename R, typename... A>
struct arguments_of<R(A...)> {
    static constexpr arguments value =
        (takes_any_object<py::detail::intrinsic_t<A>> && ...) ? arguments::any_object
        : (py::detail::is_pyobject<py::detail::intrinsic_t<A>>::value && ...)
            ? arguments::checked
            : arguments::converted;
};

template <typename Func>
constexpr arguments arguments_kind() {
    using F = std::remove_cv_t<std::remove_reference_t<Func>>;
    if constexpr (std::is_pointer_v<F>)
        return arguments_of<std::remove_pointer_t<F>>::value;
    else
        return arguments_of<py::detail::function_signature_t<F>>::value;
}

inline std::string qualname_of(py::handle cls) {
    return py::str(cls.attr("__qualname__"_n)).cast<std::string>();
}

}  // namespace detail

// Make a function with the behaviour above, to bind by hand where the helpers
// below do not fit (an enumeration's namespace before its class exists).
// `owner` is the qualified name of the class it goes into, or "".
template <typename Func, typename... Extra>
py::cpp_function make_function(const std::string &owner, const char *name, const char *first,
                               Func &&f, const Extra &...extra) {
    constexpr auto kind = detail::arguments_kind<Func>();
    py::options options;
    options.disable_function_signatures();
    py::cpp_function cf(std::forward<Func>(f), py::name(name), extra...);
    detail::finish_function(cf, owner, name, first, kind);
    return cf;
}

// Bind an instance method. `extra` are pybind11 annotations (py::arg, doc
// text). `self` is bound implicitly and must not be named in `extra`. The
// binding helpers give each function exactly its documentation text, without
// pybind11's signature line.
template <typename Func, typename... Extra>
void def(py::handle cls, const char *name, Func &&f, const Extra &...extra) {
    constexpr auto kind = detail::arguments_kind<Func>();
    // pybind11 treats a function named __init__ as a constructor of its own
    // classes; ours are plain Python classes, so the constructor is bound as an
    // ordinary method under another internal name.
    const char *fname = std::string_view(name) == "__init__" ? "__init" : name;
    py::options options;
    options.disable_function_signatures();
    py::cpp_function cf(std::forward<Func>(f), py::name(fname), py::is_method(cls), extra...);
    auto params = detail::finish_function(cf, detail::qualname_of(cls), name, "self", kind);
    if (fname != name) detail::set_class_signature(cls, params);
    py::setattr(cls, name, cf);
}

// Bind a static method.
template <typename Func, typename... Extra>
void def_static(py::handle cls, const char *name, Func &&f, const Extra &...extra) {
    auto cf = make_function(detail::qualname_of(cls), name, nullptr, std::forward<Func>(f),
                            py::scope(cls), extra...);
    py::setattr(cls, name, import("builtins"_n).attr("staticmethod"_n)(cf));
}

// Bind a class method; the function's first parameter is the class.
template <typename Func, typename... Extra>
void def_classmethod(py::handle cls, const char *name, Func &&f, const Extra &...extra) {
    auto cf = make_function(detail::qualname_of(cls), name, "cls", std::forward<Func>(f),
                            py::scope(cls), extra...);
    py::setattr(cls, name, import("builtins"_n).attr("classmethod"_n)(cf));
}

// Bind a function of a module.
template <typename Func, typename... Extra>
void def_function(py::module_ &m, const char *name, Func &&f, const Extra &...extra) {
    auto cf = make_function("", name, nullptr, std::forward<Func>(f), py::scope(m), extra...);
    m.add_object(name, cf, true);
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
    auto module_name = py::str(m.attr("__name__"_n)).cast<std::string>();
    // The functions find their module through sys.modules: a module that held
    // itself through them would be a reference cycle.
    def_function(m, "__getattr__",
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
        py::arg("name"));
    def_function(m, "__dir__",
        [names, module_name]() {
            py::list out(import(module_name.c_str()).attr("__dict__"_n).attr("keys"_n)());
            for (auto &[name, dotted] : names) {
                py::str key(name);
                if (!out.contains(key)) out.append(key);
            }
            out.attr("sort"_n)();
            return out;
        });
}

// Bind a property with a getter and no setter.
template <typename Get>
void def_property(py::handle cls, const char *name, Get &&get, const char *doc = nullptr) {
    auto owner = detail::qualname_of(cls);
    auto fget = make_function(owner, name, "self", std::forward<Get>(get), py::scope(cls));
    py::setattr(cls, name,
                import("builtins"_n).attr("property"_n)(fget, py::none(), py::none(),
                                                    doc ? py::object(py::str(doc)) : py::none()));
}

// Bind a property with a getter and a setter (argument `value`) of the same name.
template <typename Get, typename Set>
void def_property(py::handle cls, const char *name, Get &&get, Set &&set,
                  const char *doc = nullptr) {
    auto owner = detail::qualname_of(cls);
    auto fget = make_function(owner, name, "self", std::forward<Get>(get), py::scope(cls));
    auto fset = make_function(owner, name, "self", std::forward<Set>(set), py::scope(cls),
                              py::arg("self"), py::arg("value"));
    py::setattr(cls, name,
                import("builtins"_n).attr("property"_n)(fget, fset, py::none(),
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
inline py::object host() { return ostrel().attr("CommonDriverManager"_n).attr("iodd"_n); }

// The host's logger: CommonDriverManager.iodd._logger.
inline py::object host_logger() { return host().attr("_logger"_n); }

// Log printf-style through a level method of `logger` ("debug", "error", ...):
// the format and its arguments are passed apart, so a dropped message costs no
// formatting and outside text is never taken as a format.
template <typename... Args>
void log_to(py::handle logger, const char *level, const char *fmt, Args &&...args) {
    logger.attr(level)(fmt, std::forward<Args>(args)...);
}

// The package Logger's level of the send/receive trace (debugSendRecv).
constexpr long send_recv_level = 11;

// Whether `logger` states in `_logLevel` a level below the send/receive
// trace: it then drops such lines, so they need not be built (masking and
// hex forms scan whole bodies).
inline bool drops_send_recv(py::handle logger) {
    py::object level = attr_or(logger, "_logLevel"_n, py::none());
    return py::isinstance<py::int_>(level) && level.cast<long>() < send_recv_level;
}

// Log through the host's logger; without a registered host, nothing.
template <typename... Args>
void log(const char *level, const char *fmt, Args &&...args) {
    py::object iodd = host();
    if (iodd.is_none()) return;
    log_to(iodd.attr("_logger"_n), level, fmt, std::forward<Args>(args)...);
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
    return ostrel().attr("json"_n).attr("dumps"_n)(obj, "indent"_a = 4, "ensure_ascii"_a = false);
}

// The locks held through LockHold in this module, with the thread holding
// each, and the locks a thread is waiting for. Read and changed only under
// the GIL; a lock listed is kept alive by the LockHold that holds or awaits
// it.
namespace lock_holds {

struct Hold {
    PyObject *lock;
    unsigned long thread;
    // False while the thread is inside the lock's acquire: it may already
    // have been granted the lock and be waiting only for the GIL.
    bool granted;
};

// One list for all extension modules of the package (kept in pybind11's
// shared data): a thread that holds a lock through one module and asks for
// it again through another must be seen, and a fork must free the locks
// every module holds.
struct Registry {
    std::vector<Hold> holds;
    bool watching = false;
};

inline Registry &shared_holds() {
    static Registry *shared = [] {
        const char *key = "brevant.lock_holds";
        auto *found = static_cast<Registry *>(py::get_shared_data(key));
        if (!found) found = static_cast<Registry *>(py::set_shared_data(key, new Registry()));
        return found;
    }();
    return *shared;
}

inline std::vector<Hold> &all() { return shared_holds().holds; }

// Makes a lock that a thread of the parent held (or may have been granted)
// free in a child: taken without waiting and given back; a re-entrant lock
// owned by a thread that is gone cannot be given back by another, and is
// made anew in place.
inline void free_in_child(PyObject *lock) {
    PyObject *taken = PyObject_CallMethod(lock, "acquire", "O", Py_False);
    if (!taken) {
        PyErr_Clear();
        return;
    }
    Py_DECREF(taken);
    PyObject *done = PyObject_CallMethod(lock, "release", nullptr);
    if (done) {
        Py_DECREF(done);
        return;
    }
    PyErr_Clear();
    done = PyObject_CallMethod(lock, "_at_fork_reinit", nullptr);
    if (done)
        Py_DECREF(done);
    else
        PyErr_Clear();
}

// In a child made by fork only the forking thread lives on: every lock the
// parent's other threads held, or were inside the acquire of (a thread can
// be granted a lock and still wait for the GIL to return to its caller),
// would be held for ever there. Each is freed, unless the forking thread
// holds it itself, and nothing in the child waits for a thread that does
// not exist. (Their LockHold objects never end in the child, so the locks
// stay alive.)
inline void release_in_child() {
    const unsigned long me = PyThread_get_thread_ident();
    std::vector<PyObject *> mine, theirs;
    for (const Hold &h : all())
        if (h.thread == me && h.granted) mine.push_back(h.lock);
    for (const Hold &h : all())
        if ((h.thread != me || !h.granted) && std::find(mine.begin(), mine.end(), h.lock) == mine.end() &&
            std::find(theirs.begin(), theirs.end(), h.lock) == theirs.end())
            theirs.push_back(h.lock);
    std::erase_if(all(), [&](const Hold &h) { return h.thread != me; });
    for (PyObject *lock : theirs) free_in_child(lock);
}

inline void watch_forks() {
    bool &watching = shared_holds().watching;
    if (watching) return;
    watching = true;
    py::module_::import("os").attr("register_at_fork")(
        "after_in_child"_a = py::cpp_function(&release_in_child));
}

inline bool held_here(py::handle lock) {
    const unsigned long me = PyThread_get_thread_ident();
    for (const Hold &h : all())
        if (h.lock == lock.ptr() && h.thread == me && h.granted) return true;
    return false;
}

// What a lock asked for twice by one thread guards, for the error's text:
// a master by its address, another driver by its class.
inline py::str busy_owner(py::handle owner) {
    if (!owner) return py::str("A driver");
    py::object address = attr_or(owner, "address"_n, py::none());
    if (!address.is_none()) return py::str("Master ") + py::str(address);
    return py::str(py::type::handle_of(owner).attr("__name__"_n));
}

[[noreturn]] inline void raise_busy(py::handle owner) {
    raise_ostrel("CommException",
                 busy_owner(owner) + py::str(" is busy in this thread (a call from a signal handler?)"));
}

}  // namespace lock_holds

// Holds a threading lock for a scope. Acquiring goes through the interpreter,
// so waiting releases the GIL; a failed release never throws out of the
// destructor. A thread that asks for a lock it already holds through a
// LockHold (a signal handler that calls the driver its own thread is inside)
// would wait for itself for ever: it gets CommException at once instead,
// naming `owner` (the object whose lock it is) where one is given.
class LockHold {
public:
    explicit LockHold(py::object lock, py::handle owner = py::handle()) : lock_(std::move(lock)) {
        take(owner, -1);
    }
    // Waits at most `timeout` seconds; `held()` tells whether the lock was
    // given.
    LockHold(py::object lock, double timeout) : lock_(std::move(lock)) { take(py::handle(), timeout); }
    ~LockHold() {
        if (!held_) return;
        forget(PyThread_get_thread_ident(), true);
        try {
            lock_.attr("release"_n)();
        } catch (py::error_already_set &e) {
            e.discard_as_unraisable("releasing a lock");
        }
    }
    bool held() const { return held_; }
    LockHold(const LockHold &) = delete;
    LockHold &operator=(const LockHold &) = delete;

private:
    void take(py::handle owner, double timeout) {
        lock_holds::watch_forks();
        // A re-entrant lock (RLock) is meant to be taken again.
        if (lock_holds::held_here(lock_) && !has_attr(lock_, "_is_owned"_n))
            lock_holds::raise_busy(owner);
        // Listed before the acquire: a fork while this thread waits, or has
        // been granted the lock without being back with the GIL, frees the
        // lock in the child all the same.
        const unsigned long me = PyThread_get_thread_ident();
        auto &holds = lock_holds::all();
        holds.push_back({lock_.ptr(), me, false});
        try {
            held_ = timeout < 0 ? (lock_.attr("acquire"_n)(), true)
                                : is_true(lock_.attr("acquire"_n)(true, timeout));
        } catch (py::error_already_set &) {
            forget(me, false);
            throw;
        }
        if (!held_) {
            forget(me, false);
            return;
        }
        for (auto at = holds.rbegin(); at != holds.rend(); ++at)
            if (at->lock == lock_.ptr() && at->thread == me && !at->granted) {
                at->granted = true;
                break;
            }
    }

    void forget(unsigned long me, bool granted) {
        auto &holds = lock_holds::all();
        for (auto at = holds.rbegin(); at != holds.rend(); ++at)
            if (at->lock == lock_.ptr() && at->thread == me && at->granted == granted) {
                holds.erase(std::next(at).base());
                return;
            }
    }

    py::object lock_;
    bool held_ = false;
};

// The links of a driver (a master's TCP socket `sock` or serial line
// `handle`, a base driver's UDP socket `_udp`) belong to the process that
// opened them. A child made by fork holds copies of its parent's: sending or
// reading on them would mix its exchanges with the parent's. So the first
// time the master's lock is taken in a child, a link inherited from the
// parent is forgotten (not closed: the parent's stays open, the child's copy
// of the descriptor is closed when the object is collected), and the call
// fails with CommException saying to connect again in this process. A
// master then counts as not connected; a UDP base driver refuses every use
// until it is closed and made anew (its port is the parent's). Drivers
// without such links (HTTP exchanges, the simulated master) go on as they
// are.
//
// Each driver stamps the link it holds with the process it was used in
// (`_linksStamp`: process id, link), when its lock is taken and given back.
namespace process_links {

inline py::dict instance_dict(py::handle owner) {
    PyObject *dict = PyObject_GenericGetDict(owner.ptr(), nullptr);
    if (!dict) throw py::error_already_set();
    return py::reinterpret_steal<py::dict>(dict);
}

// The name of the link attribute `owner` holds, and the link; none where
// `owner` holds no link now.
inline std::pair<py::handle, py::object> link_of(const py::dict &attrs) {
    for (py::handle name : {"sock"_n, "handle"_n, "_udp"_n}) {
        PyObject *link = PyDict_GetItemWithError(attrs.ptr(), name.ptr());
        if (!link && PyErr_Occurred()) throw py::error_already_set();
        if (link && link != Py_None) return {name, py::reinterpret_borrow<py::object>(link)};
    }
    return {py::handle(), py::object()};
}

inline void stamp(py::handle owner) {
    py::dict attrs = instance_dict(owner);
    auto [name, link] = link_of(attrs);
    if (!link) return;
    PyObject *held = PyDict_GetItemWithError(attrs.ptr(), "_linksStamp"_n.ptr());
    if (!held && PyErr_Occurred()) throw py::error_already_set();
    if (held && PyTuple_Check(held) && PyTuple_GET_SIZE(held) == 2 &&
        PyTuple_GET_ITEM(held, 1) == link.ptr())
        return;
    attrs["_linksStamp"_n] = py::make_tuple(static_cast<long>(::getpid()), link);
}

[[noreturn]] inline void refuse_inherited(py::handle owner, bool base) {
    py::str who = base ? py::str(py::type::handle_of(owner).attr("__name__"_n))
                       : lock_holds::busy_owner(owner);
    raise_ostrel("CommException",
                 who + py::str(base ? ": its UDP socket belongs to the process this one was forked "
                                      "from; close this driver and make a new one in this process"
                                    : ": its link belongs to the process this one was forked "
                                      "from; connect again in this process"));
}

// Forgets a link of `owner` that the parent of this process opened, and
// tells whether there was one (or the UDP base driver forsook its socket
// before). Forgotten, never closed, shut down or flushed: the parent still
// uses it. A master then counts as not connected; a UDP base driver is
// marked as one that refuses every use.
inline bool forget_inherited(py::handle owner) {
    py::dict attrs = instance_dict(owner);
    if (attrs.contains("_linksForsaken"_n)) return true;
    auto [name, link] = link_of(attrs);
    if (!link) return false;
    PyObject *held = PyDict_GetItemWithError(attrs.ptr(), "_linksStamp"_n.ptr());
    if (!held && PyErr_Occurred()) throw py::error_already_set();
    if (!held || !PyTuple_Check(held) || PyTuple_GET_SIZE(held) != 2 ||
        PyTuple_GET_ITEM(held, 1) != link.ptr())
        return false;
    long pid = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(held, 0)).cast<long>();
    if (pid == static_cast<long>(::getpid())) return false;
    attrs[name] = py::none();
    attrs["_linksStamp"_n] = py::none();
    if (name.is("_udp"_n))
        attrs["_linksForsaken"_n] = py::bool_(true);
    else
        attrs["_connected"_n] = py::bool_(false);
    return true;
}

// Refuses a driver whose link the parent of this process opened.
inline void check(py::handle owner) {
    if (!forget_inherited(owner)) return;
    refuse_inherited(owner, instance_dict(owner).contains("_linksForsaken"_n));
}

}  // namespace process_links

// The `queue.Queue` held in `owner.<name>`, as this process may use it. Its
// lock belongs to the process that made it (stamped in `owner.<pid_name>`
// where it was made): in a child made by fork a thread of the parent may
// have held it, and it would be held for ever there. The child forgets the
// parent's queue (what waits in it is the parent's) and gets an empty one of
// its own. Anything else in `name` (nothing queued yet) is given as it is.
inline py::object queue_here(py::handle owner, py::handle name, py::handle pid_name) {
    py::object queue = owner.attr(name);
    if (!has_attr(queue, "mutex"_n)) return queue;
    py::int_ here(static_cast<long>(::getpid()));
    py::object made = attr_or(owner, pid_name, py::none());
    if (made.is_none() || made.equal(here)) return queue;
    queue = py::module_::import("queue").attr("Queue"_n)();
    owner.attr(name) = queue;
    owner.attr(pid_name) = here;
    return queue;
}

// Holds the `_threadLock` of `owner` (a master or base driver) for a scope;
// in a child made by fork, refuses a driver whose link the parent opened.
class ThreadLock : public LockHold {
public:
    explicit ThreadLock(py::handle owner)
        : LockHold(owner.attr("_threadLock"_n), owner), owner_(owner) {
        process_links::check(owner_);
        process_links::stamp(owner_);
    }
    ~ThreadLock() {
        try {
            process_links::stamp(owner_);
        } catch (py::error_already_set &e) {
            e.discard_as_unraisable("noting the process of a driver's link");
        }
    }

private:
    py::handle owner_;
};

}  // namespace brevant
