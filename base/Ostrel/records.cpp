// The record classes of Ostrel, in the module's order.
#include "records.hpp"

namespace brevant::ostrel_mod {

py::object compare_attrs(py::handle self, py::handle other,
                         std::initializer_list<const char *> names) {
    py::object result = py::bool_(true);
    for (const char *name : names) {
        PyObject *r = PyObject_RichCompare(self.attr(name).ptr(), other.attr(name).ptr(), Py_EQ);
        if (!r) throw py::error_already_set();
        result = py::reinterpret_steal<py::object>(r);
        if (!py::bool_(result)) break;
    }
    return result;
}

bool matches_ostrel(const py::error_already_set &e, const char *name) {
    py::module_ m = self_module();
    return has_attr(m, name) && e.matches(m.attr(name));
}

void define_records(py::module_ &m) {

    define_device_status(m);
    define_iodd_dev(m);
    define_iodd_event(m);
    define_accessors(m);
    define_access_locks(m);
    define_device_content(m);
    define_master_commands(m);
}

}  // namespace brevant::ostrel_mod
