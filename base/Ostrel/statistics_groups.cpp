// The statistics groups that the drivers hold: a master's group and a port's
// group are views on the root's own statistics (never copies), so a sample
// added through one shows in every other view and in the root's report. The
// connection group is a small stand-alone group for the host.
#include "statistics.hpp"

#include <array>

namespace brevant::ostrel_mod::stats {

namespace {

// A static operation of the root class, which the groups share with it.
py::object root(const char *op) { return name("Statistics").attr(op); }

py::object base_init(const char *cls, py::handle self) {
    return import("builtins"_n).attr("super"_n)(name(cls), self).attr("__init__"_n)();
}

// The measurement names a clear works on: one name, all of the group's, or
// the caller's iterable.
py::object names_to_clear(py::handle self, py::object values) {
    if (!is_true(values)) return self.attr("_statNames"_n);
    if (is_text(values)) return py::make_tuple(values);
    return values;
}

constexpr std::array<const char *, 5> kMasterSingles = {
    "discoveryAllDuration", "discoveryAddrDuration", "discoveryAllRepeats",
    "discoveryAddrRepeats", "masterConnectDuration"};
constexpr std::array<const char *, 5> kPortStats = {
    "drvConnectDuration", "receiveRepeats", "sendRepeats", "receiveDuration",
    "sendReceiveDuration"};

// ---------------------------------------------------------------------------
// MasterStatistics

void MasterStatistics_init(py::object self, py::object stat, py::object drv, py::object addr) {
    py::object sel = root("getMasterSel")(drv, addr);
    stat.attr("checkMaster"_n)(sel);
    self.attr("_drvName"_n) = sel[py::int_(0)];
    self.attr("_addr"_n) = sel[py::int_(1)];
    for (const char *n : kMasterSingles) self.attr(n) = stat.attr(n)[sel];
    for (const char *n : kPortStats) self.attr(n) = stat.attr(n)[sel];
    py::list addrStats;
    for (const char *n : kMasterSingles) addrStats.append(self.attr(n));
    self.attr("_addrStats"_n) = addrStats;
    base_init("MasterStatistics", self);
}

void MasterStatistics_clear(py::object self, py::object ports, py::object values) {
    if (PyLong_Check(ports.ptr())) ports = py::make_tuple(ports);
    py::object addrStats = self.attr("_addrStats"_n);
    py::object clearStat = root("_clearStat");
    for (auto n : names_to_clear(self, values)) {
        py::object member = self.attr("getStatistic"_n)(n);
        bool single = false;
        for (auto s : addrStats)
            if (s.is(member)) single = true;
        if (single) {
            clearStat(member);
            continue;
        }
        py::object visit = is_true(ports) ? ports : py::object(keys_of(member));
        for (auto p : visit)
            if (member.contains(p)) member[p].attr("clear"_n)();
    }
}

py::object MasterStatistics_getPortStat(py::object self, py::object port) {
    py::object stat = root("stat");
    py::dict d;
    for (const char *n : kPortStats) d[n] = stat(get(self.attr(n), port));
    return d;
}

py::object MasterStatistics_getStat(py::object self, py::object port) {
    if (!port.is_none()) return self.attr("getPortStat"_n)(port);
    py::object stat = root("stat"), mergestat = root("mergestat");
    py::dict d;
    d["driver"] = self.attr("_drvName"_n);
    d["address"] = self.attr("_addr"_n);
    for (const char *n : {"discoveryAllDuration", "discoveryAllRepeats", "discoveryAddrDuration",
                          "discoveryAddrRepeats", "masterConnectDuration"})
        d[n] = stat(self.attr(n));
    for (const char *n : kPortStats) d[n] = mergestat(self.attr(n));
    // The ports as they are now: a device group made meanwhile in another
    // thread adds a port to the live dictionary.
    py::dict ports;
    py::object getPortStat = self.attr("getPortStat"_n);
    for (auto p : keys_of(self.attr("receiveRepeats"_n))) ports[p] = getPortStat(p);
    d["ports"] = ports;
    return d;
}

py::object MasterStatistics_repr(py::object self) {
    py::dict d;
    d["MasterStatistics"] = self.attr("getStat"_n)();
    return json_text(d);
}

// ---------------------------------------------------------------------------
// DevStatistics

void DevStatistics_init(py::object self, py::object stat, py::object drv, py::object port,
                        py::object address) {
    py::tuple sel = py::tuple(root("getDeviceSel")(drv, port, address));
    if (sel.size() > 3) raise(import("builtins"_n).attr("ValueError"_n), "too many values to unpack (expected 3)");
    if (sel.size() < 3)
        raise(import("builtins"_n).attr("ValueError"_n),
              py::str("not enough values to unpack (expected 3, got {})").format(sel.size()));
    py::object drvName = sel[0], addr = sel[1];
    port = sel[2];
    stat.attr("checkDev"_n)(drvName, addr, port);
    py::tuple msel = py::make_tuple(drvName, addr), csel = py::make_tuple(addr, port);
    self.attr("_drvName"_n) = drvName;
    self.attr("_addr"_n) = addr;
    self.attr("_port"_n) = port;
    for (const char *n : {"receiveRepeats", "sendRepeats", "receiveDuration",
                          "sendReceiveDuration", "drvConnectDuration"})
        self.attr(n) = stat.attr(n)[msel][port];
    self.attr("devConnectDuration"_n) = stat.attr("devConnectDuration"_n)[csel];
    base_init("DevStatistics", self);
}

void DevStatistics_clear(py::object self, py::object values) {
    py::object getStatistic = self.attr("getStatistic"_n);
    for (auto n : names_to_clear(self, values)) getStatistic(n).attr("clear"_n)();
}

py::object DevStatistics_getStat(py::object self) {
    py::object stat = root("stat");
    py::dict d;
    d["driver"] = self.attr("_drvName"_n);
    d["address"] = self.attr("_addr"_n);
    d["port"] = self.attr("_port"_n);
    for (const char *n : {"drvConnectDuration", "devConnectDuration", "sendRepeats",
                          "receiveRepeats", "receiveDuration", "sendReceiveDuration"})
        d[n] = stat(self.attr(n));
    return d;
}

py::object DevStatistics_repr(py::object self) {
    py::dict d;
    d["DeviceStatistics"] = self.attr("getStat"_n)();
    return json_text(d);
}

// ---------------------------------------------------------------------------
// ConnStatistics

void ConnStatistics_init(py::object self) {
    self.attr("repeats"_n) = name("Stat")();
    self.attr("duration"_n) = name("StatSec")(0);
    self.attr("errors"_n) = 0;
    base_init("ConnStatistics", self);
}

void ConnStatistics_clear(py::object self) {
    self.attr("repeats"_n).attr("clear"_n)();
    self.attr("duration"_n).attr("clear"_n)();
    self.attr("errors"_n) = 0;
}

py::object ConnStatistics_getStat(py::object self) {
    py::object stat = root("stat");
    py::dict d;
    d["duration"] = stat(self.attr("duration"_n));
    d["repeats"] = stat(self.attr("repeats"_n));
    d["errors"] = self.attr("errors"_n);
    return d;
}

py::object ConnStatistics_repr(py::object self) { return json_text(self.attr("getStat"_n)()); }

}  // namespace

void define_statistics_groups(py::module_ &m) {
    py::object base = m.attr("BaseStatistics"_n);
    const char *jsonDoc = "Returns the object data in JSON format";

    auto master = define_class(m, "MasterStatistics", base, "Master driver statisticts");
    def(master, "__init__", &MasterStatistics_init, py::arg("stat"), py::arg("drv"),
        py::arg("addr") = py::none());
    def(master, "clear", &MasterStatistics_clear, py::arg("ports") = py::none(),
        py::arg("values") = py::none(), "Clear some or all statistics.");
    def(master, "getPortStat", &MasterStatistics_getPortStat, py::arg("port"),
        "Get master port statistics (dict or None)");
    def(master, "getStat", &MasterStatistics_getStat, py::arg("port") = py::none(),
        "Get master statistics (dict)");
    def(master, "__repr__", &MasterStatistics_repr, jsonDoc);

    auto dev = define_class(m, "DevStatistics", base, "Device statistics");
    def(dev, "__init__", &DevStatistics_init, py::arg("stat"), py::arg("drv"),
        py::arg("port") = py::none(), py::arg("address") = py::none());
    def(dev, "clear", &DevStatistics_clear, py::arg("values") = py::none(),
        "Clear some or all statistics.");
    def(dev, "getStat", &DevStatistics_getStat, "Get device statistics (dict)");
    def(dev, "__repr__", &DevStatistics_repr, jsonDoc);

    auto conn = define_class(m, "ConnStatistics", base, "Connection statistics");
    def(conn, "__init__", &ConnStatistics_init);
    def(conn, "clear", &ConnStatistics_clear, "Clear statistics");
    def(conn, "getStat", &ConnStatistics_getStat, "Get connection statistics (dict)");
    def(conn, "__repr__", &ConnStatistics_repr, jsonDoc);
}

}  // namespace brevant::ostrel_mod::stats
