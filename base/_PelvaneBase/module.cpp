// Module _PelvaneBase: driver roots, master-driver core and transports.
#include "pyhelp.hpp"

using namespace brevant;

PYBIND11_MODULE(_PelvaneBase, m) {
    warn_on_interpreter_mismatch(m);
    m.doc() = "Base driver module.";
    m.attr("Ostrel") = import_sibling(m, "Ostrel");
}
