// The statistics root: the one object of the process that holds every
// communication statistic, keyed by (driver name, master address) and port,
// hands out cached groups, clears selectively and reports.
//
// Drivers ask for groups from callers' threads, timers and discovery threads.
// Creating the statistics and the group of a new key is a test-and-insert, so
// it runs under one re-entrant lock of the root (a group's constructor calls
// back into checkMaster/checkDev). Reports and clears take no lock; they walk
// lists taken from the live dictionaries, so a master or port appearing
// meanwhile cannot stop them.
#include "statistics.hpp"

#include <array>

namespace brevant::ostrel_mod::stats {

namespace {

// The measurements keyed by master selection key, in the order of _driverStats.
constexpr std::array<const char *, 10> kDriverStats = {
    "discoveryAllDuration", "discoveryAddrDuration", "discoveryAllRepeats",
    "discoveryAddrRepeats", "masterConnectDuration", "drvConnectDuration",
    "receiveRepeats",       "sendRepeats",           "receiveDuration",
    "sendReceiveDuration"};

// The order in which the constructor creates the eleven dictionaries.
constexpr std::array<const char *, 11> kCreationOrder = {
    "discoveryAllDuration", "discoveryAddrDuration", "discoveryAllRepeats",
    "discoveryAddrRepeats", "masterConnectDuration", "receiveRepeats",
    "sendRepeats",          "receiveDuration",       "sendReceiveDuration",
    "drvConnectDuration",   "devConnectDuration"};

// Per-master single statistics and per-port measurements, as the report
// shows them.
constexpr std::array<const char *, 5> kMasterSingles = {
    "discoveryAllDuration", "discoveryAddrDuration", "discoveryAllRepeats",
    "discoveryAddrRepeats", "masterConnectDuration"};
constexpr std::array<const char *, 5> kPortStats = {
    "drvConnectDuration", "receiveRepeats", "sendRepeats", "receiveDuration",
    "sendReceiveDuration"};

py::object driver_name(py::handle drv) { return drv.attr("driverName"_n)(); }

bool is_sim(py::handle drvName) { return drvName.equal("Sim"_n); }

// ---------------------------------------------------------------------------
// Static operations

py::object Statistics_getMasterSel(py::object drv, py::object addr) {
    py::object drvName = driver_name(drv);
    if (is_sim(drvName)) return py::make_tuple(drvName, "sim");
    if (is_true(addr)) return py::make_tuple(drvName, addr);
    return py::make_tuple(driver_name(drv.attr("baseDrv"_n)), drv.attr("address"_n));
}

py::object Statistics_getDeviceSel(py::object drv, py::object port, py::object address) {
    py::object drvName = driver_name(drv);
    if (is_sim(drvName)) return py::make_tuple(drvName, "sim"_n, 0);
    if (port.is_none() && has_attr(drv, "master"_n))
        return py::make_tuple(driver_name(drv.attr("baseDrv"_n)), drv.attr("master"_n).attr("address"_n),
                              drv.attr("port"_n));
    if (address.is_none())
        return py::make_tuple(driver_name(drv.attr("baseDrv"_n)), drv.attr("address"_n), port);
    return py::make_tuple(drvName, address, port);
}

py::object Statistics_stat(py::object stat) {
    return is_true(stat) ? py::object(stat.attr("getStat"_n)()) : py::none();
}

py::object Statistics_mergestat(py::object stats) {
    if (!is_true(stats)) return py::none();
    return name("StatMerge")(values_of(stats)).attr("getStat"_n)();
}

void Statistics_clearStat(py::object astat) {
    if (is_dict(astat)) {
        for (auto v : values_of(astat)) Statistics_clearStat(py::reinterpret_borrow<py::object>(v));
    } else {
        astat.attr("clear"_n)();
    }
}

// ---------------------------------------------------------------------------
// Construction and creation of entries

void Statistics_init(py::object self, py::object drivers) {
    self.attr("active"_n) = true;
    for (const char *n : kCreationOrder) self.attr(n) = py::dict();
    self.attr("_cache"_n) = py::dict();
    py::dict addrPorts;
    addrPorts["sim"] = py::list();
    self.attr("_addrPorts"_n) = addrPorts;
    py::list driverStats;
    for (const char *n : kDriverStats) driverStats.append(self.attr(n));
    self.attr("_driverStats"_n) = driverStats;
    py::list driverNames;
    for (auto d : drivers) driverNames.append(driver_name(d));
    self.attr("_driverNames"_n) = driverNames;
    self.attr("_lock"_n) = name("threading").attr("RLock"_n)();
    import("builtins"_n).attr("super"_n)(name("Statistics"), self).attr("__init__"_n)();
}

void Statistics_checkMaster(py::object self, py::object sel) {
    LockHold lock(self.attr("_lock"_n));
    if (!self.attr("discoveryAllDuration"_n).contains(sel)) {
        self.attr("discoveryAllDuration"_n)[sel] = name("StatMs")();
        self.attr("discoveryAddrDuration"_n)[sel] = name("StatMs")();
        self.attr("discoveryAllRepeats"_n)[sel] = name("Stat")();
        self.attr("discoveryAddrRepeats"_n)[sel] = name("Stat")();
        self.attr("masterConnectDuration"_n)[sel] = name("StatSec")();
    }
    if (!self.attr("receiveRepeats"_n).contains(sel)) {
        for (const char *n : {"receiveRepeats", "sendRepeats", "receiveDuration",
                              "sendReceiveDuration", "drvConnectDuration"})
            self.attr(n)[sel] = py::dict();
    }
}

void Statistics_checkDev(py::object self, py::object drvName, py::object addr, py::object port) {
    LockHold lock(self.attr("_lock"_n));
    py::tuple msel = py::make_tuple(drvName, addr);
    py::tuple csel = py::make_tuple(addr, port);
    self.attr("checkMaster"_n)(msel);
    if (!self.attr("receiveRepeats"_n)[msel].contains(port)) {
        self.attr("receiveRepeats"_n)[msel][port] = name("Stat")();
        self.attr("sendRepeats"_n)[msel][port] = name("Stat")();
        self.attr("receiveDuration"_n)[msel][port] = name("StatMs")();
        self.attr("sendReceiveDuration"_n)[msel][port] = name("StatMs")();
        self.attr("drvConnectDuration"_n)[msel][port] = name("StatSec")();
    }
    if (!self.attr("devConnectDuration"_n).contains(csel))
        self.attr("devConnectDuration"_n)[csel] = name("StatSec")();
}

// ---------------------------------------------------------------------------
// Cached groups

py::object Statistics_getMasterStatistics(py::object self, py::object drv, py::object addr) {
    py::object sel = self.attr("getMasterSel"_n)(drv, addr);
    LockHold lock(self.attr("_lock"_n));
    py::object cache = self.attr("_cache"_n);
    if (cache.contains(sel)) return cache[sel];
    py::object reg = self.attr("_addrPorts"_n);
    if (!reg.contains(addr)) reg[addr] = py::list();
    py::object group = name("MasterStatistics")(self, drv, addr);
    cache[sel] = group;
    return group;
}

py::object Statistics_getDevStatistics(py::object self, py::object drv, py::object port,
                                       py::object address) {
    py::object sel = self.attr("getDeviceSel"_n)(drv, port, address);
    LockHold lock(self.attr("_lock"_n));
    py::object cache = self.attr("_cache"_n);
    // Asked once per read (and per stream sample): one look-up when cached.
    if (PyDict_CheckExact(cache.ptr())) {
        if (PyObject *found = PyDict_GetItemWithError(cache.ptr(), sel.ptr()))
            return py::reinterpret_borrow<py::object>(found);
        if (PyErr_Occurred()) throw py::error_already_set();
    } else if (cache.contains(sel)) {
        return cache[sel];
    }
    py::object key = sel[py::int_(1)], keyPort = sel[py::int_(2)];
    py::object reg = self.attr("_addrPorts"_n);
    if (!reg.contains(key)) reg[key] = py::list();
    py::object ports = reg[key];
    if (!ports.contains(keyPort)) ports.attr("append"_n)(keyPort);
    py::object group = name("DevStatistics")(self, drv, port, address);
    cache[sel] = group;
    return group;
}

// ---------------------------------------------------------------------------
// Clearing

// A single text stands for the list of itself; any other true value is taken
// as an iterable once, so a generator serves the check and the match alike.
py::object as_list(py::object v) {
    if (!is_true(v)) return v;
    if (is_text(v)) return py::make_tuple(v);
    return py::list(v);
}

void Statistics_clear(py::object self, py::object addr, py::object values, py::object driver) {
    addr = as_list(addr);
    driver = as_list(driver);
    bool byDriver = is_true(driver), byAddr = is_true(addr);
    if (byDriver) {
        py::object known = self.attr("_driverNames"_n);
        for (auto d : driver)
            if (!known.contains(d)) key_error(py::str("Driver not found: ") + py::str(d));
    }
    if (byAddr) {
        py::object known = self.attr("_addrPorts"_n);
        for (auto a : addr)
            if (!known.contains(a)) key_error(py::str("Address not found: ") + py::str(a));
    }

    py::object names;
    if (!is_true(values)) names = self.attr("_statNames"_n);
    else if (is_text(values)) names = py::make_tuple(values);
    else names = values;

    py::object driverStats = self.attr("_driverStats"_n);
    for (auto n : names) {
        py::object st = self.attr("getStatistic"_n)(n);
        if (!byDriver && !byAddr) {
            Statistics_clearStat(st);
            continue;
        }
        bool perMaster = false;
        for (auto d : driverStats)
            if (d.is(st)) perMaster = true;
        if (!perMaster) {
            // Keyed by address and port only: no driver name to match.
            Statistics_clearStat(st);
            continue;
        }
        py::list entries = items_of(st);
        py::list match;
        if (byDriver) {
            match = py::list(driver);
        } else {
            for (auto e : entries) {
                py::object d = e[py::int_(0)][py::int_(0)];
                if (!match.contains(d)) match.append(d);
            }
        }
        for (auto e : entries) {
            py::object key = e[py::int_(0)], value = e[py::int_(1)];
            py::object d = key[py::int_(0)], a = key[py::int_(1)];
            for (auto want : match) {
                if (want.equal(d) && (!byAddr || addr.contains(a))) Statistics_clearStat(value);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Report

py::object Statistics_getStat(py::object self, py::object getPorts) {
    py::dict report;
    // Top level: every measurement merged over all masters and ports.
    for (const char *n : {"discoveryAllDuration", "discoveryAddrDuration", "discoveryAllRepeats",
                          "discoveryAddrRepeats", "masterConnectDuration", "drvConnectDuration",
                          "devConnectDuration", "receiveRepeats", "sendRepeats",
                          "receiveDuration", "sendReceiveDuration"})
        report[n] = Statistics_mergestat(self.attr(n));

    py::dict masters;
    report["masters"] = masters;
    bool withPorts = is_true(getPorts);
    for (auto e : items_of(self.attr("receiveRepeats"_n))) {
        py::object key = e[py::int_(0)], portDict = e[py::int_(1)];
        py::dict mrep;
        mrep["driver"] = key[py::int_(0)];
        for (const char *n : kMasterSingles)
            mrep[n] = Statistics_stat(get(self.attr(n), key));
        for (const char *n : kPortStats) {
            py::object entry = std::string_view(n) == "receiveRepeats"
                                   ? portDict
                                   : py::object(get(self.attr(n), key));
            mrep[n] = Statistics_mergestat(entry);
        }
        if (withPorts) {
            py::list ports = keys_of(portDict);
            if (py::len(ports) > 0) {
                py::dict prep;
                for (auto p : ports) {
                    py::dict one;
                    for (const char *n : kPortStats) {
                        py::object perPort = get(self.attr(n), key);
                        one[n] = Statistics_stat(perPort.is_none() ? py::none()
                                                                   : py::object(get(perPort, p)));
                    }
                    prep[p] = one;
                }
                mrep["ports"] = prep;
            }
        }
        masters[key[py::int_(1)]] = mrep;
    }
    return report;
}

py::object Statistics_repr(py::object self) {
    py::dict d;
    d["GlobalStatistics"] = self.attr("getStat"_n)();
    return json_text(d);
}

}  // namespace

void define_statistics_root(py::module_ &m) {

    auto cls = define_class(m, "Statistics", m.attr("BaseStatistics"_n), "Statisticts");
    def(cls, "__init__", &Statistics_init, py::arg("drivers"));
    def(cls, "getMasterStatistics", &Statistics_getMasterStatistics, py::arg("drv"),
        py::arg("addr") = py::none(), "Get cached master stat.");
    def(cls, "getDevStatistics", &Statistics_getDevStatistics, py::arg("drv"),
        py::arg("port") = py::none(), py::arg("address") = py::none(), "Get cached dev stat.");
    def(cls, "checkMaster", &Statistics_checkMaster, py::arg("sel"),
        "Check master stat and add missing");
    def(cls, "checkDev", &Statistics_checkDev, py::arg("drvName"), py::arg("addr"),
        py::arg("port"), "Check device stat and add missing");
    def(cls, "clear", &Statistics_clear, py::arg("addr") = py::none(),
        py::arg("values") = py::none(), py::arg("driver") = py::none(), "Clear all statistics");
    def_static(cls, "_clearStat", &Statistics_clearStat, py::arg("astat"));
    def(cls, "getStat", &Statistics_getStat, py::arg("getPorts") = false,
        "Get overall statistics (dict)");
    def(cls, "__repr__", &Statistics_repr, "Returns the object data in JSON format");
    def_static(cls, "getMasterSel", &Statistics_getMasterSel, py::arg("drv"),
               py::arg("addr") = py::none(), "Get master selector");
    def_static(cls, "getDeviceSel", &Statistics_getDeviceSel, py::arg("drv"),
               py::arg("port") = py::none(), py::arg("address") = py::none(),
               "Get device selector");
    def_static(cls, "stat", &Statistics_stat, py::arg("stat"), "Get statistics");
    def_static(cls, "mergestat", &Statistics_mergestat, py::arg("stats"),
               "Get collected statistics");
}

}  // namespace brevant::ostrel_mod::stats
