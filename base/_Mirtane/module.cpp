// Module _Mirtane: the simulated master and its devices.
#include "pyhelp.hpp"

using namespace brevant;

PYBIND11_MODULE(_Mirtane, m) {
    warn_on_interpreter_mismatch(m);
    m.doc() = "Simulation driver module.";
    import_sibling(m, "_PelvaneBase");
}
