#include "tmg/core/tmg_ds_image.hpp"

#include <algorithm>

namespace brevant::tmg {

std::uint16_t crc16_xmodem(view data, std::uint16_t crc) {
    for (std::uint8_t byte : data) {
        unsigned t = ((crc >> 8) ^ byte) & 0xFF;
        t ^= t >> 4;
        crc = std::uint16_t((crc << 8) ^ (t << 12) ^ (t << 5) ^ t);
    }
    return crc;
}

namespace {

struct layout {
    std::size_t header;      // image length less the size field's value
    std::size_t field_base;  // where the size field starts, less 2
    std::size_t content;     // offset of the content area
    std::uint16_t crc_start;
};

constexpr layout basic_layout{2, 0, ds_basic_content_offset, 0xFFFF};
constexpr layout v3_layout{ds_v3_content_offset, 3, ds_v3_content_offset, 0x0000};

}  // namespace

std::optional<bytes> build_ds_image(const ds_identity &id, view content, bool v3) {
    const layout &lay = v3 ? v3_layout : basic_layout;
    std::size_t size = v3 ? content.size() : content.size() + 13;
    if (size > 0xFFFF) return std::nullopt;

    bytes image;
    image.reserve(lay.content + content.size());
    image.push_back(0);  // CRC, filled in below
    image.push_back(0);
    if (v3) image.insert(image.end(), std::begin(ds_v3_tag), std::end(ds_v3_tag));
    image.push_back(std::uint8_t(size & 0xFF));
    image.push_back(std::uint8_t(size >> 8));
    for (int shift = 24; shift >= 0; shift -= 8) image.push_back(std::uint8_t(id.chksum >> shift));
    image.push_back(std::uint8_t(id.vid >> 8));
    image.push_back(std::uint8_t(id.vid & 0xFF));
    for (int shift = 16; shift >= 0; shift -= 8) image.push_back(std::uint8_t(id.did >> shift));
    image.insert(image.end(), v3 ? 3 : 2, 0x00);
    image.insert(image.end(), content.begin(), content.end());

    view covered = view(image).subspan(lay.field_base + 2);
    std::uint16_t crc = crc16_xmodem(covered, lay.crc_start);
    image[0] = std::uint8_t(crc & 0xFF);
    image[1] = std::uint8_t(crc >> 8);
    return image;
}

ds_parsed parse_ds_image(view image, bool v3) {
    const layout &lay = v3 ? v3_layout : basic_layout;
    ds_parsed p;
    p.have = static_cast<long long>(image.size()) - static_cast<long long>(lay.header);
    p.size_field = std::uint32_t(read_le(image, lay.field_base + 2, 2));
    if (p.have != static_cast<long long>(p.size_field)) {
        p.state = ds_parsed::status::size_mismatch;
        return p;
    }
    p.id.chksum = std::uint32_t(read_be(image, lay.field_base + 4, 4));
    p.id.vid = std::uint16_t(read_be(image, lay.field_base + 8, 2));
    p.id.did = std::uint32_t(read_be(image, lay.field_base + 10, 3));
    if (p.size_field == 0 || p.id.vid == 0) {
        p.state = ds_parsed::status::empty;
        return p;
    }
    // The size matched, so the image reaches past every header field.
    std::uint16_t stored = std::uint16_t(read_le(image, 0, 2));
    if (stored != crc16_xmodem(image.subspan(lay.field_base + 2), lay.crc_start)) {
        p.state = ds_parsed::status::crc_mismatch;
        return p;
    }
    if (v3 && !std::equal(std::begin(ds_v3_tag), std::end(ds_v3_tag), image.begin() + 2)) {
        p.state = ds_parsed::status::bad_header;
        return p;
    }
    p.content = image.subspan(std::min(lay.content, image.size()));
    return p;
}

}  // namespace brevant::tmg
