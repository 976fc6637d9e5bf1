// TMG over Ethernet: the base driver that owns the one UDP socket of every
// TMG-IP master (local port 2000, masters on port 1999), the master driver
// that runs the TMG protocol core over it, the device driver of a port and
// the master's command set. The operations are bound onto the classes that
// the module body makes.
#pragma once

#include "tmg/tmg_master.hpp"
#include "tmg/tmg_due.hpp"

namespace brevant::tmg_ip {

using O = py::object;
using tmg::global;

// The definition step, called by module.cpp after the TMG process-data step.
void define_tmg_ip(py::module_ &m);

void bind_tmg_ip_base(py::handle cls);      // tmg_ip_base.cpp
void bind_tmg_ip_exchange(py::handle cls);  // tmg_ip_exchange.cpp
void bind_tmg_ip_master(py::handle cls);    // tmg_ip_master.cpp
void bind_tmg_ip_open(py::handle base, py::handle master);  // tmg_ip_open.cpp
void bind_tmg_ip_device(py::handle cls);    // tmg_ip_device.cpp
void bind_balluff_master(py::handle cls);   // balluff_master.cpp
void bind_balluff_commands(py::handle cls); // balluff_commands.cpp

inline constexpr int kMasterPort = 1999;
inline constexpr int kLocalPort = 2000;
inline constexpr long kDatagramSize = 1024;

using tmg::now;

// TmgIpBaseDriver._processTMG (tmg_ip_exchange.cpp), to which the master's
// own form forwards with its address.
O base_processTMG(O self, O address, O data, O stat, O confCode, O wait, O raiseErr, O errStr,
                  O iodd, O retPort, O noLock);

// The base driver's exchange steps (tmg_ip_exchange.cpp) for a request of
// the master at `address` answered by a run of telegrams (tmg_due.hpp).
void run_settle(O base, O address, tmg::telegram_head asked);
O run_receive(O base, O address, O stat, double &until);
bool run_not_the_answer(O base, O address, tmg::telegram_head asked, O reply,
                        tmg::exchange_end &end);
void run_note_dues(O base, O address, tmg::telegram_head asked, tmg::exchange_end &end);

// Bytes of a telegram given as bytes-like or as hexadecimal text.
inline py::bytes telegram_bytes(O data) {
    if (PyBytes_CheckExact(data.ptr())) return py::reinterpret_borrow<py::bytes>(data);
    if (py::isinstance<py::str>(data)) return py::bytes(import("builtins"_n).attr("bytes"_n).attr("fromhex"_n)(data));
    return py::bytes(import("builtins"_n).attr("bytes"_n)(data));
}

// Byte i of a bytes object, or -1 when it is too short.
inline int byte_at(const py::bytes &b, std::size_t i) {
    std::string_view s(PyBytes_AS_STRING(b.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(b.ptr())));
    return i < s.size() ? static_cast<unsigned char>(s[i]) : -1;
}

inline bool is_kind(const py::bytes &b, int code) { return byte_at(b, 2) == 2 && byte_at(b, 3) == code; }

// Files a stream telegram of master `addr` with the base driver: into that
// master's stream queue, or noted as the stream of a master not read.
inline void file_stream(py::handle base, py::handle addr, const py::bytes &tlg) {
    py::object queue = base.attr("_pdStreamBuffer"_n).attr("get"_n)(addr);
    if (!queue.is_none())
        queue.attr("put"_n)(tlg);
    else if (py::len(tlg) > 4)
        base.attr("_pdUnknownStreams"_n)[addr] = py::int_(byte_at(tlg, 4));
}

}  // namespace brevant::tmg_ip
