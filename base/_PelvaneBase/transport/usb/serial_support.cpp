// pyserial is optional when the module loads: only the USB serial transport
// needs it. Every use of that transport begins by asking for the `serial`
// module here, so a host without pyserial gets a clear DriverException at its
// first USB serial request instead of a NameError from deep inside.
#include "pelvanebase.hpp"

namespace brevant::pelvanebase {

namespace {

py::object SerialBaseDriver__pyserial() { return require_pyserial(); }

}  // namespace

// Looked up when called: a test or host may install or replace `serial`.
py::object require_pyserial() {
    py::object serial = attr_or(pelvanebase(), "serial", py::none());
    if (serial.is_none())
        raise_ostrel("DriverException",
                     "pyserial is not installed: USB serial masters need the Python package "
                     "pyserial (pip install pyserial)");
    return serial;
}

void define_serial_support(py::module_ &m) {
    // Reached by the USB serial classes of this module and of the vendor module.
    def_static(m.attr("SerialBaseDriver"_n), "_pyserial", &SerialBaseDriver__pyserial);
}

}  // namespace brevant::pelvanebase
