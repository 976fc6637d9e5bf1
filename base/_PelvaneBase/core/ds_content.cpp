#include "core/ds_content.hpp"

namespace brevant::core {

ds_decoded decode_ds_content(std::span<const std::uint8_t> content, byte_order order) {
    ds_decoded out;
    const std::size_t n = content.size();
    std::size_t i = 0;
    while (i < n) {
        // A lone last byte is read as the whole index, so a single zero byte of
        // padding still ends the list cleanly.
        std::uint16_t index;
        if (n - i >= 2) {
            auto b0 = content[i], b1 = content[i + 1];
            index = order == byte_order::big ? std::uint16_t((b0 << 8) | b1)
                                             : std::uint16_t((b1 << 8) | b0);
        } else {
            index = content[i];
        }
        if (index == 0) break;
        if (n - i < 4) {
            out.error = ds_too_short{i + 4};
            return out;
        }
        std::uint8_t subindex = content[i + 2];
        std::size_t length = content[i + 3];
        std::size_t end = i + 4 + length;
        if (end > n) {
            out.error = ds_too_short{end};
            return out;
        }
        out.entries.push_back({index, subindex, content.subspan(i + 4, length)});
        i = end;
    }
    return out;
}

bool append_ds_entry(std::vector<std::uint8_t> &out, std::uint16_t index,
                     std::uint8_t subindex, std::span<const std::uint8_t> data,
                     byte_order order) {
    if (data.size() > ds_max_entry_data) return false;
    std::uint8_t hi = std::uint8_t(index >> 8), lo = std::uint8_t(index & 0xFF);
    if (order == byte_order::big) {
        out.push_back(hi);
        out.push_back(lo);
    } else {
        out.push_back(lo);
        out.push_back(hi);
    }
    out.push_back(subindex);
    out.push_back(std::uint8_t(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    return true;
}

}  // namespace brevant::core
