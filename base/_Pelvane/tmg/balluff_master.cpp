// BalluffMasterDriver: a TMG master over Ethernet that also runs a web server.
// Here are its construction (the command set follows the web version), the
// page access (pages as text lines, form posts, JSON documents, values found
// by the identifier in front of them) and the master information, merged
// from the TMG telegram, the identification pages and the log page.
#include "tmg/tmg_ip.hpp"

#include "master_life.hpp"

#include <array>

namespace brevant::tmg_ip {
namespace {

O builtins() { return import("builtins"_n); }

// Runs `body`; a failure of the ordinary kind (an Exception, not an
// interrupt) ends it and is reported as false.
template <typename F>
bool guarded(F &&body) {
    try {
        body();
        return true;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
}

O url(O self, O addr) { return py::str(self.attr("address"_n)) + py::str(addr); }

// ---------------------------------------------------------------------------
// Construction

// The master's web server gave no web version, so the command set cannot be
// chosen: the error names the web server and what it answered on the page
// that carries the version (asked once more, as the information read keeps
// no failure).
[[noreturn]] void no_web_version(O self) {
    O address = self.attr("address"_n);
    const char *page = "/log.htm";
    O text;
    try {
        O response = self.attr("baseDrv"_n).attr("getHttp"_n)(url(self, py::str(page)), py::none());
        long status = py::int_(response.attr("status"_n)).cast<long>();
        text = status >= 400
                   ? percent("Balluff web server at %s answered HTTP error %s (%s) for %s",
                             py::make_tuple(address, status, response.attr("reason"_n), page))
                   : percent("Balluff web server at %s gave no web version on %s",
                             py::make_tuple(address, page));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        text = percent("Balluff web server at %s did not answer for %s: %s",
                       py::make_tuple(address, page, py::str(e.value())));
    }
    raise_ostrel("CouldNotOpenMasterException", text);
}

void init(O self, O baseDrv, O address, O options, O connect) {
    bool given = is_true(address);
    O key = given ? O(global("IoddBaseDriver").attr("_targetToAddress"_n)(address)) : O(py::none());
    if (given && is_true(registry().attr("checkActiveMasterDriver"_n)(key)))
        raise_ostrel("DriverException", py::str("Master already active for ") + py::str(key));
    baseDrv.attr("initHttp"_n)();
    self.attr("_version"_n) = "1.5.0";
    self.attr("_build"_n) = "0005";
    self.attr("_datum"_n) = "2021/10/13";
    for (const char *name : {"_FwMode", "_strEventFlag", "_strEvent", "_strStatus", "_strApplTag",
                             "_strVendorName"})
        self.attr(name) = py::none();
    global("TmgIpMasterDriver").attr("__init__"_n)(self, baseDrv, address, options, connect);
    if (!given) return;
    try {
        O version = O(self.attr("_masterInfo"_n)).attr("get"_n)("Web Version");
        if (version.is_none()) no_web_version(self);
        O webVersion = builtins().attr("float"_n)(py::str(version)[py::slice(0, 3, 1)]);
        self.attr("webVersion"_n) = webVersion;
        O cls = global("BalluffMasterDriver");
        O commands = webVersion.cast<double>() < 2.0 ? O(cls.attr("BalluffMasterCommandsV1"_n))
                                                    : O(cls.attr("BalluffMasterCommandsV2"_n));
        self.attr("commands"_n) = commands(self);
    } catch (py::error_already_set &) {
        // Nothing stays behind; the cause reaches the caller unchanged.
        master_life::withdraw(self, key);
        throw;
    }
}

O getDriverInfo(O self) {
    py::dict info;
    info["name"] = self.attr("driverName"_n)();
    info["version"] = self.attr("_version"_n);
    info["build"] = self.attr("_build"_n);
    info["date"] = self.attr("_datum"_n);
    return info;
}

// ---------------------------------------------------------------------------
// Page access

O getHtml(O self, O addr, O encoding, O errors) {
    O response = self.attr("baseDrv"_n).attr("getHttp"_n)(url(self, addr), py::none());
    return O(response.attr("data"_n)).attr("decode"_n)(encoding, errors).attr("splitlines"_n)();
}

O postHtmlRaw(O self, O addr, O data, O auth) {
    if (py::isinstance<py::str>(data)) data = data.attr("encode"_n)("utf-8");
    py::dict headers;
    if (is_true(auth)) {
        O credentials = py::str(O(auth[py::int_(0)])) + py::str(":") + py::str(O(auth[py::int_(1)]));
        headers = py::dict(global("urllib3").attr("make_headers"_n)("basic_auth"_a = credentials));
    }
    if (py::isinstance(data, import("collections.abc"_n).attr("Mapping"_n)))
        data = global("urlencode")(data);
    return self.attr("baseDrv"_n).attr("postHttp"_n)(url(self, addr), data, headers);
}

// A form the web server refuses (an HTTP error status) is not done: it is
// reported, never taken as an answer page.
O postHtml(O self, O addr, O data, O auth) {
    O response = self.attr("_postHtmlRaw"_n)(addr, data, auth);
    long status = py::int_(response.attr("status"_n)).cast<long>();
    if (status >= 400)
        raise_ostrel("DriverException", percent("HTTP error %s (%s) for %s%s",
                                                py::make_tuple(status, response.attr("reason"_n),
                                                               self.attr("address"_n), addr)));
    return O(response.attr("data"_n)).attr("decode"_n)("UTF-8").attr("splitlines"_n)();
}

O getJson(O self, O addr) {
    O response = self.attr("baseDrv"_n).attr("getHttp"_n)(url(self, addr), py::none());
    return global("json").attr("loads"_n)(O(response.attr("data"_n)).attr("decode"_n)("utf-8"),
                                        "object_pairs_hook"_a = global("OrderedDict"));
}

O findLineData(O lines, O name, O addLines, O prefix, O suffix, O maxLines) {
    O found = ostrel().attr("find_line_data"_n)(lines, name, addLines, prefix, suffix, maxLines);
    if (found.is_none())
        raise_ostrel("DriverException", py::str("Identifier \"") + py::str(name) + py::str("\" not found"));
    return found;
}

O find(O lines, const char *name, int addLines, const char *prefix, const char *suffix, int maxLines = 3) {
    return findLineData(lines, py::str(name), py::int_(addLines), py::str(prefix), py::str(suffix),
                        py::int_(maxLines));
}

// ---------------------------------------------------------------------------
// Web-server information

const std::array<const char *, 12> kLabels2013 = {
    "Order Code", "Module Description", "Module Location", "Firmware Revision",
    "Hardware Revision", "Device name", "IP Address", "Subnet Mask",
    "Gateway Address", "MAC Address", "Link Speed Port 1", "Link Speed Port 2"};
const std::array<const char *, 13> kLabels2016 = {
    "Order Code", "Name", "Location", "Contact", "Firmware Revision", "Hardware Revision",
    "Station name", "IP Address", "Subnet Mask", "Gateway Address", "MAC Address",
    "Link Speed Port 1", "Link Speed Port 2"};

O label_value(O lines, const char *label) {
    return find(lines, (std::string(">") + label + ":<").c_str(), 1, ">", "</td>");
}

void set_names(O self, bool newest) {
    struct Name {
        const char *attr, *newest, *older;
    };
    static const Name names[] = {{"_strEventFlag", "eventFlag", "EventFlag"},
                                 {"_strEvent", "event", "Event"},
                                 {"_strStatus", "status", "Status"},
                                 {"_strApplTag", "applicationSpecificTag", "ApplTag"},
                                 {"_strVendorName", "vendorName", "VendorName"},
                                 {"_strSysUptime", "System uptime", "System Uptime"}};
    for (const auto &n : names) self.attr(n.attr) = newest ? n.newest : n.older;
}

O getMasterWebServerInfo(O self) {
    O result = py::none();
    guarded([&] {
        O lines = self.attr("_getHtml"_n)("/", "ascii", "ignore");
        O productName = py::str("");
        guarded([&] { productName = find(lines, "var productName = ", 0, "\"", "\""); });
        long mode = guarded([&] { find(lines, ">Order Code:<", 1, ">", "</td>"); }) ? 2016 : 2013;
        self.attr("_FwMode"_n) = mode;

        py::dict info;
        if (mode <= 2013) {
            lines = self.attr("_getHtml"_n)("/home.htm");
        } else if (!is_true(productName)) {
            O script = self.attr("_getHtml"_n)("/js/BniData.js");
            productName = find(script, "Bni.tmpProductName = ", 0, "\"", "\"");
            mode = 2017;
            self.attr("_FwMode"_n) = mode;
        }
        info["Product Name"] = productName;
        auto read = [&](const char *label) {
            const char *key = std::string(label) == "Order Code" ? "Product Code" : label;
            info[key] = label_value(lines, label);
        };
        if (mode <= 2013)
            for (const char *label : kLabels2013) read(label);
        else
            for (const char *label : kLabels2016) read(label);
        info["PLC Connection"] = find(lines, "id=\"plcConnection\"", 0, ">", "</td>");
        set_names(self, mode >= 2017);
        result = info;
    });
    return result;
}

O getMasterInfo(O self) {
    O info = global("TmgIpMasterDriver").attr("getMasterInfo"_n)(self);
    O web = self.attr("getMasterWebServerInfo"_n)();
    if (!web.is_none() && is_true(web)) info.attr("update"_n)(web);
    guarded([&] {
        O lines = self.attr("_getHtml"_n)("/log.htm");
        O version = py::none();
        if (!guarded([&] { version = find(lines, "Web Version", 1, ">", "</td>"); })) {
            guarded([&] {
                O head = find(lines, "function AddSvnRev()", 2, "rev.textContent = \"", "\"");
                O script = self.attr("_getHtml"_n)("/js/SvnRev.js");
                version = head + find(script, "SvnRevision=", 0, "\"", "\"");
            });
        }
        if (!version.is_none()) info[py::str("Web Version")] = version;
        O uptime = findLineData(lines, self.attr("_strSysUptime"_n), py::int_(1), py::str("RunTimeManip("),
                                py::str(")"), py::int_(4));
        info[py::str("System uptime secs")] = builtins().attr("int"_n)(uptime) / py::float_(1000.0);
        info[py::str("Free flash space")] = find(lines, "Free flash space:", 1, "<td>", "</td>");
    });
    self.attr("_masterInfo"_n) = info;
    return info;
}

}  // namespace

void bind_balluff_master(py::handle cls) {
    using A = py::arg;
    O none = py::none();
    def(cls, "__init__", &init, A("baseDrv"), A("address") = none, A("options") = none,
        A("connect") = false);
    def(cls, "getDriverInfo", &getDriverInfo);
    def(cls, "getMasterWebServerInfo", &getMasterWebServerInfo);
    def(cls, "getMasterInfo", &getMasterInfo);
    def(cls, "_getHtml", &getHtml, A("addr"), A("encoding") = "UTF-8", A("errors") = "strict");
    def(cls, "_postHtmlRaw", &postHtmlRaw, A("addr"), A("data"), A("auth") = none);
    def(cls, "_postHtml", &postHtml, A("addr"), A("data"), A("auth") = none);
    def(cls, "_getJson", &getJson, A("addr"));
    def_static(cls, "_findLineData", &findLineData, A("lines"), A("name"), A("addLines"), A("prefix"),
               A("suffix"), A("maxLines") = 3);
}

}  // namespace brevant::tmg_ip
