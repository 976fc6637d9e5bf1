// The operations of the ifm family: the JSON request protocol of IfmCommDriver,
// the master's tree, the Ethernet base driver, the master driver with its
// command set, and the Ethernet master's connection.
//
// The request functions are written once here and shared by the Python-visible
// static operations, the base driver's bound forms and the master driver's
// request layer, which call them directly.
#pragma once

#include "pelvane.hpp"

#include <limits>

namespace brevant::pelvane::ifm {

using O = py::object;

inline O text(py::handle value) { return py::str(value); }
inline O none_() { return py::none(); }

// A reply that the protocol cannot take: not JSON, or a member missing or of
// the wrong kind. Raised as CommException, naming the master and
// the request address.
[[noreturn]] void bad_reply(O address, O adr, const char *what);
[[noreturn]] void bad_reply(O address, O adr, O what);

// A whole number of a reply, for use as a C++ integer: an integer (not a
// truth value) within [lo, hi]. Anything else, a number beyond 64 bits
// included, is a reply we cannot take: bad_reply naming `what` and the value.
long long reply_int(O value, O address, O adr, const char *what,
                    long long lo = std::numeric_limits<long long>::min(),
                    long long hi = std::numeric_limits<long long>::max());

// One request to a master: the text is built with the JSON encoder, sent with
// `sendRcvFnc`, the reply parsed and checked. Returns the reply object for the
// codes 200 and 230; raises for every other code.
O request(O address, O sendRcvFnc, O adr, O stat, O data, O auth, O cid, O iodd, O noLock,
          O timeout);

// The request functions of the protocol (IfmCommDriver), in C++ form.
O getTlg(O address, O sendRcvFnc, O adr, O stat, O data, O auth, O cid, O iodd, O noLock,
         O timeout);
O getTlgData(O address, O sendRcvFnc, O adr, O stat, O data, O auth, O cid, O iodd, O noLock,
             O timeout);
O getTlgValue(O address, O sendRcvFnc, O adr, O stat, O data, O auth, O cid, O iodd, O noLock,
              O timeout);
O getTlgMulti(O address, O sendRcvFnc, O adrs, O stat, O auth, O cid, O base, O strip, O iodd,
              O noLock);
O setTlgValue(O address, O sendRcvFnc, O adr, O stat, O value, O auth, O cid, O duration,
              O iodd, O noLock, O asStr);

// The tree walks (IfmCommDriver statics).
O getTreeSub(O tree, O sub, O retData, O name, O raiseException);
O getServices(O tree, O sub, O ident, O pre, O name, O stripGetSetData, O strip);
O getTreeValueInfo(O tree, O adr, O name, O raiseException);
O getTagInfo(O address, O tree, O sendRcvFnc, O stat, O noLock);
bool hasService(O tree, O sub);

// Sets the HTTP time-out of an ifm IP base driver, and its pool to match,
// leaving every other setting as it is.
void set_http_timeout(O baseDrv, O timeout);

// A request or reply at the send/receive level of the host's logger, with the
// credentials of an auth member masked; nothing is built when the logger
// would drop the line.
void log_request(const char *fmt, O address, O data);

// Removes the push subscription of a port that is being given up; a refusal
// is logged and the port's registration dropped all the same.
void remove_event_listener_logged(O master, O port);

// Takes the last event each port of a master holds as seen: what the master
// had before it was connected is no news to the event reading.
void take_current_events(O self);

// The code table of the base driver.
O code_text(O code);

// A debug line through the host's logger; nothing while no host is set.
template <typename... Args>
void host_log(const char *level, const char *fmt, Args &&...args) {
    O iodd = ostrel().attr("CommonDriverManager"_n).attr("iodd"_n);
    if (iodd.is_none()) return;
    log_to(iodd.attr("_logger"_n), level, fmt, std::forward<Args>(args)...);
}

// Definition steps, one per file, in this order.
void define_ifm_comm(py::module_ &m);        // ifm_comm.cpp
void define_ifm_tree(py::module_ &m);        // ifm_tree.cpp
void define_ifm_base(py::module_ &m);        // ifm_base.cpp
void define_ifm_master(py::module_ &m);      // ifm_master.cpp
void define_ifm_commands(py::module_ &m);    // ifm_commands.cpp
void define_ifm_ports(py::module_ &m);       // ifm_master_ports.cpp
void define_ifm_io(py::module_ &m);          // ifm_master_io.cpp
void define_ifm_ds(py::module_ &m);          // ifm_master_ds.cpp
void define_ifm_ip_master(py::module_ &m);   // ifm_ip_master.cpp
void define_ifm_subscriptions(py::module_ &m);  // ifm_subscriptions.cpp
void define_ifm_listener(py::module_ &m);    // ifm_listener.cpp
void define_ifm_events(py::module_ &m);      // ifm_events.cpp
void define_ifm_streaming(py::module_ &m);   // ifm_streaming.cpp
void define_ifm_ip_device(py::module_ &m);   // ifm_ip_device.cpp
void define_ifm_usb(py::module_ &m);         // ifm_usb.cpp

// All of the above; the one call of the module body.
void define_ifm(py::module_ &m);

}  // namespace brevant::pelvane::ifm
