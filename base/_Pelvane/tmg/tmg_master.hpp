// TmgMasterDriver, the transport-neutral TMG master: its protocol operations
// bound onto the class that the module body makes. Every telegram goes
// through the exchange hooks (`_processTMG`, `_processTMGmsg`, `_sendTMGdata`,
// `_recvTMG`) that the Ethernet and USB transports implement; here those
// hooks are abstract.
//
// Byte work is in tmg/core; these files convert Python values at the boundary
// and turn the core's fault values into the system's exceptions.
#pragma once

#include "pelvane.hpp"
#include "tmg/tmg_calls.hpp"

#include "tmg/core/tmg_telegram.hpp"

#include <string>

namespace brevant::tmg {

using O = py::object;

// The definition step, called by module.cpp once the class tree stands.
void define_tmg_master(py::module_ &m);

// Binding steps, one per source file, in the order of the class body.
void bind_tmg_core(py::handle cls);    // tmg_master.cpp: constructor, port command, hooks
void bind_tmg_modes(py::handle cls);   // tmg_master_modes.cpp: raw mode codes, getMode
void bind_tmg_config(py::handle cls);  // tmg_master_config.cpp: port configuration
void bind_tmg_ports(py::handle cls);   // tmg_master_ports.cpp: port count, activation hooks
void bind_tmg_isdu(py::handle cls);    // tmg_master_isdu.cpp: read, write, getDeviceInfo
void bind_tmg_ds(py::handle cls);      // tmg_master_ds.cpp: data-storage transfer and image
void bind_tmg_dio(py::handle cls);     // tmg_master_dio.cpp: digital I/O, events

// ---------------------------------------------------------------------------
// Shared helpers

using pelvane::global;
using pelvane::now;
inline O base_global(const char *name) {
    return import("brevant.base._PelvaneBase"_n).attr(name);
}
inline O master_driver_class() { return base_global("IoddMasterDriver"); }

inline void sleep(double seconds) { pelvane::sleep_s(seconds); }

// `a == b` as the interpreter compares them.
inline bool eq(const O &a, const O &b) { return a.equal(b); }


// An integer argument that must fit an unsigned field of `max`: the
// interpreter's own conversion (enumeration members and booleans count as
// integers), an OverflowError naming the field when it does not fit.
inline unsigned long long field_value(py::handle value, unsigned long long max, const char *what) {
    return static_cast<unsigned long long>(int_arg(value, 0, static_cast<long long>(max), what));
}
inline std::uint8_t u8(py::handle value, const char *what) {
    return static_cast<std::uint8_t>(field_value(value, 0xFF, what));
}

[[noreturn]] inline void driver_error(const std::string &text) {
    raise_ostrel("DriverException", text);
}
[[noreturn]] inline void driver_error(py::handle text) { raise_ostrel("DriverException", text); }

// "Invalid port data. Please send report!" unless the reply names `port`.
void check_port_ret(O self, O port, O rport);

// The exchange through the object's hook, with keyword arguments as the hook
// contract names them; returns the triple (payload, confirmation, port).
struct exchange_args {
    O stat = py::none();
    O confCode = py::none();
    O raiseErr = py::bool_(true);
    O errStr = py::none();
    O iodd = py::none();
    O retPort = py::none();
    O noLock = py::bool_(false);
};
py::tuple exchange(O self, const bytes &request, const exchange_args &args);

// A transport's `_processTMG` bound in this module (arguments as the hook
// contract orders them), which `exchange` runs at once when it is the
// object's own; each transport adds its own when its class is bound.
using process_fn = O (*)(O self, O data, O stat, O confCode, O wait, O raiseErr, O errStr, O iodd,
                         O retPort, O noLock);
void add_own_exchange(process_fn fn);

// The payload of an exchange result, as bytes; a missing payload (None) is a
// DriverException naming what was asked.
py::bytes payload_of(py::handle triple, const char *what);

// The reply check and error-reply decision that both transports carry out
// (shared so the Ethernet and USB masters decide replies alike):
// `process_tmg_msg` returns (payload, code, port) or, for a reply that is not
// an expected confirmation, (None, reply from offset 3, None);
// `raise_error_reply` raises for such a reply as the exchange does with
// `raiseErr` true.
py::tuple process_tmg_msg(O ret, O confCode, bool retPort);
[[noreturn]] void raise_error_reply(O address, O request, O conf, O errStr, O iodd);

}  // namespace brevant::tmg
