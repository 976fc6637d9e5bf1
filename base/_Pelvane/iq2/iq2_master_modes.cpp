// Iq2MasterDriver: the port mode from the status octet, the port
// configuration in master parameters, and the hooks of port activation.
#include "iq2_master.hpp"

#include "master_life.hpp"

namespace brevant::pelvane::iq2m {
namespace {

O Mode() { return global("IoddMasterDriver").attr("Mode"_n); }

O mode_of_state(unsigned code) {
    static const char *names[] = {"INACTIVE", "SIO_OUTPUT", "SIO_INPUT", "OPERATE",
                                  "PREOPERATE", "OPERATE"};
    if (code < 6) return Mode().attr(names[code]);
    return py::int_(code);
}

unsigned state_code(O self, O stat, O noLock) {
    return iq2::decode_status(octet(self.attr("_getStatusEx"_n)(stat, noLock), "IQ2 port status"))
        .state;
}

O getPortMode(O self, O port, O noLock) {
    return mode_of_state(state_code(self, self.attr("_getStat"_n)(port), noLock));
}

iq2::Bytes param(O self, int par, O stat, O noLock) {
    iq2::Bytes v = octets(self.attr("_readParam"_n)(par, stat, noLock), "IQ2 master parameter");
    if (v.empty()) driver_error("IQ2 master parameter " + std::to_string(par) + " is empty");
    return v;
}

unsigned long long be_value(const iq2::Bytes &v) {
    unsigned long long n = 0;
    for (auto b : v) n = (n << 8) | b;  // at most a few octets: 26 and 27 are 2 and 3
    return n;
}

O getPortConfig(O self, O port, O noLock) {
    O stat = self.attr("_getStat"_n)(port);
    iq2::Bytes rev = param(self, 24, stat, noLock), insp = param(self, 25, stat, noLock),
               vid = param(self, 26, stat, noLock), did = param(self, 27, stat, noLock),
               off = param(self, 60, stat, noLock), down = param(self, 61, stat, noLock),
               up = param(self, 62, stat, noLock);
    if (vid.size() > 8 || did.size() > 8) driver_error("IQ2 expected device identity too long");
    O MD = global("IoddMasterDriver");
    O ds = MD.attr("DataStorageCfg"_n);
    const char *dsName = off[0] == 1          ? "DISABLED"
                         : (up[0] && down[0]) ? "UPLOAD_DOWNLOAD"
                         : up[0]              ? "UPLOAD"
                         : down[0]            ? "DOWNLOAD"
                                              : "ENABLED";
    O inspLevel;
    try {
        inspLevel = MD.attr("InspectionLevel"_n)(insp[0]);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        driver_error("IQ2 inspection level " + std::to_string(insp[0]) + " unknown");
    }
    O v = py::int_(be_value(vid)), d = py::int_(be_value(did));
    py::dict cfg = master_life::port_config({
        .modeCQ = self.attr("getPortMode"_n)(port, noLock),
        .modeDIO = py::none(),
        .iolRev = py::str(rev[0] == 0x11 ? "1.1" : "1.0"),
        .DS = ds.attr(dsName),
        .inspLevel = inspLevel,
        .vid = v,
        .did = d});
    self.attr("_setCachedInspLevel"_n)(port, inspLevel, v, d);
    return cfg;
}

void write_param(O self, int par, iq2::Bytes value, O stat, O noLock) {
    value.insert(value.begin(), std::uint8_t(par));
    iol_cmd(self, 0x11, to_bytes(value), stat, is_true(noLock));
}

iq2::Bytes be_octets(O value, int width, const char *what) {
    long long v = -1;
    try {
        v = py::int_(value).cast<long long>();
    } catch (py::error_already_set &e) {
        rethrow_unless_exception(e);
    } catch (py::cast_error &) {
    }
    if (v < 0 || v >= (1LL << (8 * width)))
        driver_error(std::string(what) + " does not fit " + std::to_string(width) + " octets");
    iq2::Bytes out;
    for (int i = width - 1; i >= 0; --i) out.push_back(std::uint8_t(v >> (8 * i)));
    return out;
}

int mode_code(O pinCQ) {
    O M = Mode();
    const std::pair<const char *, int> codes[] = {
        {"INACTIVE", 0}, {"SIO_OUTPUT", 1}, {"SIO_INPUT", 2}, {"PREOPERATE", 4}, {"OPERATE", 5}};
    for (auto &[name, code] : codes)
        if (pinCQ.is(M.attr(name))) return code;
    raise_ostrel("NotSupportedError",
                 py::str("IQ2 not supporting this port mode: ") + py::str(pinCQ.attr("name"_n)));
}

void setPortConfig(O self, O port, O pinCQ, O pinDIO, O /*inBytes*/, O /*outBytes*/, O dsCfg,
                   O iolVer, O inspLevel, O vid, O did, O lastPort, O noLock, O /*check*/) {
    O stat = self.attr("_getStat"_n)(port);
    if (!pinDIO.is_none()) raise_ostrel("NotSupportedError", "IQ2 does not support DIO mode");
    // Every argument is checked before anything is sent, so a refusal never
    // leaves the port half configured.
    int code = pinCQ.is_none() ? -1 : mode_code(pinCQ);
    if (!inspLevel.is_none() && py::int_(inspLevel).cast<long long>() >= 3)
        raise_ostrel("NotSupportedError", py::str("IQ2 not supporting this inspection level: ") +
                                              py::str(inspLevel.attr("name"_n)));
    iq2::Bytes rev, insp, v, d;
    if (!iolVer.is_none()) rev = {octet(py::int_(iolVer), "IO-Link revision")};
    if (!inspLevel.is_none()) insp = {octet(py::int_(inspLevel), "inspection level")};
    if (!vid.is_none()) v = be_octets(vid, 2, "vendor ID");
    if (!did.is_none()) d = be_octets(did, 3, "device ID");

    O sleep = global("time").attr("sleep"_n);
    if (code >= 0) {
        iq2::Bytes data{std::uint8_t(code)};
        iol_cmd(self, 0x21, to_bytes(data), stat, is_true(noLock));
        self.attr("_portModes"_n)[port] = pinCQ;
        self.attr("_portsActivated"_n)[port] = pinCQ.attr("activated"_n)();
        if (code == 0) {
            sleep(0.5);
        } else {
            bool reached = false;
            for (int i = 0; i < 100 && !reached; ++i) {
                reached = self.attr("getPortMode"_n)(port, noLock).equal(pinCQ);
                if (!reached) sleep(0.05);
            }
            if (!reached)
                driver_error("IQ2 port " + py::str(port).cast<std::string>() +
                             " did not reach mode " + py::str(pinCQ.attr("name"_n)).cast<std::string>());
        }
    }
    if (!rev.empty()) write_param(self, 24, rev, stat, noLock);
    if (!insp.empty()) write_param(self, 25, insp, stat, noLock);
    if (!v.empty()) write_param(self, 26, v, stat, noLock);
    if (!d.empty()) write_param(self, 27, d, stat, noLock);
    if (!dsCfg.is_none()) {
        O ds = global("IoddMasterDriver").attr("DataStorageCfg"_n);
        std::uint8_t off = 0, down = 0, up = 0;
        if (dsCfg.equal(ds.attr("DISABLED"_n))) off = 1;
        else if (dsCfg.equal(ds.attr("UPLOAD_DOWNLOAD"_n))) down = up = 1;
        else if (dsCfg.equal(ds.attr("UPLOAD"_n))) up = 1;
        else if (dsCfg.equal(ds.attr("DOWNLOAD"_n))) down = 1;
        write_param(self, 60, {off}, stat, noLock);
        write_param(self, 61, {down}, stat, noLock);
        write_param(self, 62, {up}, stat, noLock);
    }
    self.attr("_updatePortCfg"_n)(port, pinCQ, py::none(), lastPort, noLock, true);
    self.attr("_setCachedInspLevel"_n)(port, inspLevel, vid, did);
}

void readPortModes(O) {}

O activatePorts(O self, O ports, O options, O noLock) {
    return self.attr("_activatePortsEx"_n)(ports, options, "auto", noLock);
}

O getPortStatus(O self, O port, O noLock) {
    unsigned code = state_code(self, self.attr("_getStat"_n)(port), noLock);
    O PS = global("Iq2CommDriver").attr("PortStatus"_n);
    if (code == 3 || code == 5) return PS.attr("OPERATE"_n);
    if (code == 4) return PS.attr("PREOPERATE"_n);
    return PS.attr("NOT_CONNECTED"_n);
}

// The master does not report its cycle time; 0 stands for a running cycle,
// which exists exactly while the port is in an IO-Link state.
O getMasterCycleTime(O self, O port, O noLock) {
    if (is_true(self.attr("_getPortStatus"_n)(port, noLock).attr("active"_n)())) return py::int_(0);
    return py::none();
}

// Active link, the device's vendor ID from direct parameter page 1 (none when
// it cannot be read), and the port state for the activation log.
O isPortActive(O self, O port, O noLock) {
    O status = self.attr("_getPortStatus"_n)(port, noLock);
    bool active = is_true(status.attr("active"_n)());
    O vid = py::none();
    if (active) {
        try {
            iq2::Bytes page = octets(self.attr("read"_n)(port, 0, "noLock"_a = noLock), "page 1");
            if (page.size() >= 9) vid = py::int_((unsigned(page[7]) << 8) | page[8]);
        } catch (py::error_already_set &e) {
            if (!e.matches(ostrel().attr("TalvoxException"_n))) throw;
        }
    }
    return py::make_tuple(py::bool_(active), vid, status);
}

O checkAndReactivate(O self, O port, O /*portMode*/, O /*dsCfg*/, O /*outBytes*/, O checkConn,
                     O noLock) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        O status = self.attr("_getPortStatus"_n)(port, noLock);
        O cycle = py::none();
        if (is_true(checkConn)) cycle = self.attr("_getMasterCycleTime"_n)(port, noLock);
        if (is_true(status.attr("active"_n)()) && (!is_true(checkConn) || !cycle.is_none()))
            return py::int_(attempt);
    }
    return py::int_(0);
}

}  // namespace

void bind_iq2_modes(O cls) {
    using py::arg;
    O none = py::none();
    O MD = global("IoddMasterDriver");
    def(cls, "getPortMode", &getPortMode, arg("port"), arg("noLock") = false);
    def(cls, "getPortConfig", &getPortConfig, arg("port"), arg("noLock") = false);
    def(cls, "setPortConfig", &setPortConfig, arg("port"), arg("pinCQ") = none,
        arg("pinDIO") = none, arg("inBytes") = 32, arg("outBytes") = 32,
        arg("dsCfg") = MD.attr("DataStorageCfg"_n).attr("DISABLED"_n),
        arg("iolVer") = MD.attr("IolVersion"_n).attr("IOL_11"_n),
        arg("inspLevel") = MD.attr("InspectionLevel"_n).attr("NO_CHECK"_n), arg("vid") = 0,
        arg("did") = 0, arg("lastPort") = true, arg("noLock") = false, arg("check") = true);
    def(cls, "_readPortModes", &readPortModes);
    def(cls, "_activatePorts", &activatePorts, arg("ports") = none, arg("options") = none,
        arg("noLock") = false);
    def(cls, "_getPortStatus", &getPortStatus, arg("port"), arg("noLock") = false);
    def(cls, "_getMasterCycleTime", &getMasterCycleTime, arg("port"), arg("noLock") = false);
    def(cls, "_isPortActive", &isPortActive, arg("port"), arg("noLock") = false);
    def(cls, "_checkAndReactivateIolinkMode", &checkAndReactivate, arg("port"), arg("portMode"),
        arg("dsCfg") = MD.attr("DataStorageCfg"_n).attr("DISABLED"_n), arg("outBytes") = 32,
        arg("checkConn") = false, arg("noLock") = false);
}

}  // namespace brevant::pelvane::iq2m
