// The static operations by which each class of a family names the others: the
// base driver's name, and the base, master and device driver classes. A class
// is looked up when the operation runs, so it may be one made after the class
// that names it.
#include "pelvane.hpp"

namespace brevant::pelvane {

void def_names_class(py::handle cls, const char *op, const char *class_name) {
    def_static(cls, op, [class_name]() -> py::object { return global(class_name); });
}

void def_driver_name(py::handle cls, const char *text) {
    def_static(cls, "driverName", [text]() -> py::object { return py::str(text); });
}

void def_driver_name_of(py::handle cls, const char *base_class) {
    def_static(cls, "driverName",
               [base_class]() -> py::object { return global(base_class).attr("driverName"_n)(); });
}

void def_seconds(py::handle cls, const char *op, double seconds) {
    def_static(cls, op, [seconds]() -> py::object { return py::float_(seconds); });
}

}  // namespace brevant::pelvane
