// IQ2 telegrams: framing, the 6-bit checksum and the checks on an answer,
// plus the decoding of the few fixed answer fields. Plain C++, no Python: every
// read is bounds-checked and a short or hostile answer becomes a
// TelegramError, never a read past its end.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace brevant::iq2 {

using Bytes = std::vector<std::uint8_t>;
using View = std::span<const std::uint8_t>;

// A telegram that cannot be built or an answer that fails its checks; the
// text is the message the driver reports.
class TelegramError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::uint8_t kChannelIoLink = 0x40;
inline constexpr std::uint8_t kChannelService = 0xC0;
inline constexpr std::uint8_t kChannelMask = 0xC0;
inline constexpr std::uint8_t kChecksumMask = 0x3F;
// The length octet counts the channel and command octets too.
inline constexpr std::size_t kMaxDataSize = 253;

// The IO-Link M-sequence checksum seeded with 0x52 over octet 1 (its checksum
// bits ignored) and everything after it. Needs at least two octets.
std::uint8_t checksum6(View telegram);

// A finished request: length, channel with checksum, command, data.
Bytes build_request(std::uint8_t channel, std::uint8_t command, View data);

// Checks an answer to `command` sent on `channel` and returns its data field
// (a view into `answer`).
View check_answer(View answer, std::uint8_t channel, std::uint8_t command);

// The result of an ISDU fetch: code 0 and the value, or the IO-Link error code.
struct IsduResult {
    unsigned code;
    View value;
};
IsduResult isdu_result(View data);

// The port status octet, split into its fields.
struct PortStatus {
    unsigned state;
    bool pdOutInvalid, pdInInvalid, event, od, pdOutSet;
};
PortStatus decode_status(std::uint8_t octet);
// The first octet of a status answer.
std::uint8_t status_octet(View data);

// The whole length of a telegram from its length octet, which counts what
// follows it.
inline long long frame_length(View head) {
    return head.empty() ? -1 : 1 + static_cast<long long>(head[0]);
}

}  // namespace brevant::iq2
