// TmgIpBaseDriver: construction, options, discovery, master identification
// and the event poll. The exchange itself is in tmg_ip_exchange.cpp.
#include "tmg/tmg_ip.hpp"

namespace brevant::tmg_ip {
namespace {

const char *const kStatusRequest = "\x05\x00\x02\x67\x00";

O tmg_ip_class() { return global("TmgIpBaseDriver"); }

void init(O self, O driverPaths, O options, O portNumbering) {
    if (options.is_none()) options = py::dict();
    self.attr("_active") = false;
    O manager = registry();
    if (is_true(manager.attr("checkBaseDriverActive")(py::type::of(self))))
        raise_ostrel("DriverException", py::str(self.attr("driverName")()) + py::str(" already active."));
    self.attr("_readBuffer") = py::dict();
    self.attr("minEventcheckTime") = 1.0;
    self.attr("_lastEventCheckTime") = now();
    self.attr("_eventCheckDisabled") = 0;
    self.attr("lastConnTime") = py::dict();
    self.attr("_pdStreamBuffer") = py::dict();
    self.attr("_pdUnknownStreams") = py::dict();
    self.attr("_discoverRetries") = 3;
    self.attr("_sendRetries") = 4;
    self.attr("_recvRetries") = 2;
    self.attr("_factoryResetPassword") = "vimbo";
    global("UdpBaseDriver").attr("__init__")(self, kMasterPort, driverPaths, options, portNumbering);
    global("HttpBaseDriver").attr("__init__")(self, driverPaths, options, portNumbering);
    self.attr("_version") = "1.6.11";
    self.attr("_build") = "0008";
    self.attr("_datum") = "2024/03/14";
    global("IpCommDriver").attr("__init__")(self);
    self.attr("initUdp")(kLocalPort);
    self.attr("_active") = true;
    self.attr("refreshOptions")(options);
    manager.attr("addBaseDriver")(self);
}

// The masters are closed first, while the socket still carries their last
// telegrams (a stream's stop, the disconnect). Whatever fails on the way, the
// driver ends unregistered, with no timer of its masters left running, and
// its socket and pool closed; the first failure is then reported.
void stop_master_threads(O master) {
    for (const char *name : {"_pdTimer", "_eventTimer"}) {
        O timer = py::getattr(master, name, py::none());
        if (timer.is_none()) continue;
        timer.attr("cancel")();
        if (!timer.is(import("threading").attr("current_thread")()) && is_true(timer.attr("is_alive")()))
            timer.attr("join")(5.0);
        master.attr(name) = py::none();
    }
}

void force_unregister(O self) {
    O manager = global("IoddBaseDriver").attr("commonDrivers");
    O type = py::type::of(self);
    if (!is_true(manager.attr("checkBaseDriverActive")(type))) return;
    if (!O(manager.attr("getBaseDriver")(type)).is(self)) return;
    for (auto item : py::list(O(manager.attr("getDriverAddresses")(type)).attr("copy")())) {
        O address = py::reinterpret_borrow<O>(item);
        try {
            manager.attr("removeMasterDriver")(address, true);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            O master = manager.attr("getMasterDriver")(address);
            stop_master_threads(master);
            master.attr("_connected") = false;
            if (is_true(manager.attr("checkActiveMasterDriver")(address)))
                manager.attr("removeActiveMasterDriver")(address, true);
            manager.attr("removeMasterDriver")(address, true);
        }
    }
    manager.attr("removeBaseDriver")(type, true);
}

O close(O self) {
    py::object failure;
    try {
        global("IoddBaseDriver").attr("close")(self);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        failure = e.value();
        try {
            force_unregister(self);
        } catch (py::error_already_set &again) {
            if (!again.matches(PyExc_Exception)) throw;
        }
    }
    global("HttpBaseDriver").attr("close")(self);
    if (failure) {
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(failure.ptr())), failure.ptr());
        throw py::error_already_set();
    }
    return py::none();
}

O setTimeout(O self, O secs) {
    self.attr("_udp").attr("settimeout")(secs.is_none() ? self.attr("_udpTimeout") : secs);
    return py::none();
}

O refreshOptions(O self, O options) {
    if (options.is_none()) options = py::dict();
    global("IoddBaseDriver").attr("refreshOptions")(self, options);
    global("EthBaseDriver").attr("refreshOptions")(self, options);
    if (options.contains("timeout")) {
        self.attr("_udpTimeout") = options[py::str("timeout")];
        LockHold hold(self.attr("_threadLock"));
        O sock = self.attr("_udp");
        if (!sock.is_none()) sock.attr("settimeout")(self.attr("_udpTimeout"));
    }
    if (options.contains("httpTimeout")) self.attr("_httpTimeout") = options[py::str("httpTimeout")];
    if (options.contains("factoryResetPassword"))
        self.attr("_factoryResetPassword") = py::str(O(options[py::str("factoryResetPassword")]));
    if (options.contains("discoverRetries")) {
        py::int_ n(import("builtins").attr("int")(options[py::str("discoverRetries")]));
        self.attr("_discoverRetries") = n < py::int_(1) ? py::int_(1) : n;
    }
    return py::none();
}

// ---------------------------------------------------------------------------
// Discovery and identification

O discover(O self, O address, O options, O match) {
    py::bytes request(std::string("\x2B\x00\x02\x96", 4) +
                      std::string(py::bytes(tmg_ip_class().attr("_discovery"))));
    return self.attr("_udpDiscover")(request, address, options, match);
}

O processDiscoverRet(O self, O data, O addr) {
    py::bytes d(data);
    if (is_kind(d, 0x04)) {
        if (py::len(d) > 4) self.attr("_processEventTmg")(d, addr);
        return py::make_tuple(d, false);
    }
    if (is_kind(d, 0x20)) {
        py::tuple next(self.attr("_processStream")(addr, d));
        return py::make_tuple(next[0], true);
    }
    return py::make_tuple(d, true);
}

// Three characters shown with a dot between every two: "310" -> "3.1.0".
py::str dotted_version(py::bytes field) {
    py::str text(field.attr("decode")("utf-8"));
    return py::str(".").attr("join")(py::list(text));
}

std::uint32_t big_endian(const std::string &s, std::size_t from, std::size_t count) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < count; ++i) v = (v << 8) | static_cast<unsigned char>(s.at(from + i));
    return v;
}

py::tuple name_and_code(std::uint32_t vid, std::uint32_t did) {
    return py::tuple(global("CommonMasterDriver").attr("_didToNameCode")(vid, did));
}

O processDiscoverData(O /*self*/, O data, O /*addr*/, O /*options*/) {
    std::string s = py::bytes(data);
    const std::size_t n = s.size();
    std::string mac, name;
    O fw;
    std::uint32_t vid = 0, did = 0;
    // A reply too short or malformed for any field describes no master.
    if (n < 21 || n < 15) return py::none();
    try {
        static const char *hex = "0123456789ABCDEF";
        for (std::size_t i = 6; i < 12; ++i) {
            if (i > 6) mac.push_back(':');
            mac.push_back(hex[static_cast<unsigned char>(s[i]) >> 4]);
            mac.push_back(hex[static_cast<unsigned char>(s[i]) & 15]);
        }
        fw = dotted_version(py::bytes(s.substr(n - 15, 3)));
        vid = big_endian(s, n - 9, 2);
        did = big_endian(s, n - 7, 3);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::none();
    }
    std::size_t end = s.find('\0', 21);
    if (end == std::string::npos) return py::none();
    // A name that is not UTF-8 makes this one reply unusable, not the
    // discovery of every other master.
    O nameText;
    try {
        nameText = py::bytes(s.substr(21, end - 21)).attr("decode")("utf-8");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_UnicodeDecodeError)) throw;
        return py::none();
    }
    O vendor = global("IoddBaseDriver").attr("_vidToStr")(vid, "unknown");
    py::tuple nc = name_and_code(vid, did);
    return py::make_tuple(py::str(mac), fw, vid, did, nameText, vendor, nc[0], nc[1]);
}

O discoveryBlink(O self, O target) {
    O address = global("IoddBaseDriver").attr("_targetToAddress")(target);
    O stat = self.attr("_getStat")(address, -1);
    self.attr("_processTMG")(address, py::bytes("\x05\x00\x02\x98\x00", 5), stat, "raiseErr"_a = false);
    return py::none();
}

O getMasterInfoStatic(O data, O address) {
    if (data.is_none())
        raise(import("builtins").attr("TypeError"), "master information: no payload");
    std::string s = py::bytes(data);
    if (s.size() < 15) raise_ostrel("MasterException", address, data);
    O fw = dotted_version(py::bytes(s.substr(0, 3)));
    std::uint32_t vid = big_endian(s, 6, 2), did = big_endian(s, 8, 3);
    O stack = dotted_version(py::bytes(s.substr(11, 3)));
    py::tuple nc = name_and_code(vid, did);
    py::dict info;
    info["Address"] = address;
    info["Vendor ID"] = vid;
    info["Device ID"] = did;
    info["Vendor Name"] = global("IoddBaseDriver").attr("_vidToStr")(vid, "unknown");
    info["Product Name"] = nc[0];
    info["Product Code"] = nc[1];
    info["Firmware Version"] = fw;
    info["Stack Version"] = stack;
    return info;
}

O getMasterInfo(O self, O address, O stat) {
    py::tuple r(self.attr("_processTMG")(address, py::bytes(kStatusRequest, 5), stat, "raiseErr"_a = false));
    // A reply that does not confirm the request names the master that sent it.
    if (r[0].is_none()) raise_ostrel("MasterException", address, r[1]);
    O info = tmg_ip_class().attr("_getMasterInfo")(r[0], address);
    self.attr("_registerMasterIp")(address);
    return info;
}

// ---------------------------------------------------------------------------
// Events

O checkUpdateEvents(O self, O address) {
    O t = now();
    if (py::int_(self.attr("_eventCheckDisabled")).cast<long long>() != 0) return py::none();
    double elapsed = t.cast<double>() - self.attr("_lastEventCheckTime").cast<double>();
    if (elapsed < self.attr("minEventcheckTime").cast<double>()) return py::none();
    self.attr("lastConnTime")[address] = t;
    O stat = self.attr("_getStat")(address, -1);
    self.attr("_sendTMG")(address, py::bytes(kStatusRequest, 5), stat);
    return py::none();
}

O readEvent(O self, O address, O port, O /*timeout*/) {
    return self.attr("_readEventBuffer")(address, port);
}

O getStatusEventAvailable(O self, O address, O port, O numPorts) {
    return self.attr("_getStatusEventAvailableFromBuffer")(address, port, numPorts);
}

O isMasterEventCode(O code) { return global("TmgMasterDriver").attr("isMasterEventCode")(code); }
O getMasterEventName(O code, O mode) {
    return global("TmgMasterDriver").attr("getMasterEventName")(code, mode);
}

void TmgIpComm_init(O self) {
    global("IpCommDriver").attr("__init__")(self);
    global("TmgCommDriver").attr("__init__")(self);
}

}  // namespace

void bind_tmg_ip_base(py::handle cls) {
    using A = py::arg;
    O none = py::none();
    def(cls, "__init__", &init, A("driverPaths") = none, A("options") = none, A("portNumbering") = 0);
    def(cls, "close", &close);
    def(cls, "setTimeout", &setTimeout, A("secs") = none);
    def(cls, "discover", &discover, A("address") = none, A("options") = none, A("match") = none);
    def(cls, "_processDiscoverRet", &processDiscoverRet, A("data"), A("addr"));
    def(cls, "_processDiscoverData", &processDiscoverData, A("data"), A("addr"), A("options") = none);
    def(cls, "discoveryBlink", &discoveryBlink, A("target"));
    def(cls, "getMasterInfo", &getMasterInfo, A("address"), A("stat"));
    def(cls, "readEvent", &readEvent, A("address"), A("port") = none, A("timeout") = 0);
    def(cls, "getStatusEventAvailable", &getStatusEventAvailable, A("address"), A("port") = none,
        A("numPorts") = 0);
    def(cls, "refreshOptions", &refreshOptions, A("options") = none);
    def(cls, "_checkUpdateEvents", &checkUpdateEvents, A("address") = none);
    def_static(cls, "isMasterEventCode", &isMasterEventCode, A("code"));
    def_static(cls, "getMasterEventName", &getMasterEventName, A("code"), A("mode") = none);
    def_static(cls, "_getMasterInfo", &getMasterInfoStatic, A("data"), A("address"));
}

void define_tmg_ip(py::module_ &m) {
    def(m.attr("TmgIpCommDriver"), "__init__", &TmgIpComm_init);
    O base = m.attr("TmgIpBaseDriver");
    bind_tmg_ip_base(base);
    bind_tmg_ip_exchange(base);
    bind_tmg_ip_master(m.attr("TmgIpMasterDriver"));
    bind_tmg_ip_open(base, m.attr("TmgIpMasterDriver"));
    bind_tmg_ip_device(m.attr("TmgIp"));
    bind_balluff_master(m.attr("BalluffMasterDriver"));
    bind_balluff_commands(m.attr("BalluffMasterDriver"));
}

}  // namespace brevant::tmg_ip
