// IO-Link M-sequence capability octet of direct parameter page 1: the M-sequence
// types of the OPERATE and PREOPERATE modes. Plain C++, no interpreter headers.
#pragma once

#include <array>
#include <cstdint>

namespace brevant::core::mseq {

struct Type {
    const char *type;  // nullptr: reserved code
    int isduLength;    // on-request data octets per M-sequence
};

struct PreoperateType {
    const char *type;
    int isduLength;
    int minRecoveryBitTime;
};

inline constexpr bool isdu_supported(std::uint8_t cap) { return cap & 0x01; }
inline constexpr unsigned operate_code(std::uint8_t cap) { return (cap >> 1) & 0x07; }
inline constexpr unsigned preoperate_code(std::uint8_t cap) { return (cap >> 4) & 0x03; }

// OPERATE mode of a device without process data, by OPERATE code.
inline constexpr std::array<Type, 8> operate_without_pd{{
    {"TYPE_0", 1},
    {"TYPE_1_2", 2},
    {nullptr, 0},
    {nullptr, 0},
    {nullptr, 0},
    {nullptr, 0},
    {"TYPE_1_V", 8},
    {"TYPE_1_V", 32},
}};

// OPERATE mode of a device with more than two octets of input or output data.
inline constexpr Type operate_interleaved{"TYPE_1_1/1_2", 2};

// OPERATE mode of a device with at most two octets each way: type "TYPE_2_<n>".
inline constexpr int type2_isdu_length = 1;
inline constexpr const char *type2_prefix = "TYPE_2_";

// PREOPERATE mode, by PREOPERATE code.
inline constexpr std::array<PreoperateType, 4> preoperate{{
    {"TYPE_0", 1, 100},
    {"TYPE_1_2", 2, 100},
    {"TYPE_1_V", 8, 210},
    {"TYPE_1_V", 32, 550},
}};

}  // namespace brevant::core::mseq
