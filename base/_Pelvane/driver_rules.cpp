// Rules the vendor families share about what a master reports and what a
// device asks of its base driver.
#include "pelvane.hpp"

namespace brevant::pelvane {

py::ssize_t reported_port_count(py::handle master, py::handle count) {
    constexpr long long most = 255;
    long long n = 0;
    bool usable = PyLong_Check(count.ptr()) && !PyBool_Check(count.ptr());
    if (usable) {
        int overflow = 0;
        n = PyLong_AsLongLongAndOverflow(count.ptr(), &overflow);
        if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
        usable = overflow == 0 && n >= 1 && n <= most;
    }
    if (!usable) {
        log("error", "%s: the master reports %r ports; a master has 1 to %s ports.",
            master.attr("address"_n), count, most);
        raise_ostrel("MasterMalfunctionException", master);
    }
    return static_cast<py::ssize_t>(n);
}

void raise_base_timeout(py::handle baseDrv, py::handle timeout) {
    // A refresh re-reads whatever it is not given: the interfaces in use are
    // given again, so a device's time-out never moves discovery elsewhere.
    py::dict options;
    options["timeout"] = timeout;
    py::object addresses = attr_or(baseDrv, "_addresses"_n, py::none());
    if (!addresses.is_none() && is_true(addresses))
        options["interfaces"] = addresses.attr("copy"_n)();
    baseDrv.attr("refreshOptions"_n)(options);
}

}  // namespace brevant::pelvane
