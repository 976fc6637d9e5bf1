// The IQ2 comm mixins and Iq2IpBaseDriver: one UDP socket on the IQ2
// discovery port, the per-address state its master drivers share, master
// creation and the request by which a master signals itself.
#include "iq2_ip.hpp"

#include <cstdio>
#include <string>

namespace brevant::pelvane::iq2ip {
namespace {

// The blink request goes over HTTP; without a configured time-out it waits
// this long.
constexpr double kDefaultHttpTimeout = 2.0;


[[noreturn]] void driver_error(py::handle text) {
    raise_ostrel("DriverException", py::reinterpret_borrow<O>(text));
}

// The IQ2 masters' status is read when it is asked for; nothing is buffered.
void checkUpdateEvents(O, O) {}

void init(O self, O driverPaths, O options, O portNumbering) {
    if (options.is_none()) options = py::dict();
    self.attr("_active"_n) = false;
    global("IoddBaseDriver").attr("__init__"_n)(self, driverPaths, options, portNumbering);
    if (is_true(registry().attr("checkBaseDriverActive"_n)(py::type::of(self))))
        driver_error(py::str(self.attr("driverName"_n)()) + py::str(" already active."));
    self.attr("_hasConnErr"_n) = py::dict();
    self.attr("_pdStreamBuffer"_n) = py::dict();
    global("Iq2IpCommDriver").attr("__init__"_n)(self);
    global("UdpBaseDriver").attr("__init__"_n)(self, kUdpPort, driverPaths, options, portNumbering);
    self.attr("_version"_n) = "1.7.1";
    self.attr("_build"_n) = "0001";
    self.attr("_datum"_n) = "2025/05/05";
    self.attr("initUdp"_n)(kUdpPort);
    try {
        self.attr("_active"_n) = true;
        self.attr("_discoverRetries"_n) = 3;
        self.attr("refreshOptions"_n)(options);
        registry().attr("addBaseDriver"_n)(self);
    } catch (py::error_already_set &) {
        // A driver that failed to come up holds no socket on the port.
        self.attr("_active"_n) = false;
        O sock = self.attr("_udp"_n);
        if (!sock.is_none()) sock.attr("close"_n)();
        self.attr("_udp"_n) = py::none();
        throw;
    }
}

O getMaster(O self, O target, O options, O connect) {
    O effective = self.attr("getOptions"_n)(options);
    try {
        return global("Iq2IpMasterDriver")(self, target, effective, connect);
    } catch (py::error_already_set &e) {
        O socketMod = global("socket");
        if (!e.matches(socketMod.attr("timeout"_n)) && !e.matches(socketMod.attr("gaierror"_n)) &&
            !e.matches(global("json").attr("JSONDecodeError"_n)))
            throw;
        py::str text(e.value());
        raise_ostrel("CouldNotOpenMasterException", text);
    }
}

// A master driver already registered for the address answers from its cache:
// a second one would be refused by the registry.
O getMasterInfo(O self, O address, O, O) {
    O registry = brevant::registry();
    O master = is_true(registry.attr("checkMasterDriver"_n)(address))
                   ? O(registry.attr("getMasterDriver"_n)(address))
                   : O(self.attr("getMaster"_n)(address));
    self.attr("_registerMasterIp"_n)(address);
    O info = master.attr("_masterInfo"_n);
    if (!is_true(info)) info = master.attr("getMasterInfo"_n)();
    return info;
}

O discover(O self, O address, O options, O match) {
    static const char request[] = {0x00, 0x01, 0x00, static_cast<char>(0xF6)};
    return self.attr("_udpDiscover"_n)(py::bytes(request, sizeof request), address, options, match);
}

O processDiscoverRet(O, O data, O) {
    return py::make_tuple(data, py::bool_(py::len(data) > 29));
}

O processDiscoverData(O, O data, O, O) {
    std::string raw;
    try {
        raw = py::bytes(import("builtins"_n).attr("bytes"_n)(data));
    } catch (py::error_already_set &e) {
        rethrow_unless_exception(e);
        return py::none();
    }
    if (raw.size() < 30) return py::none();
    std::string mac;
    char pair[4];
    for (size_t i = 24; i < 30; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(raw[i]));
        if (!mac.empty()) mac += ':';
        mac += pair;
    }
    O none = py::none();
    return py::make_tuple(mac, none, 576, 0, none, "IQ2", "iqInterface", none);
}

void checkAndStopStreaming(O, O) {}

void refreshOptions(O self, O options) {
    if (options.is_none()) options = py::dict();
    global("EthBaseDriver").attr("refreshOptions"_n)(self, options);
    if (options.contains("timeout")) self.attr("_httpTimeout"_n) = options[py::str("timeout")];
}

// The master signals itself on the HTTP request "firmware/signal". Only an IP
// address is put into the URL.
void discoveryBlink(O self, O target) {
    O address = self.attr("_targetToAddress"_n)(target);
    O stat = self.attr("_getStat"_n)(address, -1);
    self.attr("_iq2httpRequest"_n)(address, "firmware/signal", stat);
}

O httpRequest(O self, O address, O path, O stat) {
    O ip;
    try {
        ip = import("ipaddress"_n).attr("IPv4Address"_n)(address);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        driver_error(percent("%s: not an IPv4 address: %r",
                             py::make_tuple(self.attr("driverName"_n)(), address)));
    }
    O timeout = attr_or(self, "_httpTimeout"_n, py::none());
    if (timeout.is_none()) timeout = py::float_(kDefaultHttpTimeout);
    O url = percent("http://%s:%d/%s", py::make_tuple(py::str(ip), self.attr("_httpPort"_n), path));
    O urllib3 = global("urllib3");
    O t0 = global("time").attr("time"_n)();
    O response;
    try {
        response = urllib3.attr("request"_n)("GET", url, "timeout"_a = timeout,
                                           "retries"_a = false, "redirect"_a = false);
    } catch (py::error_already_set &e) {
        if (!e.matches(urllib3.attr("exceptions"_n).attr("HTTPError"_n))) throw;
        driver_error(percent("%s %s: request %s failed: %s",
                             py::make_tuple(self.attr("driverName"_n)(), py::str(ip), path,
                                            py::str(e.value()))));
    }
    if (!stat.is_none())
        stat.attr("receiveDuration"_n).attr("add"_n)(global("time").attr("time"_n)() - t0);
    O status = response.attr("status"_n);
    if (status.cast<int>() >= 400)
        driver_error(percent("%s %s: request %s failed: HTTP %s",
                             py::make_tuple(self.attr("driverName"_n)(), py::str(ip), path, status)));
    return response.attr("data"_n);
}

}  // namespace

void bind_ip_base(py::module_ &m) {
    using py::arg;
    O none = py::none();
    def(m.attr("Iq2CommDriver"_n), "_checkUpdateEvents", &checkUpdateEvents, arg("address") = none);
    // The USB mixin's lookup reaches the common root's abstract hook before
    // the family's; an IQ2 USB master answers as every IQ2 master does.
    def(m.attr("Iq2UsbCommDriver"_n), "_checkUpdateEvents", &checkUpdateEvents,
        arg("address") = none);

    O cls = m.attr("Iq2IpBaseDriver"_n);
    cls.attr("_httpPort"_n) = 80;
    def(cls, "__init__", &init, arg("driverPaths") = none, arg("options") = none,
        arg("portNumbering") = 0);
    def(cls, "getMaster", &getMaster, arg("target"), arg("options") = none,
        arg("connect") = false);
    def(cls, "getMasterInfo", &getMasterInfo, arg("address"), arg("stat") = none,
        arg("noLock") = false);
    def(cls, "discover", &discover, arg("address") = none, arg("options") = none,
        arg("match") = none);
    def(cls, "discoveryBlink", &discoveryBlink, arg("target"));
    def(cls, "refreshOptions", &refreshOptions, arg("options") = none);
    def(cls, "_processDiscoverRet", &processDiscoverRet, arg("data"), arg("addr"));
    def(cls, "_processDiscoverData", &processDiscoverData, arg("data"), arg("addr"),
        arg("options") = none);
    def(cls, "_checkAndStopStreaming", &checkAndStopStreaming, arg("stat"));
    def(cls, "_iq2httpRequest", &httpRequest, arg("address"), arg("path"), arg("stat") = none);
}

}  // namespace brevant::pelvane::iq2ip

namespace brevant::pelvane {

void define_iq2_transports(py::module_ &m) {
    iq2ip::bind_ip_base(m);
    iq2ip::bind_ip_master(m);
    iq2ip::bind_devices(m);
    iq2ip::bind_usb(m);
}

}  // namespace brevant::pelvane
