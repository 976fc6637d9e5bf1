// The IQ2 transports: the comm mixins shared by both, the Ethernet base
// driver with its UDP discovery and blink request, the Ethernet master's TCP
// exchange, and the port device drivers. Each file binds onto the classes that
// iq2_classes.cpp made.
#pragma once

#include "../pelvane.hpp"
#include "iq2/core/iq2_late.hpp"

namespace brevant::pelvane::iq2ip {

using O = py::object;

// The answers a master owes on its connection `conn` (its socket, its serial
// line), kept with the master driver `self`; a new connection starts with
// none. Both transports' exchanges read and keep them under the master's lock.
iq2::LateAnswers &late_answers(O self, O conn);
// The key (core/iq2_late.hpp) of a request telegram given as a byte string;
// -1 for anything else, whose answer is then not looked for.
int request_key_of(O data);
// How long after an exchange gave up its answer is still waited for: one
// more receive time-out (`timeout`, a second when there is none). An answer
// later than that counts as lost; a master that has gone silent then costs a
// request of the same kind one time-out more, not a lasting wait.
double late_bound(O timeout);

inline constexpr int kTcpPort = 10001;
inline constexpr int kUdpPort = 30718;

void bind_ip_base(py::module_ &m);    // iq2_ip_base.cpp: mixins, Iq2IpBaseDriver
void bind_ip_master(py::module_ &m);  // iq2_ip_master.cpp: Iq2IpMasterDriver
void bind_devices(py::module_ &m);    // iq2_ip_device.cpp: Iq2Ip, Iq2UsbSerial
void bind_usb(py::module_ &m);        // iq2_usb.cpp: the USB base and master drivers

}  // namespace brevant::pelvane::iq2ip

namespace brevant::pelvane {
// Binds the IQ2 transports' operations; after the IQ2 master core.
void define_iq2_transports(py::module_ &m);
}
