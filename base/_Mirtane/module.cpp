// Module _Mirtane: the simulated master and its devices.
//
// The module is initialised once per process. Importing it anew after it was
// taken out of sys.modules hands back the module object already built, so the
// classes (and the process-wide serial count of simulated masters) are never
// built twice; running the initialisation on any other module object fails.
#include "mirtane.hpp"
#include "drivers/sim_drivers.hpp"
#include "master/sim_master_core.hpp"
#include "drivers/sim_master_driver.hpp"

using namespace brevant;
using namespace brevant::mirtane;

namespace {

void define_imports(py::module_ &m) {
    m.attr("IntEnum"_n) = import("enum"_n).attr("IntEnum"_n);
    m.attr("deque"_n) = import("collections"_n).attr("deque"_n);
    for (const char *name : {"re", "zlib", "queue", "time", "json", "threading", "struct"})
        m.attr(name) = import(name);
    import("os.path"_n);
    m.attr("os"_n) = import("os"_n);
    m.attr("bitstring"_n) = import("bitstring"_n);

    // One import from the base driver module, in this order.
    py::module_ base = import_sibling(m, "_PelvaneBase");
    for (const char *name : {"Ostrel", "MultiDataFunc", "SubAccMode", "IoddBaseDriver",
                             "CommonMasterDriver", "IoddMasterDriver", "Pelvane"})
        m.attr(name) = base.attr(name);
}

// An interpreter of another version than the one built for loads the module
// after a warning (which a warning filter may turn into an error).
void warn_on_version(py::handle module) {
    auto vi = import("sys"_n).attr("version_info"_n);
    int major = vi.attr("major"_n).cast<int>(), minor = vi.attr("minor"_n).cast<int>();
    if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) return;
    std::string name = py::str(module.attr("__name__"_n));
    if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                         "compile time Python version %d.%d of module '%.100s' %s runtime "
                         "version %d.%d",
                         PY_MAJOR_VERSION, PY_MINOR_VERSION, name.c_str(), "does not match",
                         major, minor) < 0)
        throw py::error_already_set();
}

}  // namespace

BREVANT_MODULE_ONCE(_Mirtane, m, &warn_on_version) {
    m.doc() = "Simulation driver module: simulated IO-Link masters and devices.";
    define_imports(m);
    define_class_tree(m);
    // The operations of the classes that stand, each file binding onto its
    // classes (m.attr("SimCore"_n) ...).
    define_sim_common(m);
    define_sim_core(m);
    define_sim_data(m);
    define_sim_master_core(m);
    define_sim_master_driver(m);
    define_sim_drivers(m);
}
