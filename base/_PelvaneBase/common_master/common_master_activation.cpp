// Port activation of CommonMasterDriver: after a connect, bring the ports into
// the configured pin-4 mode, find out which ports carry a device, switch off
// the others and size each device's process-data output from its page 1.
// Everything master-specific is a hook of the family, reached through the
// object: reading and writing a port configuration, asking whether a port has
// a device, repairing a port that did not come up in IO-Link mode.
#include "common_master/common_master.hpp"

#include <string>

namespace brevant::common_master {
namespace {

// The poll of the ports: at most this many repetitions, this far apart. A run
// without reactivations gives up after the first repetition that ends past
// the soft limit, or after the repetition with the soft count.
constexpr int max_repeats = 15;
constexpr int soft_repeat_limit = 6;
constexpr double soft_time_limit = 2.5;
constexpr double poll_interval = 0.333;
// Masters take this long to apply a port configuration.
constexpr double settle_time = 0.7;
constexpr int page1_attempts = 7;
constexpr double page1_retry_wait = 0.25;

// A new list of the items of `seq` (py::list(obj) would share a list).
py::list copy_list(py::handle seq) {
    PyObject *copy = PySequence_List(seq.ptr());
    if (!copy) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(copy);
}

bool contains(py::handle seq, py::handle item) {
    int found = PySequence_Contains(seq.ptr(), item.ptr());
    if (found < 0) throw py::error_already_set();
    return found != 0;
}

// The port numbers a caller named, checked before any port is touched: a value
// that is no port of this master would otherwise reach the master's
// configuration or end the run half-way with an indexing error.
void check_ports(O self, const py::list &ports) {
    O count = self.attr("numPorts"_n);
    for (auto p : ports) {
        bool ok = PyIndex_Check(p.ptr());
        if (ok) {
            O number = as_index(p);
            ok = number >= py::int_(0) && number < count;
        }
        if (!ok)
            raise_ostrel("DriverException",
                         py::str("{}: invalid port {!r}").format(self.attr("address"_n), p));
    }
}

// ---------------------------------------------------------------------------
// Step methods a family may replace

void activateReadPortModes(O self, O noLock) {
    long long count = py::int_(self.attr("numPorts"_n)).cast<long long>();
    O getPortMode = self.attr("getPortMode"_n);
    for (long long i = 0; i < count; ++i) {
        O mode = getPortMode(i, noLock);
        self.attr("_portModes"_n)[py::int_(i)] = mode;
    }
}

void activateSetPortConfigs(O self, O ports, O portMode, O dscfg, O logger, O noLock) {
    bool changed = false;
    O address = self.attr("address"_n);
    for (auto item : ports) {
        O port = py::reinterpret_borrow<O>(item);
        for (int repeat = 0; repeat < 2; ++repeat) {
            self.attr("setPortConfig"_n)(port, portMode, "dsCfg"_a = dscfg, "lastPort"_a = false,
                                       "noLock"_a = noLock);
            if (self.attr("getPortMode"_n)(port, noLock).equal(portMode)) break;
            // The port keeps whatever mode the master gave it; the poll of the
            // ports decides later whether it has a device.
            if (repeat == 0)
                log_to(logger, "debug", "%s, port %s: repeat port mode setting", address, port);
            else
                log_to(logger, "warning", "%s, port %s: failed setting port mode", address, port);
        }
        changed = true;
    }
    if (changed) sleep(settle_time);
}

void activateDeactivatePorts(O self, O ports, O noLock) {
    O none = py::none();
    O inactive = mode_class().attr("INACTIVE"_n);
    bool any = false;
    for (auto port : ports) {
        self.attr("setPortConfig"_n)(port, inactive, none, 32, 32, none, none, none, none, none,
                                   false, noLock);
        any = true;
    }
    if (any) sleep(settle_time);
}

// ---------------------------------------------------------------------------
// The activation run

py::list activatePortsEx(O self, O ports, O options, O activatePortsDef, O noLock) {
    // Preparation
    if (options.is_none()) options = py::dict();
    O master = master_core::master_driver_class();
    std::string activatePorts =
        py::str(options.attr("get"_n)("activatePorts", activatePortsDef).attr("lower"_n)());
    O onlyConnected = options.attr("get"_n)("onlyConnected", py::none());
    O dsConfigStr = options.attr("get"_n)("DSconfig", "disabled");
    O dscfg = master.attr("DataStorageCfg"_n).attr("fromStr"_n)(dsConfigStr);
    O portMode = mode_class().attr("fromStr"_n)(options.attr("get"_n)("portMode", "operate"));
    O logger = host_logger();
    O address = self.attr("address"_n);

    py::list portList;
    if (ports.is_none()) {
        portList = copy_list(self.attr("_getPorts"_n)(onlyConnected));
    } else {
        // Only a list names several ports; anything else is one port.
        if (py::isinstance<py::list>(ports))
            portList = copy_list(ports);
        else
            portList.append(ports);
        check_ports(self, portList);
    }

    // The run's own record: the families' port configuration updates the
    // master's flags as it goes.
    py::list activated = copy_list(self.attr("_portsActivated"_n));
    bool anyActivated = false;
    {
        O dio = self.attr("_dioPorts"_n);
        for (size_t i = 0; i < py::len(activated) && !anyActivated; ++i)
            anyActivated = !contains(dio, py::int_(i)) && is_true(activated[i]);
    }
    py::list doActivatePorts;
    {
        O dio = self.attr("_dioPorts"_n);
        for (auto p : portList)
            if (!contains(dio, p)) doActivatePorts.append(p);
    }

    // Mode "auto": a master that already runs a port in an activated mode is
    // left as it is; one that runs none is activated once, on every port.
    if (activatePorts == "auto" && !anyActivated) {
        self.attr("_activateReadPortModes"_n)(noLock);
        long long count = py::int_(self.attr("numPorts"_n)).cast<long long>();
        for (long long i = 0; i < count; ++i) {
            py::int_ index(i);
            bool act = mode_activated(self.attr("_portModes"_n)[index]);
            self.attr("_portsActivated"_n)[index] = py::bool_(act);
            activated[index] = py::bool_(act);
            if (act) anyActivated = true;
        }
        if (!anyActivated) {
            activatePorts = "once";
            doActivatePorts = py::list();
            O dio = self.attr("_dioPorts"_n);
            for (long long i = 0; i < count; ++i)
                if (!contains(dio, py::int_(i))) doActivatePorts.append(py::int_(i));
        }
    }

    // Runs that configure nothing report the ports running in an activated mode.
    if (activatePorts == "off" || activatePorts == "auto") {
        py::list result;
        O modes = self.attr("_portModes"_n);
        size_t n = py::len(modes);
        for (size_t i = 0; i < n; ++i) {
            py::int_ index(i);
            if (mode_activated(modes[index]) && contains(portList, index)) result.append(index);
        }
        return result;
    }

    // Activation
    log_to(logger, "debug", "%s: activate ports", address);
    py::list setPorts;
    for (auto p : doActivatePorts)
        if (activatePorts == "on" || (activatePorts == "once" && !is_true(activated[p])))
            setPorts.append(p);
    self.attr("_activateSetPortConfigs"_n)(setPorts, portMode, dscfg, logger, noLock);

    O changed = py::int_(0);
    size_t nDio = py::len(self.attr("_dioPorts"_n));
    log_to(logger, "debug", "%s: check actual mode", address);
    for (auto p : doActivatePorts)
        if (!is_true(activated[p]))
            changed = changed + self.attr("_checkAndReactivateIolinkMode"_n)(p, portMode,
                                                                          "noLock"_a = noLock);
    O dioPorts = self.attr("_dioPorts"_n);
    if (nDio == 0 && py::len(dioPorts) > 0)
        log_to(logger, "debug", "DIO ports detected for %s: %s", address, dioPorts);
    bool reactivated = is_true(changed);
    if (reactivated) sleep(settle_time);

    // Poll the ports until each has a device or the time is up. A port that
    // had to be configured again gets the long poll.
    log_to(logger, "debug", "%s: check ports", address);
    O numPorts = self.attr("numPorts"_n);
    bool valid = false;
    O t0 = now();
    for (int repeat = 0; repeat < max_repeats; ++repeat) {
        for (auto p : doActivatePorts) {
            if (is_true(activated[p])) {
                valid = true;
                continue;
            }
            py::tuple answer(self.attr("_isPortActive"_n)(p, noLock));
            if (py::len(answer) != 3)
                raise(PyExc_ValueError,
                      py::str("expected 3 values to unpack from _isPortActive, got {}")
                          .format(py::len(answer)));
            valid = valid || is_true(answer[0]);
            if (repeat == max_repeats - 1)
                log_to(logger, "debug", "%s, port %s: activated port check: status = %s",
                       address, p, answer[2]);
            activated[p] = py::bool_(is_true(answer[1]));
        }
        O dt = now() - t0;
        if (!reactivated && (dt > py::float_(soft_time_limit) || repeat == soft_repeat_limit))
            break;
        bool all = true;
        for (auto p : doActivatePorts) all = all && is_true(activated[p]);
        if (all) break;
        sleep(poll_interval);
    }

    // Ports without a device are switched off; they count as done.
    log_to(logger, "debug", "%s: deactivate ports", address);
    py::list deactPorts;
    for (auto p : doActivatePorts)
        if (!is_true(activated[p])) deactPorts.append(p);
    if (py::len(deactPorts) > 0) {
        self.attr("_activateDeactivatePorts"_n)(deactPorts, noLock);
        O flags = self.attr("_portsActivated"_n);
        for (auto p : deactPorts) flags[p] = py::bool_(true);
    }
    // Nothing ran before and no port answers: the master itself is stuck. A run
    // that had no port to ask (none named, or digital I/O only) has no sign of it.
    if (!anyActivated && !valid && py::len(doActivatePorts) > 0)
        raise_ostrel("MasterMalfunctionException", self);

    // Give each device the process-data output length its page 1 reports.
    log_to(logger, "debug", "%s: read page1 and setup ports", address);
    py::list activePorts;
    for (size_t i = 0; i < py::len(activated); ++i)
        if (is_true(activated[i]) && contains(portList, py::int_(i)))
            activePorts.append(py::int_(i));
    for (auto item : activePorts) {
        O port = py::reinterpret_borrow<O>(item);
        O ret = py::none();
        for (int attempt = 1; attempt <= page1_attempts; ++attempt) {
            try {
                ret = self.attr("read"_n)(port, 0, "noLock"_a = noLock);
                break;
            } catch (py::error_already_set &error) {
                if (!error.matches(PyExc_Exception)) throw;
                if (attempt < page1_attempts)
                    sleep(page1_retry_wait);
                else
                    log_to(logger, "warning", "%s: read page 1 of port %s: %s", address, port,
                           error.value());
            }
        }
        if (is_true(ret) && is_true(self.attr("_pdByteLenSupport"_n))) {
            O pdOutByteLen = global("Pelvane").attr("parseDirectParameterPage"_n)(ret)[py::int_(2)];
            self.attr("setPortConfig"_n)(port, portMode, "dsCfg"_a = dscfg,
                                       "outBytes"_a = pdOutByteLen, "lastPort"_a = false,
                                       "noLock"_a = noLock);
            self.attr("_checkAndReactivateIolinkMode"_n)(port, portMode, dscfg, pdOutByteLen,
                                                       "checkConn"_a = true, "noLock"_a = noLock);
        }
    }

    // A hook may have found fewer ports than the master had.
    O count = self.attr("numPorts"_n);
    if (count < numPorts) {
        O cut = py::slice(py::int_(0), count, py::none());
        for (const char *name : {"_portModes", "_dioModes", "_portsActivated"})
            self.attr(name) = py::list(self.attr(name)[cut]);
    }
    return activePorts;
}

}  // namespace

void bind_activation_steps(py::handle cls) {
    auto A = [](const char *name) { return py::arg(name); };
    O none = py::none();
    def(cls, "_activateReadPortModes", &activateReadPortModes, A("noLock"));
    def(cls, "_activateSetPortConfigs", &activateSetPortConfigs, A("ports"), A("portMode"),
        A("dscfg"), A("logger"), A("noLock"));
    def(cls, "_activateDeactivatePorts", &activateDeactivatePorts, A("ports"), A("noLock"));
    def(cls, "_activatePorts", &abstract_op<O, O, O>, A("ports") = none, A("options") = none,
        A("noLock") = false);
    def(cls, "_isPortActive", &abstract_op<O, O>, A("port"), A("noLock") = false);
}

void bind_activation_run(py::handle cls) {
    auto A = [](const char *name) { return py::arg(name); };
    O none = py::none();
    def(cls, "_activatePortsEx", &activatePortsEx, A("ports") = none, A("options") = none,
        A("activatePortsDef") = "auto", A("noLock") = false);
    def(cls, "_checkAndReactivateIolinkMode", &abstract_op<O, O, O, O, O, O>, A("port"),
        A("portMode"),
        A("dsCfg") = cls.attr("DataStorageCfg"_n).attr("DISABLED"_n),
        A("outBytes") = 32, A("checkConn") = false, A("noLock") = false);
}

}  // namespace brevant::common_master
