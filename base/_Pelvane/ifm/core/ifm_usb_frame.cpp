#include "ifm_usb_frame.hpp"

#include "ifm_hex.hpp"

#include <cstdio>

namespace brevant::ifm {

std::string usb_frame(std::string_view payload) {
    char digits[32];
    std::snprintf(digits, sizeof digits, "%llX",
                  static_cast<unsigned long long>(payload.size() ^ kUsbLengthMask));
    std::string frame("\x01\x01", 2);
    frame += digits;
    frame += payload;
    return frame;
}

UsbHeader usb_header(std::string_view header) {
    UsbHeader h;
    if (header.size() < kUsbHeaderSize || header[0] != '\x01' || header[1] != '\x01') {
        h.error = UsbHeaderError::Start;
        return h;
    }
    auto v = hex_number(header.substr(2, kUsbHeaderSize - 2));
    if (!v) {
        h.error = UsbHeaderError::Digits;
        return h;
    }
    h.length = *v ^ kUsbLengthMask;
    return h;
}

std::string dotted_hex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += '.';
        auto c = static_cast<unsigned char>(bytes[i]);
        out += digits[c >> 4];
        out += digits[c & 0x0F];
    }
    return out;
}

}  // namespace brevant::ifm
