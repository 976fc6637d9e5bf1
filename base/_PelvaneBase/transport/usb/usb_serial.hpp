// The USB serial transport of _PelvaneBase: the base driver that finds USB
// masters among the host's serial ports (SerialBaseDriver), the master-driver
// mixin that holds a master's serial line (UsbSerialMasterDriver) and the
// device driver of one of its ports (UsbSerial).
//
// pyserial is reached through the module's `serial`, looked up at every call
// (require_pyserial), and so are `serial.tools.list_ports.comports` and
// `serial.Serial`: a host or a test can put its own in their place.
#pragma once

#include "pelvanebase.hpp"

namespace brevant::usb_serial {

using pelvanebase::global;
using pelvanebase::now;
using pelvanebase::sleep_s;
using O = py::object;

// Each step binds onto the classes that stand in the module's class tree.
void define_serial_base_driver(py::module_ &m);   // usb_serial_base.cpp
void define_usb_serial_master(py::module_ &m);    // usb_serial_master.cpp
void define_usb_serial_reconnect(py::module_ &m);  // usb_serial_reconnect.cpp
void define_usb_serial_device(py::module_ &m);    // usb_serial_device.cpp

inline void define_usb_serial(py::module_ &m) {
    define_serial_base_driver(m);
    define_usb_serial_master(m);
    define_usb_serial_reconnect(m);
    define_usb_serial_device(m);
}


// The serial ports of the host, as pyserial lists them now.
inline O list_serial_ports() {
    return pelvanebase::require_pyserial().attr("tools"_n).attr("list_ports"_n).attr("comports"_n)();
}


// Open the serial line of a master at `port` the one way every line is
// opened: made without a port, read timeout set, RTS and DTR off before the
// line opens (on many boards DTR resets the device), then port name and open.
// A line that fails to open is not kept; pyserial's errors pass out.
O open_line(O port, O timeout);

// A line opened whole or not at all: an open that fails or is cut short
// leaves no descriptor open in the line.
void open_whole(O line);
// A line closed whole, once: its descriptors are taken from it and closed
// with no Python code run between, so that nothing (its finalizer included)
// closes them again.
void close_whole(O line);


}  // namespace brevant::usb_serial
