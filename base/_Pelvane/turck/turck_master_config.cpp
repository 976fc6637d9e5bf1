// TurckIpMasterDriver: the port-configuration object of all ports (read
// whole, decoded per port, patched per port and written whole), the port
// activation hooks of the common master driver, and the data-storage
// operations a Turck master does not offer.
//
// Changes of a batch (`lastPort` false) wait in an image of their own until
// the call with `lastPort` true writes them, so a reader of the object in
// between loses none of them; the cache of the object follows only what the
// master holds (what was read, or written successfully).
#include "turck_master.hpp"

#include "master_life.hpp"

#include <string>

namespace brevant::pelvane::turck_ip {
namespace {

O enum_of(const char *name) { return core().attr(name); }
O member(const char *en, const char *name) { return enum_of(en).attr(name); }

// Validation codes of byte 0 and data-storage codes, as the master holds them.
const char *const kValidation[] = {"NO_CHECK", "FAMILY_COMPATIBLE", "COMPATIBLE", "IDENTICAL"};
const char *const kDataStorage[] = {"UPLOAD_DOWNLOAD", "DOWNLOAD", "UPLOAD", "DISABLED"};
const char *const kDiagDeactivate[] = {"no", "information", "information + warning", "yes"};
const char *const kMapping[] = {"direct", "rotate 16 bit", "rotate 32 bit", "rotate all"};

O decodePortConfig(O pr, O oe, O data) {
    tf::Bytes block = to_octets(data);
    tf::PortBlock b = frame_guard("CommException", py::none(),
                                  [&] { return tf::decode_port_block(block); });
    O mode = b.modeValue == 4   ? member("Mode", "SIO_INPUT")
             : b.modeValue == 8 ? member("Mode", "SIO_PARAM_INPUT")
                                : member("Mode", "OPERATE");
    bool output = is_true(py::int_(oe) & py::int_(2));
    bool overcurrent = is_true(py::int_(pr) & py::int_(2));
    py::dict special;
    special["manual output reset on overcurrent"] = overcurrent;
    special["quickStartup"] = b.quickStartup;
    special["diag on PDin invalid"] = !b.noDiagPdInvalid;
    special["diag deactivate"] = kDiagDeactivate[b.diagDeactivate >> 2];
    special["data mapping PDin"] = kMapping[b.mapIn];
    special["data mapping PDout"] = kMapping[b.mapOut];
    py::dict cfg = master_life::port_config({
        .modeCQ = mode,
        .modeDIO = member("DioMode", output ? "OUTPUT" : "INPUT"),
        .iolRev = py::str(b.iol10 ? "1.0" : "1.1"),
        .DS = member("DataStorageCfg", kDataStorage[b.dsCode]),
        .inspLevel = member("InspectionLevel", kValidation[b.validation]),
        .vid = py::int_(b.vid),
        .did = py::int_(b.did),
        .special = special});
    return cfg;
}

unsigned code_of(O value, const char *en, const char *const (&names)[4]) {
    for (unsigned code = 0; code < 4; ++code)
        if (value.equal(member(en, names[code]))) return code;
    return 4;
}

O encodePortConfig(O data, O pinCQ, O pinDIO, O dsCfg, O iolVer, O inspLevel, O vid, O did) {
    O cur = decodePortConfig(py::int_(0), py::int_(0), data);
    tf::Bytes block = to_octets(data);
    if (!pinCQ.is_none() || !inspLevel.is_none() || !dsCfg.is_none()) {
        if (pinCQ.is_none()) pinCQ = cur["modeCQ"];
        unsigned mode;
        if (pinCQ.equal(member("Mode", "OPERATE"))) {
            if (inspLevel.is_none()) inspLevel = cur["inspLevel"];
            mode = code_of(inspLevel, "InspectionLevel", kValidation);
            if (mode > 3) raise(PyExc_KeyError, inspLevel);
        } else if (pinCQ.equal(member("Mode", "SIO_INPUT"))) {
            mode = 4;
        } else if (pinCQ.equal(member("Mode", "SIO_PARAM_INPUT"))) {
            mode = 8;
        } else {
            raise_ostrel("NotSupportedError",
                         "Turck only supports OPERATE, SIO_INPUT and SIO_PARAM_INPUT for pin 4 mode");
        }
        if (dsCfg.is_none()) dsCfg = cur["DS"];
        unsigned ds = code_of(dsCfg, "DataStorageCfg", kDataStorage);
        if (ds > 3) raise_ostrel("NotSupportedError", "Turck does not support ENABLED data storage mode");
        tf::set_mode(block, mode, ds);
    }
    O pin2 = py::none();
    if (!pinDIO.is_none()) {
        if (pinDIO.equal(member("DioMode", "INPUT")))
            pin2 = py::int_(0);
        else if (pinDIO.equal(member("DioMode", "OUTPUT")))
            pin2 = py::int_(2);
        else
            raise_ostrel("NotSupportedError", "Turck only supports DI/DO for DIO port mode");
    }
    if (!iolVer.is_none()) tf::set_iol_rev(block, iolVer.equal(member("IolVersion", "IOL_10")));
    frame_guard("CommException", py::none(), [&] {
        if (!vid.is_none()) tf::set_vid(block, uint_arg(vid, 0xFFFF));
        if (!did.is_none()) tf::set_did(block, uint_arg(did, 0xFFFFFF));
        return 0;
    });
    py::bytes out = to_bytes(block);
    return py::make_tuple(py::bytearray(out), pin2);
}

// The object as the master holds it; the caller holds _portCfgLock.
tf::Bytes read_object_locked(O self, O stat) {
    tf::Bytes data = read_gom_octets(self, gom::PortConfig, stat);
    self.attr("_portCache"_n) = py::bytearray(py::bytes(to_bytes(data)));
    return data;
}

O readPortData(O self, O stat, O /*noLock*/) {
    LockHold hold(self.attr("_portCfgLock"_n));
    return to_bytes(read_object_locked(self, stat));
}

O getPortConfigs(O self, O noLock) {
    tf::Bytes data = to_octets(self.attr("_readPortData"_n)(stat_of(self, -1), noLock));
    if (!is_true(self.attr("numPorts"_n))) {
        size_t n = tf::port_count(data.size());
        self.attr("numPorts"_n) = n;
        self.attr("_portModes"_n) = repeated(py::none(), n);
        self.attr("_dioModes"_n) = repeated(py::none(), n);
        self.attr("_inspLevels"_n) = repeated(py::none(), n);
    }
    size_t n = py::int_(self.attr("numPorts"_n)).cast<size_t>();
    if (tf::port_count(data.size()) < n)
        raise_ostrel("CommException", py::str("Port configuration too short for {} ports: {}")
                                          .format(n, py::repr(to_bytes(data))));
    O cls = global("TurckIpMasterDriver");
    py::list cfgs;
    for (size_t p = 0; p < n; ++p) {
        unsigned shift = 2 * static_cast<unsigned>(p);
        bool placed = p < tf::kBitPorts;
        tf::View block(data.data() + tf::kPortCfgHead + tf::kPortBlock * p, tf::kPortBlock);
        O cfg = cls.attr("_decodePortConfig"_n)(placed ? data[2] >> shift : 0,
                                              placed ? data[4] >> shift : 0, to_bytes(block));
        // Head bytes 2 and 4 place ports 0 to 3 only: what they would say of
        // a further port is not known.
        if (!placed) {
            cfg["modeDIO"] = member("DioMode", "NOT_SUPPORTED");
            cfg["special"]["manual output reset on overcurrent"] = py::none();
        }
        cfgs.append(cfg);
        self.attr("_portModes"_n)[py::int_(p)] = cfg["modeCQ"];
        self.attr("_dioModes"_n)[py::int_(p)] = cfg["modeDIO"];
        self.attr("_setCachedInspLevel"_n)(p, cfg["inspLevel"], cfg["vid"], cfg["did"]);
    }
    return cfgs;
}

O getPortConfig(O self, O port, O noLock) {
    long p = check_port(self, port);
    return self.attr("getPortConfigs"_n)(noLock)[py::int_(p)];
}

O getPortMode(O self, O port, O noLock) {
    return self.attr("getPortConfig"_n)(port, noLock)["modeCQ"];
}

O setPortConfig(O self, O port, O pinCQ, O pinDIO, O /*inBytes*/, O /*outBytes*/, O dsCfg,
                O iolVer, O inspLevel, O vid, O did, O lastPort, O noLock, O check) {
    long p = check_port(self, port);
    if (!pinDIO.is_none() && p >= static_cast<long>(tf::kBitPorts))
        raise_ostrel("NotSupportedError",
                     py::str("Turck: pin 2 of port {} has no place in the port configuration")
                         .format(p));
    {
        LockHold hold(self.attr("_portCfgLock"_n));
        O pending = self.attr("_portPending"_n);
        tf::Bytes image = !pending.is_none() ? to_octets(pending)
                          : !O(self.attr("_portCache"_n)).is_none()
                              ? to_octets(self.attr("_portCache"_n))
                              : read_object_locked(self, stat_of(self, -1));
        size_t s = tf::kPortCfgHead + tf::kPortBlock * static_cast<size_t>(p);
        if (image.size() < s + tf::kPortBlock)
            raise_ostrel("CommException", py::str("Port configuration too short for port {}").format(p));
        tf::View block(image.data() + s, tf::kPortBlock);
        O encoded = global("TurckIpMasterDriver")
                        .attr("_encodePortConfig"_n)(py::bytearray(to_bytes(block)), pinCQ, pinDIO,
                                                   dsCfg, iolVer, inspLevel, vid, did);
        tf::Bytes patched = to_octets(encoded[py::int_(0)]);
        std::copy(patched.begin(), patched.end(), image.begin() + static_cast<long>(s));
        O pin2 = encoded[py::int_(1)];
        if (!pin2.is_none()) tf::set_pin2_output(image, static_cast<unsigned>(p), is_true(pin2));
        py::bytearray written(to_bytes(image));
        if (!is_true(lastPort)) {
            self.attr("_portPending"_n) = written;
        } else {
            // The batch ends here, written or failed: the cache keeps what
            // the master holds.
            self.attr("_portPending"_n) = py::none();
            O answer = write_gom(self, gom_bytes(gom::PortConfig), to_bytes(image), stat_of(self, -1));
            if (is_true(answer))
                raise_ostrel("DriverException",
                             py::str("Turck-IP {}: the master refused the port configuration: {}")
                                 .format(self.attr("address"_n), py::repr(answer)));
            self.attr("_portCache"_n) = written;
        }
    }
    self.attr("_updatePortCfg"_n)(port, pinCQ, pinDIO, lastPort, noLock, check);
    self.attr("_setCachedInspLevel"_n)(port, inspLevel, vid, did);
    return py::none();
}

// ---------------------------------------------------------------------------
// Port activation

O activatePorts(O self, O ports, O options, O noLock) {
    return self.attr("_activatePortsEx"_n)(ports, options, "auto", noLock);
}

O activateReadPortModes(O self, O noLock) {
    O cfgs = self.attr("getPortConfigs"_n)(noLock);
    size_t n = py::int_(self.attr("numPorts"_n)).cast<size_t>();
    for (size_t p = 0; p < n; ++p) self.attr("_portModes"_n)[py::int_(p)] = cfgs[py::int_(p)]["modeCQ"];
    return py::none();
}

// Sets the ports' mode once more when it did not take; a mode that still
// does not take is an error the caller sees. Settings the caller does not
// give (validation, IDs, revision) stay as the master holds them.
O activateSetPortConfigs(O self, O ports, O portMode, O dscfg, O logger, O noLock) {
    py::list list(ports);
    if (py::len(list) == 0) return py::none();
    O last = list[py::len(list) - 1];
    O none = py::none();
    for (int pass = 0; pass < 2; ++pass) {
        for (auto p : list)
            self.attr("setPortConfig"_n)(p, portMode, none, 32, 32, dscfg, none, none, none, none,
                                       "lastPort"_a = py::reinterpret_borrow<O>(p).equal(last),
                                       "noLock"_a = noLock, "check"_a = false);
        O cfgs = self.attr("getPortConfigs"_n)(noLock);
        py::list failed;
        for (auto p : list)
            if (!O(cfgs[p]["modeCQ"]).equal(portMode)) failed.append(p);
        if (py::len(failed) == 0) return py::none();
        if (pass == 0) {
            log_to(logger, "debug", "%s, port %s: repeat port mode setting", self.attr("address"_n),
                   failed[0]);
        } else {
            log_to(logger, "warning", "%s, port %s: failed setting port mode", self.attr("address"_n),
                   failed[0]);
            raise_ostrel("DriverException",
                         py::str("{}: port mode {} did not take on ports {}")
                             .format(self.attr("address"_n), py::str(portMode), failed));
        }
    }
    return py::none();
}

O activateDeactivatePorts(O self, O ports, O noLock) {
    py::list list(ports);
    if (py::len(list) == 0) return py::none();
    O last = list[py::len(list) - 1];
    O none = py::none();
    for (auto p : list)
        self.attr("setPortConfig"_n)(p, member("Mode", "SIO_INPUT"), none, 32, 32, none, none, none,
                                   none, none,
                                   "lastPort"_a = py::reinterpret_borrow<O>(p).equal(last),
                                   "noLock"_a = noLock, "check"_a = false);
    return py::none();
}

O isPortActive(O self, O port, O /*noLock*/) {
    py::tuple ident(self.attr("readIdent"_n)(port));
    if (ident.size() != 4) raise(PyExc_ValueError, "readIdent must give four values");
    if (is_true(ident[3])) return py::make_tuple(true, ident[1], "OK");
    return py::make_tuple(false, ident[1], "not connected");
}

O checkAndReactivateIolinkMode(O self, O port, O, O, O, O, O) {
    py::tuple ident(self.attr("readIdent"_n)(port));
    if (ident.size() != 4) raise(PyExc_ValueError, "readIdent must give four values");
    return py::int_(0);
}

[[noreturn]] void not_supported() { raise_ostrel("NotSupportedError"); }
O getDataStorage(O, O, O) { not_supported(); }
O setDataStorage(O, O, O, O, O, O, O, O, O) { not_supported(); }
O dataStorageCommand(O, O, O, O) { not_supported(); }

}  // namespace

void define_turck_master_config(py::module_ &m) {
    O cls = m.attr("TurckIpMasterDriver"_n);
    O none = py::none();
    O core_cls = m.attr("IoddMasterDriver"_n);
    O disabled = core_cls.attr("DataStorageCfg"_n).attr("DISABLED"_n);
    auto A = [](const char *n) { return py::arg(n); };
    def(cls, "getPortMode", &getPortMode, A("port"), A("noLock") = false);
    def(cls, "getPortConfig", &getPortConfig, A("port"), A("noLock") = false);
    def(cls, "getPortConfigs", &getPortConfigs, A("noLock") = false);
    def(cls, "setPortConfig", &setPortConfig, A("port"), A("pinCQ") = none, A("pinDIO") = none,
        A("inBytes") = 32, A("outBytes") = 32, A("dsCfg") = disabled,
        A("iolVer") = core_cls.attr("IolVersion"_n).attr("IOL_11"_n),
        A("inspLevel") = core_cls.attr("InspectionLevel"_n).attr("NO_CHECK"_n), A("vid") = 0,
        A("did") = 0, A("lastPort") = true, A("noLock") = false, A("check") = true);
    def(cls, "_readPortData", &readPortData, A("stat") = none, A("noLock") = false);
    def_static(cls, "_decodePortConfig", &decodePortConfig, A("pr"), A("oe"), A("data"));
    def_static(cls, "_encodePortConfig", &encodePortConfig, A("data"), A("pinCQ"), A("pinDIO"),
               A("dsCfg"), A("iolVer"), A("inspLevel"), A("vid"), A("did"));
    def(cls, "getDataStorage", &getDataStorage, A("port"), A("iodd") = none);
    def(cls, "setDataStorage", &setDataStorage, A("port"), A("vid"), A("did"), A("chksum"),
        A("indexList"), A("dsdata"), A("ds0"), A("iodd") = none);
    def(cls, "dataStorageCommand", &dataStorageCommand, A("port"), A("cmd"), A("iodd") = none);
    def(cls, "_activateReadPortModes", &activateReadPortModes, A("noLock"));
    def(cls, "_activateSetPortConfigs", &activateSetPortConfigs, A("ports"), A("portMode"),
        A("dscfg"), A("logger"), A("noLock"));
    def(cls, "_activateDeactivatePorts", &activateDeactivatePorts, A("ports"), A("noLock"));
    def(cls, "_isPortActive", &isPortActive, A("port"), A("noLock") = false);
    def(cls, "_checkAndReactivateIolinkMode", &checkAndReactivateIolinkMode, A("port"),
        A("portMode"), A("dsCfg") = disabled, A("outBytes") = 32, A("checkConn") = false,
        A("noLock") = false);
    def(cls, "_activatePorts", &activatePorts, A("ports") = none, A("options") = none,
        A("noLock") = false);
}

}  // namespace brevant::pelvane::turck_ip
