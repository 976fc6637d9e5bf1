// Module _Pelvane: the vendor master families.
#include "pyhelp.hpp"

using namespace brevant;

PYBIND11_MODULE(_Pelvane, m) {
    warn_on_interpreter_mismatch(m);
    m.doc() = "Vendor driver module.";
    import_sibling(m, "_PelvaneBase");
    import_sibling(m, "_Mirtane");
}
