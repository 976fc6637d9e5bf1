// The Ethernet transports of _PelvaneBase: the host's interfaces
// (EthBaseDriver), HTTP requests and the HTTP address scan (HttpBaseDriver),
// the UDP socket and broadcast discovery (UdpBaseDriver), the TCP master
// connection with its exchanges (IpMasterDriver, TcpMasterDriver) and the
// listener threads for what masters push (TcpListenerBaseDriver).
//
// Everything the platform provides is looked up in the module when it is
// used (`socket`, `time`, `threading`, `ipaddress`, `psutil`, `urllib3`,
// `icmplib`, `getmac`), so a host or a test can put its own in its place.
#pragma once

#include "pelvanebase.hpp"

namespace brevant::ip_transport {

using pelvanebase::global;
using pelvanebase::now;
using pelvanebase::sleep_s;
using O = py::object;

// Each step binds onto the classes that stand in the module's class tree.
void define_eth_interfaces(py::module_ &m);  // eth_interfaces.cpp: EthBaseDriver, _getBroadcastIP
void define_http_transport(py::module_ &m);  // http_transport.cpp: HttpBaseDriver requests
void define_http_discovery(py::module_ &m);  // http_discovery.cpp: HttpBaseDriver.discover
void define_udp_transport(py::module_ &m);   // udp_transport.cpp: UdpBaseDriver
void define_tcp_master(py::module_ &m);      // tcp_master.cpp: IpMasterDriver, TcpMasterDriver
void define_tcp_exchange(py::module_ &m);    // tcp_exchange.cpp: TcpMasterDriver exchanges
void define_listener(py::module_ &m);        // listener.cpp: TcpListenerBaseDriver

inline void define_ip_transports(py::module_ &m) {
    define_eth_interfaces(m);
    define_http_transport(m);
    define_http_discovery(m);
    define_udp_transport(m);
    define_tcp_master(m);
    define_tcp_exchange(m);
    define_listener(m);
}




inline O builtins() { return import("builtins"_n); }

// `super(cls, self)`: the next class after `cls` in the object's resolution
// order, so that mixins hand a call on to whatever the family put behind them.
inline O super_of(py::handle cls, py::handle self) { return builtins().attr("super"_n)(cls, self); }

// The text form of a value, as "%s" shows it.
inline py::str text(py::handle value) { return py::str(value); }

// Raise DriverException(message).
[[noreturn]] inline void driver_error(py::handle message) {
    raise_ostrel("DriverException", py::reinterpret_borrow<O>(message));
}

// Whether the pending Python error is an instance of `type` (a class or a
// tuple of classes).
inline bool error_is(const py::error_already_set &e, py::handle type) { return e.matches(type); }

// A new plain thread running `target(*args)`. Threads started here are never
// daemons: the interpreter joins them before it finalises, so none can be
// torn down inside C++ frames.
inline O new_thread(O target, py::tuple args) {
    O thread = global("threading").attr("Thread"_n)("target"_a = target, "args"_a = args);
    thread.attr("daemon"_n) = false;
    return thread;
}

// Secret values of a request or answer body, replaced by "***" for logging
// (http_transport.cpp).
py::str masked(py::handle body);

}  // namespace brevant::ip_transport
