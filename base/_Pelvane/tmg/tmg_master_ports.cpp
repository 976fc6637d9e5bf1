// TmgMasterDriver: the hooks that connect and port activation call: the port
// count, the modes of every port, the IO-Link check of one port with one
// repair attempt, and the wrong-device answer for the host.
#include "tmg/tmg_master.hpp"

namespace brevant::tmg {
namespace {

O mode_enum() { return master_driver_class().attr("Mode"_n); }

py::list repeated(O value, long long count) {
    py::list out;
    for (long long i = 0; i < count; ++i) out.append(value);
    return out;
}

void getNumPorts(O self, O options) {
    // Two process-data channels per port: the IO-Link port and its pin 2.
    O blocks = self.attr("_readProcessData"_n)(py::none(), self.attr("_getStat"_n)(-1), 10, 0);
    long long count = static_cast<long long>(py::len(blocks)) / 2;
    if (count == 0) {
        if (!options.is_none() && is_true(options) &&
            eq(options.attr("get"_n)("portDetectionFailure", "warning"), py::str("exception")))
            raise_ostrel("MasterMalfunctionException", self);
        O info = self.attr("_masterInfo"_n);
        py::str master("");
        if (!info.is_none() && is_true(info))
            master = py::str(info.attr("get"_n)("Product Name")) + py::str(", fw ") +
                     py::str(info.attr("get"_n)("Firmware Version"));
        count = 16;
        log("warning",
            "Failed to detect number of ports. Either a master firmware not supporting port "
            "number detection or master is malfunctioning. In case of a malfunction (function "
            "failure), please restart the master. Otherwise please report Master: %s. Setting "
            "ports to default number: %s.",
            master, count);
    }
    log("debug", "%s: %s ports detected", self.attr("address"_n), count);
    if (eq(py::int_(count), self.attr("numPorts"_n))) return;
    self.attr("numPorts"_n) = count;
    self.attr("_portsActivated"_n) = repeated(py::bool_(false), count);
    self.attr("_portModes"_n) = repeated(py::none(), count);
    self.attr("_dioModes"_n) = repeated(py::none(), count);
    self.attr("_status"_n) = repeated(py::int_(0), 2 * count);
    self.attr("_inspLevels"_n) = repeated(py::none(), count);
}

O readPortModes(O self) {
    bool any = false;
    long long n = py::int_(self.attr("numPorts"_n)).cast<long long>();
    O operate = mode_enum().attr("OPERATE"_n);
    for (long long port = 0; port < n; ++port) {
        O cfg = self.attr("getPortConfig"_n)(port);
        O modeCQ = cfg["modeCQ"];
        self.attr("_portModes"_n)[py::int_(port)] = modeCQ;
        self.attr("_dioModes"_n)[py::int_(port)] = cfg["modeDIO"];
        bool operating = eq(modeCQ, operate);
        any = any || operating;
        self.attr("_portsActivated"_n)[py::int_(port)] = py::bool_(operating);
    }
    return py::bool_(any);
}

O isPortActive(O self, O port, O noLock) {
    O mode = self.attr("getMode"_n)(port, noLock);
    O actual = mode["ActualMode"];
    return py::make_tuple(py::bool_(eq(actual, py::str("io-link"))), mode["DeviceID"], actual);
}

O checkAndReactivateIolinkMode(O self, O port, O portMode, O dsCfg, O outBytes, O checkConn,
                               O noLock) {
    O address = self.attr("address"_n);
    O inactive = mode_enum().attr("INACTIVE"_n);
    for (int attempt = 0;; ++attempt) {
        O mode = self.attr("getMode"_n)(port, noLock);
        bool good = eq(mode["ActualMode"], py::str("io-link")) &&
                    (!is_true(checkConn) || !eq(mode["MasterCycleTime"], py::str("none")));
        if (good) return py::int_(attempt);
        if (attempt == 0) {
            log("warning", "%s, port %s: set port mode failed. Retrying...", address, port);
            self.attr("setPortConfig"_n)(port, inactive, "lastPort"_a = false, "noLock"_a = noLock);
            self.attr("setPortConfig"_n)(port, portMode, "dsCfg"_a = dsCfg, "outBytes"_a = outBytes,
                                       "lastPort"_a = false, "noLock"_a = noLock);
            continue;
        }
        log("warning", "%s, port %s: port activation failed. Deactivating it.", address, port);
        self.attr("setPortConfig"_n)(port, inactive, "lastPort"_a = false, "noLock"_a = noLock);
        O dioPorts = self.attr("_dioPorts"_n);
        if (!is_true(checkConn) && !dioPorts.contains(port)) dioPorts.attr("append"_n)(port);
        return py::int_(0);
    }
}

}  // namespace

void bind_tmg_ports(py::handle cls) {
    using A = py::arg;
    def(cls, "isWrongDevice", &pelvane::is_wrong_device, A("iodd"));
    def(cls, "_isPortActive", &isPortActive, A("port"), A("noLock") = false);
    def(cls, "_checkAndReactivateIolinkMode", &checkAndReactivateIolinkMode, A("port"),
        A("portMode"), A("dsCfg") = master_driver_class().attr("DataStorageCfg"_n).attr("DISABLED"_n),
        A("outBytes") = 32, A("checkConn") = false, A("noLock") = false);
    def(cls, "_readPortModes", &readPortModes);
    def(cls, "_getNumPorts", &getNumPorts, A("options") = py::none());
}

}  // namespace brevant::tmg
