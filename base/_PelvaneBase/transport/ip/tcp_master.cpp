// IpMasterDriver: an IP master answers its status queries through its base
// driver, which keeps the tables by master address, and shares the base
// driver's lock as its communication lock.
//
// TcpMasterDriver: one TCP client connection per master; connecting,
// identifying, port detection and activation, disconnecting, replacing the
// socket and options. The exchanges over the socket are tcp_exchange.cpp.
#include "transport/ip/ip_transport.hpp"

#include "master_life.hpp"

namespace brevant::ip_transport {
namespace {

O tcp_class() { return global("TcpMasterDriver"); }
O core_class() { return global("IoddMasterDriver"); }

// ---------------------------------------------------------------------------
// IpMasterDriver

void Ip_init(O self, O baseDrv, O /*address*/, O /*options*/, O /*connect*/) {
    self.attr("_commThreadLock"_n) = baseDrv.attr("_threadLock"_n);
}

O Ip_hasConnectionError(O self) {
    return self.attr("baseDrv"_n).attr("hasConnectionError"_n)(self.attr("address"_n));
}

O Ip_getLostDeviceInfo(O self, O port) {
    return self.attr("baseDrv"_n).attr("getLostDeviceInfo"_n)(self.attr("address"_n), port);
}

O Ip_clearStatus(O self, O port) {
    self.attr("baseDrv"_n).attr("clearStatus"_n)(self.attr("address"_n), port);
    return py::none();
}

O Ip_getWrongDeviceInfo(O self, O port) {
    return self.attr("baseDrv"_n).attr("_getWrongDeviceInfo"_n)(self.attr("address"_n), port);
}

// ---------------------------------------------------------------------------
// TcpMasterDriver: construction and options

void Tcp_init(O self, O baseDrv, O address, O port, O options, O connect, O defTimeout,
              O defRecvRetries) {
    // The core first: it sets _commThreadLock to None, which the IP mixin
    // then replaces with the base driver's lock.
    core_class().attr("__init__"_n)(self, baseDrv, address, options, connect);
    global("IpMasterDriver").attr("__init__"_n)(self, baseDrv, address, options, connect);
    self.attr("sock"_n) = py::none();
    self.attr("port"_n) = port;
    self.attr("tcpTimeout"_n) = defTimeout;
    self.attr("_recvRetries"_n) = defRecvRetries;
    self.attr("refreshOptions"_n)(options);
}

O Tcp_refreshOptions(O self, O options) {
    if (options.is_none()) options = py::dict();
    super_of(tcp_class(), self).attr("refreshOptions"_n)(options);

    O retries = options.attr("get"_n)("receiveRetries");
    if (!retries.is_none()) {
        O n = builtins().attr("int"_n)(retries);
        self.attr("_recvRetries"_n) = n < py::int_(1) ? O(py::int_(1)) : n;
    }
    O timeout = options.attr("get"_n)("tcpTimeout");
    if (!timeout.is_none()) {
        self.attr("tcpTimeout"_n) = timeout;
        // A new socket, so that the time-out applies at once; under the lock,
        // so that no exchange uses the socket meanwhile.
        if (!O(self.attr("sock"_n)).is_none()) {
            ThreadLock hold(self);
            self.attr("_reconnect"_n)();
        }
    }
    return py::none();
}

// ---------------------------------------------------------------------------
// Connection

// In a child made by fork a socket of the parent's counts as absent (and
// is forgotten).
O Tcp_connected(O self) {
    if (process_links::forget_inherited(self)) return py::bool_(false);
    return py::bool_(!O(self.attr("sock"_n)).is_none());
}

O Tcp_connectSocket(O self) {
    O s = global("socket");
    O sock = s.attr("socket"_n)(s.attr("AF_INET"_n), s.attr("SOCK_STREAM"_n));
    try {
        sock.attr("setsockopt"_n)(s.attr("SOL_SOCKET"_n), s.attr("SO_REUSEADDR"_n), 1);
        sock.attr("settimeout"_n)(self.attr("tcpTimeout"_n));
        sock.attr("connect"_n)(py::make_tuple(self.attr("address"_n), self.attr("port"_n)));
    } catch (...) {
        sock.attr("close"_n)();
        throw;
    }
    self.attr("sock"_n) = sock;
    return py::none();
}

// The socket is forgotten before it is closed: Python's close can raise a
// KeyboardInterrupt after the descriptor is gone, and a closed socket left in
// place would count as connected and fail every exchange.
void drop_socket(O self) {
    O sock = self.attr("sock"_n);
    if (sock.is_none()) return;
    self.attr("sock"_n) = py::none();
    try {
        sock.attr("close"_n)();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
}

O Tcp_reconnect(O self) {
    drop_socket(self);
    self.attr("_connect"_n)();
    return py::none();
}

// The TCP master's own steps of the master life cycle: its socket is the
// link; the master answers getMasterInfo when it is one of the family. A
// connect starts without a socket, so one that `_connect` left behind when
// it failed or was interrupted is this connect's own and goes with it.
void open_socket(O self, O) {
    try {
        self.attr("_connect"_n)();
    } catch (py::error_already_set &) {
        drop_socket(self);
        throw;
    }
}

void identify(O self, O) {
    master_life::identify_by_master_info(
        self, py::str(self.attr("driverName"_n)()) + py::str(" master not found at "));
}

const master_life::MasterSteps kSteps{.now = &now,
                                      .open = &open_socket,
                                      .identify = &identify,
                                      .close = &drop_socket,
                                      .release = &drop_socket};

}  // namespace

void define_tcp_master(py::module_ &m) {
    O none = py::none();
    auto A = [](const char *name) { return py::arg(name); };

    O ip = m.attr("IpMasterDriver"_n);
    def(ip, "__init__", &Ip_init, A("baseDrv"), A("address"), A("options") = none,
        A("connect") = false);
    def(ip, "hasConnectionError", &Ip_hasConnectionError);
    def(ip, "getLostDeviceInfo", &Ip_getLostDeviceInfo, A("port"));
    def(ip, "clearStatus", &Ip_clearStatus, A("port"));
    def(ip, "_getWrongDeviceInfo", &Ip_getWrongDeviceInfo, A("port"));

    O tcp = m.attr("TcpMasterDriver"_n);
    def(tcp, "__init__", &Tcp_init, A("baseDrv"), A("address"), A("port"), A("options") = none,
        A("connect") = false, A("defTimeout") = 2.0, A("defRecvRetries") = 30);
    master_life::bind<kSteps>(tcp);
    def(tcp, "tcpReconnect", &Tcp_reconnect, py::doc("Reconnect TCP socket"));
    def(tcp, "connected", &Tcp_connected);
    def(tcp, "refreshOptions", &Tcp_refreshOptions, A("options"));
    def(tcp, "_reconnect", &Tcp_reconnect);
    def(tcp, "_connect", &Tcp_connectSocket);
}

}  // namespace brevant::ip_transport
