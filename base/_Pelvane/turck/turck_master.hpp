// TurckIpMasterDriver: what its files share. The master's objects by address,
// the object access every operation goes through, and the small conversions
// between the interpreter's values and the core's bytes.
#pragma once

#include "turck.hpp"
#include "core/turck_objects.hpp"

namespace brevant::pelvane::turck_ip {

namespace tf = brevant::turck;

// Object addresses of the catalogue.
namespace gom {
inline constexpr std::uint8_t Name[3] = {0x01, 0x00, 0x2D};
inline constexpr std::uint8_t ProductName[3] = {0x03, 0x00, 0x06};
inline constexpr std::uint8_t ProductCode[3] = {0x16, 0x00, 0x42};
inline constexpr std::uint8_t Firmware[3] = {0x01, 0x00, 0x42};
inline constexpr std::uint8_t StackVersion[3] = {0x1E, 0x00, 0x42};
inline constexpr std::uint8_t HwRevision[3] = {0x25, 0x00, 0x42};
inline constexpr std::uint8_t Bootloader[3] = {0x02, 0x00, 0x1C};
inline constexpr std::uint8_t NetConfig[3] = {0x18, 0x00, 0x0F};
inline constexpr std::uint8_t Ident[3] = {0x0E, 0x00, 0x3C};
inline constexpr std::uint8_t KeepAlive[3] = {0x10, 0x00, 0x0F};
inline constexpr std::uint8_t PortConfig[3] = {0x39, 0x10, 0x44};
inline constexpr std::uint8_t Isdu[3] = {0x09, 0x00, 0x3C};
inline constexpr std::uint8_t Clock[3] = {0x05, 0x00, 0x1C};
inline constexpr std::uint8_t History[3] = {0x18, 0x00, 0x3C};
inline constexpr std::uint8_t ActiveEvents[3] = {0x1D, 0x00, 0x3C};
inline constexpr std::uint8_t Statistics[3] = {0x0D, 0x00, 0x3C};
inline constexpr std::uint8_t Diagnostics[3] = {0x13, 0x00, 0x3C};
}  // namespace gom
inline constexpr unsigned kMacItem = 37;
inline constexpr std::uint8_t kInImageId = 0x37;
inline constexpr std::uint8_t kOutImageId = 0x38;
inline constexpr std::uint8_t kPdInId = 0x07;
inline constexpr std::uint8_t kPdOutId = 0x08;

inline py::bytes gom_bytes(const std::uint8_t (&g)[3]) { return to_bytes(tf::View(g, 3)); }

// The module's clock and waits, looked up when used.
inline O wall_time() { return global("time").attr("time"_n)(); }
inline void pause_s(double s) { global("time").attr("sleep"_n)(s); }
inline O builtins() { return import("builtins"_n); }
inline O drivers() { return global("IoddBaseDriver").attr("commonDrivers"_n); }
inline O core() { return global("IoddMasterDriver"); }
inline O new_lock() { return import("threading"_n).attr("Lock"_n)(); }

// The host's logger when a host is registered, else None (and nothing is
// logged).
O logger_or_none();
template <typename... Args>
void tlog(const char *level, const char *fmt, Args &&...args) {
    O logger = logger_or_none();
    if (!logger.is_none()) log_to(logger, level, fmt, std::forward<Args>(args)...);
}

// One object read, write or item read (the methods of the same names).
O read_gom(O self, py::bytes g, O stat = py::none(), O port = py::int_(0), bool retString = false,
           O noLock = py::bool_(false));
O write_gom(O self, py::bytes g, O data, O stat = py::none(), O port = py::int_(0));
tf::Bytes read_gom_octets(O self, const std::uint8_t (&g)[3], O stat = py::none(),
                          O port = py::int_(0));

// A port number in 0 .. numPorts - 1, else DriverException naming the range.
long check_port(O self, O port);

// The statistics record of a port (-1 for the master as a whole).
inline O stat_of(O self, long port) { return self.attr("_getStat"_n)(port); }

// A list of `n` copies of `value`.
py::list repeated(O value, size_t n);

void define_turck_master_conn(py::module_ &m);    // construction, connection, keep-alive, access
void define_turck_master_ident(py::module_ &m);   // identification, device information
void define_turck_master_config(py::module_ &m);  // port configuration, activation, DS
void define_turck_master_isdu(py::module_ &m);    // ISDU parameter access
void define_turck_master_pd(py::module_ &m);      // process data, digital I/O, streaming, multi-data
void define_turck_master_events(py::module_ &m);  // events, event history
void define_turck_master_cmds(py::module_ &m);    // statistics, diagnostics, commands

}  // namespace brevant::pelvane::turck_ip
