// TurckIpBaseDriver: the family's one base driver per process with its UDP
// discovery socket and HTTP pool, its options, the hand-out of master drivers,
// the comm-driver hooks and the discovery of masters.
#include "turck.hpp"

namespace brevant::pelvane::turck_ip {

namespace tf = brevant::turck;

namespace {

constexpr int kDiscoveryPort = 58553;
constexpr int kLocalUdpPort = 51558;
constexpr int kTurckVendorId = 317;
constexpr const char *kMacPrefix = "00:07:46:";

O builtins() { return import("builtins"_n); }

// ---------------------------------------------------------------------------
// Construction and options

void init(O self, O driverPaths, O options, O portNumbering) {
    if (options.is_none()) options = py::dict();
    // Cleared first: the root's __del__ closes only an active driver, so an
    // object refused here leaves the registered one of its class alone.
    self.attr("_active"_n) = false;
    self.attr("_listenerThreads"_n) = py::dict();
    self.attr("_listenerPorts"_n) = py::dict();
    if (is_true(registry().attr("checkBaseDriverActive"_n)(py::type::of(self))))
        raise_ostrel("DriverException",
                     py::str(self.attr("driverName"_n)()) + py::str(" already active."));
    self.attr("_readBuffer"_n) = py::dict();
    self.attr("_hasConnErr"_n) = py::dict();
    self.attr("_masterThreadLocks"_n) = py::dict();
    global("UdpBaseDriver").attr("__init__"_n)(self, kDiscoveryPort, driverPaths, options,
                                             portNumbering);
    global("HttpBaseDriver").attr("__init__"_n)(self, driverPaths, options, portNumbering, 10.0);
    self.attr("_version"_n) = "1.7.0";
    self.attr("_build"_n) = "0002";
    self.attr("_datum"_n) = "2025/03/23";
    global("IpCommDriver").attr("__init__"_n)(self);
    self.attr("_lastEventCheckTime"_n) = py::dict();
    self.attr("_eventCheckDisabled"_n) = py::dict();
    self.attr("initUdp"_n)(kLocalUdpPort);
    self.attr("_active"_n) = true;
    self.attr("_discoverRetries"_n) = 3;
    self.attr("_maxConnections"_n) = 10;
    try {
        self.attr("refreshOptions"_n)(options);
        self.attr("initHttp"_n)(self.attr("_maxConnections"_n));
        registry().attr("addBaseDriver"_n)(self);
    } catch (...) {
        // Not registered: give the socket back and leave nothing active.
        O sock = self.attr("_udp"_n);
        if (!sock.is_none()) sock.attr("close"_n)();
        self.attr("_udp"_n) = py::none();
        self.attr("_active"_n) = false;
        throw;
    }
}

O at_least_one(O value) {
    O n = builtins().attr("int"_n)(value);
    return n < py::int_(1) ? O(py::int_(1)) : n;
}

O refreshOptions(O self, O given) {
    Options options(given);
    // The Ethernet refresh runs the root's first.
    global("EthBaseDriver").attr("refreshOptions"_n)(self, options.all());
    // One key both selects and carries the UDP time-out.
    if (options.has("udpTimeout")) {
        self.attr("_udpTimeout"_n) = options["udpTimeout"];
        ThreadLock hold(self);
        O sock = self.attr("_udp"_n);
        if (!sock.is_none()) sock.attr("settimeout"_n)(self.attr("_udpTimeout"_n));
    }
    options.take(self, "httpTimeout", "_httpTimeout");
    options.take_int(self, "maxConnections", "_maxConnections");
    if (options.has("discoverRetries")) self.attr("_discoverRetries"_n) = at_least_one(options["discoverRetries"]);
    if (options.has("sendRetries")) self.attr("_sendRetries"_n) = at_least_one(options["sendRetries"]);
    if (options.has("receiveRetries")) self.attr("_recvRetries"_n) = at_least_one(options["receiveRetries"]);
    return py::none();
}

// ---------------------------------------------------------------------------
// Masters and hooks

O getMaster(O self, O target, O options, O connect) {
    O effective = self.attr("getOptions"_n)(options);
    try {
        return global("TurckIpMasterDriver")(self, target, effective, connect);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
        O text = py::str(e.value());
        raise_ostrel("CouldNotOpenMasterException", text);
    }
}

// A look-up neither collides with nor leaves behind a registered master
// driver: one already registered for the address answers from its cache, and
// one made here only for the look-up is taken out of the registry again
// unless it is connected.
O getMasterInfo(O self, O address, O, O) {
    O registry = brevant::registry();
    if (is_true(registry.attr("checkMasterDriver"_n)(address))) {
        O master = registry.attr("getMasterDriver"_n)(address);
        self.attr("_registerMasterIp"_n)(address);
        return master.attr("_masterInfo"_n);
    }
    O master = self.attr("getMaster"_n)(address);
    if (is_true(registry.attr("checkMasterDriver"_n)(address)) &&
        O(registry.attr("getMasterDriver"_n)(address)).is(master) &&
        !is_true(master.attr("connected"_n)()))
        registry.attr("removeMasterDriver"_n)(address);
    self.attr("_registerMasterIp"_n)(address);
    return master.attr("_masterInfo"_n);
}

O processMasterEventsState(O self, O mode, O code, O instance, O address, O port) {
    O wrong = self.attr("_wrongDevice"_n).attr("get"_n)(address);
    O lost = self.attr("_lostDevice"_n).attr("get"_n)(address);
    global("TurckIpMasterDriver").attr("_processMasterEventsState"_n)(mode, code, instance, address,
                                                                   port, wrong, lost);
    return py::none();
}

// The UDP part first, then the HTTP part; each ends in the root's close,
// so the second finds the driver already withdrawn from the registry.
O close(O self) {
    global("UdpBaseDriver").attr("close"_n)(self);
    global("HttpBaseDriver").attr("close"_n)(self);
    return py::none();
}

O nothing1(O, O) { return py::none(); }

// ---------------------------------------------------------------------------
// Discovery

O reqDiscover() { return to_bytes(tf::discover_broadcast()); }

O decodeIp(O data) {
    tf::Bytes d = to_octets(data);
    return py::str(tf::decode_ip(d));
}

O decodeString(tf::View v) { return to_bytes(v).attr("decode"_n)("utf-8", "strict"); }

O decodeDiscover(O data) {
    tf::Bytes d = to_octets(data);
    auto r = frame_guard("RequestException", to_bytes(d), [&] { return tf::decode_discover(d); });
    return py::make_tuple(py::str(r.ip), py::str(r.mac), decodeString(r.productName),
                          decodeString(r.name), r.requestId);
}

// The six bytes of a MAC text, with or without ":" separators.
tf::Bytes mac_bytes(O mac) {
    O text = py::str(mac).attr("replace"_n)(":", "");
    tf::Bytes b = to_octets(builtins().attr("bytes"_n).attr("fromhex"_n)(text));
    if (b.size() != 6)
        raise(builtins().attr("ValueError"_n), py::str("MAC address must have 6 bytes: ") +
                                                 py::str(py::repr(mac)));
    return b;
}

O discoverUdp(O self, O address, O options, O match, O mac) {
    tf::Bytes request;
    if (is_true(address)) {
        bool check = !is_true(options) || is_true(options.attr("get"_n)("addrCheck", true));
        if (check && !is_true(self.attr("isIpAddress"_n)(address))) return py::list();
        if (!is_true(mac)) {
            mac = global("HttpBaseDriver").attr("_getMac"_n)(address);
            if (!is_true(mac)) return py::list();
        }
        tf::Bytes m = mac_bytes(mac);
        std::uint8_t raw[6];
        std::copy(m.begin(), m.end(), raw);
        request = tf::discover_addressed(raw);
        options = global("IoddBaseDriver")
                      .attr("optionsCopy"_n)(options, "rid"_a = tf::kDiscoverRequestId);
    } else {
        request = tf::discover_broadcast();
    }
    return self.attr("_udpDiscover"_n)(to_bytes(request), address, options, match);
}

O discover(O self, O address, O options, O match) {
    O mac = is_true(options) ? O(options.attr("get"_n)("mac")) : O(py::none());
    return self.attr("discoverUdp"_n)(address, options, match, mac);
}

O discoverHttp(O self, O address, O options, O match) {
    return global("HttpBaseDriver").attr("discover"_n)(self, address, options, match, kMacPrefix);
}

O processDiscoverRet(O, O data, O) { return py::make_tuple(data, true); }

O processDiscoverData(O self, O data, O addr, O options) {
    try {
        O decoded = self.attr("_decodeDiscover"_n)(data);
        O mac = decoded[py::int_(1)], product = decoded[py::int_(2)];
        O name = decoded[py::int_(3)], rid = decoded[py::int_(4)];
        if (is_true(options)) {
            O wanted = options.attr("get"_n)("rid");
            if (!wanted.is_none() && !wanted.equal(rid)) return py::none();
        }
        // The firmware is read from the sender, which the record names too:
        // an address written into a datagram never makes us connect anywhere.
        O fw = self.attr("_tryGetFwVer"_n)(addr);
        return py::make_tuple(mac, fw, kTurckVendorId, 0, name, "Turck", product, product);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::none();
    }
}

O discoveryBlink(O self, O target) {
    O address = global("IoddBaseDriver").attr("_targetToAddress"_n)(target);
    self.attr("_getStat"_n)(address, -1);
    // The master offers no way to signal; saying so beats reporting success.
    raise_ostrel("NotSupportedError");
}

}  // namespace

void define_turck_base(py::module_ &m) {
    O cls = m.attr("TurckIpBaseDriver"_n);
    O none = py::none();
    auto A = [](const char *n) { return py::arg(n); };
    def(cls, "__init__", &init, A("driverPaths") = none, A("options") = none,
        A("portNumbering") = 0);
    def(cls, "refreshOptions", &refreshOptions, A("options"));
    def(cls, "close", &close);
    def(cls, "getMaster", &getMaster, A("target"), A("options") = none, A("connect") = false);
    def(cls, "getMasterInfo", &getMasterInfo, A("address"), A("stat"), A("noLock") = false);
    def(cls, "_processMasterEventsState", &processMasterEventsState, A("mode"), A("code"),
        A("instance"), A("address"), A("port"));
    def(cls, "_checkUpdateEvents", &nothing1, A("address") = none);
    def(cls, "_checkAndStopStreaming", &nothing1, A("stat"));

    def(cls, "discover", &discover, A("address") = none, A("options") = none, A("match") = none);
    def(cls, "discoverUdp", &discoverUdp, A("address") = none, A("options") = none,
        A("match") = none, A("mac") = none);
    def(cls, "discoverHttp", &discoverHttp, A("address") = none, A("options") = none,
        A("match") = none);
    def(cls, "discoveryBlink", &discoveryBlink, A("target"));
    def(cls, "_processDiscoverRet", &processDiscoverRet, A("data"), A("addr"));
    def(cls, "_processDiscoverData", &processDiscoverData, A("data"), A("addr"),
        A("options") = none);
    def_static(cls, "_decodeDiscover", &decodeDiscover, A("data"));
    def_static(cls, "_decodeIp", &decodeIp, A("data"));
    def_static(cls, "_reqDiscover", &reqDiscover);
}

}  // namespace brevant::pelvane::turck_ip
