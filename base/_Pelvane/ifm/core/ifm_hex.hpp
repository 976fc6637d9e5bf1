// Hexadecimal numbers as ifm writes them on its lines: digits of either case,
// nothing else. Plain C++.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace brevant::ifm {

// The value of `digits`; none for an empty text, a character that is no
// hexadecimal digit, or more digits than 64 bits hold.
inline std::optional<std::uint64_t> hex_number(std::string_view digits) {
    if (digits.empty() || digits.size() > 16) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : digits) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return std::nullopt;
        v = v * 16 + static_cast<std::uint64_t>(d);
    }
    return v;
}

}  // namespace brevant::ifm
