// IoddMasterDriver: the constructor, the operations of the common interface
// (most abstract until a family overrides them), direct parameter page 1, the
// wrong-device check and the discovery blink of the IP command sets.
#include "master/master_core.hpp"

namespace brevant::master_core {
namespace {

using O = py::object;

// ---------------------------------------------------------------------------
// Construction

void Master_init(O self, O baseDrv, O address, O options, O /*connect*/) {
    O mac = py::none(), bridge = py::none();
    if (py::isinstance(address, global("IoddMasterBridge"))) {
        bridge = address;
        address = bridge.attr("address"_n);
        mac = bridge.attr("mac"_n);
    }
    // A second driver for a known master would fight the first one over it.
    if (is_true(address) && is_true(registry().attr("checkMasterDriver"_n)(address))) {
        raise_ostrel("DriverException", py::str(self.attr("driverName"_n)()) +
                                            py::str(" master already active for \"") +
                                            py::str(address) + py::str("\""));
    }

    self.attr("_connected"_n) = false;
    self.attr("baseDrv"_n) = baseDrv;
    self.attr("address"_n) = address;
    self.attr("mac"_n) = mac;
    self.attr("_cachedBridge"_n) = bridge;
    self.attr("numPorts"_n) = 0;
    self.attr("_masterInfo"_n) = py::none();
    self.attr("_inspLevels"_n) = py::list();
    self.attr("_portModes"_n) = py::list();
    self.attr("_dioModes"_n) = py::list();
    self.attr("_dioPorts"_n) = py::list();
    self.attr("_nConnErr"_n) = 0;
    self.attr("commands"_n) = py::none();
    self.attr("_threadLock"_n) = import("threading"_n).attr("Lock"_n)();
    self.attr("_commThreadLock"_n) = py::none();

    if (options.is_none()) options = py::dict();
    auto deque = import("collections"_n).attr("deque"_n);
    self.attr("_eventCallback"_n) = py::none();
    self.attr("_eventCallbacks"_n) = py::none();
    self.attr("_eventCollectionSizes"_n) = options.attr("get"_n)("eventCollectionSize", 10);
    self.attr("_eventCollections"_n) = py::none();
    self.attr("eventCollectionOrder"_n) = deque();
    self.attr("eventCollectionFifo"_n) = py::none();
    self.attr("_eventTimer"_n) = py::none();
    self.attr("_eventTimerCbActive"_n) = false;
    self.attr("_waitEvents"_n) = py::dict();
    self.attr("_waitEventRets"_n) = py::dict();
    self.attr("eventOrder"_n) = deque();
    self.attr("_lastEventCheckTime"_n) = now();

    // The family's own minimum and default apply; a period of 0 turns event
    // checking off, and a family without events (minimum 0) never checks.
    O minimum = self.attr("getMinEventCheckPeriod"_n)();
    O fallback = self.attr("getDefaultEventCheckPeriod"_n)();
    O period = options.attr("get"_n)("eventCheckPeriod", fallback);
    if (!is_true(minimum))
        period = minimum;
    else if (is_true(period) && period < minimum)
        period = minimum;
    self.attr("_eventCheckPeriod"_n) = period;

    for (const char *name : {"_pdTimer", "_pdIodd", "_pdFile", "_pdWriter", "_pdStartTime",
                             "_pdSampleTimeMs", "_pdStreamReadNamedValues", "_pdPlot",
                             "_pdCallback", "_pdPort", "_pdDelta", "_pdTable"})
        self.attr(name) = py::none();
    self.attr("_pdTimeFormat"_n) = "";
    self.attr("_pdTimedReading"_n) = false;
    self.attr("_pdErrors"_n) = 0;
    self.attr("_pdMaxNum"_n) = 0;
    self.attr("stat"_n) = py::none();
}

// ---------------------------------------------------------------------------
// Operations with a body in the base

O connected(O self) { return self.attr("_connected"_n); }
O isValid(O self) { return self.attr("baseDrv"_n).attr("isValid"_n)(); }
O refreshOptions(O, O) { return py::none(); }
O checkRefreshConnection(O) { return py::none(); }

O IpMasterCommands_discoveryBlink(O self) {
    O master = self.attr("_master"_n);
    master.attr("baseDrv"_n).attr("discoveryBlink"_n)(master.attr("address"_n));
    return py::none();
}

// Whether parameter entries of a multi-data collection address more than one
// target; all device-level entries count as one target.
O isMultiPortVar(O coll) {
    O mdf = global("MultiDataFunc");
    O read = mdf.attr("READ"_n), write = mdf.attr("WRITE"_n);
    O rw_mask = mdf.attr("RW_MASK"_n), device = mdf.attr("DEVICE"_n);
    py::list targets;
    for (auto item : coll) {
        O entry = py::reinterpret_borrow<O>(item);
        O flags = entry[py::int_(0)];
        O op = flags & rw_mask;
        if (!op.equal(read) && !op.equal(write)) continue;
        O target = is_true(flags & device) ? O(py::int_(-1)) : O(entry[py::int_(2)]);
        if (!targets.contains(target)) targets.append(target);
    }
    return py::bool_(py::len(targets) > 1);
}

// ---------------------------------------------------------------------------
// Device identification

O four_nones() { return py::make_tuple(py::none(), py::none(), py::none(), py::none()); }

O readPage1(O self, O port, O iodd, O noneIfException, O noLock) {
    O data;
    try {
        O stat = self.attr("_getStat"_n)(port);
        data = self.attr("read"_n)(port, 0, 0, stat, iodd, noLock);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        if (is_true(noneIfException)) return four_nones();
        pelvanebase::raise_in_context(ostrel().attr("DriverException"_n),
                                      py::str("Device not found: ") + py::str(e.value()), e);
    }
    if (data.is_none()) return four_nones();
    // Decoding errors are the caller's to see, whatever noneIfException says.
    return global("Pelvane").attr("parseDirectParameterPage"_n)(data);
}

O checkWrongDevice(O self, O port, O vid, O did) {
    O reported = self.attr("_getWrongDeviceInfo"_n)(port);
    if (is_true(reported)) return reported;
    O errors = global("urllib3").attr("exceptions"_n);
    O unreachable = py::make_tuple(py::handle(PyExc_OSError), errors.attr("MaxRetryError"_n),
                                   errors.attr("ReadTimeoutError"_n));
    try {
        O ids = self.attr("getCachedInspectionLevel"_n)(port);
        if (!is_true(ids)) return py::bool_(false);
        if (vid.not_equal(ids[py::int_(0)])) return py::bool_(true);
        return py::bool_(did.not_equal(ids[py::int_(1)]));
    } catch (py::error_already_set &e) {
        // A master that cannot be reached reports no wrong device, also when
        // its request layer reports that as CommException.
        if (!is_or_carries(e, unreachable)) throw;
        return py::bool_(false);
    }
}

}  // namespace

void define_master_driver(py::module_ &m) {
    py::object cls = m.attr("IoddMasterDriver"_n);
    O none = py::none();
    auto A = [](const char *name) { return py::arg(name); };

    def(cls, "__init__", &Master_init, A("baseDrv"), A("address"), A("options") = none,
        A("connect") = false);

    // Status and connection
    def(cls, "connected", &connected);
    def(cls, "getLostDeviceInfo", &abstract_op<O>, A("port"));
    def(cls, "hasConnectionError", &abstract_op<>);
    def(cls, "isWrongDevice", &abstract_op<O>, A("iodd"));
    def(cls, "getPortMode", &abstract_op<O, O>, A("port"), A("noLock") = false);
    def(cls, "getPortConfig", &abstract_op<O>, A("port"));
    def(cls, "getDevices", &abstract_op<O, O, O>, A("maxNum") = 0, A("ports") = none,
        A("options") = none);
    def(cls, "getDeviceInfo", &abstract_op<O, O, O>, A("ports") = none,
        A("identIndexes") = import("builtins"_n).attr("range"_n)(16, 25), A("logger") = none);
    def(cls, "connect", &abstract_op<O, O, O>, A("options") = none, A("check") = false,
        A("activatePorts") = true);
    def(cls, "disconnect", &abstract_op<O, O, O, O>, A("options") = none, A("force") = false,
        A("removeDriverOrigin") = false, A("check") = false);
    def(cls, "readPage1", &readPage1, A("port"), A("iodd") = none, A("noneIfException") = false,
        A("noLock") = false);
    def(cls, "checkWrongDevice", &checkWrongDevice, A("port"), A("vid"), A("did"));

    // Parameters, multi-data, process data, digital and SIO I/O
    def(cls, "read", &abstract_op<O, O, O, O, O, O>, A("port"), A("index"), A("subIdx") = 0,
        A("stat") = none, A("iodd") = none, A("noLock") = false);
    def(cls, "prepareMultiData", &abstract_op<O, O, py::args>, A("func"), A("globalColl"));
    def(cls, "readMultiData", &abstract_op<O, O>, A("coll"), A("globalColl"));
    def(cls, "writeMultiData", &abstract_op<O, O, O, O>, A("coll"), A("globalColl"),
        A("values"), A("mode"));
    def(cls, "write", &abstract_op<O, O, O, O, O, O>, A("port"), A("index"), A("subIdx"),
        A("data"), A("stat"), A("iodd") = none);
    def(cls, "readProcessData", &abstract_op<O, O, O>, A("ports"), A("stat"),
        A("noLock") = false);
    def(cls, "writeProcessData", &abstract_op<O, O, O>, A("ports"), A("pdOut"), A("stat"));
    def(cls, "transferProcessData", &abstract_op<O, O, O>, A("ports"), A("pdOut"), A("stat"));
    def(cls, "getWriteProcessData", &abstract_op<O, O>, A("ports"), A("stat"));
    def(cls, "readDigitalInput", &abstract_op<O, O>, A("ports"), A("stat"));
    def(cls, "writeDigitalOutput", &abstract_op<O, O, O>, A("ports"), A("value"), A("stat"));
    def(cls, "getWriteDigitalOutput", &abstract_op<O, O>, A("ports"), A("stat"));
    def(cls, "readSioInput", &abstract_op<O, O>, A("ports"), A("stat"));
    def(cls, "writeSioOutput", &abstract_op<O, O, O>, A("ports"), A("value"), A("stat"));
    def(cls, "getWriteSioOutput", &abstract_op<O, O>, A("ports"), A("stat"));

    // Master information, options, data storage, discovery record
    def(cls, "getMasterInfo", &abstract_op<>);
    def(cls, "isValid", &isValid);
    def(cls, "refreshOptions", &refreshOptions, A("options"));
    def(cls, "dataStorageCommand", &abstract_op<O, O, O>, A("port"), A("cmd"), A("iodd") = none);
    def(cls, "getDataStorage", &abstract_op<O, O>, A("port"), A("iodd") = none);
    def(cls, "setDataStorage", &abstract_op<O, O, O, O, O, O, O, O>, A("port"), A("vid"),
        A("did"), A("chksum"), A("indexList"), A("dsdata"), A("ds0"), A("iodd") = none);
    def(cls, "getIoddMasterBridge", &abstract_op<>);
    def(cls, "_checkRefreshConnection", &checkRefreshConnection);
    def(cls, "_getWrongDeviceInfo", &abstract_op<O>, A("port"));
    def_static(cls, "_isMultiPortVar", &isMultiPortVar, A("coll"));

    def(cls.attr("IpMasterCommands"_n), "discoveryBlink", &IpMasterCommands_discoveryBlink);
}

}  // namespace brevant::master_core
