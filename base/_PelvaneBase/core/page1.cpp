#include "page1.hpp"

#include <cstdio>

namespace brevant::core::page1 {

pd_length decode_pd_length(std::int64_t value) {
    const bool octets = (value & 0x80) != 0;
    const std::int64_t length = value & 0x1F;
    pd_length pd{"none", 0, 0, (value & 0x40) != 0};
    if (octets) {
        pd.byte_length = length + 1;
        pd.type = std::to_string(pd.byte_length) + " octets";
        pd.bit_length = pd.byte_length * 8;
    } else if (length > 0) {
        pd.type = std::to_string(length) + " bits";
        pd.byte_length = (length + 7) / 8;
        pd.bit_length = length;
    }
    return pd;
}

std::optional<std::uint8_t> encode_pd_length(std::int64_t bits, bool sio) {
    if (bits == 0) return 0;
    if (bits < 0 || bits > pd_max_bits) return std::nullopt;
    // Octets are rounded up, so the data always fits the length stated.
    std::int64_t value = bits <= 16 ? bits : 0x80 + ((bits + 7) / 8 - 1);
    if (sio) value += 0x40;
    return static_cast<std::uint8_t>(value);
}

namespace {

// Multiplied and added with a rounding after each step, as the interpreter
// computes `offset + step * m`: a fused multiply-add would round once and could
// differ in the last bit from what callers compare against.
double scaled(double offset, double step, std::int64_t m) {
    volatile double product = step * static_cast<double>(m);
    return offset + product;
}

}  // namespace

cycle_time decode_cycle_time(std::int64_t value) {
    const std::int64_t m = value & 0x3F;
    const std::int64_t base = (value >> 6) & 3;
    if (value == 0) return {cycle_time::kind::none, 0.0, "none"};
    if (base > 2)
        return {cycle_time::kind::reserved, -1.0, "invalid (" + std::to_string(value) + ")"};
    double ms = base == 0 ? scaled(0.0, 0.1, m) : base == 1 ? scaled(6.4, 0.4, m)
                                                            : scaled(32.0, 1.6, m);
    char text[32];
    std::snprintf(text, sizeof text, "%.1fms", ms);
    return {cycle_time::kind::defined, ms, text};
}

std::string decode_iol_revision(std::int64_t value) {
    return std::to_string(value >> 4) + "." + std::to_string(value & 0x0F);
}

std::optional<std::uint64_t> read_be(std::span<const std::uint8_t> octets) {
    if (octets.size() > 8) return std::nullopt;
    std::uint64_t v = 0;
    for (auto b : octets) v = (v << 8) | b;
    return v;
}

}  // namespace brevant::core::page1
