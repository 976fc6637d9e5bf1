// TmgIpBaseDriver: construction, options, discovery, master identification
// and the event poll. The exchange itself is in tmg_ip_exchange.cpp.
#include "tmg/tmg_ip.hpp"

namespace brevant::tmg_ip {
namespace {

const char *const kStatusRequest = "\x05\x00\x02\x67\x00";

O tmg_ip_class() { return global("TmgIpBaseDriver"); }

void init(O self, O driverPaths, O options, O portNumbering) {
    if (options.is_none()) options = py::dict();
    self.attr("_active"_n) = false;
    O manager = registry();
    if (is_true(manager.attr("checkBaseDriverActive"_n)(py::type::of(self))))
        raise_ostrel("DriverException", py::str(self.attr("driverName"_n)()) + py::str(" already active."));
    self.attr("_readBuffer"_n) = py::dict();
    // Per master address, the answers it still owes for copies of requests
    // sent earlier (tmg_due.hpp); the exchange keeps them.
    self.attr("_answersDue"_n) = py::dict();
    self.attr("minEventcheckTime"_n) = 1.0;
    self.attr("_lastEventCheckTime"_n) = now();
    self.attr("_eventCheckDisabled"_n) = 0;
    self.attr("lastConnTime"_n) = py::dict();
    self.attr("_pdStreamBuffer"_n) = py::dict();
    self.attr("_pdUnknownStreams"_n) = py::dict();
    self.attr("_discoverRetries"_n) = 3;
    self.attr("_sendRetries"_n) = 4;
    self.attr("_recvRetries"_n) = 2;
    self.attr("_factoryResetPassword"_n) = "vimbo";
    global("UdpBaseDriver").attr("__init__"_n)(self, kMasterPort, driverPaths, options, portNumbering);
    global("HttpBaseDriver").attr("__init__"_n)(self, driverPaths, options, portNumbering);
    self.attr("_version"_n) = "1.6.11";
    self.attr("_build"_n) = "0008";
    self.attr("_datum"_n) = "2024/03/14";
    global("IpCommDriver").attr("__init__"_n)(self);
    self.attr("initUdp"_n)(kLocalPort);
    self.attr("_active"_n) = true;
    self.attr("refreshOptions"_n)(options);
    manager.attr("addBaseDriver"_n)(self);
}

// The masters are closed first, while the socket still carries their last
// telegrams (a stream's stop, the disconnect). Whatever fails on the way, the
// driver ends unregistered, with no timer of its masters left running, and
// its socket and pool closed; the first failure is then reported.
void stop_master_threads(O master) {
    for (const char *name : {"_pdTimer", "_eventTimer"}) {
        O timer = attr_or(master, name, py::none());
        if (timer.is_none()) continue;
        timer.attr("cancel"_n)();
        if (!timer.is(import("threading"_n).attr("current_thread"_n)()) && is_true(timer.attr("is_alive"_n)()))
            timer.attr("join"_n)(5.0);
        master.attr(name) = py::none();
    }
}

void force_unregister(O self) {
    O manager = global("IoddBaseDriver").attr("commonDrivers"_n);
    O type = py::type::of(self);
    if (!is_true(manager.attr("checkBaseDriverActive"_n)(type))) return;
    if (!O(manager.attr("getBaseDriver"_n)(type)).is(self)) return;
    for (auto item : py::list(O(manager.attr("getDriverAddresses"_n)(type)).attr("copy"_n)())) {
        O address = py::reinterpret_borrow<O>(item);
        try {
            manager.attr("removeMasterDriver"_n)(address, true);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            O master = manager.attr("getMasterDriver"_n)(address);
            stop_master_threads(master);
            master.attr("_connected"_n) = false;
            if (is_true(manager.attr("checkActiveMasterDriver"_n)(address)))
                manager.attr("removeActiveMasterDriver"_n)(address, true);
            manager.attr("removeMasterDriver"_n)(address, true);
        }
    }
    manager.attr("removeBaseDriver"_n)(type, true);
}

O close(O self) {
    py::object failure;
    try {
        global("IoddBaseDriver").attr("close"_n)(self);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        failure = e.value();
        try {
            force_unregister(self);
        } catch (py::error_already_set &again) {
            if (!again.matches(PyExc_Exception)) throw;
        }
    }
    global("HttpBaseDriver").attr("close"_n)(self);
    if (failure) {
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(failure.ptr())), failure.ptr());
        throw py::error_already_set();
    }
    return py::none();
}

O setTimeout(O self, O secs) {
    self.attr("_udp"_n).attr("settimeout"_n)(secs.is_none() ? self.attr("_udpTimeout"_n) : secs);
    return py::none();
}

O refreshOptions(O self, O options) {
    if (options.is_none()) options = py::dict();
    global("IoddBaseDriver").attr("refreshOptions"_n)(self, options);
    global("EthBaseDriver").attr("refreshOptions"_n)(self, options);
    if (options.contains("timeout")) {
        self.attr("_udpTimeout"_n) = options[py::str("timeout")];
        ThreadLock hold(self);
        O sock = self.attr("_udp"_n);
        if (!sock.is_none()) sock.attr("settimeout"_n)(self.attr("_udpTimeout"_n));
    }
    if (options.contains("httpTimeout")) self.attr("_httpTimeout"_n) = options[py::str("httpTimeout")];
    if (options.contains("factoryResetPassword"))
        self.attr("_factoryResetPassword"_n) = py::str(O(options[py::str("factoryResetPassword")]));
    if (options.contains("discoverRetries")) {
        py::int_ n(import("builtins"_n).attr("int"_n)(options[py::str("discoverRetries")]));
        self.attr("_discoverRetries"_n) = n < py::int_(1) ? py::int_(1) : n;
    }
    return py::none();
}

// ---------------------------------------------------------------------------
// Discovery and identification

O discover(O self, O address, O options, O match) {
    py::bytes request(std::string("\x2B\x00\x02\x96", 4) +
                      std::string(py::bytes(tmg_ip_class().attr("_discovery"_n))));
    return self.attr("_udpDiscover"_n)(request, address, options, match);
}

O processDiscoverRet(O self, O data, O addr) {
    py::bytes d(data);
    if (is_kind(d, 0x04)) {
        if (py::len(d) > 4) self.attr("_processEventTmg"_n)(d, addr);
        return py::make_tuple(d, false);
    }
    if (is_kind(d, 0x20)) {
        // A stream telegram of its sender, filed as a stream read files it;
        // no reply.
        file_stream(self, addr, d);
        return py::make_tuple(py::none(), true);
    }
    return py::make_tuple(d, py::len(d) > 0);
}

// Three characters shown with a dot between every two: "310" -> "3.1.0".
py::str dotted_version(py::bytes field) {
    py::str text(field.attr("decode"_n)("utf-8"));
    return py::str(".").attr("join"_n)(py::list(text));
}

std::uint32_t big_endian(const std::string &s, std::size_t from, std::size_t count) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < count; ++i) v = (v << 8) | static_cast<unsigned char>(s.at(from + i));
    return v;
}

py::tuple name_and_code(std::uint32_t vid, std::uint32_t did) {
    return py::tuple(global("CommonMasterDriver").attr("_didToNameCode"_n)(vid, did));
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
        nameText = py::bytes(s.substr(21, end - 21)).attr("decode"_n)("utf-8");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_UnicodeDecodeError)) throw;
        return py::none();
    }
    O vendor = global("IoddBaseDriver").attr("_vidToStr"_n)(vid, "unknown");
    py::tuple nc = name_and_code(vid, did);
    return py::make_tuple(py::str(mac), fw, vid, did, nameText, vendor, nc[0], nc[1]);
}

O discoveryBlink(O self, O target) {
    O address = global("IoddBaseDriver").attr("_targetToAddress"_n)(target);
    O stat = self.attr("_getStat"_n)(address, -1);
    self.attr("_processTMG"_n)(address, py::bytes("\x05\x00\x02\x98\x00", 5), stat, "raiseErr"_a = false);
    return py::none();
}

O getMasterInfoStatic(O data, O address) {
    if (data.is_none())
        raise(import("builtins"_n).attr("TypeError"_n), "master information: no payload");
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
    info["Vendor Name"] = global("IoddBaseDriver").attr("_vidToStr"_n)(vid, "unknown");
    info["Product Name"] = nc[0];
    info["Product Code"] = nc[1];
    info["Firmware Version"] = fw;
    info["Stack Version"] = stack;
    return info;
}

O getMasterInfo(O self, O address, O stat) {
    py::tuple r(self.attr("_processTMG"_n)(address, py::bytes(kStatusRequest, 5), stat, "raiseErr"_a = false));
    // A reply that does not confirm the request names the master that sent it.
    if (r[0].is_none()) raise_ostrel("MasterException", address, r[1]);
    O info = tmg_ip_class().attr("_getMasterInfo"_n)(r[0], address);
    self.attr("_registerMasterIp"_n)(address);
    return info;
}

// ---------------------------------------------------------------------------
// Events

O checkUpdateEvents(O self, O address) {
    O t = now();
    if (py::int_(self.attr("_eventCheckDisabled"_n)).cast<long long>() != 0) return py::none();
    double elapsed = t.cast<double>() - self.attr("_lastEventCheckTime"_n).cast<double>();
    if (elapsed < self.attr("minEventcheckTime"_n).cast<double>()) return py::none();
    self.attr("lastConnTime"_n)[address] = t;
    O stat = self.attr("_getStat"_n)(address, -1);
    self.attr("_sendTMG"_n)(address, py::bytes(kStatusRequest, 5), stat);
    return py::none();
}

O readEvent(O self, O address, O port, O /*timeout*/) {
    return self.attr("_readEventBuffer"_n)(address, port);
}

O getStatusEventAvailable(O self, O address, O port, O numPorts) {
    return self.attr("_getStatusEventAvailableFromBuffer"_n)(address, port, numPorts);
}

O isMasterEventCode(O code) { return global("TmgMasterDriver").attr("isMasterEventCode"_n)(code); }
O getMasterEventName(O code, O mode) {
    return global("TmgMasterDriver").attr("getMasterEventName"_n)(code, mode);
}

void TmgIpComm_init(O self) {
    global("IpCommDriver").attr("__init__"_n)(self);
    global("TmgCommDriver").attr("__init__"_n)(self);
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
    def(m.attr("TmgIpCommDriver"_n), "__init__", &TmgIpComm_init);
    O base = m.attr("TmgIpBaseDriver"_n);
    bind_tmg_ip_base(base);
    bind_tmg_ip_exchange(base);
    bind_tmg_ip_master(m.attr("TmgIpMasterDriver"_n));
    bind_tmg_ip_open(base, m.attr("TmgIpMasterDriver"_n));
    bind_tmg_ip_device(m.attr("TmgIp"_n));
    bind_balluff_master(m.attr("BalluffMasterDriver"_n));
    bind_balluff_commands(m.attr("BalluffMasterDriver"_n));
}

}  // namespace brevant::tmg_ip
