#include "turck_frame.hpp"

#include <cstdio>

namespace brevant::turck {

namespace {

void put_le16(Bytes &out, std::size_t value) {
    if (value > 0xFFFF) throw std::overflow_error("length does not fit two bytes");
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void append(Bytes &out, View v) { out.insert(out.end(), v.begin(), v.end()); }

void append_zeros(Bytes &out, std::size_t n) { out.insert(out.end(), n, 0); }

std::uint8_t reflect8(std::uint8_t b) {
    return static_cast<std::uint8_t>(reflect(8, b));
}

}  // namespace

std::uint64_t reflect(unsigned width, std::uint64_t value) {
    std::uint64_t out = 0;
    for (unsigned k = 0; k < width && k < 64; ++k)
        if ((value >> k) & 1u) out |= std::uint64_t{1} << (width - 1 - k);
    return out;
}

std::uint16_t crc16(View data) {
    std::uint32_t crc = 0xFFFF;
    for (std::uint8_t b : data) {
        crc ^= std::uint32_t{reflect8(b)} << 8;
        for (int i = 0; i < 8; ++i) {
            bool top = crc & 0x8000u;
            crc <<= 1;
            if (top) crc ^= 0x1021u;
        }
        crc &= 0xFFFFu;
    }
    return static_cast<std::uint16_t>(reflect(16, crc));
}

Bytes build_request(std::uint8_t service, View gom, std::uint8_t port, View data) {
    if (!gom.empty() && gom.size() != kGomSize)
        throw std::invalid_argument("object address must have 3 bytes");
    Bytes out{kStart, service, gom.empty() ? kCmdHeader : kCmdObject};
    if (gom.empty()) {
        put_le16(out, 0);
    } else {
        // The length counts address, reserved bytes, port, data length and
        // data; without data the data length says 1 although nothing follows.
        if (data.size() > 0xFFFF - 8) throw std::overflow_error("data too long for one frame");
        put_le16(out, data.size() + 8);
        append(out, gom);
        out.push_back(0);
        out.push_back(port);
        out.push_back(0);
        put_le16(out, data.empty() ? 1 : data.size());
        append(out, data);
    }
    put_le16(out, crc16(out));
    return out;
}

View check_reply(View reply, std::uint8_t service, bool hasGom) {
    if (reply.size() < kReplyOverhead) throw FrameError(FrameError::Underrun);
    std::uint8_t code = (hasGom ? kCmdObject : kCmdHeader) + kReplyOffset;
    if (reply[0] != kStart || reply[1] != service || reply[2] != code)
        throw FrameError(FrameError::InvalidData);
    std::size_t n = reply[3] | (std::size_t{reply[4]} << 8);
    if (reply.size() != n + kReplyOverhead) throw FrameError(FrameError::InvalidLength);
    std::uint16_t crc = crc16(reply.first(reply.size() - 2));
    std::size_t tail = reply.size() - 2;
    if (reply[tail] != (crc & 0xFF) || reply[tail + 1] != (crc >> 8))
        throw FrameError(FrameError::InvalidChecksum, crc);
    return reply.subspan(5, n);
}

View text_field(View data) {
    for (std::size_t i = 0; i < data.size(); ++i)
        if (data[i] == 0) return data.first(i);
    return data;
}

Bytes pd_out_block(View data) {
    Bytes out{0x01};
    append(out, data);
    if (data.size() < 20) append_zeros(out, 20 - data.size());
    return out;
}

Bytes isdu_request(unsigned port, unsigned index, std::uint8_t subIdx, bool write, View data) {
    if (port >= 255) throw std::overflow_error("port does not fit one byte");
    if (index > 0xFFFF) throw std::overflow_error("index does not fit two bytes");
    Bytes out{0x08, static_cast<std::uint8_t>(port + 1), 0xFE, 0x4A,
              static_cast<std::uint8_t>(write ? 0x02 : 0x03),
              static_cast<std::uint8_t>(index >> 8), static_cast<std::uint8_t>(index & 0xFF),
              subIdx};
    if (write) append(out, data);
    return out;
}

IsduResult isdu_result(View payload) {
    if (payload.empty()) return {false, {}, 0, 0, 0};
    if (payload.size() <= 7) throw FrameError(FrameError::ContentUnderrun);
    if (payload[0] != 0x08 || payload[2] != 0xFE || payload[3] != 0x4A || payload[4] != 0x00)
        throw FrameError(FrameError::InvalidContent);
    return {true, payload.subspan(8), int(payload[1]) - 1,
            (unsigned(payload[5]) << 8) | payload[6], payload[7]};
}

Bytes object_block(View gom, View data, bool write) {
    if (data.size() > 0xFFFF - 12) throw std::overflow_error("data too long for one block");
    Bytes out{0x08};
    put_le16(out, data.size() + 12);
    out.push_back(write ? 1 : 0);
    append_zeros(out, 3);
    append(out, gom);
    append_zeros(out, 5);
    put_le16(out, data.size());
    append_zeros(out, 2);
    append(out, data);
    return out;
}

Bytes discover_broadcast() {
    Bytes out{0x5E, 0x13, 0x06, 0x03, 0x02, 0x01, 0x01};
    append_zeros(out, 57);
    return out;
}

Bytes discover_addressed(const std::uint8_t (&mac)[6]) {
    Bytes out{0x5E, 0x13, 0x06, 0x03, 0x04, 0x01, 0x0C};
    append_zeros(out, 13);
    out.insert(out.end(), mac, mac + 6);
    append_zeros(out, 115);
    out.push_back(kDiscoverRequestId);
    for (std::uint8_t b : {0x00, 0x01, 0x00, 0x00, 0x00, 0x6C}) out.push_back(b);
    append_zeros(out, 107);
    return out;
}

DiscoverReply decode_discover(View data) {
    if (data.size() != kDiscoverReplySize) throw FrameError(FrameError::InvalidLength);
    static constexpr std::uint8_t head[] = {0x5E, 0x13, 0x06, 0x03, 0x04};
    for (std::size_t i = 0; i < sizeof head; ++i)
        if (data[i] != head[i]) throw FrameError(FrameError::InvalidData);
    std::string mac;
    for (std::size_t i = 20; i < 26; ++i) {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%02x", data[i]);
        if (!mac.empty()) mac += ':';
        mac += buf;
    }
    return {decode_ip(data.subspan(8, 4)), mac, text_field(data.subspan(44, 97)),
            text_field(data.subspan(148)), data[141]};
}

std::string decode_ip(View data) {
    std::string out;
    for (std::size_t i = data.size(); i-- > 0;) {
        if (i + 1 != data.size()) out += '.';
        out += std::to_string(data[i]);
    }
    return out;
}

}  // namespace brevant::turck
