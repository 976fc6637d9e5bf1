// The TMG family over a USB serial line: the operations of its base driver,
// master driver and device driver, bound onto the classes of
// tmg_usb_classes.cpp. The serial line itself (opening, connecting,
// reconnecting) belongs to UsbSerialMasterDriver; the TMG protocol to
// TmgMasterDriver. What is here ties the two together: the telegram exchange
// over the line, the master's identification and the USB master's own rules.
#pragma once

#include "tmg/tmg_master.hpp"

namespace brevant::tmg_usb {

using O = py::object;
using tmg::global;

// The definition step, called by module.cpp after the TMG process-data step.
void define_tmg_usb(py::module_ &m);

void bind_usb_drivers(py::module_ &m);  // tmg_usb_master.cpp: base, master, device drivers
void bind_usb_line(py::handle cls);     // tmg_usb_line.cpp: telegram exchange and polling
void bind_usb_rules(py::handle cls);    // tmg_usb_rules.cpp: port configuration, data storage

using tmg::now;

// Text of hexadecimal digit pairs becomes bytes; anything else is kept.
inline O telegram_bytes(O data) {
    if (py::isinstance<py::str>(data)) return import("builtins"_n).attr("bytes"_n).attr("fromhex"_n)(data);
    return data;
}

}  // namespace brevant::tmg_usb
