// IoddMasterBridge: the read-only record of a master as a base driver found it.
// The record keeps its base driver and master driver but never shows them.
#include "master/master_core.hpp"

namespace brevant::master_core {
namespace {

void Bridge_init(py::object self, py::object baseDrv, py::object address, py::object mac,
                 py::object vendorId, py::object deviceId, py::object name, py::object vendor,
                 py::object productName, py::object productCode, py::object fwVersion,
                 py::object serialNumber, py::object special, py::object masterDrv) {
    self.attr("_base"_n) = baseDrv;
    self.attr("_address"_n) = address;
    self.attr("_mac"_n) = mac;
    self.attr("_vendorId"_n) = vendorId;
    self.attr("_deviceId"_n) = deviceId;
    self.attr("_name"_n) = name;
    self.attr("_vendor"_n) = vendor;
    self.attr("_productName"_n) = productName;
    self.attr("_productCode"_n) = productCode;
    self.attr("_fwVersion"_n) = fwVersion;
    self.attr("_serialNumber"_n) = serialNumber;
    self.attr("_special"_n) = special;
    self.attr("_master"_n) = masterDrv;
}

// The text form: JSON key, then the field it shows, in this order.
constexpr const char *kShown[][2] = {
    {"address", "_address"},
    {"MAC address", "_mac"},
    {"vendor ID", "_vendorId"},
    {"device ID", "_deviceId"},
    {"name", "_name"},
    {"vendor", "_vendor"},
    {"product name", "_productName"},
    {"product code", "_productCode"},
    {"firmware version", "_fwVersion"},
    {"serial number", "_serialNumber"},
    {"special", "_special"},
};

py::object Bridge_repr(py::object self) {
    py::dict inner;
    for (const auto &kv : kShown) inner[kv[0]] = self.attr(kv[1]);
    py::dict outer;
    outer["IoddMasterBridge"] = inner;
    return json_text(outer);
}

// One read-only property per field.
template <const char *Field>
py::object field_of(py::object self) {
    return self.attr(Field);
}

constexpr char f_address[] = "_address", f_mac[] = "_mac", f_vendorId[] = "_vendorId",
               f_deviceId[] = "_deviceId", f_name[] = "_name", f_vendor[] = "_vendor",
               f_productName[] = "_productName", f_productCode[] = "_productCode",
               f_fwVersion[] = "_fwVersion", f_serialNumber[] = "_serialNumber",
               f_special[] = "_special";

}  // namespace

void define_master_bridge(py::module_ &m) {
    py::object cls = m.attr("IoddMasterBridge"_n);
    def(cls, "__init__", &Bridge_init, py::arg("baseDrv"), py::arg("address"), py::arg("mac"),
        py::arg("vendorId"), py::arg("deviceId"), py::arg("name"), py::arg("vendor"),
        py::arg("productName"), py::arg("productCode"), py::arg("fwVersion"),
        py::arg("serialNumber"), py::arg("special") = py::none(),
        py::arg("masterDrv") = py::none());
    def_property(cls, "address", &field_of<f_address>);
    def_property(cls, "mac", &field_of<f_mac>);
    def_property(cls, "vendorId", &field_of<f_vendorId>);
    def_property(cls, "deviceId", &field_of<f_deviceId>);
    def_property(cls, "name", &field_of<f_name>);
    def_property(cls, "vendor", &field_of<f_vendor>);
    def_property(cls, "productName", &field_of<f_productName>);
    def_property(cls, "productCode", &field_of<f_productCode>);
    def_property(cls, "fwVersion", &field_of<f_fwVersion>);
    def_property(cls, "serial", &field_of<f_serialNumber>);
    def_property(cls, "special", &field_of<f_special>);
    def(cls, "__repr__", &Bridge_repr);
}

}  // namespace brevant::master_core
