// Module _PelvaneBase: driver roots, master-driver core and transports.
#include "pyhelp.hpp"

using namespace brevant;

BREVANT_MODULE(_PelvaneBase, m) {
    m.doc() = "Base driver module.";
    m.attr("Ostrel") = import_sibling(m, "Ostrel");
}
