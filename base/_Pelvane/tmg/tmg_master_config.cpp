// TmgMasterDriver: reading and writing the configuration of one port
// (commands 0x10 and 0x0F). Pin 2 of a port is configured through its DIO
// port number, so a full configuration takes two exchanges.
#include "tmg/tmg_master.hpp"

#include "master_life.hpp"

namespace brevant::tmg {
namespace {

O enums(const char *name) { return master_driver_class().attr(name); }

bool activated(O mode) { return !mode.is_none() && is_true(mode.attr("activated"_n)()); }

// The payload of a 0x10 reply for `port_byte`, its port checked.
py::bytes read_config(O self, O port_byte, O stat, O noLock) {
    auto request = port_request(code::get_config, u8(port_byte, "port"));
    exchange_args a;
    a.stat = stat;
    a.retPort = py::bool_(true);
    a.noLock = noLock;
    auto triple = exchange(self, request, a);
    self.attr("_checkPortRet"_n)(port_byte, triple[2]);
    return payload_of(triple, "port configuration");
}

O revision_text(std::uint8_t rev) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text{digits[rev >> 4], '.', digits[rev & 0x0F]};
    return py::str(text);
}

O getPortConfig(O self, O port, O noLock, O cqModeOnly) {
    O stat = self.attr("_getStat"_n)(port);
    py::bytes payload = read_config(self, port, stat, noLock);
    byte_view v(payload);
    auto cfg = decode_config_reply(v.span());
    if (!cfg) driver_error("Port not available");

    O address = self.attr("address"_n);
    O modeCQ = self.attr("_cqFromRaw"_n)(cfg->mode, cfg->detail, address, port);
    if (!modeCQ.is_none()) self.attr("_portModes"_n)[port] = modeCQ;

    O modeDIO = py::none();
    if (!is_true(cqModeOnly)) {
        O dioPort = self.attr("_getDioPort"_n)(port);
        py::bytes dioPayload = read_config(self, dioPort, stat, noLock);
        byte_view dv(dioPayload);
        auto pin = decode_pin_mode_reply(dv.span());
        if (!pin) driver_error("Port not available");
        modeDIO = self.attr("_dioFromRaw"_n)(pin->mode, pin->detail, address, port);
        if (!modeDIO.is_none()) self.attr("_dioModes"_n)[port] = modeDIO;
    }

    O inspLevel = enums("InspectionLevel")(cfg->insp_level);
    O vid = py::int_(cfg->vid), did = py::int_(cfg->did);
    self.attr("_setCachedInspLevel"_n)(port, inspLevel, vid, did);

    O status = py::none();
    if (!is_true(cqModeOnly)) {
        O mode = self.attr("getMode"_n)(port, noLock);
        if (activated(modeCQ)) {
            bool ok = py::int_(mode["DeviceID"]) > py::int_(0) &&
                      !eq(mode["MasterCycleTime"], py::str("none"));
            status = py::str(ok ? "ok" : "failed");
        } else {
            status = py::str("ok");
        }
    }

    py::dict record = master_life::port_config({
        .modeCQ = modeCQ,
        .modeDIO = modeDIO,
        .iolRev = revision_text(cfg->iol_rev),
        .DS = enums("DataStorageCfg")(cfg->ds_cfg),
        .inspLevel = inspLevel,
        .vid = vid,
        .did = did,
        .inBytes = py::int_(cfg->in_bytes),
        .outBytes = py::int_(cfg->out_bytes),
        .status = status});
    return record;
}

O getPortMode(O self, O port, O noLock) {
    return self.attr("getPortConfig"_n)(port, noLock, true)["modeCQ"];
}

void setPortConfigRaw(O self, O port, O stat, O noLock, O detail, O mode, O iolRevID, O dsCfg,
                      O inspLevel, O vid, O did, O inBytes, O outBytes) {
    port_config cfg;
    cfg.detail = u8(detail, "detail");
    cfg.mode = u8(mode, "mode");
    cfg.iol_rev = u8(iolRevID, "iolRevID");
    cfg.ds_cfg = u8(dsCfg, "dsCfg");
    cfg.insp_level = u8(inspLevel, "inspLevel");
    cfg.vid = static_cast<std::uint16_t>(field_value(vid, 0xFFFF, "vid"));
    cfg.did = static_cast<std::uint32_t>(field_value(did, did_max, "did"));
    cfg.in_bytes = u8(inBytes, "inBytes");
    cfg.out_bytes = u8(outBytes, "outBytes");
    auto request = set_config_request(u8(port, "port"), cfg);
    exchange_args a;
    a.stat = stat;
    a.errStr = py::str("Failed to set port mode.");
    a.retPort = py::bool_(true);
    a.noLock = noLock;
    auto triple = exchange(self, request, a);
    self.attr("_checkPortRet"_n)(port, triple[2]);
}

// The raw (code, detail) of a mode; a mode without a code cannot be sent.
std::pair<O, O> raw_of(O self, const char *converter, O mode, const char *what) {
    py::tuple raw(self.attr(converter)(mode));
    if (raw[0].is_none())
        raise(py::handle(PyExc_ValueError),
              percent("%s has no TMG port mode code: %r", py::make_tuple(what, mode)));
    return {raw[0], raw[1]};
}

O setPortConfig(O self, O port, O pinCQ, O pinDIO, O inBytes, O outBytes, O dsCfg, O iolVer,
                O inspLevel, O vid, O did, O lastPort, O noLock, O check) {
    // Arguments given as None keep what the master holds.
    bool need_read = false;
    for (const O *arg : {&pinCQ, &inBytes, &outBytes, &dsCfg, &iolVer, &inspLevel, &vid, &did})
        need_read = need_read || arg->is_none();
    if (need_read) {
        O cfg = self.attr("getPortConfig"_n)(port, noLock);
        if (iolVer.is_none())
            iolVer = import("builtins"_n).attr("int"_n)(cfg["iolRev"].attr("replace"_n)(".", ""), 16);
        if (pinCQ.is_none()) pinCQ = cfg["modeCQ"];
        if (inBytes.is_none()) inBytes = cfg["inBytes"];
        if (outBytes.is_none()) outBytes = cfg["outBytes"];
        if (dsCfg.is_none()) dsCfg = cfg["DS"];
        if (inspLevel.is_none()) inspLevel = cfg["inspLevel"];
        if (vid.is_none()) vid = cfg["vid"];
        if (did.is_none()) did = cfg["did"];
    }
    iolVer = py::int_(iolVer);
    master_driver_class().attr("checkValidationCfg"_n)(inspLevel, vid, did);

    auto [code, detail] = raw_of(self, "_cqToRaw", pinCQ, "pinCQ");
    if (activated(pinCQ)) {
        if (eq(py::int_(inBytes), py::int_(0)) && eq(py::int_(outBytes), py::int_(0))) {
            inBytes = py::int_(32);
            outBytes = py::int_(32);
        }
        if (eq(iolVer, py::int_(0))) iolVer = py::int_(enums("IolVersion").attr("IOL_11"_n));
    }
    // Every telegram is checked before the first one goes out.
    std::optional<std::pair<O, O>> dioRaw;
    if (!pinDIO.is_none()) dioRaw = raw_of(self, "_dioToRaw", pinDIO, "pinDIO");

    O stat = self.attr("_getStat"_n)(port);
    self.attr("_setPortConfig"_n)(port, stat, noLock, detail, code, iolVer, py::int_(dsCfg),
                                py::int_(inspLevel), vid, did, inBytes, outBytes);
    if (dioRaw)
        self.attr("_setPortConfig"_n)(self.attr("_getDioPort"_n)(port), stat, noLock, dioRaw->second,
                                    dioRaw->first);

    if (activated(pinCQ)) {
        O mode = self.attr("getMode"_n)(port, noLock);
        if (!eq(mode["ActualMode"], py::str("io-link"))) {
            log("warning", "%s port %s IO-Link failed, try to revive", self.attr("address"_n), port);
            O cmd = self.attr("PortCommand"_n);
            self.attr("_setCommand"_n)(port, cmd.attr("INACTIVE"_n), noLock);
            self.attr("_setCommand"_n)(port, cmd.attr("IO_LINK"_n), noLock);
        }
    }
    self.attr("_updatePortCfg"_n)(port, pinCQ, pinDIO, lastPort, noLock, check);
    self.attr("_setCachedInspLevel"_n)(port, inspLevel, vid, did);
    return py::none();
}

}  // namespace

void bind_tmg_config(py::handle cls) {
    using A = py::arg;
    O md = master_driver_class();
    def(cls, "getPortMode", &getPortMode, A("port"), A("noLock") = false);
    def(cls, "getPortConfig", &getPortConfig, A("port"), A("noLock") = false,
        A("cqModeOnly") = false);
    def(cls, "setPortConfig", &setPortConfig, A("port"), A("pinCQ") = py::none(),
        A("pinDIO") = py::none(), A("inBytes") = 32, A("outBytes") = 32,
        A("dsCfg") = md.attr("DataStorageCfg"_n).attr("DISABLED"_n),
        A("iolVer") = md.attr("IolVersion"_n).attr("IOL_11"_n),
        A("inspLevel") = md.attr("InspectionLevel"_n).attr("NO_CHECK"_n), A("vid") = 0, A("did") = 0,
        A("lastPort") = true, A("noLock") = false, A("check") = true);
    def(cls, "_setPortConfig", &setPortConfigRaw, A("port"), A("stat"), A("noLock"), A("detail"),
        A("mode"), A("iolRevID") = 0, A("dsCfg") = 0, A("inspLevel") = 0, A("vid") = 0,
        A("did") = 0, A("inBytes") = 0, A("outBytes") = 0);
}

}  // namespace brevant::tmg
