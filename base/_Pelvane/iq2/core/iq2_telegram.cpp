#include "iq2_telegram.hpp"

#include <cstdio>

namespace brevant::iq2 {

namespace {

std::string hex4(unsigned value) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04X", value & 0xFFFFu);
    return buf;
}

unsigned be16(View v, std::size_t at) { return (unsigned(v[at]) << 8) | v[at + 1]; }

[[noreturn]] void too_short(std::size_t size) {
    throw TelegramError("IQI telegram response too short: " + std::to_string(size) + " Bytes");
}

}  // namespace

std::uint8_t checksum6(View telegram) {
    if (telegram.size() < 2) too_short(telegram.size());
    std::uint8_t p = 0x52 ^ (telegram[1] & kChannelMask);
    for (auto octet : telegram.subspan(2)) p ^= octet;
    // Compress the eight parity bits to six, pairwise as IO-Link does.
    auto bit = [p](int n) { return (p >> n) & 1u; };
    unsigned c = ((bit(7) ^ bit(5) ^ bit(3) ^ bit(1)) << 5) |
                 ((bit(6) ^ bit(4) ^ bit(2) ^ bit(0)) << 4) | ((bit(7) ^ bit(6)) << 3) |
                 ((bit(5) ^ bit(4)) << 2) | ((bit(3) ^ bit(2)) << 1) | (bit(1) ^ bit(0));
    return static_cast<std::uint8_t>(c);
}

Bytes build_request(std::uint8_t channel, std::uint8_t command, View data) {
    if (data.size() > 254)
        throw TelegramError("IQI communication send data size is too big, more than 254 Bytes: " +
                            std::to_string(data.size()) + " Bytes");
    // 254 octets would need the length value 256.
    if (data.size() > kMaxDataSize)
        throw TelegramError(
            "IQI communication send data size is too big for the length octet, more than 253 "
            "Bytes: " +
            std::to_string(data.size()) + " Bytes");
    Bytes t;
    t.reserve(data.size() + 3);
    t.push_back(static_cast<std::uint8_t>(data.size() + 2));
    t.push_back(channel & kChannelMask);
    t.push_back(command);
    t.insert(t.end(), data.begin(), data.end());
    t[1] = static_cast<std::uint8_t>((channel & kChannelMask) | checksum6(t));
    return t;
}

View check_answer(View answer, std::uint8_t channel, std::uint8_t command) {
    if (answer.size() < 3) too_short(answer.size());
    if ((answer[1] & kChecksumMask) != checksum6(answer))
        throw TelegramError("IQI telegram response checksum error");
    if ((answer[1] & kChannelMask) == 0) {
        if (answer.size() < 4) too_short(answer.size());
        // A cached ISDU failure carries its index and code; an answer too
        // short for them is still an error report, shown by its plain code.
        if (answer[3] == 0x56 && answer.size() >= 10) {
            throw TelegramError(std::string("ISDU ") + (answer[4] == 1 ? "read" : "write") +
                                " index: " + std::to_string(be16(answer, 5)) +
                                ", subindex: " + std::to_string(answer[7]) +
                                " cached operation failed. Error code: 0x" +
                                hex4(be16(answer, 8)));
        }
        throw TelegramError("IQI communication error code 0x" + hex4(be16(answer, 2)));
    }
    if ((answer[1] & kChannelMask) != (channel & kChannelMask))
        throw TelegramError("Wrong IQI response communication channel");
    if (answer[2] != (command | 0x80)) throw TelegramError("IQI command confirmation is absent");
    return answer.subspan(3);
}

IsduResult isdu_result(View data) {
    if (data.empty()) throw TelegramError("IQI ISDU result is empty");
    if (data[0] == 0) return {0, data.subspan(1)};
    if (data.size() < 2) throw TelegramError("IQI ISDU result without its error code");
    return {be16(data, 0), {}};
}

PortStatus decode_status(std::uint8_t s) {
    return {unsigned(s & 0x07), (s & 0x08) != 0, (s & 0x10) != 0, (s & 0x20) != 0,
            (s & 0x40) != 0, (s & 0x80) != 0};
}

std::uint8_t status_octet(View data) {
    if (data.empty()) throw TelegramError("IQI port status answer is empty");
    return data[0];
}

}  // namespace brevant::iq2
