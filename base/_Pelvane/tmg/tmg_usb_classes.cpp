// The TMG family over USB: base driver, comm mixin, master driver with its
// command set and sensor-status bits, and device driver. The protocol core is
// TmgMasterDriver (tmg_classes.cpp).
#include "pelvane.hpp"

namespace brevant::pelvane {

void define_tmg_usb_classes(py::module_ &m) {
    auto TmgUsbSerialBaseDriver = define_class(m, "TmgUsbSerialBaseDriver",
                                               m.attr("SerialBaseDriver"_n), "TMG USB base driver.");
    def_driver_name(TmgUsbSerialBaseDriver, "TMG-USB");
    def_names_class(TmgUsbSerialBaseDriver, "getMasterDriverType", "TmgUsbSerialMasterDriver");

    auto TmgUsbCommDriver = define_class(m, "TmgUsbCommDriver",
                                         bases({m.attr("TmgCommDriver"_n), m.attr("UsbCommDriver"_n)}),
                                         "TMG USB comm driver.");

    ClassBody master("TmgUsbSerialMasterDriver");
    // Not an IP master: no discoveryBlink.
    master.nested("TmgUsbMasterCommands", m.attr("Ostrel"_n).attr("MasterCommands"_n),
                  "TMG-USB master commands.");
    // Bits of the per-port sensor status byte; SS_MASK joins the connection states.
    master.nested_enum("SensorStatus", m.attr("IntEnum"_n), "Sensor Status",
                       {{"SS_LOST", 0}, {"SS_CONNECTED", 1}, {"SS_PREOPERATE", 2},
                        {"SS_WRONGSENSOR", 16}, {"SS_MASK", 19}, {"SS_EVENTAVAILABLE", 4},
                        {"SS_PDVALID", 8}});
    auto TmgUsbSerialMasterDriver =
        master.make(m,
                    bases({m.attr("UsbSerialMasterDriver"_n), m.attr("TmgMasterDriver"_n),
                           TmgUsbCommDriver}),
                    "TMG USB master driver.");
    def_driver_name_of(TmgUsbSerialMasterDriver, "TmgUsbSerialBaseDriver");
    def_names_class(TmgUsbSerialMasterDriver, "getBaseDriverType", "TmgUsbSerialBaseDriver");
    def_names_class(TmgUsbSerialMasterDriver, "getDriverType", "TmgUsbSerial");

    auto TmgUsbSerial =
        define_class(m, "TmgUsbSerial", m.attr("UsbSerial"_n), "TMG USB IO-Link driver.");
    def_names_class(TmgUsbSerial, "getBaseDriverType", "TmgUsbSerialBaseDriver");
    def_names_class(TmgUsbSerial, "getMasterDriverType", "TmgUsbSerialMasterDriver");
}

}  // namespace brevant::pelvane
