// The framing of ifm JSON requests on the USB serial line: two bytes 0x01
// 0x01, ten hexadecimal digits of the payload length XOR 2^36, the payload.
// Plain C++; a header that is short or malformed is reported, never read past.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brevant::ifm {

inline constexpr std::size_t kUsbHeaderSize = 12;
inline constexpr std::uint64_t kUsbLengthMask = 0x1000000000ULL;

// The frame of a request payload.
std::string usb_frame(std::string_view payload);

enum class UsbHeaderError { None, Start, Digits };

struct UsbHeader {
    UsbHeaderError error = UsbHeaderError::None;
    std::uint64_t length = 0;
};

// Reads a complete 12-byte header.
UsbHeader usb_header(std::string_view header);

// Bytes as two lower-case hexadecimal digits each, separated by ".".
std::string dotted_hex(std::string_view bytes);

}  // namespace brevant::ifm
