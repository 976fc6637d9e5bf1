// The enumerations nested in IoddMasterDriver: port modes of pin 4 and pin 2,
// data storage, IO-Link revision, validation level, transmission rate and the
// multi-data flags, with the predicates callers use instead of numbers.
#include "master/master_core.hpp"

namespace brevant::master_core {
namespace {

long long value_of(py::object member) { return py::int_(member).cast<long long>(); }

// Mode (pin 4)
py::object Mode_activated(py::object self) {
    auto v = value_of(self);
    return py::bool_(v == 8 || v == 6);  // OPERATE or PREOPERATE; fallbacks do not count
}
py::object Mode_inactive(py::object self) { return py::bool_(value_of(self) == 0); }
py::object Mode_isSioInput(py::object self) {
    auto v = value_of(self);
    return py::bool_((1 <= v && v <= 3) || v == 11);
}
py::object Mode_isSioOutput(py::object self) { return py::bool_(value_of(self) == 4); }
py::object Mode_isUnknown(py::object self) { return py::bool_(value_of(self) > 11); }

// DioMode (pin 2)
py::object DioMode_isInput(py::object self) {
    auto v = value_of(self);
    return py::bool_(v == 1 || v == 3 || v == 4);
}
py::object DioMode_isOutput(py::object self) { return py::bool_(value_of(self) == 2); }
py::object DioMode_isUnknown(py::object self) { return py::bool_(value_of(self) > 4); }

// DataStorageCfg: bit 7 enables, bit 0 adds upload, bit 1 adds download.
py::object DataStorageCfg_hasUpload(py::object self) { return py::bool_((value_of(self) & 1) > 0); }
py::object DataStorageCfg_hasUpOrDownload(py::object self) {
    return py::bool_((value_of(self) & 3) > 0);
}

// IolVersion.fromStr also takes the revision texts of page 1 ("1.0", "1.1").
py::object IolVersion_fromStr(py::object cls, py::object name) {
    if (py::isinstance<py::str>(name)) {
        auto text = name.cast<std::string>();
        if (text == "1.0" || text == "1.1") {
            auto tenths = py::int_(py::float_(name) * py::int_(10));
            return cls.attr("fromStr"_n)(py::str("IOL_") + py::str(tenths));
        }
    }
    return import("builtins"_n).attr("super"_n)(cls, cls).attr("fromStr"_n)(name);
}

}  // namespace

void define_master_enums(py::module_ &m) {
    py::object drv = m.attr("IoddMasterDriver"_n);
    py::object int_enum = import("enum"_n).attr("IntEnum"_n);
    py::object drv_enum = m.attr("DrvEnum"_n);

    // Combined capabilities are sums of their flags; the bits never overlap.
    const int READ = 1, WRITE = 2;
    define_enum(drv, "MultiDataCapabilities", int_enum, "Multi data capabilities",
              {{"READ", READ},
               {"WRITE", WRITE},
               {"PROCESSDATA_VALID", 4},
               {"READ_PROCESSDATA", 8 + READ},
               {"WRITE_PROCESSDATA", 8 + WRITE},
               {"READ_DIGITAL_INPUT", 16 + READ},
               {"WRITE_DIGITAL_OUTPUT", 16 + WRITE},
               {"MULTI_PORT", 128}});
    define_enum(drv, "MultiDataWriteMode", int_enum, "Multi data write error mode",
              {{"MDW_ERR_RETURN", 0}, {"MDW_ERR_FAIL", 1}});
    define_enum(drv, "BaudRate", drv_enum,
              "Baud rate.\n"
              "COM1: IO-Link transmission rate COM1 (4.8 kbit/s)\n"
              "COM2: IO-Link transmission rate COM2 (38.4 kbit/s)\n"
              "COM3: IO-Link transmission rate COM3 (230.4 kbit/s)",
              {{"COM1", 0}, {"COM2", 1}, {"COM3", 2}});

    auto mode = define_enum(drv, "Mode", drv_enum, "IO-Link port mode.",
                          {{"INACTIVE", 0},
                           {"SIO_INPUT", 1},
                           {"SIO_INVERTED_INPUT", 2},
                           {"SIO_DIAGNOSTIC_INPUT", 3},
                           {"SIO_OUTPUT", 4},
                           {"STARTUP", 5},
                           {"PREOPERATE", 6},
                           {"PREOPERATE_FALLBACK", 7},
                           {"OPERATE", 8},
                           {"OPERATE_FALLBACK", 9},
                           {"FALLBACK", 10},
                           {"SIO_PARAM_INPUT", 11},
                           {"UNKNOWN", 256}});
    def(mode, "activated", &Mode_activated);
    def(mode, "inactive", &Mode_inactive);
    def(mode, "isSioInput", &Mode_isSioInput);
    def(mode, "isSioOutput", &Mode_isSioOutput);
    def(mode, "isUnknown", &Mode_isUnknown);

    auto dio = define_enum(drv, "DioMode", drv_enum, "Digital input/output mode.",
                         {{"DISABLED", 0},
                          {"INPUT", 1},
                          {"OUTPUT", 2},
                          {"DIAGNOSTIC_INPUT", 3},
                          {"INVERTED_INPUT", 4},
                          {"NOT_SUPPORTED", 255}});
    def(dio, "isInput", &DioMode_isInput);
    def(dio, "isOutput", &DioMode_isOutput);
    def(dio, "isUnknown", &DioMode_isUnknown);

    auto ds = define_enum(drv, "DataStorageCfg", drv_enum, "Data Storage port config.",
                        {{"DISABLED", 0},
                         {"ENABLED", 0x80},
                         {"UPLOAD", 0x81},
                         {"DOWNLOAD", 0x82},
                         {"UPLOAD_DOWNLOAD", 0x83}});
    def(ds, "hasUpload", &DataStorageCfg_hasUpload);
    def(ds, "hasUpOrDownload", &DataStorageCfg_hasUpOrDownload);

    define_enum(drv, "DataStorageCmd", drv_enum, "Data Storage command.",
              {{"UPLOAD", 1}, {"DOWNLOAD", 2}, {"CLEAR", 3}});

    auto iol = define_enum(drv, "IolVersion", drv_enum, "IO-Link revision.",
                         {{"IOL_10", 0x10}, {"IOL_11", 0x11}});
    def_classmethod(iol, "fromStr", &IolVersion_fromStr, py::arg("cls"), py::arg("name"));

    define_enum(drv, "InspectionLevel", drv_enum, "Inspection level (validation).",
              {{"NO_CHECK", 0}, {"COMPATIBLE", 1}, {"IDENTICAL", 2}, {"FAMILY_COMPATIBLE", 3}});
}

}  // namespace brevant::master_core
