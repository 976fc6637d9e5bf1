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

O builtins() { return import("builtins"); }

// ---------------------------------------------------------------------------
// Construction and options

void init(O self, O driverPaths, O options, O portNumbering) {
    if (options.is_none()) options = py::dict();
    // Cleared first: the root's __del__ closes only an active driver, so an
    // object refused here leaves the registered one of its class alone.
    self.attr("_active") = false;
    self.attr("_listenerThreads") = py::dict();
    self.attr("_listenerPorts") = py::dict();
    if (is_true(registry().attr("checkBaseDriverActive")(py::type::of(self))))
        raise_ostrel("DriverException",
                     py::str(self.attr("driverName")()) + py::str(" already active."));
    self.attr("_readBuffer") = py::dict();
    self.attr("_hasConnErr") = py::dict();
    self.attr("_masterThreadLocks") = py::dict();
    global("UdpBaseDriver").attr("__init__")(self, kDiscoveryPort, driverPaths, options,
                                             portNumbering);
    global("HttpBaseDriver").attr("__init__")(self, driverPaths, options, portNumbering, 10.0);
    self.attr("_version") = "1.7.0";
    self.attr("_build") = "0002";
    self.attr("_datum") = "2025/03/23";
    global("IpCommDriver").attr("__init__")(self);
    self.attr("_lastEventCheckTime") = py::dict();
    self.attr("_eventCheckDisabled") = py::dict();
    self.attr("initUdp")(kLocalUdpPort);
    self.attr("_active") = true;
    self.attr("_discoverRetries") = 3;
    self.attr("_maxConnections") = 10;
    try {
        self.attr("refreshOptions")(options);
        self.attr("initHttp")(self.attr("_maxConnections"));
        registry().attr("addBaseDriver")(self);
    } catch (...) {
        // Not registered: give the socket back and leave nothing active.
        O sock = self.attr("_udp");
        if (!sock.is_none()) sock.attr("close")();
        self.attr("_udp") = py::none();
        self.attr("_active") = false;
        throw;
    }
}

O at_least_one(O value) {
    O n = builtins().attr("int")(value);
    return n < py::int_(1) ? O(py::int_(1)) : n;
}

O refreshOptions(O self, O given) {
    Options options(given);
    // The Ethernet refresh runs the root's first.
    global("EthBaseDriver").attr("refreshOptions")(self, options.all());
    // One key both selects and carries the UDP time-out.
    if (options.has("udpTimeout")) {
        self.attr("_udpTimeout") = options["udpTimeout"];
        LockHold hold(self.attr("_threadLock"));
        O sock = self.attr("_udp");
        if (!sock.is_none()) sock.attr("settimeout")(self.attr("_udpTimeout"));
    }
    options.take(self, "httpTimeout", "_httpTimeout");
    options.take_int(self, "maxConnections", "_maxConnections");
    if (options.has("discoverRetries")) self.attr("_discoverRetries") = at_least_one(options["discoverRetries"]);
    if (options.has("sendRetries")) self.attr("_sendRetries") = at_least_one(options["sendRetries"]);
    if (options.has("receiveRetries")) self.attr("_recvRetries") = at_least_one(options["receiveRetries"]);
    return py::none();
}

// ---------------------------------------------------------------------------
// Masters and hooks

O getMaster(O self, O target, O options, O connect) {
    O effective = self.attr("getOptions")(options);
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
    if (is_true(registry.attr("checkMasterDriver")(address))) {
        O master = registry.attr("getMasterDriver")(address);
        self.attr("_registerMasterIp")(address);
        return master.attr("_masterInfo");
    }
    O master = self.attr("getMaster")(address);
    if (is_true(registry.attr("checkMasterDriver")(address)) &&
        O(registry.attr("getMasterDriver")(address)).is(master) &&
        !is_true(master.attr("connected")()))
        registry.attr("removeMasterDriver")(address);
    self.attr("_registerMasterIp")(address);
    return master.attr("_masterInfo");
}

O processMasterEventsState(O self, O mode, O code, O instance, O address, O port) {
    O wrong = self.attr("_wrongDevice").attr("get")(address);
    O lost = self.attr("_lostDevice").attr("get")(address);
    global("TurckIpMasterDriver").attr("_processMasterEventsState")(mode, code, instance, address,
                                                                   port, wrong, lost);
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

O decodeString(tf::View v) { return to_bytes(v).attr("decode")("utf-8", "strict"); }

O decodeDiscover(O data) {
    tf::Bytes d = to_octets(data);
    auto r = frame_guard("RequestException", to_bytes(d), [&] { return tf::decode_discover(d); });
    return py::make_tuple(py::str(r.ip), py::str(r.mac), decodeString(r.productName),
                          decodeString(r.name), r.requestId);
}

// The six bytes of a MAC text, with or without ":" separators.
tf::Bytes mac_bytes(O mac) {
    O text = py::str(mac).attr("replace")(":", "");
    tf::Bytes b = to_octets(builtins().attr("bytes").attr("fromhex")(text));
    if (b.size() != 6)
        raise(builtins().attr("ValueError"), py::str("MAC address must have 6 bytes: ") +
                                                 py::str(py::repr(mac)));
    return b;
}

O discoverUdp(O self, O address, O options, O match, O mac) {
    tf::Bytes request;
    if (is_true(address)) {
        bool check = !is_true(options) || is_true(options.attr("get")("addrCheck", true));
        if (check && !is_true(self.attr("isIpAddress")(address))) return py::list();
        if (!is_true(mac)) {
            mac = global("HttpBaseDriver").attr("_getMac")(address);
            if (!is_true(mac)) return py::list();
        }
        tf::Bytes m = mac_bytes(mac);
        std::uint8_t raw[6];
        std::copy(m.begin(), m.end(), raw);
        request = tf::discover_addressed(raw);
        options = global("IoddBaseDriver")
                      .attr("optionsCopy")(options, "rid"_a = tf::kDiscoverRequestId);
    } else {
        request = tf::discover_broadcast();
    }
    return self.attr("_udpDiscover")(to_bytes(request), address, options, match);
}

O discover(O self, O address, O options, O match) {
    O mac = is_true(options) ? O(options.attr("get")("mac")) : O(py::none());
    return self.attr("discoverUdp")(address, options, match, mac);
}

O discoverHttp(O self, O address, O options, O match) {
    return global("HttpBaseDriver").attr("discover")(self, address, options, match, kMacPrefix);
}

O processDiscoverRet(O, O data, O) { return py::make_tuple(data, true); }

O processDiscoverData(O self, O data, O addr, O options) {
    try {
        O decoded = self.attr("_decodeDiscover")(data);
        O mac = decoded[py::int_(1)], product = decoded[py::int_(2)];
        O name = decoded[py::int_(3)], rid = decoded[py::int_(4)];
        if (is_true(options)) {
            O wanted = options.attr("get")("rid");
            if (!wanted.is_none() && !wanted.equal(rid)) return py::none();
        }
        // The firmware is read from the sender, which the record names too:
        // an address written into a datagram never makes us connect anywhere.
        O fw = self.attr("_tryGetFwVer")(addr);
        return py::make_tuple(mac, fw, kTurckVendorId, 0, name, "Turck", product, product);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::none();
    }
}

O discoveryBlink(O self, O target) {
    O address = global("IoddBaseDriver").attr("_targetToAddress")(target);
    self.attr("_getStat")(address, -1);
    // The master offers no way to signal; saying so beats reporting success.
    raise_ostrel("NotSupportedError");
}

}  // namespace

void define_turck_base(py::module_ &m) {
    O cls = m.attr("TurckIpBaseDriver");
    O none = py::none();
    auto A = [](const char *n) { return py::arg(n); };
    def(cls, "__init__", &init, A("driverPaths") = none, A("options") = none,
        A("portNumbering") = 0);
    def(cls, "refreshOptions", &refreshOptions, A("options"));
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
