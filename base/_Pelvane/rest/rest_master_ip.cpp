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
        if (is_true(mac.attr("startswith"_n)("00:19:31:")))
            return cls.attr("BalluffRestMasterCommands"_n);
        if (is_true(mac.attr("startswith"_n)("00:06:77:"))) return cls.attr("SickRestMasterCommands"_n);
    }
    return cls.attr("RestMasterCommands"_n);
}

// The REST master's own steps of the master life cycle: its base driver
// holds the HTTP link and keeps the set of connected masters; a master
// without an event timer reads the gateway's event log once.
void open(O self, O) { clear_pd_caches(self); }

void identify(O self, O) {
    master_life::identify_by_master_info(self, py::str("REST-IP master not found at "));
}

void on_connected(O self, bool) { self.attr("baseDrv"_n).attr("addConnected"_n)(self.attr("address"_n)); }

void after_connect(O self, bool check) {
    O baseDrv = self.attr("baseDrv"_n);
    if (!check && O(self.attr("_eventTimer"_n)).is_none() &&
        O(baseDrv.attr("_eventReadLastest"_n)).equal(py::int_(0)))
        baseDrv.attr("readGatewayEvent"_n)(self.attr("address"_n), self.attr("_sendRcv"_n),
                                         "parsePorts"_a = self.attr("_parsePorts"_n));
}

void close(O self) {
    O baseDrv = self.attr("baseDrv"_n), address = self.attr("address"_n);
    if (is_true(baseDrv.attr("isConnected"_n)(address))) baseDrv.attr("removeConnected"_n)(address);
}

// Items a read left for later never outlive a connection.
void release(O self) {
    clear_pd_caches(self);
    self.attr("baseDrv"_n).attr("removeConnected"_n)(self.attr("address"_n));
}

const master_life::MasterSteps kSteps{.now = &pelvane::now,
                                      .open = &open,
                                      .identify = &identify,
                                      .on_connected = &on_connected,
                                      .after_connect = &after_connect,
                                      .close = &close,
                                      .release = &release};

void init(O self, O baseDrv, O address, O options, O connect) {
    master_class().attr("__init__"_n)(self, baseDrv, address, options, connect, 0);
    self.attr("_commAddr"_n) = self.attr("address"_n);
    self.attr("_sendRcv"_n) = baseDrv.attr("_sendRcv"_n);
    self.attr("_commThreadLock"_n) = baseDrv.attr("_threadLock"_n);
    O info = baseDrv.attr("getMasterInfo"_n)(address, none);
    O mac = info.attr("get"_n)("Mac Address");
    self.attr("commands"_n) = commands_class(mac)(self);
    master_life::construct(self, options, connect);
}

O connected(O self) { return self.attr("_connected"_n); }


// ---------------------------------------------------------------------------
// The device driver of a port

const device_body::DeviceSteps kDevice{.now = &pelvane::now};

// Only the device driver's own flag: the master sends its own, once for all
// its ports.
O Dev_setWriteProcessDataValid(O self, O pdValid) {
    self.attr("_pdOutValid"_n) = py::bool_(is_true(pdValid));
    return py::int_(0);
}

O Dev_updateTimeout(O self, O minTimeout) {
    O baseDrv = self.attr("baseDrv"_n);
    if (minTimeout > O(baseDrv.attr("_httpTimeout"_n))) {
        raise_base_timeout(baseDrv, minTimeout);
    }
    return none;
}

}  // namespace

void define_rest_master_ip(py::module_ &m) {
    O cls = m.attr("RestIpMasterDriver"_n);
    def(cls, "__init__", &init, A("baseDrv"), A("address"), A("options") = none,
        A("connect") = false);
    master_life::bind<kSteps>(cls);
    def(cls, "connected", &connected);
    def(cls, "getMasterInfo", &master_info_from_base);

    O dev = m.attr("RestIp"_n);
    device_body::bind<kDevice>(dev);
    def(dev, "setWriteProcessDataValid", &Dev_setWriteProcessDataValid, A("pdValid"));
    def(dev, "_updateTimeout", &Dev_updateTimeout, A("minTimeout"));
}

}  // namespace brevant::pelvane::restm
