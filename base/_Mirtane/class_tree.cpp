// The class tree of the module: the eight classes with their bases,
// documentation texts, class attributes and nested types, in the order the
// module builds them. Operations are bound afterwards by the file of each
// class, onto the classes that stand here.
#include "mirtane.hpp"

namespace brevant::mirtane {

void define_class_tree(py::module_ &m) {
    // Bases by name in the module namespace, as a class statement finds them.
    auto base = [&m](const char *name) { return py::object(m.attr(name)); };

    py::dict base_driver_attrs;
    // Process-wide count of the serial numbers given to simulated masters.
    base_driver_attrs["_masterSerial"] = 0;
    define_class(m, "SimBaseDriver", base("IoddBaseDriver"), "IODD simulation base driver.",
                 base_driver_attrs);

    py::dict master_common_attrs;
    // The standard ISDU error table itself, not a copy.
    master_common_attrs["isduErrorsDef"] = base("CommonMasterDriver").attr("_isduErrors"_n)["STD"];
    define_class(m, "SimMasterCommon", base("IoddMasterDriver"), "Simulation master common",
                 master_common_attrs);
    define_class(m, "SimMasterCore", base("SimMasterCommon"), "IODD simulation master core.");
    define_class(m, "SimMasterDriver", base("SimMasterCommon"), "IODD simulation master.");

    define_class(m, "SimData", py::tuple(), "Simulation data reader.");
    define_class(m, "SimCommon", base("Pelvane"), "Simulation device common");

    auto SimCore = define_class(m, "SimCore", base("SimCommon"), "IODD Read / write simulation core");
    py::dict states;
    states["INACTIVE"] = 0;
    states["UPLOAD"] = 1;
    states["DOWNLOAD"] = 2;
    define_class(SimCore, "ParamState", base("IntEnum"), "Block parameter/data storage state.",
                 states);

    define_class(m, "Sim", base("SimCommon"), "IODD Read / write simulation class");
}

}  // namespace brevant::mirtane
