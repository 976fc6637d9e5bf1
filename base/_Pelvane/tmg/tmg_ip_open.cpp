// Opening a TMG master over Ethernet: the base driver chooses the master
// driver by the master's vendor (Balluff masters run a web server besides
// the TMG protocol), and a master finds its own discovery record again.
#include "tmg/tmg_ip.hpp"

namespace brevant::tmg_ip {
namespace {

constexpr long kBalluffVendorId = 888;

bool option_true(O options, const char *name) {
    return is_true(options.attr("get"_n)(name, false));
}

py::str error_text(py::error_already_set &e) { return py::str(e.value()); }

O getMaster(O self, O target, O options, O connect) {
    O root = global("IoddBaseDriver");
    O address = root.attr("_targetToAddress"_n)(target);
    if (options.is_none()) options = py::dict();
    O tmgOptions = self.attr("getOptions"_n)(options);

    if (!option_true(tmgOptions, "useBasicDriver")) {
        try {
            O vendorId;
            if (py::isinstance(target, global("IoddMasterBridge")))
                vendorId = target.attr("vendorId"_n);
            else
                vendorId = self.attr("getMasterInfo"_n)(address, py::none())[py::str("Vendor ID")];
            if (tmg::eq(vendorId, py::int_(kBalluffVendorId))) {
                py::list names;
                names.append("TMG-IP");
                names.append("Balluff");
                O balluffOptions = root.attr("getDriverOptions"_n)(options, names);
                if (!option_true(balluffOptions, "useBasicDriver"))
                    return global("BalluffMasterDriver")(self, target, balluffOptions, connect);
            }
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_OSError)) throw;
            raise_ostrel("CouldNotOpenMasterException",
                         error_text(e) + py::str(" (") + py::str(address) + py::str(")"));
        }
    }
    try {
        return global("TmgIpMasterDriver")(self, target, tmgOptions, connect);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_TimeoutError)) throw;
        raise_ostrel("CouldNotOpenMasterException", error_text(e));
    }
}

O getIoddMasterBridge(O self) {
    O address = self.attr("address"_n);
    long retries = py::int_(self.attr("_retries"_n)).cast<long>();
    O bridge = py::none();
    for (long i = 0; i < retries; ++i) {
        bridge = self.attr("baseDrv"_n).attr("discover"_n)(address);
        if (is_true(bridge)) return bridge;
    }
    raise_ostrel("DriverException", py::str("Failed to get master for ") + py::str(address) +
                                        py::str(". Please increase connectRetries parameter (actual: ") +
                                        py::str(py::int_(retries)) + py::str(")"));
}

}  // namespace

void bind_tmg_ip_open(py::handle base, py::handle master) {
    using A = py::arg;
    def(base, "getMaster", &getMaster, A("target"), A("options") = py::none(), A("connect") = false);
    def(master, "getIoddMasterBridge", &getIoddMasterBridge);
}

}  // namespace brevant::tmg_ip
