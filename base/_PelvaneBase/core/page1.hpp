// Direct parameter page 1: the sixteen octets in which an IO-Link device states
// how it communicates (cycle times, M-sequence capability, revision, process
// data lengths, vendor and device ID), and the codecs of its single fields.
//
// Plain C++: no interpreter types. Field values come in as 64-bit integers so
// that a value outside one octet decodes the way the bit operations of the
// object layer define it (masks and shifts on two's complement), never with
// undefined behaviour.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace brevant::core::page1 {

// Offsets of the decoded fields within the page (index 0, subindex 0).
// Subindex n of index 0 addresses the single octet at offset n - 1.
inline constexpr std::size_t master_cycle_time = 1;
inline constexpr std::size_t min_cycle_time = 2;
inline constexpr std::size_t mseq_capability = 3;
inline constexpr std::size_t iol_revision = 4;
inline constexpr std::size_t pd_in = 5;
inline constexpr std::size_t pd_out = 6;
inline constexpr std::size_t vendor_id = 7;  // 2 octets, most significant first
inline constexpr std::size_t vendor_id_end = 9;
inline constexpr std::size_t device_id = 9;  // 3 octets, most significant first
inline constexpr std::size_t device_id_end = 12;

// Process-data length octet: bit 7 counts in octets, bit 6 offers SIO mode
// (process data in only), bits 4-0 the length.
struct pd_length {
    std::string type;          // "3 octets", "9 bits" or "none"
    std::int64_t byte_length;  // whole octets that hold the data
    std::int64_t bit_length;
    bool sio;
};

pd_length decode_pd_length(std::int64_t value);

// The longest process data one length octet can state: 32 octets.
inline constexpr std::int64_t pd_max_bits = 256;

// The length octet for `bits` of process data: up to 16 bits counted in bits,
// longer data in the octets that hold it. nullopt for a length the octet cannot
// state (negative, or above pd_max_bits); 0 bits is "no process data", 0.
std::optional<std::uint8_t> encode_pd_length(std::int64_t bits, bool sio);

// Cycle-time octet: bits 7-6 the time base, bits 5-0 the multiplier. The value
// 0 defines no cycle time; time base 3 is reserved.
struct cycle_time {
    enum class kind { none, reserved, defined };
    kind what;
    double ms;         // only for kind::defined
    std::string text;  // "none", "invalid (192)" or "6.4ms"
};

cycle_time decode_cycle_time(std::int64_t value);

// Revision octet: "major.minor" from the high and the low nibble.
std::string decode_iol_revision(std::int64_t value);

// Unsigned big-endian integer of at most eight octets (an empty view is 0);
// nullopt for a longer view.
std::optional<std::uint64_t> read_be(std::span<const std::uint8_t> octets);

}  // namespace brevant::core::page1
