// The default and minimum event-check periods of a master driver. A family
// overrides either in its master-driver class; every use calls them through
// the driver object, so the override applies.
#include "master_core.hpp"

namespace brevant::master_core {
namespace {

py::object getDefaultEventCheckPeriod() { return py::float_(0.5); }
py::object getMinEventCheckPeriod() { return py::float_(0.1); }

}  // namespace

void define_master_event_period(py::module_ &m) {
    py::object cls = m.attr("IoddMasterDriver");
    def_static(cls, "getDefaultEventCheckPeriod", &getDefaultEventCheckPeriod);
    def_static(cls, "getMinEventCheckPeriod", &getMinEventCheckPeriod);
}

}  // namespace brevant::master_core
