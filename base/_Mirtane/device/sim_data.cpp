// SimData: the read view of a block download that the host's check receives.
// It reads the collected writes (the device's own buffer, not a copy) through
// the host object, which decodes them by the IODD.
#include "mirtane.hpp"

namespace brevant::mirtane {

namespace {

void SimData_init(py::object self, py::object simdrv, py::object blockdata) {
    self.attr("_ioc"_n) = simdrv.attr("iodd"_n);
    self.attr("_blockdata"_n) = blockdata;
}

py::object SimData_read(py::object self, py::object var, py::object subIdx) {
    return self.attr("_ioc"_n).attr("_readEx"_n)(var, subIdx, self.attr("_blockdata"_n));
}

py::object SimData_readRaw(py::object self, py::object index, py::object subIdx) {
    return self.attr("_ioc"_n).attr("_readRawEx"_n)(index, subIdx, self.attr("_blockdata"_n));
}

py::object SimData_help(py::object self, py::object name, py::object subIdx, py::object doPrint) {
    return self.attr("_ioc"_n).attr("help"_n)(name, subIdx, doPrint);
}

}  // namespace

void define_sim_data(py::module_ &m) {
    py::object cls = m.attr("SimData"_n);
    def(cls, "__init__", &SimData_init, py::arg("simdrv"), py::arg("blockdata"));
    def(cls, "read", &SimData_read, py::arg("var"), py::arg("subIdx") = 0);
    def(cls, "readRaw", &SimData_readRaw, py::arg("index") = "??", py::arg("subIdx") = 0);
    def(cls, "help", &SimData_help, py::arg("name") = "?", py::arg("subIdx") = 0,
        py::arg("doPrint") = true);
}

}  // namespace brevant::mirtane
