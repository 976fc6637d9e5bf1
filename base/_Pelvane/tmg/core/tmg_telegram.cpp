#include "tmg/core/tmg_telegram.hpp"

#include <algorithm>

namespace brevant::tmg {

std::uint64_t read_le(view v, std::size_t pos, std::size_t width) {
    std::uint64_t out = 0;
    for (std::size_t i = 0; i < width && pos < v.size() && i < v.size() - pos; ++i)
        out |= std::uint64_t(v[pos + i]) << (8 * i);
    return out;
}

std::uint64_t read_be(view v, std::size_t pos, std::size_t width) {
    std::uint64_t out = 0;
    for (std::size_t i = 0; i < width && pos < v.size() && i < v.size() - pos; ++i)
        out = (out << 8) | v[pos + i];
    return out;
}

namespace {

void put_le16(bytes &out, std::size_t value) {
    out.push_back(std::uint8_t(value & 0xFF));
    out.push_back(std::uint8_t((value >> 8) & 0xFF));
}

bytes head(std::size_t total, std::uint8_t command) {
    bytes out;
    out.reserve(total);
    put_le16(out, total);
    out.push_back(protocol_byte);
    out.push_back(command);
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Requests

std::optional<bytes> make_request(std::uint8_t command, view data) {
    if (data.size() > 0xFFFF - 4) return std::nullopt;
    bytes out = head(4 + data.size(), command);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

bytes port_request(std::uint8_t command, std::uint8_t port) {
    bytes out = head(5, command);
    out.push_back(port);
    return out;
}

bytes port_command_request(std::uint8_t port, std::uint8_t cmd) {
    bytes out = head(7, code::port_command);
    out.push_back(port);
    out.push_back(0x00);
    out.push_back(cmd);
    return out;
}

bytes isdu_read_request(std::uint8_t port, std::uint16_t index, std::uint8_t subindex) {
    bytes out = head(8, code::isdu_read);
    out.push_back(port);
    put_le16(out, index);
    out.push_back(subindex);
    return out;
}

std::optional<bytes> isdu_write_request(std::uint8_t port, std::uint16_t index,
                                        std::uint8_t subindex, view data) {
    if (data.size() > isdu_max_data) return std::nullopt;
    bytes out = head(9 + data.size(), code::isdu_write);
    out.push_back(port);
    put_le16(out, index);
    out.push_back(subindex);
    out.push_back(std::uint8_t(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

bytes set_config_request(std::uint8_t port, const port_config &cfg) {
    bytes out = head(set_config_length, code::set_config);
    out.push_back(port);                                   // 4
    out.push_back(cfg.detail);                             // 5
    out.push_back(cfg.mode);                               // 6
    out.push_back(cfg.iol_rev);                            // 7
    out.push_back(cfg.ds_cfg);                             // 8
    out.insert(out.end(), 3, 0x00);                        // 9-11
    out.push_back(cfg.insp_level);                         // 12
    out.push_back(std::uint8_t(cfg.vid >> 8));             // 13-14
    out.push_back(std::uint8_t(cfg.vid & 0xFF));
    out.push_back(std::uint8_t((cfg.did >> 16) & 0xFF));   // 15-17
    out.push_back(std::uint8_t((cfg.did >> 8) & 0xFF));
    out.push_back(std::uint8_t(cfg.did & 0xFF));
    out.insert(out.end(), 16, 0x00);                       // 18-33
    out.push_back(cfg.in_bytes);                           // 34
    out.push_back(cfg.out_bytes);                          // 35
    return out;
}

bytes ds_command_request(std::uint8_t port, std::uint8_t cmd) {
    bytes out = head(6, code::ds_command);
    out.push_back(port);
    out.push_back(cmd);
    return out;
}

std::optional<bytes> ds_chunk_request(std::uint8_t port, std::uint8_t counter, view data) {
    if (data.size() > chunk_max_data) return std::nullopt;
    bytes out = head(8 + data.size(), code::ds_chunk);
    out.push_back(port);
    out.push_back(counter);
    put_le16(out, data.size());
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// ---------------------------------------------------------------------------
// Reply check

reply_check check_reply(view telegram, view accepted_codes, bool per_port) {
    reply_check r;
    r.received = telegram.size();
    if (telegram.size() < 3 || telegram[2] != protocol_byte) {
        r.fault = reply_fault::bad_format;
        return r;
    }
    std::size_t declared = std::size_t(read_le(telegram, 0, 2));
    if (telegram.size() < declared) {
        r.fault = reply_fault::wrong_length;
        r.expected = declared;
        return r;
    }
    // The length field may claim less than the envelope needs; the envelope
    // itself is still required before its fields are read.
    if (telegram.size() < 4) {
        r.fault = reply_fault::wrong_length;
        r.expected = 4;
        return r;
    }
    r.code = telegram[3];
    r.accepted = std::find(accepted_codes.begin(), accepted_codes.end(), r.code) !=
                 accepted_codes.end();
    if (!r.accepted) {
        r.rest = 3;
        return r;
    }
    if (per_port) {
        if (telegram.size() < 5) {
            r.fault = reply_fault::wrong_length;
            r.expected = 5;
            return r;
        }
        r.has_port = true;
        r.port = telegram[4];
        r.rest = 5;
    } else {
        r.rest = 4;
    }
    return r;
}

error_reply classify_error_reply(view conf, std::optional<std::uint8_t> request_port) {
    if (conf.size() == 3 && conf[0] == 0x02 && request_port && conf[1] == *request_port)
        return {error_kind::master_error, conf[2], 0};
    if (conf.size() < 4) return {error_kind::unexpected, 0, 0};
    return {error_kind::iolink, 0, std::uint16_t((conf[2] << 8) | conf[3])};
}

// ---------------------------------------------------------------------------
// Reply payloads

mode_reply decode_mode_reply(view payload) {
    mode_reply r;
    if (payload.size() > 1) r.raw_mode = payload[1];
    if (payload.size() > 2) r.cycle_time = payload[2];
    r.vid = read_be(payload, 5, 2);
    if (payload.size() > 7) r.did = payload.subspan(7);
    return r;
}

std::optional<config_reply> decode_config_reply(view payload) {
    if (payload.size() < config_min_payload) return std::nullopt;
    config_reply r;
    r.detail = payload[1];
    r.mode = payload[2] & 0x0F;
    r.iol_rev = payload[3];
    r.ds_cfg = payload[4];
    r.insp_level = payload[8];
    r.vid = std::uint16_t(read_be(payload, 9, 2));
    r.did = std::uint32_t(read_be(payload, 11, 3));
    r.in_bytes = payload[payload.size() - 2];
    r.out_bytes = payload[payload.size() - 1];
    return r;
}

std::optional<pin_mode> decode_pin_mode_reply(view payload) {
    if (payload.size() < 3) return std::nullopt;
    return pin_mode{payload[1], std::uint8_t(payload[2] & 0x0F)};
}

std::optional<view> decode_isdu_read_reply(view payload) {
    if (payload.empty() || payload[0] != payload.size() - 1) return std::nullopt;
    return payload.subspan(1);
}

std::optional<std::uint16_t> decode_ds_write_start(view payload) {
    if (payload.size() < 3) return std::nullopt;
    return std::uint16_t(read_le(payload, 1, 2));
}

ds_chunk decode_ds_chunk(view reply_data) {
    ds_chunk c;
    if (reply_data.size() < 2) {
        c.state = ds_chunk::status::empty;
        c.final = true;
        return c;
    }
    std::uint8_t counter = reply_data[0];
    c.size = std::size_t(read_le(reply_data, 1, 2));
    c.carried = static_cast<long long>(reply_data.size()) - 3;
    c.final = (counter & ds_final_bit) != 0;
    c.number = counter & 0x7F;
    if (reply_data.size() < c.size + 3) {
        c.state = ds_chunk::status::too_short;
        return c;
    }
    c.data = reply_data.subspan(3, c.size);
    return c;
}

ds_split plan_ds_split(std::size_t image_length, std::size_t chunk_size) {
    ds_split s;
    s.chunk_size = chunk_size;
    if (image_length == 0) {
        s.state = ds_split::status::empty_image;
        return s;
    }
    if (chunk_size == 0) {
        s.state = ds_split::status::zero_chunk_size;
        return s;
    }
    s.chunks = (image_length + chunk_size - 1) / chunk_size;
    if (s.chunks > ds_max_chunks) {
        s.state = ds_split::status::too_many_chunks;
        return s;
    }
    s.final_number = s.chunks - 1;
    return s;
}

}  // namespace brevant::tmg
