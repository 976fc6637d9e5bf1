// Module _Mirtane: the simulated master and its devices.
//
// The module is initialised once per process. Importing it anew after it was
// taken out of sys.modules hands back the module object already built, so the
// classes (and the process-wide serial count of simulated masters) are never
// built twice; running the initialisation on any other module object fails.
#include "mirtane.hpp"
#include "sim_drivers.hpp"
#include "sim_master_core.hpp"
#include "sim_master_driver.hpp"

using namespace brevant;
using namespace brevant::mirtane;

namespace {

// The module object this process initialised, or null. A strong reference
// held for the life of the process on purpose: it keeps a re-import handing
// back the same module. Never released, so nothing runs at finalisation.
PyObject *initialised = nullptr;

// The interpreter's own import: a module blocked in sys.modules (None) fails
// as a missing module.
py::module_ load(const char *name) { return py::module_::import(name); }

void define_imports(py::module_ &m) {
    m.attr("IntEnum") = load("enum").attr("IntEnum");
    m.attr("deque") = load("collections").attr("deque");
    for (const char *name : {"re", "zlib", "queue", "time", "json", "threading", "struct"})
        m.attr(name) = load(name);
    load("os.path");
    m.attr("os") = load("os");
    m.attr("bitstring") = load("bitstring");

    // One import from the base driver module, in this order.
    py::module_ base = import_sibling(m, "_PelvaneBase");
    for (const char *name : {"Ostrel", "MultiDataFunc", "SubAccMode", "IoddBaseDriver",
                             "CommonMasterDriver", "IoddMasterDriver", "Pelvane"})
        m.attr(name) = base.attr(name);
}

// An interpreter of another version than the one built for loads the module
// after a warning (which a warning filter may turn into an error).
void warn_on_version(py::handle module) {
    auto vi = import("sys").attr("version_info");
    int major = vi.attr("major").cast<int>(), minor = vi.attr("minor").cast<int>();
    if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) return;
    std::string name = py::str(module.attr("__name__"));
    if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                         "compile time Python version %d.%d of module '%.100s' %s runtime "
                         "version %d.%d",
                         PY_MAJOR_VERSION, PY_MINOR_VERSION, name.c_str(), "does not match",
                         major, minor) < 0)
        throw py::error_already_set();
}

void body(py::module_ &m) {
    m.doc() = "Simulation driver module: simulated IO-Link masters and devices.";
    define_imports(m);
    define_class_tree(m);
    // The operations of the classes that stand, each file binding onto its
    // classes (m.attr("SimCore") ...).
    define_sim_common(m);
    define_sim_core(m);
    define_sim_data(m);
    define_sim_master_core(m);
    define_sim_master_driver(m);
    define_sim_drivers(m);
}

PyObject *create(PyObject *spec, PyModuleDef *) {
    if (initialised) return Py_NewRef(initialised);
    PyObject *name = PyObject_GetAttrString(spec, "name");
    if (!name) return nullptr;
    PyObject *mod = PyModule_NewObject(name);
    Py_DECREF(name);
    return mod;
}

int exec(PyObject *pm) {
    if (initialised) {
        if (initialised == pm) return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module '_Mirtane' has already been imported. Re-initialisation is "
                        "not supported.");
        return -1;
    }
    initialised = Py_NewRef(pm);
    try {
        auto m = py::reinterpret_borrow<py::module_>(pm);
        warn_on_version(m);
        body(m);
        return 0;
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_ImportError, e.what());
    }
    // A failed load leaves nothing behind: the next import starts afresh.
    Py_CLEAR(initialised);
    return -1;
}

}  // namespace

extern "C" PYBIND11_EXPORT PyObject *PyInit__Mirtane() {
    static PyModuleDef_Slot slots[] = {
        {Py_mod_create, reinterpret_cast<void *>(&create)},
        {Py_mod_exec, reinterpret_cast<void *>(&exec)},
        BREVANT_MODULE_EXTRA_SLOTS{0, nullptr}};
    static PyModuleDef def = {PyModuleDef_HEAD_INIT, "_Mirtane", nullptr, 0, nullptr,
                              slots, nullptr, nullptr, nullptr};
    return PyModuleDef_Init(&def);
}
