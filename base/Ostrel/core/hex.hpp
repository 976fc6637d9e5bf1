// Hex text of byte values: upper-case digits, at least two per value.
// Plain C++, no interpreter headers.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace brevant::core {

// Append `v` the way the format specification "02X" writes an integer: upper
// case, zero-padded to two digits; a negative value is a minus sign followed by
// the digits of its magnitude ("-1", "-FF").
inline void append_hex2(std::string &out, long long v) {
    static constexpr char digits[] = "0123456789ABCDEF";
    unsigned long long mag = v < 0 ? 0ULL - static_cast<unsigned long long>(v)
                                   : static_cast<unsigned long long>(v);
    char buf[17];
    int n = 0;
    do {
        buf[n++] = digits[mag & 0xF];
        mag >>= 4;
    } while (mag);
    if (v < 0)
        out += '-';
    else if (n < 2)
        out += '0';
    while (n) out += buf[--n];
}

// The bytes as two-digit groups with `delim` between neighbours.
inline std::string hex_join(std::span<const std::uint8_t> bytes, std::string_view delim) {
    std::string out;
    if (bytes.empty()) return out;
    out.reserve(bytes.size() * (2 + delim.size()));
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += delim;
        append_hex2(out, bytes[i]);
    }
    return out;
}

}  // namespace brevant::core
