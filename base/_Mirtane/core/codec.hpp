// Byte-level codecs of the simulated device: record items and array elements
// cut out of and merged into a parameter's octets, the minimum-cycle-time code
// of direct parameter page 1 and the data-storage index lists.
//
// A parameter of L bits is held left-aligned in ceil(L / 8) octets, position 0
// being the most significant bit of the first octet. An item with bit offset o
// and length l (offsets count from the least significant end, as the IODD
// gives them) occupies the positions L - o - l up to, not including, L - o.
//
// Plain C++: no interpreter types; bits outside a given buffer read as zero,
// so short or hostile input never reads out of bounds.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace brevant::core {

using octets = std::vector<std::uint8_t>;

// The longest variable an ISDU can carry: 232 octets.
inline constexpr long long max_var_bits = 232 * 8;

// What makes a layout one that IO-Link does not allow, or nothing: a variable
// longer than an ISDU can carry (or of negative length), a negative bit
// offset, an item of no bits, an item beyond its variable. Any values are safe to check: the
// checks do no arithmetic that can overflow.
const char *var_fault(long long varBits);
const char *layout_fault(long long varBits, long long offs, long long len);

// The item right-aligned in whole octets with zero bits above it: the window
// of ceil(l / 8) octets that ends where the item ends. A value shorter than
// the variable reads as zeros where it has no bits. Nothing for a layout with
// a fault.
std::optional<octets> cut_item(std::span<const std::uint8_t> value, long long varBits,
                               long long offs, long long len);

// One item of a merge: where it lies in the variable.
struct item_place {
    long long offs;
    long long len;
};

// Merge items of `src` into a base value. The base is `base` when given, else
// `varBits` zero bits. With `ownPosition` each item is taken from `src` at its
// own place in the variable (a whole-record write); otherwise from the last
// bits of `src` (a subindex write, right-aligned). Missing source bits are
// zeros. Returns nothing for a layout with a fault or when an item lies
// outside the base.
std::optional<octets> merge_items(const std::optional<std::span<const std::uint8_t>> &base,
                                  long long varBits, std::span<const item_place> items,
                                  std::span<const std::uint8_t> src, bool ownPosition);

// The MinCycleTime octet for a minimum cycle time in milliseconds: time base
// 0.1 ms up to 6.3 ms, 0.4 ms from 6.4 ms, 1.6 ms from 32 ms. Times beyond
// the last base (132.8 ms) are given the largest code, 0xBF.
int min_cycle_code(double ms);

// Data-storage index lists: at most 70 entries of index (2 octets, most
// significant first) and subindex (1 octet) per list; a full list is closed by
// the index of the list that continues it, the last by 0x00 0x00. The first
// list is index 3; continuation lists take the indexes of `continuation` in
// order and then the indexes that follow its last one.
struct ds_param {
    std::uint16_t index;
    std::uint8_t subindex;
};
struct ds_list {
    long long index;
    octets content;
};
inline constexpr std::size_t ds_list_entries = 70;
// Nothing when another list is needed and `continuation` is empty, or a list
// index does not fit 16 bits.
std::optional<std::vector<ds_list>> ds_index_lists(std::span<const ds_param> params,
                                                   std::span<const long long> continuation);

}  // namespace brevant::core
