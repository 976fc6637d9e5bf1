// The command sets of Balluff web-server masters: the web commands of every
// Balluff master (description names, web login, reboot, log, LED states), and
// the master clock of masters with a web version of 2.0 and above.
#include "tmg/tmg_ip.hpp"

#include <array>
#include <string>

namespace brevant::tmg_ip {
namespace {

O master_of(O self) { return self.attr("_master"_n); }

// The description names, the form fields that set them, and the labels under
// which the oldest page generation shows the first two (it has no contact).
struct NameField {
    const char *key, *field, *label2013;
};
const std::array<NameField, 3> kNameFields = {{{"Name", "ModuleDesc", "Module Description"},
                                                {"Location", "ModuleLoca", "Module Location"},
                                                {"Contact", "ModuleCont", nullptr}}};

// The current value of a description name in the master information. The
// oldest pages carry no contact: its value is unknown (None) and it is not
// posted, so an unchanged contact is never overwritten.
O current_name(O master, O info, const NameField &f) {
    py::str key(f.key);
    if (info.contains(key)) return info[key];
    if (f.label2013 != nullptr && info.contains(py::str(f.label2013))) return info[py::str(f.label2013)];
    O mode = attr_or(master, "_FwMode"_n, py::none());
    if (f.label2013 == nullptr && !mode.is_none() && mode.cast<long>() <= 2013) return py::none();
    raise(py::handle(PyExc_KeyError), key);
}

O configNames(O self, O name, O location, O contact) {
    if (py::isinstance<py::dict>(name)) {
        O names = global("case_insensitive_dict").attr("CaseInsensitiveDict"_n)(name);
        name = names.attr("get"_n)("Name");
        location = names.attr("get"_n)("Location");
        contact = names.attr("get"_n)("Contact");
    }
    std::array<O, 3> values = {name, location, contact};
    int count = 3;
    O info = py::none();
    for (std::size_t i = 0; i < kNameFields.size(); ++i) {
        if (!values[i].is_none()) continue;
        if (info.is_none()) info = master_of(self).attr("getMasterInfo"_n)();
        --count;
        values[i] = current_name(master_of(self), info, kNameFields[i]);
    }
    if (count > 0) {
        py::dict form;
        for (std::size_t i = 0; i < kNameFields.size(); ++i)
            if (!values[i].is_none()) form[kNameFields[i].field] = values[i];
        master_of(self).attr("_postHtml"_n)("/config.htm", form);
        return py::none();
    }
    py::dict current;
    for (std::size_t i = 0; i < kNameFields.size(); ++i) current[kNameFields[i].key] = values[i];
    return current;
}

O find(O lines, const std::string &name, int addLines, const char *prefix, const char *suffix) {
    return global("BalluffMasterDriver")
        .attr("_findLineData"_n)(lines, py::str(name), addLines, py::str(prefix), py::str(suffix));
}

O login(O self, O password) {
    py::dict form;
    form["Password"] = password;
    O lines = master_of(self).attr("_postHtml"_n)("/user.htm", form);
    py::str code(find(lines, "chkDialog()", 1, "switch (\"", "\")"));
    O message = py::str("unknown result");
    if (py::len(code) == 1)
        message = find(lines, "case \"" + std::string(code) + "\"", 3, " = \"", "\"");
    if (!tmg::eq(message, py::str("Successfully logged in.")))
        raise_ostrel("DriverException", py::str("Login failed: ") + py::str(message));
    return py::none();
}

O logout(O self) {
    master_of(self).attr("_postHtml"_n)("/user.htm", "Logout=Logout");
    return py::none();
}

O clearLog(O self) {
    master_of(self).attr("_postHtml"_n)("/intf.jsn", "command=ClearLog");
    return py::none();
}

O reboot(O self, O user, O password) {
    O response = master_of(self).attr("_postHtmlRaw"_n)("/reset", "cnf=true", py::make_tuple(user, password));
    O status = response.attr("status"_n);
    if (!tmg::eq(status, py::int_(200)))
        raise_ostrel("DriverException", py::str("Reboot failed: ") + py::str(O(response.attr("reason"_n))) +
                                            py::str(" (") + py::str(status) + py::str(")"));
    return py::none();
}

// A table entry by number; a number outside the table, whatever its size,
// and a value that is no integer are index errors.
template <std::size_t N>
py::str table_entry(const std::array<const char *, N> &table, O number, const char *what) {
    if (!py::isinstance<py::int_>(number))
        raise(py::handle(PyExc_IndexError), percent("%s number is no integer: %r", py::make_tuple(what, number)));
    if (number < py::int_(0) || !(number < py::int_(N)))
        raise(py::handle(PyExc_IndexError), percent("%s number out of range: %s", py::make_tuple(what, number)));
    return py::str(table[number.cast<std::size_t>()]);
}

const std::array<const char *, 8> kSeverities = {"Emergency", "Alert",  "Critical",      "Error",
                                                 "Warning",   "Notice", "Informational", "Debug"};
const std::array<const char *, 12> kOrigins = {"ECT",        "EIP",  "ETH", "HTTP", "IOL_DEVICE", "IOL_MASTER",
                                               "LLDP",       "PNS",  "SNMP", "SYS", "UDP",        "WEB_IF"};

O getLog(O self) {
    O log = master_of(self).attr("_getJson"_n)("/log.jsn");
    if (py::isinstance<py::str>(O(log[py::int_(0)]))) return py::list();
    for (auto item : log) {
        O entry = py::reinterpret_borrow<O>(item);
        entry[py::int_(1)] = table_entry(kSeverities, entry[py::int_(1)], "severity");
        entry[py::int_(3)] = table_entry(kOrigins, entry[py::int_(3)], "origin");
    }
    return log;
}

O getStatus(O self, O decode) {
    py::dict ledNames;
    ledNames["bkst"] = "off";
    ledNames["gnst"] = "green";
    ledNames["rdst"] = "red";
    ledNames["yest"] = "yellow";
    ledNames["rdfl"] = "red flashing";
    ledNames["gnfl"] = "green flashing";
    py::dict fieldNames;
    fieldNames["MODST"] = "SF";
    fieldNames["NETST"] = "BF";
    auto table = [](std::initializer_list<std::pair<const char *, const char *>> entries) {
        py::dict d;
        for (const auto &[colour, meaning] : entries) d[colour] = meaning;
        return d;
    };
    py::dict supply = table({{"green", "OK"}, {"red flashing", "Low"}, {"red", "Error"}});
    py::dict decodeNames;
    decodeNames["US"] = supply;
    decodeNames["UA"] = supply;
    decodeNames["US2"] = supply;
    decodeNames["UA2"] = supply;
    decodeNames["SF"] = table({{"off", "No Error"}, {"red", "System Error"}, {"red flashing", "DCP signal service"}});
    decodeNames["BF"] = table(
        {{"off", "No Error"}, {"red", "No link or slow speed"}, {"red flashing", "No data exchange or no config"}});
    decodeNames["cq"] = table({{"off", "0"},
                               {"yellow", "1"},
                               {"green", "IO-Link"},
                               {"green flashing", "n.C."},
                               {"red", "short circuit"},
                               {"red flashing", "wrong device or data management failed"}});
    decodeNames["dio"] = table({{"off", "0"}, {"yellow", "1"}, {"red", "> Imax"}, {"red flashing", "short circuit"}});

    auto led_name = [&](O code) { return O(ledNames.attr("get"_n)(code, code)); };
    auto field_name = [&](O name) { return O(fieldNames.attr("get"_n)(name, name)); };
    bool doDecode = is_true(decode);
    auto decode_led = [&](O led, O value) -> O {
        if (!doDecode) return value;
        O meanings = decodeNames.attr("get"_n)(led);
        if (meanings.is_none()) return value;
        return meanings.attr("get"_n)(value, value);
    };

    O status = master_of(self).attr("_getJson"_n)("/index.jsn")[py::int_(0)];
    long n = py::int_(master_of(self).attr("numPorts"_n)).cast<long>();
    py::list cq, dio;
    for (long p = 0; p < n; ++p) {
        cq.append(py::str(""));
        dio.append(py::str(""));
    }
    py::dict result;
    result["C/Q"] = cq;
    result["DIO"] = dio;
    auto key = [](long led) { return percent("p%02dLed", py::make_tuple(led)); };
    for (long p = 0; p < n; ++p) {
        cq[p] = decode_led(py::str("cq"), led_name(status[key(2 * p)]));
        dio[p] = decode_led(py::str("dio"), led_name(status[key(2 * p + 1)]));
    }
    for (const char *name : {"US", "UA", "MODST", "NETST", "US2", "UA2"}) {
        O field = field_name(py::str(name));
        result[field] = decode_led(field, led_name(status[py::str(name)]));
    }
    return result;
}

// The master clock counts seconds since 1970 in UTC, as setRTC writes it.
// The last second a date can carry: 9999-12-31 23:59:59.
constexpr long long kLastDateSeconds = 253402300799LL;

O getRTC(O self, O format) {
    O master = master_of(self);
    py::tuple reply(master.attr("baseDrv"_n).attr("_processTMG"_n)(master.attr("address"_n),
                                                                py::bytes("\x05\x00\x02\xB6\x00", 5),
                                                                self.attr("_stat"_n), "raiseErr"_a = false));
    // A reply that does not confirm the request carries no clock.
    if (reply[0].is_none()) raise_ostrel("MasterException", master.attr("address"_n), reply[1]);
    O seconds = import("builtins"_n).attr("int"_n).attr("from_bytes"_n)(reply[0], "big");
    if (seconds > py::int_(kLastDateSeconds))
        raise_ostrel("DriverException",
                     percent("Master %s: clock value %s (seconds since 1970) lies beyond the last date",
                             py::make_tuple(master.attr("address"_n), import("builtins"_n).attr("hex"_n)(seconds))));
    O dt = global("datetime");
    O value = dt.attr("datetime"_n)(1970, 1, 1) + dt.attr("timedelta"_n)("seconds"_a = seconds);
    if (py::isinstance<py::str>(format) && is_true(format)) return value.attr("strftime"_n)(format);
    return value;
}

}  // namespace

void bind_balluff_commands(py::handle master) {
    using A = py::arg;
    O none = py::none();
    O v1 = master.attr("BalluffMasterCommandsV1"_n);
    def(v1, "configNames", &configNames, A("name") = none, A("location") = none, A("contact") = none);
    def(v1, "login", &login, A("password"));
    def(v1, "logout", &logout);
    def(v1, "reboot", &reboot, A("user"), A("password"));
    def(v1, "getLog", &getLog);
    def(v1, "clearLog", &clearLog);
    def(v1, "getStatus", &getStatus, A("decode") = true);
    def(master.attr("BalluffMasterCommandsV2"_n), "getRTC", &getRTC, A("format") = "%Y-%m-%d %H:%M:%S");
}

}  // namespace brevant::tmg_ip
