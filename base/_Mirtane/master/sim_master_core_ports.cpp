// SimMasterCore: the configuration of each port, the plug state of the master,
// the slots that hold the simulated devices of its ports and the device lists
// the master offers for discovery.
//
// The two slot dictionaries map a port to the device's driver (`Sim`) and to
// its host object; both keep the order in which devices were attached, and
// every list built from them follows that order.
#include "master/sim_master_core.hpp"

namespace brevant::mirtane::sim_master_core {

namespace {

// A port number of a single-port operation: an integer, negative numbers
// counted from the end as in every port selection.
O port_number(O self, O port) {
    O p = py::int_(port);
    O num = self.attr("numPorts"_n);
    if (p < py::int_(0) && p >= py::int_(0) - num) p = p + num;
    return p;
}

void store(O self, const char *list, O port, O value) {
    O entries = self.attr(list);
    entries[port] = value;
}

O entry(O self, const char *list, O port) { return O(self.attr(list))[port]; }

bool activated(O mode) { return is_true(mode_class().attr("activated"_n)(mode)); }

[[noreturn]] void raise_no_device(O port) {
    raise(ostrel_exc("DriverException"),
          py::str("No simulation device available at port ") + py::str(port));
}

void raise_talvox(O text) { raise(ostrel_exc("TalvoxException"), text); }

// The connection filter, then the port-activation filter of a device list.
bool passes(O host, O onlyConnected, O onlyActive) {
    if (!onlyConnected.is_none()) {
        O connected = host.attr("_dev"_n).attr("connected"_n)();
        if (!connected.equal(py::bool_(is_true(onlyConnected)))) return false;
    }
    if (!onlyActive.is_none()) {
        O mode = host.attr("_mastercore"_n).attr("getPortMode"_n)(host.attr("_simdrv"_n).attr("port"_n));
        if (activated(mode) != is_true(onlyActive)) return false;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Port modes and configuration

O hasIolink(O self, O port) {
    if (!has_device(self, port)) return py::int_(-1);
    return master_class().attr("_hasIolink"_n)(self.attr("getPortMode"_n)(port));
}

O getPortMode(O self, O port, O /*noLock*/) {
    O p = port_number(self, port);
    O mode = entry(self, "_cfgPortMode", p);
    store(self, "_portModes", p, mode);
    return mode;
}

O getPortConfig(O self, O port) {
    O p = port_number(self, port);
    if (p < py::int_(0) || p >= self.attr("numPorts"_n)) return py::dict();
    store(self, "_dioModes", p, entry(self, "_cfgDioMode", p));
    // The inspection-level cache holds what the interface's wrong-device
    // check compares: no IDs for NO_CHECK, else the pair of IDs.
    self.attr("_setCachedInspLevel"_n)(p, entry(self, "_cfgInspLevel", p), entry(self, "_cfgVid", p),
                                     entry(self, "_cfgDid", p));

    // "1.1" for 0x11: the hexadecimal digits with points between them.
    std::string hex = percent("%.2X", entry(self, "_cfgIolRev", p)).cast<std::string>();
    std::string rev;
    for (char c : hex) {
        if (!rev.empty()) rev += '.';
        rev += c;
    }

    py::dict config;
    config["modeCQ"] = self.attr("getPortMode"_n)(p);
    config["modeDIO"] = entry(self, "_cfgDioMode", p);
    config["iolRev"] = rev;
    config["DS"] = entry(self, "_cfgDsMode", p);
    config["inspLevel"] = entry(self, "_cfgInspLevel", p);
    config["vid"] = entry(self, "_cfgVid", p);
    config["did"] = entry(self, "_cfgDid", p);
    config["inBytes"] = entry(self, "_cfgPdInBytes", p);
    config["outBytes"] = entry(self, "_cfgPdOutBytes", p);
    config["status"] = "ok";
    return config;
}

O setPortConfig(O self, O port, O pinCQ, O pinDIO, O inBytes, O outBytes, O dsCfg, O iolVer,
                O inspLevel, O vid, O did, O /*lastPort*/, O /*noLock*/) {
    self.attr("checkValid"_n)();
    O p = port_number(self, port);
    if (inspLevel.is_none()) inspLevel = entry(self, "_cfgInspLevel", p);
    if (vid.is_none()) vid = entry(self, "_cfgVid", p);
    if (did.is_none()) did = entry(self, "_cfgDid", p);
    master_class().attr("checkValidationCfg"_n)(inspLevel, vid, did);

    O zero = py::int_(0);
    const bool wasIolink = O(self.attr("hasIolink"_n)(p)) > zero;

    if (!dsCfg.is_none()) store(self, "_cfgDsMode", p, dsCfg);
    if (!iolVer.is_none()) store(self, "_cfgIolRev", p, iolVer);
    store(self, "_cfgInspLevel", p, inspLevel);
    self.attr("_setCachedInspLevel"_n)(p, inspLevel, vid, did);
    store(self, "_cfgVid", p, vid);
    store(self, "_cfgDid", p, did);
    if (!pinDIO.is_none()) {
        store(self, "_dioModes", p, pinDIO);
        store(self, "_cfgDioMode", p, pinDIO);
    }
    if (!pinCQ.is_none()) {
        store(self, "_portModes", p, pinCQ);
        store(self, "_cfgPortMode", p, pinCQ);
        store(self, "_iolMode", p, master_class().attr("_hasIolink"_n)(pinCQ));
    }
    if (!inBytes.is_none()) store(self, "_cfgPdInBytes", p, inBytes);
    if (!outBytes.is_none()) store(self, "_cfgPdOutBytes", p, outBytes);

    // A port that enters IO-Link under an inspection level is held against
    // the identity of its device; a mismatch is reported, not refused.
    O errCode = py::none(), drv = py::none();
    if (is_true(inspLevel) && !wasIolink && O(self.attr("hasIolink"_n)(p)) > zero) {
        drv = self.attr("_getSimDrv"_n)(p);
        if (!drv.is_none()) {
            O dev = drv.attr("core"_n);
            const bool tmg = is_true(self.attr("_useTmgEvents"_n)());
            if (vid.not_equal(dev.attr("vendorId"_n)))
                errCode = py::int_(tmg ? 67 : 0x1802);
            else if (did.not_equal(dev.attr("deviceId"_n)))
                errCode = py::int_(tmg ? 68 : 0x1803);
        }
    }

    // An activated port runs with the process-data lengths of its device.
    if (is_true(pinCQ) && activated(pinCQ)) {
        if (drv.is_none()) drv = self.attr("_getSimDrv"_n)(p);
        if (is_true(drv)) {
            O dev = drv.attr("core"_n);
            store(self, "_cfgPdInBytes", p, dev.attr("pdInByteLength"_n));
            store(self, "_cfgPdOutBytes", p, dev.attr("pdOutByteLength"_n));
        }
    }
    return py::make_tuple(errCode, p, inspLevel, vid, did);
}

// ---------------------------------------------------------------------------
// Plug state of the master

void plugin(O self) {
    self.attr("checkValid"_n)();
    if (!is_true(self.attr("_valid"_n))) raise_talvox(py::str("Simulation master is invalid"));
    O address = self.attr("address"_n);
    if (is_true(self.attr("_pluggedin"_n)))
        raise_talvox(py::str("Simulation master already plugged in: ") + py::str(address));
    log_host_info("Attached simulation master \"%s\".", address);
    self.attr("_pluggedin"_n) = true;
}

O pluggedin(O self) { return self.attr("_pluggedin"_n); }

void unplug(O self, O force) {
    O address = self.attr("address"_n);
    if (!is_true(self.attr("_pluggedin"_n)))
        raise_talvox(py::str("Simulation master already unplugged: ") + py::str(address));
    self.attr("_checkActiveConnection"_n)(force);
    log_host_info("Detached simulation master \"%s\".", address);
    self.attr("_pluggedin"_n) = false;
}

O hasConnectionError(O self) { return py::bool_(!is_true(self.attr("_pluggedin"_n))); }

void checkActiveConnection(O self, O force) {
    if (is_true(force) || !is_true(self.attr("_connected"_n))) return;
    raise(ostrel_exc("DriverException"),
          py::str("Simulation master has active connection: ") + py::str(self.attr("address"_n)) +
              py::str(". Use force to unplug anyway."));
}

// ---------------------------------------------------------------------------
// Device slots

void unplugSimDevice(O self, O sim) {
    O port = sim.attr("port"_n);
    O drivers = self.attr("_simDeviceDrivers"_n);
    if (!drivers.contains(port)) raise_no_device(port);
    drivers.attr("pop"_n)(port);
    self.attr("_simDevices"_n).attr("pop"_n)(port, py::none());
    // The port's outputs fall back to those of a port without a device.
    store(self, "pdOut", port, one_zero_byte());
    store(self, "_digitalOutput", port, py::int_(0));
    sim.attr("master"_n) = py::none();
    O core = sim.attr("core"_n);
    core.attr("master"_n) = py::none();
    core.attr("_pluggedin"_n) = false;
}

O getSimDev(O self, O port) { return self.attr("getSimDevices"_n)(port).attr("_dev"_n); }

O getSimDrv(O self, O port) {
    O host = self.attr("getSimDevices"_n)(port, "raiseException"_a = false);
    // An empty port gives an empty list.
    if (!PyList_Check(host.ptr())) return host.attr("_simdrv"_n);
    return py::none();
}

O getSimNewPort(O self) {
    py::set occupied;
    for (auto p : self.attr("getSimDevicePorts"_n)()) occupied.add(p);
    O registered = registry().attr("getPorts"_n)(
        self.attr("address"_n));
    for (auto p : registered.attr("keys"_n)()) occupied.add(p);
    O num = self.attr("numPorts"_n);
    for (O p = py::int_(0); p < num; p = p + py::int_(1))
        if (!occupied.contains(p)) return p;
    raise(ostrel_exc("DriverException"),
          py::str("Maximum number of ports exceeded: ") + py::str(num));
}

O getSimDevicePorts(O self, O onlyConnected) {
    O devices = self.attr("_simDevices"_n);
    if (onlyConnected.is_none()) return py::list(devices.attr("keys"_n)());
    py::bool_ wanted(is_true(onlyConnected));
    py::list ports;
    for (auto item : devices.attr("items"_n)()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        if (O(pair[1].attr("_dev"_n).attr("connected"_n)()).equal(wanted)) ports.append(pair[0]);
    }
    return ports;
}

O getSimDevices(O self, O ports, O onlyConnected, O onlyActive, O unlist, O raiseException) {
    O devices = self.attr("_simDevices"_n);
    py::list found;
    if (ports.is_none()) {
        for (auto host : devices.attr("values"_n)())
            if (passes(py::reinterpret_borrow<O>(host), onlyConnected, onlyActive))
                found.append(host);
        return found;
    }
    const bool listlike = ostrel_test("is_list"_n, ports);
    O selection = listlike ? ports : O(py::make_tuple(ports));
    for (auto item : selection) {
        O port = py::int_(py::reinterpret_borrow<O>(item));
        if (devices.contains(port)) {
            O host = devices[port];
            if (passes(host, onlyConnected, onlyActive)) found.append(host);
        } else if (is_true(raiseException)) {
            raise_no_device(port);
        }
    }
    if (py::len(found) > 0 && is_true(unlist) && !listlike && onlyConnected.is_none() &&
        onlyActive.is_none())
        return found[0];
    return found;
}

// ---------------------------------------------------------------------------
// Device lists

O getDeviceInfo(O self, O ports, O identIndexes, O /*logger*/) {
    O devices = self.attr("_simDevices"_n);
    py::list infos;
    for (auto p : parse_ports(self, ports)) {
        O port = py::reinterpret_borrow<O>(p);
        if (devices.contains(port))
            infos.append(O(devices[port]).attr("_dev"_n).attr("getDeviceInfo"_n)(identIndexes));
        else
            infos.append(py::dict());
    }
    if (py::len(infos) == 1 && !PyList_Check(ports.ptr())) return infos[0];
    return infos;
}

O getDevices(O self, O maxNum, O ports, O options) {
    if (!is_true(self.attr("_pluggedin"_n))) return py::list();
    if (options.is_none()) options = py::dict();
    O get = options.attr("get"_n);
    O onlyConnected = get("onlyConnected", py::none());
    O onlyActive = get("onlyActive", true);
    O identIndexes = get("identIndexes", py::none());
    O newPort = get("newPort", false);
    O activatePorts = get("activatePorts", "on");
    O portMode = mode_class().attr("fromStr"_n)(get("portMode", "operate"));

    O address = self.attr("address"_n);
    if (is_true(newPort) &&
        (ports.is_none() || !py::list(self.attr("getSimDevicePorts"_n)()).contains(ports))) {
        O port = ports.is_none() ? O(self.attr("getSimNewPort"_n)()) : ports;
        py::list records;
        records.append(py::make_tuple(self, address, port, self.attr("productName"_n),
                                      self.attr("productCode"_n)));
        return records;
    }

    if (!O(activatePorts).equal(py::str("off"))) {
        // Only the mode changes: the rest of a port's configuration stays as
        // it was set.
        O none = py::none();
        for (auto p : parse_ports(self, ports)) {
            O port = py::reinterpret_borrow<O>(p);
            if (!activated(self.attr("getPortMode"_n)(port)))
                self.attr("setPortConfig"_n)(port, portMode, none, none, none, none, none, none,
                                           none, none);
        }
    }

    O hosts = self.attr("getSimDevices"_n)(ports, onlyConnected, onlyActive, false, false);
    // A positive maxNum caps the list, as with every master.
    const long long limit = is_true(maxNum) ? int_of(maxNum) : 0;
    py::list records;
    for (auto h : hosts) {
        if (limit > 0 && static_cast<long long>(py::len(records)) >= limit) break;
        O host = py::reinterpret_borrow<O>(h);
        O drv = host.attr("_simdrv"_n);
        O addr = self.attr("address"_n);
        O port = drv.attr("port"_n);
        O productName = self.attr("productName"_n);
        O productCode = self.attr("productCode"_n);
        O ident = host.attr("_readDeviceIdentification"_n)(identIndexes);
        O page1 = host.attr("_readPage1"_n)();
        records.append(py::make_tuple(self, addr, port, productName, productCode, ident, page1));
    }
    return records;
}

}  // namespace brevant::mirtane::sim_master_core
