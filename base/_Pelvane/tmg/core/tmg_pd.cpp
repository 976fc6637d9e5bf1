#include "tmg_pd.hpp"

#include <algorithm>

namespace brevant::tmg::pd {

std::uint8_t to_byte(long long value, const char *what) {
    if (value < 0 || value > 255)
        throw RangeError(std::string(what) + " " + std::to_string(value) +
                         " does not fit one byte (0 to 255)");
    return static_cast<std::uint8_t>(value);
}

Bytes request(std::uint8_t code, std::uint8_t port, View data) {
    const std::size_t total = 5 + data.size();
    if (total > 0xFFFF)
        throw RangeError("telegram of " + std::to_string(total) +
                         " bytes exceeds the length field (65535)");
    Bytes tel;
    tel.reserve(total);
    tel.push_back(static_cast<std::uint8_t>(total & 0xFF));
    tel.push_back(static_cast<std::uint8_t>(total >> 8));
    tel.push_back(PROTOCOL);
    tel.push_back(code);
    tel.push_back(port);
    tel.insert(tel.end(), data.begin(), data.end());
    return tel;
}

Bytes stream_start_request(std::uint8_t port, std::uint8_t steps) {
    const std::uint8_t tail[] = {steps, 0, 0, 0};
    return request(CMD_STREAM_START, port, tail);
}

void append_entry(Bytes &payload, View value) {
    if (value.size() > 255)
        throw RangeError("process data of " + std::to_string(value.size()) +
                         " bytes exceeds its length byte (255)");
    payload.push_back(static_cast<std::uint8_t>(value.size()));
    payload.insert(payload.end(), value.begin(), value.end());
}

Channel single_channel(View payload, bool trailing_status) {
    if (!trailing_status || payload.empty()) return {Bytes(payload.begin(), payload.end()), {}};
    return {Bytes(payload.begin(), payload.end() - 1), payload.back()};
}

std::vector<Block> all_channels(View payload, bool trailing_status, bool need_status) {
    std::vector<Block> blocks;
    std::size_t pos = 0;
    const std::size_t size = payload.size();
    while (pos < size) {
        const std::size_t len = payload[pos];
        ++pos;
        const std::size_t end = pos + len;  // may lie beyond the payload
        Block block;
        if (trailing_status) {
            // The status is the block's last byte; an empty block has none of
            // its own, and its length byte (0) stands in.
            const std::size_t status_at = end - 1;
            if (need_status) {
                if (status_at >= size)
                    throw FormatError("process data block " + std::to_string(blocks.size()) +
                                      " of " + std::to_string(len) +
                                      " bytes runs past the end of the reply");
                block.status = payload[status_at];
            }
            const std::size_t data_end = std::min(status_at, size);
            if (data_end > pos) block.data.assign(payload.begin() + pos, payload.begin() + data_end);
        } else {
            const std::size_t data_end = std::min(end, size);
            block.data.assign(payload.begin() + pos, payload.begin() + data_end);
        }
        blocks.push_back(std::move(block));
        pos = end;
    }
    return blocks;
}

StartReply start_reply(View payload) {
    if (payload.empty()) throw FormatError("stream start reply without a start status");
    StartReply reply{payload[0], {}};
    if (payload.size() > 1) reply.steps = payload[1];
    return reply;
}

bool is_stop_reply(View telegram) {
    return telegram.size() >= 4 && telegram[2] == PROTOCOL && telegram[3] != CMD_STREAM_DATA;
}

View usb_stream_sample(View payload) {
    if (payload.size() < 2) throw FormatError("stream telegram without a sample length");
    const std::size_t len = payload[1];
    if (payload.size() - 2 < len)
        throw FormatError("stream sample of " + std::to_string(len) + " bytes, " +
                          std::to_string(payload.size() - 2) + " received");
    return payload.subspan(2, len);
}

}  // namespace brevant::tmg::pd
