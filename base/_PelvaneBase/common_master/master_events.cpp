// The texts of the masters' own event codes (CommonMasterDriver._masterEvents),
// one table per numbering scheme: "TMG" (TMG protocol), "IFM" (ifm masters),
// "STD" (IO-Link standard codes: REST, IQ2). An entry is a name, a pair
// (name, description), or a triple (prefix, appearing text, disappearing text).
#include "pelvanebase.hpp"

namespace brevant::pelvanebase {

namespace {

struct Text {
    int code;
    const char *text;
};
struct Pair {
    int code;
    const char *name, *description;
};

const Text tmg_events[] = {
    {2, "a frame with a CRC error has been received"},
    {16, nullptr},  // the triple below
    {26, "a wrong sensor has been detected. Unspecific error. The normal case is code 64-72"},
    {27, "Retries have been detected"},
    {30, "a short circuit has been detected on the C/Q line"},
    {31, "there is an error in the Sensor supply"},
    {32, "there is an error in the Actor supply"},
    {33, "there is an error in the Power Supply of the IO-Link master"},
    {34, "an event is send if a port has been resetted"},
    {35, "fallback has been done successful, device is back in SIO state"},
    {36, "device has reached the preoperate state"},
    {40, "data storage come to the end, but there is no action, because the CRC was correct"},
    {41, "the sensor doesnt match the content in the data storage"},
    {42, "the sensor parameters doesnt fit in the memory of the data storage"},
    {43, "error in uploading the data storage"},
    {44, "error in downloading the data storage"},
    {47, "error in data storage function because the device is locked"},
    {50, "the parameter download has come to the end"},
    {51, "the parameter upload has come to the end"},
    {64, "process data input length dont match"},
    {65, "process data output length dont match"},
    {66, "device revision doesnt match"},
    {67, "vendor id is wrong V1.1 sensor"},
    {68, "device id is wrong V1.1 sensor"},
    {69, "vendor id is wrong V1.0 sensor"},
    {70, "device id is wrong V1.0 sensor"},
    {71, "serial number is wrong"},
    {72, "cycle time not matching"},
};

const Pair ifm_events[] = {
    {0x1600, "Overvoltage US", "US error message"},
    {0x1601, "Overvoltage UA", "UA error message"},
    {0x1800, "No Device",
     "IO-Link - No device information: no IO-Link device connected - pull/plug deactivated"},
    {0x1801, "Wrong sensor",
     "IO-Link - wrong sensor: connected IO-Link device does not match the set validation value "
     "- unspecific - IO-Link device not recognised"},
    {0x1802, "Incorrect VendorID",
     "IO-Link - incorrect Vendor ID: connected IO-Link device does not match the set Vendor ID "
     "(VID)"},
    {0x1803, "Incorrect DeviceID",
     "IO-Link - incorrect device ID: connected IO-Link device does not match the set Device ID "
     "(DID)"},
    {0x1804, "Short circuit at C/Q - check wire connection",
     "Short circuit: Port operating mode 'IO-Link' and pin 4 + 3 or pin 1 + 3"},
    {0x1806, "Short circuit at L+ - check wire connection", "Short circuit: pins 1 + 3"},
    {0x1807, "Overcurrent at L+ - check power supply (e.g. L1+)", "Excessive current"},
    {0x180E, "P24 (Class B) missing or undervoltage", "Undervoltage UA"},
    {0x180F, "Short circuit at P24 (Class B) - check wire connection (e.g. L2+)",
     "Short circuit: Port operating mode 'DO' and pin 2 + 5 or Type B supply and pin 2 + 5"},
    {0x1811, "Short circuit at C/Q - check load",
     "Short circuit: Port operating mode 'DO' and Pin 4 + 3 or Pin 1 + 3"},
    {0x6000, "Invalid cycle time",
     "IO-Link - incorrect cycle time: connected IO-Link device does not match the set cycle "
     "time"},
    {0x6001, "Revision fault",
     "IO-Link - incorrect revision: connected IO-Link device does not match the set revision"},
};

// The dash in these texts is an en dash (U+2013).
const Text std_events[] = {
    {0x1800, "No Device communication (COMLOST)"},
    {0x1802, "Incorrect VendorID \u2013 Inspection Level mismatch"},
    {0x1803, "Incorrect DeviceID \u2013 Inspection Level mismatch"},
    {0x180A, "Backup inconsistency \u2013 identity fault"},
    {0x180C, "Backup inconsistency \u2013 upload fault"},
    {0x180D, "Parameter inconsistency \u2013 download fault"},
    {0x6001, "Revision fault \u2013 incompatible protocol version"},
    {0xFF22, "No Device communication (COMLOST)"},
    {0xFF27, "Data Storage upload completed and new data object available"},
};

}  // namespace

py::dict master_event_tables() {
    py::dict tmg, ifm, std_table;
    for (const auto &e : tmg_events)
        tmg[py::int_(e.code)] =
            e.text ? py::object(py::str(e.text))
                   : py::object(py::make_tuple("Device has been disconnected: ", "line break",
                                               "device is in operate"));
    for (const auto &e : ifm_events)
        ifm[py::int_(e.code)] = py::make_tuple(e.name, e.description);
    for (const auto &e : std_events) std_table[py::int_(e.code)] = py::str(e.text);

    py::dict tables;
    tables["TMG"] = tmg;
    tables["IFM"] = ifm;
    tables["STD"] = std_table;
    return tables;
}

}  // namespace brevant::pelvanebase
