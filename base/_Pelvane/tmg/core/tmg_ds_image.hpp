// The TMG data-storage image: the block in which a master keeps the
// data-storage content of a port, in its basic and version-3 layouts, with its
// CRC-16 (polynomial 0x1021, no reflection, no final XOR).
//
// Basic:     [CRC LE16][size LE16 = 13 + content][chksum BE32][VID BE16]
//            [DID BE24][00 00][content, index LE]; CRC from 0xFFFF over byte 2 on.
// Version 3: [CRC LE16][41 1F 01][size LE16 = content][chksum BE32][VID BE16]
//            [DID BE24][00 00][00][content, index BE]; CRC from 0 over byte 5 on.
//
// The content area itself is the data-storage content list (entries of index,
// subindex, length, value); this file only frames it.
//
// Plain C++: no interpreter types, every read bounds-checked.
#pragma once

#include "tmg/core/tmg_telegram.hpp"

namespace brevant::tmg {

std::uint16_t crc16_xmodem(view data, std::uint16_t crc);

struct ds_identity {
    std::uint32_t chksum = 0;
    std::uint16_t vid = 0;
    std::uint32_t did = 0;  // the low 24 bits are written
};

// Layout constants.
inline constexpr std::uint8_t ds_v3_tag[3] = {0x41, 0x1F, 0x01};
inline constexpr std::size_t ds_basic_content_offset = 15;
inline constexpr std::size_t ds_v3_content_offset = 19;

// The image around `content`. Empty when the size field cannot hold it.
std::optional<bytes> build_ds_image(const ds_identity &id, view content, bool v3);

struct ds_parsed {
    enum class status {
        ok,
        empty,          // size field 0 or vendor ID 0: no data storage held
        size_mismatch,  // size field and image length disagree
        crc_mismatch,
        bad_header,     // version 3 without its format tag
    } state = status::ok;
    long long have = 0;           // image length less the header length
    std::uint32_t size_field = 0;
    ds_identity id;
    view content;                 // ok: the content area
};

// Check and split a joined image. The checks run in a fixed order (size,
// empty, CRC, tag) and the first that fails decides.
ds_parsed parse_ds_image(view image, bool v3);

}  // namespace brevant::tmg
