// Module _Mirtane: the simulated master and its devices.
#include "pyhelp.hpp"

using namespace brevant;

BREVANT_MODULE(_Mirtane, m) {
    m.doc() = "Simulation driver module.";
    import_sibling(m, "_PelvaneBase");
}
