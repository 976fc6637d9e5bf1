// The ifm family over USB: base driver, comm mixin, master driver and device
// driver. The master's operations are those of IfmMasterDriver (ifm_classes.cpp)
// over framed JSON requests on the serial line.
#include "pelvane.hpp"

namespace brevant::pelvane {

void define_ifm_usb_classes(py::module_ &m) {
    auto IfmUsbSerialBaseDriver =
        define_class(m, "IfmUsbSerialBaseDriver",
                     bases({m.attr("SerialBaseDriver"_n), m.attr("IfmBaseDriver"_n)}),
                     "ifm USB base driver.");
    def_driver_name(IfmUsbSerialBaseDriver, "ifm-USB");
    def_names_class(IfmUsbSerialBaseDriver, "getMasterDriverType", "IfmUsbSerialMasterDriver");

    // The USB mixin first: CommDriver comes before the ifm mixin.
    auto IfmUsbCommDriver = define_class(m, "IfmUsbCommDriver",
                                         bases({m.attr("UsbCommDriver"_n), m.attr("IfmCommDriver"_n)}),
                                         "ifm USB comm driver.");

    auto IfmUsbSerialMasterDriver =
        define_class(m, "IfmUsbSerialMasterDriver",
                     bases({m.attr("UsbSerialMasterDriver"_n), m.attr("IfmMasterDriver"_n),
                            IfmUsbCommDriver}),
                     "ifm USB master driver.");
    def_seconds(IfmUsbSerialMasterDriver, "getDefaultEventCheckPeriod", 0.25);
    def_seconds(IfmUsbSerialMasterDriver, "getMinEventCheckPeriod", 0.15);
    def_driver_name_of(IfmUsbSerialMasterDriver, "IfmUsbSerialBaseDriver");
    def_names_class(IfmUsbSerialMasterDriver, "getBaseDriverType", "IfmUsbSerialBaseDriver");
    def_names_class(IfmUsbSerialMasterDriver, "getDriverType", "IfmUsbSerial");

    auto IfmUsbSerial =
        define_class(m, "IfmUsbSerial", m.attr("UsbSerial"_n), "ifm USB IO-Link driver.");
    def_names_class(IfmUsbSerial, "getBaseDriverType", "IfmUsbSerialBaseDriver");
    def_names_class(IfmUsbSerial, "getMasterDriverType", "IfmUsbSerialMasterDriver");
}

}  // namespace brevant::pelvane
