// Turck master frames: the CRC-protected request and reply frames of the TCP
// object access, the blocks carried inside them (ISDU requests and results,
// process-data output, object request block) and the UDP discovery datagrams.
// Plain C++, no Python: every read is bounds-checked against the buffer and a
// short or hostile reply becomes a FrameError, never a read past its end.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace brevant::turck {

using Bytes = std::vector<std::uint8_t>;
using View = std::span<const std::uint8_t>;

// A reply or datagram that fails its checks. The binding turns `kind` into the
// driver's message, which quotes the received bytes.
class FrameError : public std::runtime_error {
public:
    enum Kind {
        Underrun,         // shorter than the fixed part
        InvalidData,      // wrong head
        InvalidLength,    // length does not match the length field
        InvalidChecksum,  // CRC mismatch; `expected` holds the computed CRC
        ContentUnderrun,  // ISDU result too short
        InvalidContent,   // ISDU result with the wrong head or a failed status
    };
    FrameError(Kind kind, std::uint16_t expected = 0)
        : std::runtime_error("invalid Turck frame"), kind(kind), expected(expected) {}
    Kind kind;
    std::uint16_t expected;
};

inline constexpr std::uint8_t kStart = 0xAA;
inline constexpr std::uint8_t kCmdObject = 0x09;
inline constexpr std::uint8_t kCmdHeader = 0x01;
inline constexpr std::uint8_t kReplyOffset = 0x40;
inline constexpr std::uint8_t kSvcRead = 0x47;
inline constexpr std::uint8_t kSvcWrite = 0x48;
inline constexpr std::size_t kGomSize = 3;
inline constexpr std::size_t kReplyOverhead = 7;  // head (5) and CRC (2)

// `value` with its low `width` bits (width at most 64) in reverse order.
std::uint64_t reflect(unsigned width, std::uint64_t value);

// CRC-16/MCRF4XX: polynomial 0x1021, initial value 0xFFFF, input and result
// reflected, no final XOR.
std::uint16_t crc16(View data);

// A request frame. With an object address `gom` (3 bytes) it reads or writes
// that object of `port`; without one (empty `gom`) it is a header-only request
// for item `service`, and `port` and `data` are not sent. Throws
// std::overflow_error when the data do not fit the two-byte length field and
// std::invalid_argument for an object address of another size.
Bytes build_request(std::uint8_t service, View gom, std::uint8_t port, View data);

// Checks a complete reply to a request with service byte `service` (with or
// without an object address) and returns its payload, a view into `reply`.
View check_reply(View reply, std::uint8_t service, bool hasGom);

// The bytes of a text field: up to its first zero byte, or all of them.
View text_field(View data);

// Object addresses of the direct requests.
inline constexpr std::uint8_t kGomPdIn[kGomSize] = {0x07, 0x00, 0x3C};
inline constexpr std::uint8_t kGomPdOut[kGomSize] = {0x08, 0x00, 0x3C};
inline constexpr std::uint8_t kGomName[kGomSize] = {0x01, 0x00, 0x2D};
inline constexpr std::uint8_t kGomIsdu[kGomSize] = {0x09, 0x00, 0x3C};

// Process-data output block: 0x01, the data, zero bytes up to 20 data bytes.
Bytes pd_out_block(View data);

// ISDU request data; `port` counted from 0 (the master counts from 1, so the
// port must be below 255). `write` selects the write service and carries
// `data`.
Bytes isdu_request(unsigned port, unsigned index, std::uint8_t subIdx, bool write, View data);

// The decoded ISDU result; `present` is false while the master has none yet.
struct IsduResult {
    bool present;
    View value;
    int port;
    unsigned index;
    unsigned subIdx;
};
// `payload` is the payload of a checked reply.
IsduResult isdu_result(View payload);

// The object request block of the HTTP-style object access.
Bytes object_block(View gom, View data, bool write);

// UDP discovery.
inline constexpr std::size_t kDiscoverReplySize = 256;
inline constexpr std::uint8_t kDiscoverRequestId = 0x2D;
Bytes discover_broadcast();
Bytes discover_addressed(const std::uint8_t (&mac)[6]);

struct DiscoverReply {
    std::string ip;
    std::string mac;
    View productName;  // text field bytes, cut at the first zero
    View name;
    unsigned requestId;
};
// Throws FrameError InvalidLength or InvalidData.
DiscoverReply decode_discover(View data);

// The byte values in reverse order, joined with ".".
std::string decode_ip(View data);

}  // namespace brevant::turck
