// Data-storage content list: the flat byte form in which a device's
// data-storage parameters travel inside the vendor images of a master.
//
// Each entry is index (2 bytes, byte order chosen by the caller), subindex
// (1 byte), length (1 byte) and that many data bytes; nothing frames the list.
// An index of 0 ends the list for the reader, so content may be zero-padded.
//
// Plain C++: no interpreter types, every read bounds-checked against the view.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace brevant::core {

enum class byte_order { little, big };

struct ds_entry {
    std::uint16_t index;
    std::uint8_t subindex;
    std::span<const std::uint8_t> data;  // a view into the decoded buffer
};

// Where decoding stopped on an entry that claims more bytes than are left.
// `end` is the offset just past what the entry declares: past its data when
// its header is complete, past its 4-byte header when the header itself is
// cut short.
struct ds_too_short {
    std::size_t end;
};

struct ds_decoded {
    std::vector<ds_entry> entries;     // in the order they stand, repeats kept
    std::optional<ds_too_short> error; // set: the content is unusable
};

// Largest data block one entry can carry (its length field is one byte).
inline constexpr std::size_t ds_max_entry_data = 255;

// Read the entries of `content` up to its end or the first zero index. On a
// truncated entry, `error` is set and `entries` holds what came before it.
ds_decoded decode_ds_content(std::span<const std::uint8_t> content, byte_order order);

// Append one entry to `out`. Returns false, leaving `out` untouched, when
// `data` is longer than one entry can carry.
bool append_ds_entry(std::vector<std::uint8_t> &out, std::uint16_t index,
                     std::uint8_t subindex, std::span<const std::uint8_t> data,
                     byte_order order);

}  // namespace brevant::core
