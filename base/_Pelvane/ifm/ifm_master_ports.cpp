// IfmMasterDriver: port mode and configuration of pins 4 and 2, the combined
// validation and data-storage setting of a port, the port status, and the
// port count and activation hooks run when a master connects.
//
// Setting a port's configuration changes only what the caller gives: the
// data-storage and validation settings the master holds are kept unless new
// ones are passed, so setting port modes never resets them.
#include "ifm.hpp"

#include "master_life.hpp"

namespace brevant::pelvane::ifm {
namespace {

using A = py::arg;

O core() { return global("IoddMasterDriver"); }
O Mode() { return core().attr("Mode"_n); }
O DioMode() { return core().attr("DioMode"_n); }
O PortStatus() { return global("IfmCommDriver").attr("PortStatus"_n); }
O port_adr(O port) { return global("IfmMasterDriver").attr("_getPortAdr"_n)(port); }
O dev_adr(O port) { return global("IfmMasterDriver").attr("_getDevAdr"_n)(port); }

// A number the master reports, also as its text; anything else is a reply
// we cannot take.
long long to_int(O self, O value, O adr) {
    if (py::isinstance<py::str>(value) || py::isinstance<py::float_>(value)) {
        try {
            value = import("builtins"_n).attr("int"_n)(value);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_OverflowError)) throw;
        }
    }
    return reply_int(value, self.attr("_commAddr"_n), adr, "value");
}

long long read_int(O self, O adr, O stat, O noLock) {
    return to_int(self, self.attr("_getTlgValue"_n)(adr, stat, "noLock"_a = noLock), adr);
}

bool activated(O mode) {
    return py::isinstance(mode, Mode()) && is_true(mode.attr("activated"_n)());
}

O mode_from_tree(long long v) {
    switch (v) {
        case 0: return Mode().attr("INACTIVE"_n);
        case 1: return Mode().attr("SIO_INPUT"_n);
        case 2: return Mode().attr("SIO_OUTPUT"_n);
        case 3: return Mode().attr("OPERATE"_n);
        default: return py::int_(v);
    }
}

void set_entry(O self, const char *cache, O port, O value) {
    O list = self.attr(cache);
    if (py::isinstance<py::list>(list) && port.cast<long>() >= 0 &&
        port.cast<long>() < static_cast<long>(py::len(list)))
        list[port] = value;
}

[[noreturn]] void not_supported(O message) { raise_ostrel("NotSupportedError", message); }

// ---------------------------------------------------------------------------
// Port mode, status and configuration

O getPortMode(O self, O port, O noLock) {
    O stat = self.attr("_getStat"_n)(port);
    return mode_from_tree(read_int(self, port_adr(port) + py::str("mode/getdata"), stat, noLock));
}

O getPortStatus(O self, O port, O noLock) {
    O adr = dev_adr(port) + py::str("status/getdata");
    O v = self.attr("_getTlgValueWithNoneCode"_n)(adr, self.attr("_getStat"_n)(port), 503,
                                                "noLock"_a = noLock);
    if (v.is_none()) return PortStatus().attr("NOT_CONNECTED"_n);
    py::int_ n(to_int(self, v, adr));
    try {
        return PortStatus()(n);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        bad_reply(self.attr("_commAddr"_n), adr, "unknown port status");
    }
}

O getDsMode(O self, O port, O base, O stat, O noLock, O statusOk) {
    py::int_ dsmode(read_int(self, base + py::str("validation_datastorage_mode/getdata"), stat, noLock));
    // The port status is read with the caller's noLock: a caller holding the
    // master's lock must not wait for it again.
    if (dsmode.equal(py::int_(0)) && statusOk.is_none())
        statusOk = self.attr("_getPortStatus"_n)(port, noLock).attr("active"_n)();
    return self.attr("_parseDsMode"_n)(dsmode, port, statusOk, "noLock"_a = noLock);
}

O getPortConfig(O self, O port, O noLock) {
    O stat = self.attr("_getStat"_n)(port);
    O base = port_adr(port);
    O status = py::str("ok");
    O mode = self.attr("getPortMode"_n)(port, noLock);
    O none = py::none();
    O iolRev = none, ds = none, insp = none, vid = none, did = none;
    if (mode.equal(Mode().attr("OPERATE"_n)) && py::isinstance(mode, Mode())) {
        O ps = self.attr("_getPortStatus"_n)(port, noLock);
        if (ps.equal(PortStatus().attr("COMM_ERROR"_n))) status = py::str("error");
        if (ps.equal(PortStatus().attr("NOT_CONNECTED"_n))) status = py::str("not connected");
        O dsm = self.attr("_getDsMode"_n)(port, base, stat, noLock, ps);
        insp = dsm[py::int_(0)];
        iolRev = O(dsm[py::int_(1)]).equal(core().attr("IolVersion"_n).attr("IOL_11"_n))
                     ? py::str("1.1")
                     : py::str("1.0");
        ds = dsm[py::int_(2)];
        vid = py::int_(read_int(self, base + py::str("validation_vendorid/getdata"), stat, noLock));
        did = py::int_(read_int(self, base + py::str("validation_deviceid/getdata"), stat, noLock));
    }
    set_entry(self, "_portModes", port, mode);
    O dio = DioMode().attr("INPUT"_n);
    O pin2adr = base + py::str("pin2mode/getdata");
    O pin2 = self.attr("_getTlgValueNotExist"_n)(pin2adr, stat, "noLock"_a = noLock);
    if (!pin2.is_none()) {
        long long v = to_int(self, pin2, pin2adr);
        dio = v == 1 ? O(DioMode().attr("INPUT"_n))
                     : v == 2 ? O(DioMode().attr("OUTPUT"_n)) : O(py::int_(v));
        set_entry(self, "_dioModes", port, dio);
    }
    self.attr("_setCachedInspLevel"_n)(port, insp, vid, did);
    py::dict cfg = master_life::port_config({
        .modeCQ = mode,
        .modeDIO = dio,
        .iolRev = iolRev,
        .DS = ds,
        .inspLevel = insp,
        .vid = vid,
        .did = did,
        .status = status});
    return cfg;
}

O setPortConfig(O self, O port, O pinCQ, O pinDIO, O /*inBytes*/, O /*outBytes*/, O dsCfg,
                O iolVer, O inspLevel, O vid, O did, O lastPort, O noLock, O /*check*/) {
    O stat = self.attr("_getStat"_n)(port);
    O base = port_adr(port);
    if (!pinDIO.is_none()) {
        long v;
        if (pinDIO.equal(DioMode().attr("INPUT"_n)))
            v = 1;
        else if (pinDIO.equal(DioMode().attr("OUTPUT"_n)))
            v = 2;
        else
            not_supported(py::str("ifm only supports DI/DO for DIO port mode"));
        bool written = is_true(self.attr("_setTlgValueNotExist"_n)(
            base + py::str("pin2mode"), stat, v, "noLock"_a = noLock));
        if (!written && v != 1) not_supported(py::str("This ifm master only supports DI for DIO port"));
        // Cached at once: a port found inactive below stops before the
        // configuration update would cache it.
        if (written) set_entry(self, "_dioModes", port, pinDIO);
    }
    if (!pinCQ.is_none()) {
        long v;
        if (pinCQ.equal(Mode().attr("INACTIVE"_n)))
            v = 0;
        else if (pinCQ.equal(Mode().attr("SIO_INPUT"_n)))
            v = 1;
        else if (pinCQ.equal(Mode().attr("SIO_OUTPUT"_n)))
            v = 2;
        else if (pinCQ.equal(Mode().attr("OPERATE"_n)))
            v = 3;
        else
            not_supported(py::str("ifm not supporting this port mode: ") +
                          text(attr_or(pinCQ, "name"_n, text(pinCQ))));
        self.attr("_setTlgValue"_n)(base + py::str("mode"), stat, v, "noLock"_a = noLock);
        set_entry(self, "_portModes", port, pinCQ);
        set_entry(self, "_portsActivated", port, py::bool_(activated(pinCQ)));
    }
    py::list cfg;
    cfg.append(inspLevel);
    cfg.append(iolVer);
    cfg.append(dsCfg);
    bool anyCfg = !inspLevel.is_none() || !iolVer.is_none() || !dsCfg.is_none();
    if (anyCfg || !vid.is_none() || !did.is_none()) {
        if (pinCQ.is_none()) pinCQ = self.attr("getPortMode"_n)(port, noLock);
        if (!activated(pinCQ)) {
            host_log("warning", "ifm %s port %s is not active: some port config settings are ignored",
                     self.attr("address"_n), port);
            return py::none();
        }
    }
    auto write_ids = [&] {
        if (!vid.is_none())
            self.attr("_setTlgValue"_n)(base + py::str("validation_vendorid"), stat, vid,
                                      "noLock"_a = noLock);
        if (!did.is_none())
            self.attr("_setTlgValue"_n)(base + py::str("validation_deviceid"), stat, did,
                                      "noLock"_a = noLock);
    };
    bool compatible = false;
    if (anyCfg) {
        if (inspLevel.is_none() || iolVer.is_none() || dsCfg.is_none()) {
            O cur = self.attr("_getDsMode"_n)(port, base, stat, noLock);
            for (int i = 0; i < 3; ++i)
                if (cfg[i].is_none()) cfg[i] = cur[py::int_(i)];
        }
        O bm = self.attr("_cfgToBackupMode"_n)(cfg[0], cfg[2], cfg[1]);
        compatible = is_true(bm[py::int_(1)]);
        if (compatible) write_ids();
        self.attr("_setTlgValue"_n)(base + py::str("validation_datastorage_mode"), stat,
                                  bm[py::int_(0)], "noLock"_a = noLock);
    }
    if (!compatible) write_ids();
    self.attr("_updatePortCfg"_n)(port, pinCQ, pinDIO, lastPort, noLock, true);
    self.attr("_setCachedInspLevel"_n)(port, cfg[0], vid, did);
    return py::none();
}

// ---------------------------------------------------------------------------
// Port count and activation

// The per-port caches that a detection fills, one entry per port.
constexpr const char *kPortCaches[] = {"_portModes", "_dioModes", "_inspLevels"};

// Each cache cut to `n` entries; a cache shorter than that stays as it is.
void cut_caches(O self, long n) {
    for (const char *l : kPortCaches) {
        O cache = self.attr(l);
        for (long k = static_cast<long>(py::len(cache)); k > n; --k) cache.attr("pop"_n)();
    }
}

O getNumPorts(O self, O /*options*/) {
    py::object count = py::none();
    O dexc = ostrel().attr("DriverException"_n);
    const long kMaxPorts = 16;
    // What the caches held before: a detection that ends without a count
    // takes back the entries it added, and nothing else.
    const long held = static_cast<long>(py::len(self.attr("_portModes"_n)));
    for (long p = 0; p < kMaxPorts; ++p) {
        if (static_cast<long>(py::len(self.attr("_portModes"_n))) <= p)
            for (const char *l : kPortCaches) self.attr(l).attr("append"_n)(py::none());
        try {
            self.attr("getPortConfig"_n)(p);
        } catch (py::error_already_set &e) {
            if (!e.matches(dexc)) {
                cut_caches(self, held);
                throw;
            }
            count = py::int_(p);
            break;
        }
    }
    // A master whose every probe answered has all sixteen ports.
    if (count.is_none()) count = py::int_(kMaxPorts);
    host_log("debug", "%s: %s ports detected", self.attr("address"_n), count);
    if (count.equal(py::int_(0))) {
        cut_caches(self, held);
        raise_ostrel("MasterMalfunctionException", self);
    }
    // The caches hold one entry per port found: the entry added for the port
    // that failed goes, and so do those of ports the master no longer has.
    cut_caches(self, count.cast<long>());
    if (!count.equal(self.attr("numPorts"_n))) {
        self.attr("numPorts"_n) = count;
        py::list zeros;
        for (long i = 0; i < count.cast<long>(); ++i) zeros.append(0);
        self.attr("_status"_n) = zeros;
    }
    py::list act;
    for (auto m : self.attr("_portModes"_n)) act.append(py::bool_(activated(py::reinterpret_borrow<O>(m))));
    self.attr("_portsActivated"_n) = act;
    // The ports are counted when the master is first connected: what their
    // events were until then is history, not news to report.
    take_current_events(self);
    return py::none();
}

O readPortModes(O) { return py::none(); }

O activatePorts(O self, O ports, O options, O noLock) {
    return self.attr("_activatePortsEx"_n)(ports, options, "auto", noLock);
}

O getMasterCycleTime(O self, O port, O noLock) {
    return self.attr("_getTlgValueNotAvail"_n)(port_adr(port) + py::str("mastercycletime_actual/getdata"),
                                             self.attr("_getStat"_n)(port), "noLock"_a = noLock);
}

O isPortActive(O self, O port, O noLock) {
    O ps = self.attr("_getPortStatus"_n)(port, noLock);
    O did = self.attr("_getTlgValueNotAvail"_n)(dev_adr(port) + py::str("deviceid/getdata"),
                                              self.attr("_getStat"_n)(port), "noLock"_a = noLock);
    return py::make_tuple(ps.attr("active"_n)(), did, ps.attr("name"_n));
}

O checkAndReactivateIolinkMode(O self, O port, O /*portMode*/, O /*dsCfg*/, O /*outBytes*/,
                               O checkConn, O noLock) {
    for (int i = 0; i < 2; ++i) {
        O ps = self.attr("_getPortStatus"_n)(port, noLock);
        O cycle = py::none();
        if (is_true(checkConn)) cycle = self.attr("_getMasterCycleTime"_n)(port, noLock);
        if (is_true(ps.attr("active"_n)()) && (!is_true(checkConn) || !cycle.is_none()))
            return py::int_(i);
    }
    return py::int_(0);
}

}  // namespace

void define_ifm_ports(py::module_ &m) {
    O cls = m.attr("IfmMasterDriver"_n);
    O none = py::none();
    O dsDisabled = core().attr("DataStorageCfg"_n).attr("DISABLED"_n);
    def(cls, "getPortMode", &getPortMode, A("port"), A("noLock") = false);
    def(cls, "getPortConfig", &getPortConfig, A("port"), A("noLock") = false);
    def(cls, "setPortConfig", &setPortConfig, A("port"), A("pinCQ") = none, A("pinDIO") = none,
        A("inBytes") = 32, A("outBytes") = 32, A("dsCfg") = none, A("iolVer") = none,
        A("inspLevel") = none, A("vid") = none, A("did") = none, A("lastPort") = true,
        A("noLock") = false, A("check") = true);
    // Setting the modes of several ports keeps their validation settings
    // unless new ones are given.
    def(cls, "setPortModes", [](O self, O ports, O pinCQ, O pinDIO, O dsCfg, O iolVer,
                                O inspLevel, O vid, O did, O inBytes, O outBytes) {
            return core().attr("setPortModes"_n)(self, ports, pinCQ, pinDIO, dsCfg, iolVer,
                                               inspLevel, vid, did, inBytes, outBytes);
        },
        A("ports"), A("pinCQ") = none, A("pinDIO") = none, A("dsCfg") = none,
        A("iolVer") = none, A("inspLevel") = none, A("vid") = none, A("did") = none,
        A("inBytes") = 32, A("outBytes") = 32, py::doc("Set port(s) mode."));
    def(cls, "_getDsMode", &getDsMode, A("port"), A("base"), A("stat"), A("noLock") = false,
        A("statusOk") = none);
    def(cls, "_getPortStatus", &getPortStatus, A("port"), A("noLock") = false);
    def(cls, "_getNumPorts", &getNumPorts, A("options") = none);
    def(cls, "_readPortModes", &readPortModes);
    def(cls, "_activatePorts", &activatePorts, A("ports") = none, A("options") = none,
        A("noLock") = false);
    def(cls, "_isPortActive", &isPortActive, A("port"), A("noLock") = false);
    def(cls, "_getMasterCycleTime", &getMasterCycleTime, A("port"), A("noLock") = false);
    def(cls, "_checkAndReactivateIolinkMode", &checkAndReactivateIolinkMode, A("port"),
        A("portMode"), A("dsCfg") = dsDisabled, A("outBytes") = 32, A("checkConn") = false,
        A("noLock") = false);
}

}  // namespace brevant::pelvane::ifm
