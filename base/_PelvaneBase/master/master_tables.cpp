// Class-level tables of IoddMasterDriver (master-side ISDU errors, names of the
// identification indexes), the identity operations every family overrides and
// the small static value rules the families call on the class.
#include "master/master_core.hpp"

namespace brevant::master_core {
namespace {

py::dict isdu_errors() {
    auto entry = [](const char *name, const char *descr) {
        py::dict e;
        e["name"] = name;
        if (descr) e["descr"] = descr;
        return e;
    };
    py::dict std_table;
    std_table[py::int_(0x1000)] = entry(
        "Master - communication error",
        "The Master generates a negative service response with this ErrorType if a "
        "communication error occurred during a read or write service, for example the SDCI "
        "connection is interrupted");
    std_table[py::int_(0x1100)] = entry(
        "Master - ISDU error / timeout",
        "The Master generates a negative service response with this ErrorType, if a Read or "
        "Write service is pending longer than the specified I-Service timeout in the Master");
    std_table[py::int_(0x5600)] = entry(
        "Master - ISDU checksum error",
        "The Master generates a negative service response with this ErrorType, if its data link "
        "layer detects an ISDU checksum error");
    std_table[py::int_(0x5700)] = entry(
        "Master - ISDU illegal service primitive",
        "The Master generates a negative service response with this ErrorType, if its data link "
        "layer detects an ISDU illegal service primitive");
    py::dict iq2_table;
    iq2_table[py::int_(0x7E00)] =
        entry("Index and/or subindex discrepancy in start and get ISDU services response", nullptr);
    iq2_table[py::int_(0x7F00)] = entry("On-request data write access in process", nullptr);
    iq2_table[py::int_(0x7F01)] = entry("On-request data read access in process", nullptr);
    py::dict tables;
    tables["STD"] = std_table;
    tables["IQ2"] = iq2_table;
    return tables;
}

// Identity: every family names itself and its classes.
py::object driverName() { raise_ostrel("NotImplementedAbstract"); }
py::object getBaseDriverType() { raise_ostrel("NotImplementedAbstract"); }
py::object getDriverType() { raise_ostrel("NotImplementedAbstract"); }
py::object multiDataCapabilities() { raise(PyExc_NotImplementedError); }
py::object isSpeedSlow() { return py::bool_(false); }

py::object getDriverInfo(py::object self) { return self.attr("baseDrv"_n).attr("getDriverInfo"_n)(); }
py::object getDriverVersion(py::object self) { return self.attr("getDriverInfo"_n)()["version"]; }

// The fixed names of indexes 16 to 24 win over a variable description.
py::object getIdentName(py::object index, py::object var) {
    if (py::int_(16) <= index && index <= py::int_(24))
        return master_driver_class().attr("_identNames"_n)[index - py::int_(16)];
    if (is_true(var)) return var["name"];
    return py::str("Index ") + py::str(index);
}

// IO-Link state from a port mode: 1 preoperate, 2 operate (fallbacks included),
// 0 for everything else. Equality, so plain integers count as their members.
py::object hasIolinkOfMode(py::object mode) {
    for (int v : {6, 7})
        if (mode.equal(py::int_(v))) return py::int_(1);
    for (int v : {8, 9})
        if (mode.equal(py::int_(v))) return py::int_(2);
    return py::int_(0);
}

// One port's value out of a value for all ports or a list of per-port values;
// a short list repeats its last value.
py::object extractData(py::object data, py::object index, py::object islist, py::object length) {
    if (!is_true(islist)) return data;
    if (index < length) return data[index];
    return data[py::int_(-1)];
}

py::object checkValidationCfg(py::object inspLevel, py::object vid, py::object did) {
    if (inspLevel.equal(py::int_(0))) return py::none();
    if (is_true(vid) && is_true(did)) return py::none();
    raise(PyExc_ValueError,
          "No vendor and device ID specified along with \"compatible\" inspection level");
}

// Digital values may arrive as raw bytes: big-endian, empty reads as 0.
py::object getBoolValue(py::object val) {
    if (py::isinstance<py::bytes>(val) || py::isinstance<py::bytearray>(val))
        val = py::int_(import("builtins"_n).attr("int"_n).attr("from_bytes"_n)(val, "big"));
    return py::bool_(PyObject_IsTrue(val.ptr()) == 1);
}

}  // namespace

void define_master_tables(py::module_ &m) {
    py::object cls = m.attr("IoddMasterDriver"_n);
    auto tables = isdu_errors();
    cls.attr("_isduErrors"_n) = tables;
    cls.attr("isduErrorsDef"_n) = tables["STD"];  // the same table, not a copy
    cls.attr("_identNames"_n) =
        py::make_tuple("vendorName", "vendorText", "productName", "productId", "productText",
                       "serialNumber", "hardwareRevision", "firmwareRevision",
                       "applicationSpecificTag");

    def(cls, "getDriverInfo", &getDriverInfo);
    def(cls, "getDriverVersion", &getDriverVersion);
    def_static(cls, "driverName", &driverName);
    def_static(cls, "getBaseDriverType", &getBaseDriverType);
    def_static(cls, "getDriverType", &getDriverType);
    def_static(cls, "multiDataCapabilities", &multiDataCapabilities);
    def_static(cls, "isSpeedSlow", &isSpeedSlow);
    def_static(cls, "_hasIolink", &hasIolinkOfMode, py::arg("mode"));
    def_static(cls, "extractData", &extractData, py::arg("data"), py::arg("index"),
               py::arg("islist"), py::arg("length"));
    def_static(cls, "getIdentName", &getIdentName, py::arg("index"), py::arg("var") = py::none());
    def_static(cls, "checkValidationCfg", &checkValidationCfg, py::arg("inspLevel"),
               py::arg("vid"), py::arg("did"));
    def_static(cls, "getBoolValue", &getBoolValue, py::arg("val"));
}

}  // namespace brevant::master_core
