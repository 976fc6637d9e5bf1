// SimMasterCommon: the simulation family's classes and multi-data
// capabilities. SimMasterCore: construction, identity, validity, master
// information and info text of the simulated master; this file also binds
// every operation of the core in the class's order.
#include "master/sim_master_core.hpp"

namespace brevant::mirtane {

namespace sim_master_core {

namespace {

// The maker's own IO-Link vendor ID, the same one a simulated device without
// identity reports.
constexpr long own_vendor_id = 65000;

O getBaseDriverType() { return global("SimBaseDriver"_n); }
O getDriverType() { return global("Sim"_n); }
O driverName() { return global("SimBaseDriver"_n).attr("driverName"_n)(); }

O multiDataCapabilities() {
    O caps = master_class().attr("MultiDataCapabilities"_n);
    py::list members;
    for (const char *name : {"READ", "READ_PROCESSDATA", "READ_DIGITAL_INPUT", "WRITE",
                             "WRITE_PROCESSDATA", "WRITE_DIGITAL_OUTPUT", "MULTI_PORT"})
        members.append(caps.attr(name));
    return py::tuple(members);
}

void raise_talvox(const char *text) { raise(ostrel_exc("TalvoxException"), py::str(text)); }

}  // namespace

// ---------------------------------------------------------------------------
// Construction

void checkMasterEventMode(O mode) {
    if (py::isinstance<py::str>(mode)) {
        O upper = mode.attr("upper"_n)();
        for (const char *known : {"IFM", "TMG", "STD"})
            if (upper.equal(py::str(known))) return;
    }
    raise(PyExc_ValueError, py::str("Invalid simulation master event mode: ") + py::str(mode));
}

void init(O self, O baseDrv, O address, O options, O connect, O /*numPorts*/,
          O masterEventMode) {
    self.attr("checkMasterEventMode"_n)(masterEventMode);
    master_class().attr("__init__"_n)(self, baseDrv, address, options, connect);
    // A core made without an address only carries the fields of the base.
    if (address.is_none()) return;
    if (!is_true(address)) raise_talvox("Missing simulation master address.");
    if (!py::isinstance<py::str>(address))
        raise_talvox("Simulation master address has to be a string.");

    self.attr("_commThreadLock"_n) = global("threading"_n).attr("Lock"_n)();
    self.attr("_valid"_n) = true;
    self.attr("_simDeviceDrivers"_n) = py::dict();
    self.attr("_simDevices"_n) = py::dict();
    self.attr("_masterEventMode"_n) = masterEventMode.attr("upper"_n)();
    self.attr("numPorts"_n) = 0;
    // One entry per port each; the master driver grows and cuts them with
    // its port count.
    for (const char *name : {"_iolMode", "_cfgPortMode", "_cfgDioMode", "_cfgDsMode",
                             "_cfgIolRev", "_cfgInspLevel", "_cfgVid", "_cfgDid",
                             "_cfgPdInBytes", "_cfgPdOutBytes", "_dataStorage", "evPdOutStatus",
                             "pdOut", "_digitalOutput"})
        self.attr(name) = py::list();
    self.attr("_pdStreamTimer"_n) = py::none();
    self.attr("_pdStreamData"_n) = py::none();
    self.attr("_pluggedin"_n) = false;
    self.attr("name"_n) = "Simulation";
    self.attr("mac"_n) = py::none();
    self.attr("vendorId"_n) = own_vendor_id;
    self.attr("deviceId"_n) = 1;
    self.attr("vendor"_n) = "brevant";
    self.attr("productName"_n) = "Simulator";
    self.attr("productCode"_n) = "Dovrane";

    // Only a completed construction takes a serial number.
    O counter = global("SimBaseDriver"_n);
    O serial = O(counter.attr("_masterSerial"_n)) + py::int_(1);
    counter.attr("_masterSerial"_n) = serial;
    self.attr("serial"_n) = percent("%.8d", serial);
}

// ---------------------------------------------------------------------------
// Validity and event mode

O isValid(O self) {
    O valid = self.attr("_valid"_n);
    if (!is_true(valid)) return valid;
    return self.attr("baseDrv"_n).attr("isValid"_n)();
}

void checkValid(O self) {
    if (!is_true(self.attr("_valid"_n))) raise_driver("Simulation master instance is invalid");
    self.attr("baseDrv"_n).attr("checkValid"_n)();
}

O useTmgEvents(O self) {
    return py::bool_(O(self.attr("_masterEventMode"_n)).equal(py::str("TMG")));
}

// ---------------------------------------------------------------------------
// Master information

O getMasterInfo(O self) {
    py::dict info;
    info["Address"] = self.attr("address"_n);
    info["Name"] = self.attr("name"_n);
    info["Vendor ID"] = self.attr("vendorId"_n);
    info["Device ID"] = self.attr("deviceId"_n);
    info["Vendor"] = self.attr("vendor"_n);
    info["Product Name"] = self.attr("productName"_n);
    info["Firmware Version"] = self.attr("baseDrv"_n).attr("getDriverVersion"_n)();
    info["Product Code"] = self.attr("productCode"_n);
    info["Serial Number"] = self.attr("serial"_n);
    info["Number Of Ports"] = self.attr("numPorts"_n);
    info["Event Mode"] = self.attr("_masterEventMode"_n);
    return info;
}

O getIoddMasterBridge(O self) {
    O base = self.attr("baseDrv"_n);
    return base.attr("_genMasterBridge"_n)(
        self.attr("address"_n), self.attr("mac"_n), self.attr("vendorId"_n), self.attr("deviceId"_n),
        self.attr("name"_n), self.attr("vendor"_n), self.attr("productName"_n),
        self.attr("productCode"_n), base.attr("getDriverVersion"_n)(), self.attr("serial"_n));
}

O getInfo(O self, O name) {
    py::dict outer;
    if (!is_true(self.attr("_valid"_n))) {
        outer[name] = "invalid";
        return json_text(outer);
    }
    O masterInfo;
    try {
        masterInfo = self.attr("getMasterInfo"_n)();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        masterInfo = py::str(e.value());
    }
    O undef = global("Ostrel"_n).attr("undefIfNone"_n);
    py::dict inner;
    inner["address"] = self.attr("address"_n);
    inner["driverInfo"] = undef(self.attr("getDriverInfo"_n)());
    inner["masterInfo"] = undef(masterInfo);
    inner["mode"] = "Simulation";
    inner["connected"] = self.attr("_connected"_n);
    inner["pluggedin"] = self.attr("_pluggedin"_n);
    outer[name] = inner;
    return json_text(outer);
}

O repr(O self) { return self.attr("_getInfo"_n)("SimMasterCore"); }

}  // namespace sim_master_core

// ---------------------------------------------------------------------------
// Binding

void define_sim_master_core(py::module_ &m) {
    using namespace sim_master_core;
    O none = py::none();
    auto A = [](const char *name) { return py::arg(name); };

    O common = m.attr("SimMasterCommon"_n);
    def_static(common, "getBaseDriverType", &getBaseDriverType);
    def_static(common, "getDriverType", &getDriverType);
    def_static(common, "driverName", &driverName);
    def_static(common, "multiDataCapabilities", &multiDataCapabilities);

    O master = m.attr("IoddMasterDriver"_n);
    O DsCfg = master.attr("DataStorageCfg"_n);
    O IolVersion = master.attr("IolVersion"_n);
    O InspLevel = master.attr("InspectionLevel"_n);
    // One default object for every call.
    O identIndexes = builtin("range"_n)(16, 25);

    O cls = m.attr("SimMasterCore"_n);
    def(cls, "__init__", &init, A("baseDrv"), A("address") = none, A("options") = none,
        A("connect") = false, A("numPorts") = 16, A("masterEventMode") = "TMG");
    def(cls, "isValid", &isValid);
    def(cls, "plugin", &plugin);
    def(cls, "pluggedin", &pluggedin);
    def(cls, "unplug", &unplug, A("force") = false);
    def(cls, "hasIolink", &hasIolink, A("port"));
    def(cls, "getDevices", &getDevices, A("maxNum") = 0, A("ports") = none, A("options") = none);
    def(cls, "getDeviceInfo", &getDeviceInfo, A("ports") = none, A("identIndexes") = identIndexes,
        A("logger") = none);
    def(cls, "getMasterInfo", &getMasterInfo);
    def(cls, "getPortMode", &getPortMode, A("port"), A("noLock") = false);
    def(cls, "getPortConfig", &getPortConfig, A("port"));
    def(cls, "setPortConfig", &setPortConfig, A("port"), A("pinCQ") = none, A("pinDIO") = none,
        A("inBytes") = 32, A("outBytes") = 32, A("dsCfg") = DsCfg.attr("DISABLED"_n),
        A("iolVer") = IolVersion.attr("IOL_11"_n), A("inspLevel") = InspLevel.attr("NO_CHECK"_n),
        A("vid") = 0, A("did") = 0, A("lastPort") = true, A("noLock") = false);
    def(cls, "read", &read, A("port"), A("index"), A("subIdx") = 0, A("stat") = none,
        A("iodd") = none, A("noLock") = false);
    def(cls, "write", &write, A("port"), A("index"), A("subIdx"), A("data"), A("stat"),
        A("iodd") = none);
    def(cls, "readProcessData", &readProcessData, A("ports"), A("stat"), A("noLock") = false);
    def(cls, "writeProcessData", &writeProcessData, A("ports"), A("pdOut"), A("stat"));
    def(cls, "transferProcessData", &transferProcessData, A("ports"), A("pdOut"), A("stat"));
    def(cls, "getWriteProcessData", &getWriteProcessData, A("ports"), A("stat"));
    def(cls, "readSioInput", &readSioInput, A("ports"), A("stat"));
    def(cls, "readDigitalInput", &readDigitalInput, A("ports"), A("stat"));
    def(cls, "writeDigitalOutput", &writeDigitalOutput, A("ports"), A("value"), A("stat"));
    def(cls, "getWriteDigitalOutput", &getWriteDigitalOutput, A("ports"), A("stat"));
    def(cls, "writeSioOutput", &writeSioOutput, A("ports"), A("value"), A("stat"));
    def(cls, "getWriteSioOutput", &getWriteSioOutput, A("ports"), A("stat"));
    def(cls, "setReadProcessData", &setReadProcessData, A("ports"), A("pdIn"),
        A("invalid") = false);
    def(cls, "setReadDigitalInput", &setReadDigitalInput, A("ports"), A("value"));
    def(cls, "setReadSioInput", &setReadSioInput, A("ports"), A("value"));
    def(cls, "_setReadDigitalInput", &setReadDigitalInputEx, A("ports"), A("value"), A("sio"));
    def(cls, "setBlobRead", &setBlobRead, A("port"), A("bid"), A("data"));
    def(cls, "getBlobWritten", &getBlobWritten, A("port"), A("bid"));
    def(cls, "getStreamingSpec", &getStreamingSpec);
    def(cls, "streamProcessDataStartCmd", &streamProcessDataStartCmd, A("port"),
        A("sampleTimeMs") = 100, A("timedSampling") = none);
    def(cls, "parseStreamProcessDataCmd", &parseStreamProcessDataCmd, A("data"), A("finish"));
    def(cls, "streamProcessDataStopCmd", &streamProcessDataStopCmd);
    def(cls, "readEvent", &readEvent, A("port") = none, A("timeout") = 0);
    def(cls, "getStatusEventAvailable", &getStatusEventAvailable, A("port") = none);
    def(cls, "getStatusPdInvalid", &getStatusPdInvalid, A("port"));
    def(cls, "getDataStorage", &getDataStorage, A("port"), A("iodd") = none);
    def(cls, "setDataStorage", &setDataStorage, A("port"), A("vid"), A("did"), A("chksum"),
        A("indexList"), A("dsdata"), A("ds0"), A("iodd") = none);
    def(cls, "hasConnectionError", &hasConnectionError);
    def(cls, "getSimDevicePorts", &getSimDevicePorts, A("onlyConnected") = none);
    def(cls, "getSimDevices", &getSimDevices, A("ports") = none, A("onlyConnected") = none,
        A("onlyActive") = none, A("unlist") = true, A("raiseException") = true);
    def(cls, "getSimNewPort", &getSimNewPort);
    def(cls, "checkValid", &checkValid);
    def_static(cls, "checkMasterEventMode", &checkMasterEventMode, A("mode"));
    def_static(cls, "_intVal", &intVal, A("val"));
    def_static(cls, "_intBytesVal", &intBytesVal, A("val"));
    def(cls, "_writeDigitalOutput", &writeDigitalOutputEx, A("ports"), A("value"), A("stat"),
        A("sio") = false);
    def(cls, "_getWriteDigitalOutput", &getWriteDigitalOutputEx, A("ports"), A("stat"),
        A("sio") = false);
    def(cls, "_useTmgEvents", &useTmgEvents);
    def(cls, "_isDsEnabled", &isDsEnabled, A("port"));
    def(cls, "_isDsInvalid", &isDsInvalid, A("dsCfg"), A("port"));
    def(cls, "_getDsConfig", &getDsConfig, A("port"));
    def(cls, "_getSimDev", &getSimDev, A("port"));
    def(cls, "_getSimDrv", &getSimDrv, A("port"));
    def(cls, "_checkActiveConnection", &checkActiveConnection, A("force"));
    def(cls, "_unplugSimDevice", &unplugSimDevice, A("sim"));
    def(cls, "_pdGenStreamTimerCallback", &pdGenStreamTimerCallback);
    def(cls, "getIoddMasterBridge", &getIoddMasterBridge);
    def(cls, "_getInfo", &getInfo, A("name"));
    def(cls, "__repr__", &repr);
}

}  // namespace brevant::mirtane
