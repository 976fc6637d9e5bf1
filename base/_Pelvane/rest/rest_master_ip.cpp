// RestIpMasterDriver, one per REST master on Ethernet, and RestIp, the
// device driver of one port of a connected REST master.
#include "rest_master.hpp"

#include "device_body.hpp"
#include "master_life.hpp"

namespace brevant::pelvane::restm {
namespace {

using A = py::arg;
const auto none = py::none();



// ---------------------------------------------------------------------------
// The master

void clear_pd_caches(O self) {
    for (const char *name : {"_cqIqInStates", "_cqIqOutStates"}) {
        O cache = self.attr(name);
        if (cache.is_none()) continue;
        for (auto row : cache) {
            py::list r = py::reinterpret_borrow<py::list>(row);
            for (size_t i = 0; i < r.size(); ++i) r[i] = py::none();
        }
    }
}

O commands_class(O mac) {
    O cls = master_class();
    if (py::isinstance<py::str>(mac)) {
        if (is_true(mac.attr("startswith")("00:19:31:")))
            return cls.attr("BalluffRestMasterCommands");
        if (is_true(mac.attr("startswith")("00:06:77:"))) return cls.attr("SickRestMasterCommands");
    }
    return cls.attr("RestMasterCommands");
}

// The REST master's own steps of the master life cycle: its base driver
// holds the HTTP link and keeps the set of connected masters; a master
// without an event timer reads the gateway's event log once.
void open(O self, O) { clear_pd_caches(self); }

void identify(O self, O) {
    master_life::identify_by_master_info(self, py::str("REST-IP master not found at "));
}

void on_connected(O self, bool) { self.attr("baseDrv").attr("addConnected")(self.attr("address")); }

void after_connect(O self, bool check) {
    O baseDrv = self.attr("baseDrv");
    if (!check && O(self.attr("_eventTimer")).is_none() &&
        O(baseDrv.attr("_eventReadLastest")).equal(py::int_(0)))
        baseDrv.attr("readGatewayEvent")(self.attr("address"), self.attr("_sendRcv"),
                                         "parsePorts"_a = self.attr("_parsePorts"));
}

void close(O self) {
    O baseDrv = self.attr("baseDrv"), address = self.attr("address");
    if (is_true(baseDrv.attr("isConnected")(address))) baseDrv.attr("removeConnected")(address);
}

// Items a read left for later never outlive a connection.
void release(O self) {
    clear_pd_caches(self);
    self.attr("baseDrv").attr("removeConnected")(self.attr("address"));
}

const master_life::MasterSteps kSteps{.now = &pelvane::now,
                                      .open = &open,
                                      .identify = &identify,
                                      .on_connected = &on_connected,
                                      .after_connect = &after_connect,
                                      .close = &close,
                                      .release = &release};

void init(O self, O baseDrv, O address, O options, O connect) {
    master_class().attr("__init__")(self, baseDrv, address, options, connect, 0);
    self.attr("_commAddr") = self.attr("address");
    self.attr("_sendRcv") = baseDrv.attr("_sendRcv");
    self.attr("_commThreadLock") = baseDrv.attr("_threadLock");
    O info = baseDrv.attr("getMasterInfo")(address, none);
    O mac = info.attr("get")("Mac Address");
    self.attr("commands") = commands_class(mac)(self);
    master_life::construct(self, options, connect);
}

O connected(O self) { return self.attr("_connected"); }


// ---------------------------------------------------------------------------
// The device driver of a port

const device_body::DeviceSteps kDevice{.now = &pelvane::now};

// Only the device driver's own flag: the master sends its own, once for all
// its ports.
O Dev_setWriteProcessDataValid(O self, O pdValid) {
    self.attr("_pdOutValid") = py::bool_(is_true(pdValid));
    return py::int_(0);
}

O Dev_updateTimeout(O self, O minTimeout) {
    O baseDrv = self.attr("baseDrv");
    if (minTimeout > O(baseDrv.attr("_httpTimeout"))) {
        raise_base_timeout(baseDrv, minTimeout);
    }
    return none;
}

}  // namespace

void define_rest_master_ip(py::module_ &m) {
    O cls = m.attr("RestIpMasterDriver");
    def(cls, "__init__", &init, A("baseDrv"), A("address"), A("options") = none,
        A("connect") = false);
    master_life::bind<kSteps>(cls);
    def(cls, "connected", &connected);
    def(cls, "getMasterInfo", &master_info_from_base);

    O dev = m.attr("RestIp");
    device_body::bind<kDevice>(dev);
    def(dev, "setWriteProcessDataValid", &Dev_setWriteProcessDataValid, A("pdValid"));
    def(dev, "_updateTimeout", &Dev_updateTimeout, A("minTimeout"));
}

}  // namespace brevant::pelvane::restm
