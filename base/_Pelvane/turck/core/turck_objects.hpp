// The layouts of the Turck master objects the master driver decodes: the
// port-configuration object, the output image slots, the event history ring
// and the active events, the statistics record. Plain C++: every read is
// checked against the buffer, so a short or hostile object never reads past
// its end.
#pragma once

#include "turck_frame.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace brevant::turck {

// Unsigned little-endian and big-endian integers over the bytes given (the
// bytes present; none gives 0).
std::uint64_t le_uint(View data);
std::uint64_t be_uint(View data);

// ---------------------------------------------------------------------------
// Port-configuration object: a 6-byte head, then one 16-byte block per port.

inline constexpr std::size_t kPortCfgHead = 6;
inline constexpr std::size_t kPortBlock = 16;
// Head bytes 2 and 4 hold two bits per port: four ports fit.
inline constexpr unsigned kBitPorts = 4;

std::size_t port_count(std::size_t objectSize);

struct PortBlock {
    unsigned modeValue;    // byte 0 bits 0-3
    unsigned validation;   // byte 0 bits 0-1
    unsigned dsCode;       // byte 0 bits 4-5
    bool quickStartup;     // byte 0 bit 6
    bool iol10;            // byte 2 bit 0
    bool noDiagPdInvalid;  // byte 2 bit 1
    unsigned diagDeactivate;  // byte 2 & 0x0C
    unsigned mapIn, mapOut;   // byte 2 bits 4-5, 6-7
    unsigned vid, did;
};
// Throws std::invalid_argument unless `block` holds 16 bytes.
PortBlock decode_port_block(View block);

// Byte 0 with a new mode code and data-storage code; bits 6 and 7 kept.
void set_mode(std::span<std::uint8_t> block, unsigned modeCode, unsigned dsCode);
void set_iol_rev(std::span<std::uint8_t> block, bool iol10);
void set_vid(std::span<std::uint8_t> block, unsigned vid);  // throws std::overflow_error
void set_did(std::span<std::uint8_t> block, unsigned did);  // throws std::overflow_error
// Head byte 4: the pin-2 output bit of `port` (below kBitPorts) set or cleared.
void set_pin2_output(std::span<std::uint8_t> object, unsigned port, bool output);

// ---------------------------------------------------------------------------
// Process-data images

inline constexpr std::size_t kSlot = 32;
inline constexpr std::size_t kInImageHead = 4;
inline constexpr std::size_t kOutImageHead = 2;

// An output slot: the device bytes as 16-bit words with their bytes
// exchanged (an odd last byte as 00 dn), zero bytes up to 32. Throws
// std::length_error for more than 32 bytes: they would spill into the next
// port's slot.
Bytes output_slot(View pd);

// ---------------------------------------------------------------------------
// Event history: a 4-byte head (write index, current-clock count) and a ring
// of 8-byte entries.

inline constexpr std::size_t kHistoryHead = 4;
inline constexpr std::size_t kEntry = 8;
using RawEvent = std::array<std::uint8_t, 7>;  // time stamp, qualifier, code

struct HistoryEntry {
    int port;      // low nibble of the port byte - 1
    bool current;  // stamped on the master's present clock
    RawEvent raw;
};
// The ring's entries in time order, oldest first. A write index beyond the
// ring is taken modulo its size.
std::vector<HistoryEntry> parse_history(View object);

struct ActiveEvent {
    unsigned port, instance, source, type, mode, code;
};
// Entries of 4 bytes from offset 2. A last entry of 2 or 3 bytes gives its
// code from the bytes present; one of a single byte (no port) is ignored.
std::vector<ActiveEvent> parse_active_events(View object);

}  // namespace brevant::turck
