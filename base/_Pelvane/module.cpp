// Module _Pelvane: the vendor master families.
#include "pyhelp.hpp"

using namespace brevant;

BREVANT_MODULE(_Pelvane, m) {
    m.doc() = "Vendor driver module.";
    import_sibling(m, "_PelvaneBase");
    import_sibling(m, "_Mirtane");
}
