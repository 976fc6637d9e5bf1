// Process-data streaming of IoddMasterDriver.
#include "master_core.hpp"

namespace brevant::master_core {
namespace {

// True while the master has a stream timer: without a port for any port, with
// a port only for the streamed one.
py::object isStreamingActive(py::object self, py::object port) {
    if (self.attr("_pdTimer").is_none()) return py::bool_(false);
    if (port.is_none()) return py::bool_(true);
    return py::bool_(py::object(self.attr("_pdPort")).equal(port));
}

}  // namespace

void define_streaming(py::module_ &m) {
    py::object cls = m.attr("IoddMasterDriver");
    def(cls, "isStreamingActive", &isStreamingActive, py::arg("port") = py::none());
}

}  // namespace brevant::master_core
