// Pelvane: the device driver of one master port. It keeps what page 1 of its
// device says and hands every device operation to its master driver with its
// own port added; it opens no connection, takes no lock and starts no thread,
// since the master driver serialises every exchange.
//
// Connecting, disconnecting and parameter access are the families' (abstract
// here); a family's connect reads page 1 through _connectReadPage1 and then
// registers the port with the driver manager.
#include "device/device_driver.hpp"
#include "master/master_core.hpp"

namespace brevant::device_driver {
namespace {

using O = py::object;
using master_core::abstract_op;

// ---------------------------------------------------------------------------
// Construction and identity

void init(O self, O master, O port, O iodd, O baseDrv) {
    if (!is_true(baseDrv)) baseDrv = master.attr("baseDrv"_n);
    self.attr("baseDrv"_n) = baseDrv;
    self.attr("master"_n) = master;
    self.attr("port"_n) = port;
    self.attr("iodd"_n) = iodd;
    self.attr("_connectediodd"_n) = py::none();
    self.attr("_connected"_n) = false;
    self.attr("_isduSupport"_n) = py::none();
    self.attr("_masterCycleTimeSec"_n) = py::none();
    self.attr("vendorId"_n) = 0;
    self.attr("deviceId"_n) = 0;
    self.attr("pdInByteLength"_n) = py::none();
    self.attr("pdOutByteLength"_n) = py::none();
    self.attr("varPdStatus"_n) = py::none();
    self.attr("_devIdent"_n) = py::none();
    self.attr("_page1"_n) = py::none();

    // The statistics tree keys the record by master, address and port, so
    // those are set first.
    O root = pelvanebase::base_driver_class().attr("globalStat"_n);
    if (root.is_none())
        raise_ostrel("DriverException",
                     "No statistics root: device drivers can be made once the vendor driver "
                     "module is loaded");
    self.attr("stat"_n) = root.attr("getDevStatistics"_n)(self);
}

O driverName(O cls) { return cls.attr("getBaseDriverType"_n)().attr("driverName"_n)(); }

O abstract_static() { raise_ostrel("NotImplementedAbstract"); }

// ---------------------------------------------------------------------------
// Queries answered by the base

O isStreamingActive(O self) {
    return self.attr("master"_n).attr("isStreamingActive"_n)(self.attr("port"_n));
}

O isValid(O self) { return self.attr("master"_n).attr("isValid"_n)(); }

O getDeviceInfo(O self, O identIndexes, O /*data*/) {
    return self.attr("master"_n).attr("getDeviceInfo"_n)(self.attr("port"_n), identIndexes,
                                                     self.attr("iodd"_n).attr("_logger"_n));
}

O getCachedDevIdent(O self) { return self.attr("_devIdent"_n); }
O getCachedPage1(O self) { return self.attr("_page1"_n); }
O hasIsduSupport(O self) { return self.attr("_isduSupport"_n); }

O getMasterInfo(O self) {
    O master = self.attr("master"_n);
    if (!is_true(master)) return py::none();
    return master.attr("getMasterInfo"_n)();
}

// ---------------------------------------------------------------------------
// Page 1 on connect

// `a, b, c, d = values`, with the interpreter's errors for another count.
std::vector<O> unpack(O values, std::size_t n) {
    std::vector<O> out;
    for (auto v : values) {
        if (out.size() == n)
            raise(py::handle(PyExc_ValueError),
                  percent("too many values to unpack (expected %d)", py::make_tuple(n)));
        out.push_back(py::reinterpret_borrow<O>(v));
    }
    if (out.size() < n)
        raise(py::handle(PyExc_ValueError),
              percent("not enough values to unpack (expected %d, got %d)",
                      py::make_tuple(n, out.size())));
    return out;
}

O connectReadPage1(O self) {
    O master = self.attr("master"_n), port = self.attr("port"_n);
    auto r = unpack(master.attr("readPage1"_n)(port, self.attr("iodd"_n)), 4);
    O page = r[0], cycleMs = r[3];
    // A master that read nothing: the device is not there, and the caches of
    // an earlier connection stay as they were.
    if (page.is_none())
        raise_ostrel("DriverException",
                     percent("Device not found: no direct parameter page from port %s",
                             py::make_tuple(port)));

    self.attr("_page1"_n) = page;
    self.attr("pdInByteLength"_n) = r[1];
    self.attr("pdOutByteLength"_n) = r[2];
    self.attr("vendorId"_n) = page[py::str("Vendor ID")];
    self.attr("deviceId"_n) = page[py::str("Device ID")];
    self.attr("_isduSupport"_n) = page[py::str("Frame Capability")][py::str("IsduSupport")];

    // A page without a master cycle time (None) or with the reserved time
    // base (-1) states no time: no cycle time is cached and no timeout moves.
    if (cycleMs.is_none() || cycleMs < py::int_(0)) return py::none();
    O cycleSec = cycleMs / py::float_(1000.0);
    self.attr("_masterCycleTimeSec"_n) = cycleSec;
    // A device may take up to 232 master cycles to answer.
    self.attr("_updateTimeout"_n)(cycleSec * py::int_(232));
    return py::none();
}

// ---------------------------------------------------------------------------
// Pin 2 (digital I/O) and pin 4 (SIO): the connection is checked first, the
// master serves the port with the device's statistics.

void require_connected(O self) {
    if (!is_true(self.attr("connected"_n)())) raise_ostrel("NotConnectedException");
}

O pin_read(O self, const char *op) {
    require_connected(self);
    O master = self.attr("master"_n);
    if (!is_true(master)) return py::int_(0);
    return master.attr(op)(self.attr("port"_n), self.attr("stat"_n));
}

O pin_get(O self, const char *op) {
    require_connected(self);
    return self.attr("master"_n).attr(op)(self.attr("port"_n), self.attr("stat"_n));
}

O pin_write(O self, const char *op, O value) {
    require_connected(self);
    self.attr("master"_n).attr(op)(self.attr("port"_n), value, self.attr("stat"_n));
    return py::none();
}

O readDigitalInput(O self) { return pin_read(self, "readDigitalInput"); }
O writeDigitalOutput(O self, O value) { return pin_write(self, "writeDigitalOutput", value); }
O getWriteDigitalOutput(O self) { return pin_get(self, "getWriteDigitalOutput"); }
O readSioInput(O self) { return pin_read(self, "readSioInput"); }
O writeSioOutput(O self, O value) { return pin_write(self, "writeSioOutput", value); }
O getWriteSioOutput(O self) { return pin_get(self, "getWriteSioOutput"); }

// ---------------------------------------------------------------------------
// Streaming and events: the master's operation of the same name, this port
// first. The master streams one port at a time, so its error count and table
// are the master's own.

O on_port(O self, const char *op) {
    return self.attr("master"_n).attr(op)(self.attr("port"_n));
}

O streamProcessDataGetNumErrors(O self) {
    return self.attr("master"_n).attr("streamProcessDataGetNumErrors"_n)();
}

O streamProcessDataStart(O self, O filename, O sampleTimeMs, O timedSampling, O iodd, O format,
                         O append, O plot, O callback, O matlabFieldNaming, O readNamedValues) {
    return self.attr("master"_n).attr("streamProcessDataStart"_n)(
        self.attr("port"_n), filename, sampleTimeMs, timedSampling, iodd, format, append, plot,
        callback, matlabFieldNaming, readNamedValues);
}

O getStreamTable(O self) { return self.attr("master"_n).attr("getStreamTable"_n)(); }

O streamProcessDataEstimatedTime(O self, O maxNumber, O maxDurationSecs) {
    return self.attr("master"_n).attr("streamProcessDataEstimatedTime"_n)(self.attr("port"_n),
                                                                      maxNumber, maxDurationSecs);
}

O streamProcessDataStop(O self, O maxNumber, O maxDurationSecs) {
    return self.attr("master"_n).attr("streamProcessDataStop"_n)(self.attr("port"_n), maxNumber,
                                                             maxDurationSecs);
}

O readEvent(O self) { return on_port(self, "readEvent"); }
O getStatusEventAvailable(O self) { return on_port(self, "getStatusEventAvailable"); }
O getStatusPdInvalid(O self) { return on_port(self, "getStatusPdInvalid"); }
O getEventCollectionSize(O self) { return on_port(self, "getEventCollectionSize"); }

O setEventCollectionSize(O self, O size) {
    return self.attr("master"_n).attr("setEventCollectionSize"_n)(self.attr("port"_n), size);
}

O getEventCollection(O self) { return on_port(self, "getEventCollection"); }

O clearEventCollection(O self) {
    on_port(self, "clearEventCollection");
    return py::none();
}

O getEventCallback(O self) { return on_port(self, "getEventCallback"); }

O setEventCallback(O self, O callback, O iodd) {
    self.attr("master"_n).attr("setEventCallback"_n)(self.attr("port"_n), callback, iodd);
    return py::none();
}

}  // namespace

void define_device_driver(py::module_ &m) {
    O cls = m.attr("Pelvane"_n);
    O none = py::none();
    auto A = [](const char *name) { return py::arg(name); };

    def(cls, "__init__", &init, A("master"), A("port"), A("iodd"), A("baseDrv") = none);
    define_page1_codecs(cls);

    // Connection: the families'.
    def(cls, "connected", &abstract_op<>);
    def(cls, "isStreamingActive", &isStreamingActive);
    def(cls, "hasIolink", &abstract_op<O>, A("diag") = false);
    def(cls, "disconnect", &abstract_op<O, O>, A("options") = none, A("iodd") = none);
    def(cls, "connect", &abstract_op<O, O>, A("options") = none, A("iodd") = none);
    def(cls, "isValid", &isValid);
    def(cls, "getDeviceInfo", &getDeviceInfo,
        A("identIndexes") = import("builtins"_n).attr("range"_n)(16, 25), A("data") = none);
    def(cls, "getCachedDevIdent", &getCachedDevIdent);
    def(cls, "getCachedPage1", &getCachedPage1);
    def(cls, "getMasterInfo", &getMasterInfo);

    // Parameters and process data: the families'.
    def(cls, "read", &abstract_op<O, O, O, O>, A("index"), A("subIdx") = 0,
        A("simAccessRightsCheck") = true, A("data") = none);
    def(cls, "write", &abstract_op<O, O, O, O, O>, A("index"), A("subIdx"), A("data"),
        A("simAccessRightsCheck") = true, A("simWriteValueCheck") = true);
    def(cls, "readProcessData", &abstract_op<>);
    def(cls, "writeProcessData", &abstract_op<O>, A("pdOut"));
    def(cls, "transferProcessData", &abstract_op<O>, A("pdOut"));
    def(cls, "getWriteProcessData", &abstract_op<>);
    def(cls, "setWriteProcessDataValid", &abstract_op<O>, A("pdValid"));

    def(cls, "readDigitalInput", &readDigitalInput);
    def(cls, "writeDigitalOutput", &writeDigitalOutput, A("value"));
    def(cls, "getWriteDigitalOutput", &getWriteDigitalOutput);
    def(cls, "readSioInput", &readSioInput);
    def(cls, "writeSioOutput", &writeSioOutput, A("value"));
    def(cls, "getWriteSioOutput", &getWriteSioOutput);

    def(cls, "streamProcessDataGetNumErrors", &streamProcessDataGetNumErrors);
    def(cls, "streamProcessDataStart", &streamProcessDataStart, A("filename") = none,
        A("sampleTimeMs") = 100, A("timedSampling") = none, A("iodd") = none, A("format") = "",
        A("append") = false, A("plot") = none, A("callback") = none,
        A("matlabFieldNaming") = false, A("readNamedValues") = none);
    def(cls, "getStreamTable", &getStreamTable);
    def(cls, "streamProcessDataEstimatedTime", &streamProcessDataEstimatedTime,
        A("maxNumber") = 0, A("maxDurationSecs") = 0);
    def(cls, "streamProcessDataStop", &streamProcessDataStop, A("maxNumber") = 0,
        A("maxDurationSecs") = 0);

    def(cls, "readEvent", &readEvent);
    def(cls, "getStatusEventAvailable", &getStatusEventAvailable);
    def(cls, "getStatusPdInvalid", &getStatusPdInvalid);
    def(cls, "getEventCollectionSize", &getEventCollectionSize);
    def(cls, "setEventCollectionSize", &setEventCollectionSize, A("size"));
    def(cls, "getEventCollection", &getEventCollection);
    def(cls, "clearEventCollection", &clearEventCollection);
    def(cls, "getEventCallback", &getEventCallback);
    def(cls, "setEventCallback", &setEventCallback, A("callback"), A("iodd") = none);

    def(cls, "hasIsduSupport", &hasIsduSupport);
    def(cls, "_connectReadPage1", &connectReadPage1);
    def(cls, "_updateTimeout", &abstract_op<O>, A("minTimeout"));
    def_classmethod(cls, "driverName", &driverName, A("cls"));
    def_static(cls, "getBaseDriverType", &abstract_static);
    def_static(cls, "getMasterDriverType", &abstract_static);
}

}  // namespace brevant::device_driver
