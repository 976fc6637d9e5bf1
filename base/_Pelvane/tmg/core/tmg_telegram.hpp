// TMG telegrams: the envelope every request and reply of a TMG master uses,
// the requests of the protocol core, the reply check with its error-reply
// classification, and the decoders of the reply payloads.
//
// Envelope: [total length LE16, itself included][0x02][command][data...];
// a per-port reply carries the port at offset 4 and its payload from offset 5.
// Length fields and the ISDU index are little-endian; vendor and device IDs
// are big-endian.
//
// Plain C++: no interpreter types. Every read is bounds-checked against the
// view it is given; a short or hostile telegram yields a fault value, never a
// read past its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace brevant::tmg {

using bytes = std::vector<std::uint8_t>;
using view = std::span<const std::uint8_t>;

inline constexpr std::uint8_t protocol_byte = 0x02;

// Command and confirmation codes of the protocol core.
namespace code {
inline constexpr std::uint8_t port_command = 0x01;
inline constexpr std::uint8_t isdu_read = 0x02;
inline constexpr std::uint8_t isdu_write = 0x03;
inline constexpr std::uint8_t event = 0x04;
inline constexpr std::uint8_t isdu_write_conf = 0x08;
inline constexpr std::uint8_t isdu_read_conf = 0x09;
inline constexpr std::uint8_t mode_query = 0x0E;
inline constexpr std::uint8_t set_config = 0x0F;
inline constexpr std::uint8_t get_config = 0x10;
inline constexpr std::uint8_t ds_command = 0x15;
inline constexpr std::uint8_t ds_read = 0x16;
inline constexpr std::uint8_t ds_chunk = 0x17;
inline constexpr std::uint8_t ds_write_start = 0x18;
}  // namespace code

// Largest data block of an ISDU write (its length field is one byte).
inline constexpr std::size_t isdu_max_data = 255;
// Largest chunk a chunk telegram carries (length + 8 must fit 16 bits).
inline constexpr std::size_t chunk_max_data = 0xFFFF - 8;
// The chunk counter has 7 bits for the number; bit 7 marks the final chunk.
inline constexpr std::size_t ds_max_chunks = 128;
inline constexpr std::uint8_t ds_final_bit = 0x80;

// Little- and big-endian reads of the bytes of `v` at [pos, pos + width) that
// lie inside `v`; bytes beyond its end are simply absent (a slice the view
// does not reach reads as 0). Widths up to 8.
std::uint64_t read_le(view v, std::size_t pos, std::size_t width);
std::uint64_t read_be(view v, std::size_t pos, std::size_t width);

// ---------------------------------------------------------------------------
// Requests

// A request with the envelope around `data` (command data, port first).
// Empty when the whole telegram would not fit its 16-bit length field.
std::optional<bytes> make_request(std::uint8_t command, view data);

// Five-byte request that names only a port: 05 00 02 <command> <port>.
bytes port_request(std::uint8_t command, std::uint8_t port);

// Port command 0x01: 07 00 02 01 <port> 00 <cmd>.
bytes port_command_request(std::uint8_t port, std::uint8_t cmd);

// ISDU read 0x02: 08 00 02 02 <port> <index LE16> <subindex>.
bytes isdu_read_request(std::uint8_t port, std::uint16_t index, std::uint8_t subindex);

// ISDU write 0x03: <9 + n LE16> 02 03 <port> <index LE16> <subindex> <n> <data>.
// Empty when `data` holds more than `isdu_max_data` bytes.
std::optional<bytes> isdu_write_request(std::uint8_t port, std::uint16_t index,
                                        std::uint8_t subindex, view data);

// The fields of a set-port-configuration request.
struct port_config {
    std::uint8_t detail = 0;     // raw detail code of the pin mode
    std::uint8_t mode = 0;       // raw mode code of the pin mode
    std::uint8_t iol_rev = 0;    // IO-Link revision, major in the high nibble
    std::uint8_t ds_cfg = 0;     // data-storage configuration
    std::uint8_t insp_level = 0; // validation inspection level
    std::uint16_t vid = 0;       // vendor ID for validation
    std::uint32_t did = 0;       // device ID for validation, 24 bits (higher bits dropped)
    std::uint8_t in_bytes = 0;   // process-data in length
    std::uint8_t out_bytes = 0;  // process-data out length
};
inline constexpr std::size_t set_config_length = 36;
inline constexpr std::uint32_t did_max = 0xFFFFFF;

// Set port configuration 0x0F, always 36 bytes.
bytes set_config_request(std::uint8_t port, const port_config &cfg);

// Data-storage command 0x15: 06 00 02 15 <port> <cmd>.
bytes ds_command_request(std::uint8_t port, std::uint8_t cmd);

// Data-storage chunk 0x17: <n + 8 LE16> 02 17 <port> <counter> <n LE16> <data>.
// Empty when `data` is longer than `chunk_max_data`.
std::optional<bytes> ds_chunk_request(std::uint8_t port, std::uint8_t counter, view data);

// ---------------------------------------------------------------------------
// Reply check

enum class reply_fault {
    none,
    bad_format,   // byte 2 is not 0x02 (or missing)
    wrong_length, // fewer bytes than the length field, or than the envelope needs
};

struct reply_check {
    reply_fault fault = reply_fault::none;
    std::size_t received = 0;  // bytes received
    std::size_t expected = 0;  // what the length field (or the envelope) asks for
    bool accepted = false;     // the code is an expected confirmation
    std::uint8_t code = 0;     // byte 3
    bool has_port = false;     // accepted and parsed per port
    std::uint8_t port = 0;     // byte 4 when has_port
    std::size_t rest = 0;      // accepted: payload offset (4 or 5); else 3
};

// Check a received telegram. `accepted_codes` lists the confirmations that
// count as success; `per_port` parses an accepted reply with the port byte.
// A telegram longer than its length field passes with its surplus in the
// payload. One too short to hold its code (4 bytes), or, accepted per port,
// its port (5 bytes), is a wrong length against that minimum.
reply_check check_reply(view telegram, view accepted_codes, bool per_port);

// What an error reply is, given the part of it from offset 3 on (`conf`) and
// the request's port byte (byte 4 of the request, absent for a shorter one).
enum class error_kind { master_error, unexpected, iolink };
struct error_reply {
    error_kind kind;
    std::uint8_t master_code = 0;   // master_error: the master's error code
    std::uint16_t iolink_code = 0;  // iolink: ISDU error code and additional code
};
error_reply classify_error_reply(view conf, std::optional<std::uint8_t> request_port);

// ---------------------------------------------------------------------------
// Reply payloads (the bytes after the port byte of a per-port reply)

// Mode query 0x0E: raw C/Q code at 1, cycle-time byte at 2, vendor ID BE at
// 5-6, device ID BE from 7 to the end. Fields past the end are absent.
struct mode_reply {
    std::optional<std::uint8_t> raw_mode;
    std::optional<std::uint8_t> cycle_time;
    std::uint64_t vid = 0;  // bytes 5-6 that are present
    view did;               // bytes 7 to the end (may be empty or long)
};
mode_reply decode_mode_reply(view payload);

// Get port configuration 0x10 of a port: at least `config_min_payload` bytes.
inline constexpr std::size_t config_min_payload = 32;
struct config_reply {
    std::uint8_t detail = 0;
    std::uint8_t mode = 0;  // low nibble of payload byte 2
    std::uint8_t iol_rev = 0;
    std::uint8_t ds_cfg = 0;
    std::uint8_t insp_level = 0;
    std::uint16_t vid = 0;
    std::uint32_t did = 0;
    std::uint8_t in_bytes = 0;   // last but one byte
    std::uint8_t out_bytes = 0;  // last byte
};
std::optional<config_reply> decode_config_reply(view payload);

// Get port configuration 0x10 of a DIO port number: only the pin mode.
struct pin_mode {
    std::uint8_t detail = 0;
    std::uint8_t mode = 0;  // low nibble
};
std::optional<pin_mode> decode_pin_mode_reply(view payload);

// ISDU read 0x09: a count byte, then exactly that many data bytes. Empty when
// the count is missing or does not match the bytes that follow.
std::optional<view> decode_isdu_read_reply(view payload);

// Data-storage write start 0x18: chunk size LE16 at payload bytes 1-2.
std::optional<std::uint16_t> decode_ds_write_start(view payload);

// Data-storage chunk 0x16: counter, payload size LE16, payload.
struct ds_chunk {
    enum class status {
        ok,
        empty,      // fewer than 2 bytes: the master has no image; counts as final
        too_short,  // announces more than it carries
    } state = status::ok;
    int number = -1;          // chunk number, end bit removed
    bool final = false;
    std::size_t size = 0;     // announced payload size
    long long carried = 0;    // bytes after the size field (may be negative)
    view data;                // the payload, `size` bytes (ok only)
};
ds_chunk decode_ds_chunk(view reply_data);

// How an image is cut into chunks for the master.
struct ds_split {
    enum class status { ok, empty_image, zero_chunk_size, too_many_chunks } state = status::ok;
    std::size_t chunk_size = 0;
    std::size_t final_number = 0;  // number of the final chunk
    std::size_t chunks = 0;        // final_number + 1
};
ds_split plan_ds_split(std::size_t image_length, std::size_t chunk_size);

// The length of a telegram on a USB line from its first two octets: the full
// 16-bit length field (a large master's all-ports process-data answer is
// longer than 255 octets).
inline long long usb_telegram_length(view head) {
    return head.size() < 2 ? -1 : static_cast<long long>(head[0] | (head[1] << 8));
}

}  // namespace brevant::tmg
