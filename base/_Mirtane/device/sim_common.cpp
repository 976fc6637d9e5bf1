// SimCommon: what the simulated device core and the simulated device driver
// share: the simulator's driver classes and the conversion of raw input
// samples.
#include "mirtane.hpp"

namespace brevant::mirtane {

namespace {

py::object getBaseDriverType() { return global("SimBaseDriver"); }

py::object getMasterDriverType() { return global("SimMasterDriver"); }

bool listlike(py::handle obj) { return is_true(global("Ostrel").attr("is_list"_n)(obj)); }

// Input samples as the device hands them out: byte arrays (or bytes made from
// a list of octet values). A list whose first element is a sample is a list
// of samples, converted in place; anything else is one sample.
py::object convertPdInRaw(py::object pdIn) {
    bool given = false;
    if (listlike(pdIn)) {
        py::object first = pdIn[py::int_(0)];
        given = PyBytes_Check(first.ptr()) || PyByteArray_Check(first.ptr()) || listlike(first);
    }
    py::object samples = given ? pdIn : py::object(py::make_tuple(pdIn));
    if (!given) samples = py::list(samples);
    const auto n = py::len(samples);
    for (size_t i = 0; i < n; ++i) {
        py::int_ at(i);
        py::object el = samples[at];
        if (PyBytes_Check(el.ptr())) {
            samples[at] = builtin("bytearray")(el);
        } else if (listlike(el)) {
            py::list values;
            for (auto v : el) values.append(builtin("int")(v));
            samples[at] = builtin("bytes")(values);
        } else if (!PyByteArray_Check(el.ptr())) {
            raise(PyExc_ValueError, percent("Invalid raw data type: %s", builtin("type")(el)));
        }
    }
    return samples;
}

}  // namespace

void define_sim_common(py::module_ &m) {
    py::object cls = m.attr("SimCommon"_n);
    def_static(cls, "getBaseDriverType", &getBaseDriverType);
    def_static(cls, "getMasterDriverType", &getMasterDriverType);
    def_static(cls, "convertPdInRaw", &convertPdInRaw, py::arg("pdIn"));
}

}  // namespace brevant::mirtane
