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
        address = bridge.attr("address");
        mac = bridge.attr("mac");
    }
    // A second driver for a known master would fight the first one over it.
    if (is_true(address) && is_true(registry().attr("checkMasterDriver")(address))) {
        raise_ostrel("DriverException", py::str(self.attr("driverName")()) +
                                            py::str(" master already active for \"") +
                                            py::str(address) + py::str("\""));
    }

    self.attr("_connected") = false;
    self.attr("baseDrv") = baseDrv;
    self.attr("address") = address;
    self.attr("mac") = mac;
    self.attr("_cachedBridge") = bridge;
    self.attr("numPorts") = 0;
    self.attr("_masterInfo") = py::none();
    self.attr("_inspLevels") = py::list();
    self.attr("_portModes") = py::list();
    self.attr("_dioModes") = py::list();
    self.attr("_dioPorts") = py::list();
    self.attr("_nConnErr") = 0;
    self.attr("commands") = py::none();
    self.attr("_threadLock") = import("threading").attr("Lock")();
    self.attr("_commThreadLock") = py::none();

    if (options.is_none()) options = py::dict();
    auto deque = import("collections").attr("deque");
    self.attr("_eventCallback") = py::none();
    self.attr("_eventCallbacks") = py::none();
    self.attr("_eventCollectionSizes") = options.attr("get")("eventCollectionSize", 10);
    self.attr("_eventCollections") = py::none();
    self.attr("eventCollectionOrder") = deque();
    self.attr("eventCollectionFifo") = py::none();
    self.attr("_eventTimer") = py::none();
    self.attr("_eventTimerCbActive") = false;
    self.attr("_waitEvents") = py::dict();
    self.attr("_waitEventRets") = py::dict();
    self.attr("eventOrder") = deque();
    self.attr("_lastEventCheckTime") = now();

    // The family's own minimum and default apply; a period of 0 turns event
    // checking off, and a family without events (minimum 0) never checks.
    O minimum = self.attr("getMinEventCheckPeriod")();
    O fallback = self.attr("getDefaultEventCheckPeriod")();
    O period = options.attr("get")("eventCheckPeriod", fallback);
    if (!is_true(minimum))
        period = minimum;
    else if (is_true(period) && period < minimum)
        period = minimum;
    self.attr("_eventCheckPeriod") = period;

    for (const char *name : {"_pdTimer", "_pdIodd", "_pdFile", "_pdWriter", "_pdStartTime",
                             "_pdSampleTimeMs", "_pdStreamReadNamedValues", "_pdPlot",
                             "_pdCallback", "_pdPort", "_pdDelta", "_pdTable"})
        self.attr(name) = py::none();
    self.attr("_pdTimeFormat") = "";
    self.attr("_pdTimedReading") = false;
    self.attr("_pdErrors") = 0;
    self.attr("_pdMaxNum") = 0;
    self.attr("stat") = py::none();
}

// ---------------------------------------------------------------------------
// Operations with a body in the base

O connected(O self) { return self.attr("_connected"); }
O isValid(O self) { return self.attr("baseDrv").attr("isValid")(); }
O refreshOptions(O, O) { return py::none(); }
O checkRefreshConnection(O) { return py::none(); }

O IpMasterCommands_discoveryBlink(O self) {
    O master = self.attr("_master");
    master.attr("baseDrv").attr("discoveryBlink")(master.attr("address"));
    return py::none();
}

// Whether parameter entries of a multi-data collection address more than one
// target; all device-level entries count as one target.
O isMultiPortVar(O coll) {
    O mdf = global("MultiDataFunc");
    O read = mdf.attr("READ"), write = mdf.attr("WRITE");
    O rw_mask = mdf.attr("RW_MASK"), device = mdf.attr("DEVICE");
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
        O stat = self.attr("_getStat")(port);
        data = self.attr("read")(port, 0, 0, stat, iodd, noLock);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        if (is_true(noneIfException)) return four_nones();
        pelvanebase::raise_in_context(ostrel().attr("DriverException"),
                                      py::str("Device not found: ") + py::str(e.value()), e);
    }
    if (data.is_none()) return four_nones();
    // Decoding errors are the caller's to see, whatever noneIfException says.
    return global("Pelvane").attr("parseDirectParameterPage")(data);
}

O checkWrongDevice(O self, O port, O vid, O did) {
    O reported = self.attr("_getWrongDeviceInfo")(port);
    if (is_true(reported)) return reported;
    O errors = global("urllib3").attr("exceptions");
    O unreachable = py::make_tuple(py::handle(PyExc_OSError), errors.attr("MaxRetryError"),
                                   errors.attr("ReadTimeoutError"));
    try {
        O ids = self.attr("getCachedInspectionLevel")(port);
        if (!is_true(ids)) return py::bool_(false);
        if (vid.not_equal(ids[py::int_(0)])) return py::bool_(true);
        return py::bool_(did.not_equal(ids[py::int_(1)]));
    } catch (py::error_already_set &e) {
        // A master that cannot be reached reports no wrong device.
        if (!e.matches(unreachable)) throw;
        return py::bool_(false);
    }
}

}  // namespace

void define_master_driver(py::module_ &m) {
    py::object cls = m.attr("IoddMasterDriver");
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
        A("identIndexes") = import("builtins").attr("range")(16, 25), A("logger") = none);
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

    def(cls.attr("IpMasterCommands"), "discoveryBlink", &IpMasterCommands_discoveryBlink);
}

}  // namespace brevant::master_core
