// TurckIpMasterDriver: the master's identification and network settings, the
// identification of the device on a port, direct parameter page 1, the raw
// port-configuration object and the identification strings of the devices.
#include "turck_master.hpp"

namespace brevant::pelvane::turck_ip {
namespace {

O read_string(O self, const std::uint8_t (&g)[3], O stat) {
    return read_gom(self, gom_bytes(g), stat, py::int_(0), true);
}

O read_int(O self, const std::uint8_t (&g)[3], O stat) {
    return py::int_(tf::le_uint(read_gom_octets(self, g, stat)));
}

O read_revision(O self, const std::uint8_t (&g)[3], O stat) {
    tf::Bytes d = read_gom_octets(self, g, stat);
    return py::str(tf::decode_ip(d));
}

O readFirmwareVer(O self, O stat) { return read_revision(self, gom::Firmware, stat); }
O readMasterTagName(O self, O stat) { return read_string(self, gom::Name, stat); }

O readMasterMac(O self, O stat) {
    O item = self.attr("_readIdx"_n)(kMacItem, stat);
    tf::Bytes d = to_octets(item);
    py::list parts;
    for (auto it = d.rbegin(); it != d.rend(); ++it)
        parts.append(builtins().attr("format"_n)(*it, "02x"));
    return py::str(":").attr("join"_n)(parts);
}

O getMasterInfo(O self) {
    O stat = stat_of(self, -1);
    if (!is_true(self.attr("mac"_n))) self.attr("mac"_n) = readMasterMac(self, stat);
    py::dict info;
    info["Address"] = self.attr("address"_n);
    info["MAC Address"] = self.attr("mac"_n);
    info["Vendor ID"] = py::none();
    info["Device ID"] = py::none();
    info["Serial Number"] = py::none();
    info["Vendor Name"] = "Turck";
    info["Product Name"] = read_string(self, gom::ProductName, stat);
    info["Product Code"] = read_int(self, gom::ProductCode, stat);
    info["Firmware Version"] = readFirmwareVer(self, stat);
    info["Stack Version"] = read_int(self, gom::StackVersion, stat);
    info["Hardware-Revision"] = read_int(self, gom::HwRevision, stat);
    info["Bootloader-Revision"] = read_revision(self, gom::Bootloader, stat);
    info["Application Tag"] = readMasterTagName(self, stat);
    self.attr("_masterInfo"_n) = info;
    return info;
}

O readNetCfg(O self, O stat) {
    tf::Bytes d = read_gom_octets(self, gom::NetConfig, stat);
    if (d.size() < 12)
        raise_ostrel("CommException", py::str("Network configuration too short: ") +
                                          py::repr(to_bytes(d)));
    tf::View v(d);
    py::dict cfg;
    cfg["address"] = py::str(tf::decode_ip(v.subspan(0, 4)));
    cfg["mask"] = py::str(tf::decode_ip(v.subspan(4, 4)));
    cfg["gateway"] = py::str(tf::decode_ip(v.subspan(8, 4)));
    return cfg;
}

O readIdent(O self, O port, O /*noLock*/) {
    O stat = self.attr("_getStat"_n)(port);
    tf::Bytes d = read_gom_octets(self, gom::Ident, stat, port);
    if (d.size() < 28)
        raise_ostrel("CommException", py::str("Port identification too short: ") +
                                          py::repr(to_bytes(d)));
    tf::View v(d);
    O cycle = global("Pelvane").attr("parseCycleTimeMs"_n)(d[27])[py::int_(0)];
    O text = global("TurckIpBaseDriver").attr("_decodeString"_n)(to_bytes(v.subspan(8, 16)));
    return py::make_tuple(tf::be_uint(v.subspan(0, 2)), tf::be_uint(v.subspan(3, 3)), cycle, text);
}

O readPage1(O self, O port, O iodd, O noneIfException, O noLock) {
    O result = core().attr("readPage1"_n)(self, port, iodd, noneIfException, noLock);
    O lengths = self.attr("pdInLen"_n);
    if (!lengths.is_none()) lengths[port] = result[py::int_(1)];
    return result;
}

O readPortData(O self, O stat, O /*noLock*/) {
    O data = read_gom(self, gom_bytes(gom::PortConfig), stat);
    self.attr("_portCache"_n) = py::bytearray(py::bytes(data));
    return data;
}

O getDeviceInfo(O self, O ports, O identIndexes, O logger) {
    O portList = self.attr("_parsePorts"_n)(ports);
    O iodd = ostrel().attr("CommonDriverManager"_n).attr("iodd"_n);
    O hostLogger = iodd.attr("_logger"_n);
    if (!is_true(logger)) logger = hostLogger;
    if (!has_attr(identIndexes, "__iter__"_n)) {
        py::list one;
        one.append(identIndexes);
        identIndexes = one;
    }
    O cfgs = self.attr("getPortConfigs"_n)();
    py::list all;
    for (auto p : portList) {
        O port = py::reinterpret_borrow<O>(p);
        py::dict info;
        O mode = cfgs[port]["modeCQ"];
        if (mode.is_none() || !is_true(mode.attr("activated"_n)())) {
            all.append(info);
            continue;
        }
        bool anyData = false;
        for (auto i : identIndexes) {
            O index = py::reinterpret_borrow<O>(i);
            O var = iodd.attr("_getIndexVar"_n)(index);
            if (!is_true(var)) continue;
            O name = core().attr("getIdentName"_n)(index, var);
            log_to(logger, "rw", "reading index %s", index);
            O value;
            try {
                O data = self.attr("read"_n)(port, index, 0, self.attr("_getStat"_n)(port), iodd);
                anyData = anyData || is_true(data);
                value = py::bytes(data).attr("replace"_n)(py::bytes("\0", 1), py::bytes(""))
                            .attr("decode"_n)("utf-8");
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception)) throw;
                log_to(hostLogger, "debug", "%s, port %s: read device info index %s: %s",
                       self.attr("address"_n), port, index, e.value());
                if (index.equal(py::int_(16)) || index.equal(py::int_(18))) break;
                value = py::none();
            }
            info[name] = value;
        }
        all.append(anyData ? info : py::dict());
    }
    if (py::len(all) == 1 && !py::isinstance<py::list>(ports)) return all[0];
    return all;
}

O isWrongDevice(O self, O iodd) {
    return self.attr("_readDiagWrongDev"_n)(iodd.attr("port"_n)[py::int_(1)]);
}

}  // namespace

void define_turck_master_ident(py::module_ &m) {
    O cls = m.attr("TurckIpMasterDriver"_n);
    O none = py::none();
    auto A = [](const char *n) { return py::arg(n); };
    def(cls, "getMasterInfo", &getMasterInfo);
    def(cls, "readFirmwareVer", &readFirmwareVer, A("stat"));
    def(cls, "_readMasterTagName", &readMasterTagName, A("stat"));
    def(cls, "_readMasterMac", &readMasterMac, A("stat") = none);
    def(cls, "_readNetCfg", &readNetCfg, A("stat") = none);
    def(cls, "readIdent", &readIdent, A("port"), A("noLock") = false);
    def(cls, "readPage1", &readPage1, A("port"), A("iodd") = none, A("noneIfException") = false,
        A("noLock") = false);
    def(cls, "_readPortData", &readPortData, A("stat") = none, A("noLock") = false);
    // One range object serves every call that omits the indexes.
    def(cls, "getDeviceInfo", &getDeviceInfo, A("ports") = none,
        A("identIndexes") = builtins().attr("range"_n)(16, 25), A("logger") = none);
    def(cls, "isWrongDevice", &isWrongDevice, A("iodd"));
}

}  // namespace brevant::pelvane::turck_ip
