// Iq2MasterDriver: the telegram exchange under the master's lock, the command
// operations every IQ2 request rests on, the master information, the text
// form, and the master's own command set.
#include "iq2_master.hpp"

#include "master_life.hpp"

namespace brevant::pelvane::iq2m {

void driver_error(const std::string &text) { raise_ostrel("DriverException", text); }

std::uint8_t octet(O value, const char *what) {
    long long v;
    try {
        v = py::int_(value).cast<long long>();
    } catch (py::error_already_set &e) {
        rethrow_unless_exception(e);
        driver_error(std::string(what) + " does not fit one octet");
    } catch (py::cast_error &) {
        driver_error(std::string(what) + " does not fit one octet");
    }
    if (v < 0 || v > 255)
        driver_error(std::string(what) + " does not fit one octet: " + std::to_string(v));
    return static_cast<std::uint8_t>(v);
}

iq2::Bytes octets(O value, const char *what) {
    if (value.is_none()) return {};
    O b;
    try {
        b = import("builtins"_n).attr("bytes"_n)(value);
    } catch (py::error_already_set &e) {
        rethrow_unless_exception(e);
        driver_error(std::string(what) + " is not a sequence of octets");
    }
    std::string s = py::bytes(b);
    return iq2::Bytes(s.begin(), s.end());
}

py::bytes to_bytes(iq2::View v) {
    return py::bytes(reinterpret_cast<const char *>(v.data()), v.size());
}

O iol_cmd(O self, int cmd, O data, O stat, bool noLock) {
    return self.attr("_iolCmd"_n)(cmd, data, stat, noLock);
}

namespace {

O calc6bitChecksum(O data) {
    iq2::Bytes t = octets(data, "telegram");
    return py::int_(guarded([&] { return iq2::checksum6(t); }));
}

// `_iq2sendRcvNoLock` is the transport's: looked up on the object, so a
// subclass or a test supplies it.
O iq2sendRcvLock(O self, O data, O stat) {
    Turn turn(self);
    ThreadLock hold(self);
    return self.attr("_iq2sendRcvNoLock"_n)(data, stat);
}

O iq2sendRcv(O self, O data, O stat, O noLock) {
    if (is_true(noLock)) return self.attr("_iq2sendRcvNoLock"_n)(data, stat);
    return iq2sendRcvLock(self, data, stat);
}

O iq2comm(O self, O ch, O cmd, O val, O stat, O noLock) {
    std::uint8_t channel = octet(ch, "IQI channel");
    std::uint8_t command = octet(cmd, "IQI command code");
    iq2::Bytes request = with_octets(val, "IQI send data", [&](iq2::View data) {
        return guarded([&] { return iq2::build_request(channel, command, data); });
    });
    O answer = iq2sendRcv(self, to_bytes(request), stat, noLock);
    return with_octets(answer, "IQI answer", [&](iq2::View raw) {
        return to_bytes(guarded([&] { return iq2::check_answer(raw, channel, command); }));
    });
}

O iolCmd(O self, O cmd, O data, O stat, O noLock) {
    return self.attr("_iq2comm"_n)(iq2::kChannelIoLink, cmd, data, stat, noLock);
}

py::bytes prefixed(std::uint8_t first, O rest, const char *what) {
    iq2::Bytes d{first};
    iq2::Bytes tail = octets(rest, what);
    d.insert(d.end(), tail.begin(), tail.end());
    return to_bytes(d);
}

O readParam(O self, O par, O stat, O noLock) {
    iq2::Bytes d{octet(par, "IQ2 master parameter number")};
    return iol_cmd(self, 0x12, to_bytes(d), stat, is_true(noLock));
}

O writeParam(O self, O par, O val, O stat) {
    py::bytes d = prefixed(octet(par, "IQ2 master parameter number"), val, "IQ2 parameter value");
    return iol_cmd(self, 0x11, d, stat, false);
}

O serviceModeCmd(O self, O cmd, O data) {
    py::bytes d = prefixed(octet(cmd, "IQ2 service-mode command"), data, "IQ2 service-mode data");
    O stat = self.attr("_getStat"_n)(-1);
    return self.attr("_iq2comm"_n)(iq2::kChannelService, 0x7F, d, stat, false);
}

void getNumPorts(O self, O /*options*/) {
    auto one = [](O v) {
        py::list l;
        l.append(v);
        return l;
    };
    self.attr("numPorts"_n) = 1;
    self.attr("_portsActivated"_n) = one(py::bool_(false));
    self.attr("_portModes"_n) = one(py::none());
    self.attr("_dioModes"_n) = one(py::none());
    self.attr("_inspLevels"_n) = one(py::none());
}

O getMasterInfo(O self, O noLock) {
    O stat = self.attr("_getStat"_n)(-1);
    O serial;
    try {
        serial = self.attr("_readParam"_n)(5, stat, noLock).attr("decode"_n)("utf-8");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_UnicodeDecodeError)) throw;
        driver_error("IQ2 master serial number is not UTF-8 text");
    }
    iq2::Bytes stack = octets(self.attr("_readParam"_n)(16, stat, noLock), "IQ2 stack version");
    if (stack.size() < 2) driver_error("IQ2 master stack version too short");
    py::dict info;
    info["Address"] = self.attr("address"_n);
    info["Vendor ID"] = py::none();
    info["Device ID"] = py::none();
    info["Vendor Name"] = "unknown";
    info["Product Name"] = py::none();
    info["Product Code"] = py::none();
    info["Firmware Version"] = py::none();
    info["Serial Number"] = serial;
    info["Stack Version"] = std::to_string(stack[0]) + "." + std::to_string(stack[1]);
    self.attr("_masterInfo"_n) = info;
    return info;
}

// The master is asked for its information only while connected.
O repr(O self) {
    bool ask = is_true(self.attr("connected"_n)()) && !master_life::lock_held(self);
    return master_life::text_form(self, ask, &master_life::mode_name);
}

O multiDataCapabilities() { return py::tuple(); }

void init(O self, O baseDrv, O address, O options, O connect, O numPorts) {
    global("CommonMasterDriver").attr("__init__"_n)(self, baseDrv, address, options, connect,
                                                  numPorts);
}

// ---------------------------------------------------------------------------
// The command set

void Cmd_init(O self, O master) {
    global("IoddMasterDriver").attr("IpMasterCommands"_n).attr("__init__"_n)(self, master);
    self.attr("_stat"_n) = master.attr("_getStat"_n)(-1);
}

O Cmd_powerControl(O self, O sw) {
    iq2::Bytes d{octet(py::int_(sw), "power switch")};
    return iol_cmd(self.attr("_master"_n), 0x13, to_bytes(d), self.attr("_stat"_n), false);
}

O write_two(O self, int par, O first, O second, const char *what) {
    iq2::Bytes d{octet(first, what), octet(second, what)};
    return self.attr("_master"_n).attr("_writeParam"_n)(par, to_bytes(d), self.attr("_stat"_n));
}

O Cmd_setIsduCacheMode(O self, O mode) {
    return write_two(self, 90, mode, py::int_(0), "ISDU cache mode");
}

O Cmd_interference(O self, O freq, O itype) {
    return write_two(self, 22, freq, itype, "interference setting");
}

O Cmd_factoryReset(O self) {
    return self.attr("_master"_n).attr("_writeParam"_n)(39, py::bytes("\0", 1), self.attr("_stat"_n));
}

O Cmd_reboot(O self) {
    return self.attr("_master"_n).attr("_writeParam"_n)(38, py::bytes("\0", 1), self.attr("_stat"_n));
}

}  // namespace

void bind_iq2_exchange(O cls, O commands) {
    using py::arg;
    O none = py::none();
    py::bytes empty("");
    def(cls, "__init__", &init, arg("baseDrv"), arg("address"), arg("options"), arg("connect"),
        arg("numPorts"));
    def(cls, "getMasterInfo", &getMasterInfo, arg("noLock") = false);
    def(cls, "_getNumPorts", &getNumPorts, arg("options") = none);
    def(cls, "_readParam", &readParam, arg("par"), arg("stat"), arg("noLock") = false);
    def(cls, "_writeParam", &writeParam, arg("par"), arg("val"), arg("stat"));
    def(cls, "_iolCmd", &iolCmd, arg("cmd"), arg("data") = empty, arg("stat") = none,
        arg("noLock") = false);
    def(cls, "_serviceModeCmd", &serviceModeCmd, arg("cmd"), arg("data") = empty);
    def(cls, "_iq2comm", &iq2comm, arg("ch"), arg("cmd"), arg("val") = empty,
        arg("stat") = none, arg("noLock") = false);
    def(cls, "_iq2sendRcv", &iq2sendRcv, arg("data"), arg("stat"), arg("noLock") = false);
    def(cls, "_iq2sendRcvLock", &iq2sendRcvLock, arg("data"), arg("stat"));
    def_static(cls, "_calc6bitChecksum", &calc6bitChecksum, arg("data"));
    def(cls, "__repr__", &repr);
    def_static(cls, "multiDataCapabilities", &multiDataCapabilities);

    def(commands, "__init__", &Cmd_init, arg("master"));
    def(commands, "powerControl", &Cmd_powerControl, arg("switch"));
    def(commands, "setIsduCacheMode", &Cmd_setIsduCacheMode, arg("mode"));
    def(commands, "interferenceActivateInvalidMSeq", &Cmd_interference, arg("freq"),
        arg("itype") = 0);
    def(commands, "factoryReset", &Cmd_factoryReset);
    def(commands, "reboot", &Cmd_reboot);
}

}  // namespace brevant::pelvane::iq2m

namespace brevant::pelvane {

void define_iq2_master(py::module_ &m) {
    py::object cls = m.attr("Iq2MasterDriver"_n);
    iq2m::bind_iq2_exchange(cls, cls.attr("Iq2MasterCommands"_n));
    iq2m::bind_iq2_port(cls);
    iq2m::bind_iq2_modes(cls);
    iq2m::bind_iq2_pd(cls);
    iq2m::bind_iq2_ds(cls);
}

}  // namespace brevant::pelvane
