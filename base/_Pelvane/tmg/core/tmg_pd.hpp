// Byte-level work of TMG process data: the read, write and stream-start
// telegrams, the all-ports write payload, the decoding of process-data-in
// replies (one channel or all channels) and of stream telegrams.
//
// Plain C++ without Python headers. Every read of a reply is bounds-checked:
// a short or inconsistent reply raises FormatError, a value that does not fit
// its telegram field raises RangeError; nothing reads past a buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace brevant::tmg::pd {

using Bytes = std::vector<std::uint8_t>;
using View = std::span<const std::uint8_t>;

// A reply that cannot be decoded as it stands.
struct FormatError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A value too large (or negative) for the telegram field it must go into.
struct RangeError : std::range_error {
    using std::range_error::range_error;
};

inline constexpr std::uint8_t PROTOCOL = 0x02;
inline constexpr std::uint8_t CMD_PD_IN = 0x0A;
inline constexpr std::uint8_t CMD_PD_OUT_WRITE = 0x0B;
inline constexpr std::uint8_t CMD_PD_TRANSFER = 0x0C;
inline constexpr std::uint8_t CMD_PD_OUT_READ = 0x0D;
inline constexpr std::uint8_t CMD_STREAM_START = 0x1E;
inline constexpr std::uint8_t CMD_STREAM_DATA = 0x20;
inline constexpr int ALL_CHANNELS = 255;
// Largest value a per-port process-data telegram carries.
inline constexpr std::size_t MAX_PORT_PD = 32;

// A number as the one unsigned byte of a telegram field; `what` names the
// field in the error.
std::uint8_t to_byte(long long value, const char *what);

// A request telegram: length (5 + data, little-endian), 0x02, code, port
// byte, data.
Bytes request(std::uint8_t code, std::uint8_t port, View data = {});

// The start request of a hardware stream: port and sample time in steps.
Bytes stream_start_request(std::uint8_t port, std::uint8_t steps);

// One entry of the all-ports write payload: a length byte, then the value.
void append_entry(Bytes &payload, View value);

// A single-channel process-data reply payload (the bytes behind the port
// byte). With `trailing_status` (code 0x0A) the last byte is the channel's
// sensor status: it is split off and returned in `status`; a payload without
// any byte then has no status and gives empty data. Any other code returns all
// bytes as data.
struct Channel {
    Bytes data;
    std::optional<std::uint8_t> status;
};
Channel single_channel(View payload, bool trailing_status);

// An all-channels reply payload: length-prefixed blocks until the payload
// ends. With `trailing_status` (code 0x0A) each block's last byte is the
// channel's status (a block of length 0 reports its own length byte, 0, as its
// status); `need_status` says whether the status is wanted: a block whose
// status byte lies beyond the end of the payload is then refused, otherwise its
// data is cut at the end of the payload like any other byte range.
struct Block {
    Bytes data;
    std::optional<std::uint8_t> status;
};
std::vector<Block> all_channels(View payload, bool trailing_status, bool need_status);

// The start reply's payload (behind the port byte): the start status, and the
// sample time in steps that the master uses when the reply carries it.
struct StartReply {
    std::uint8_t status;
    std::optional<std::uint8_t> steps;
};
StartReply start_reply(View payload);

// Whether a telegram received while a stream is ending is the answer to the
// stop request: a TMG telegram (byte 2 is 0x02) that is not a stream sample.
bool is_stop_reply(View telegram);

// The sample of a USB stream telegram, from its payload (the bytes behind the
// port byte): one byte not interpreted, the sample length L, then L bytes;
// bytes after them are ignored.
View usb_stream_sample(View payload);

}  // namespace brevant::tmg::pd
