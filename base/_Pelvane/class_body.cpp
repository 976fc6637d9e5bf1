// Class bodies with nested classes, and the port-status enumeration that the
// REST, ifm and IQ2 families each nest.
#include "pelvane.hpp"

namespace brevant::pelvane {

ClassBody::ClassBody(const char *name)
    : name_(name),
      scope_(import("types"_n).attr("SimpleNamespace"_n)("__module__"_a = module_name,
                                                      "__qualname__"_a = name)) {}

py::object ClassBody::nested(const char *name, py::object bases, const char *doc,
                             py::dict items) {
    py::object cls = define_class(scope_, name, std::move(bases), doc, std::move(items));
    ns_[name] = cls;
    return cls;
}

py::object ClassBody::nested_enum(const char *name, py::object base, const char *doc,
                                  std::initializer_list<EnumMember> members) {
    py::object cls = define_enum(scope_, name, std::move(base), doc, members);
    ns_[name] = cls;
    return cls;
}

namespace {

// A port that talks IO-Link, whether still starting up or exchanging data.
py::object PortStatus_active(py::object self) {
    auto v = py::int_(self).cast<long long>();
    return py::bool_(v == 1 || v == 2);
}

}  // namespace

py::object ClassBody::nested_port_status(py::object drv_enum) {
    py::object cls = nested_enum("PortStatus", std::move(drv_enum), "Port status",
                                 {{"NOT_CONNECTED", 0}, {"PREOPERATE", 1}, {"OPERATE", 2},
                                  {"COMM_ERROR", 3}});
    def(cls, "active", &PortStatus_active);
    return cls;
}

py::object ClassBody::make(py::module_ &m, py::object bases, const char *doc) {
    return define_class(m, name_, std::move(bases), doc, ns_);
}

}  // namespace brevant::pelvane
