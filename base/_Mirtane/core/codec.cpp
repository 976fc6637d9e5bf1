#include "codec.hpp"

#include <cfenv>
#include <cmath>

namespace brevant::core {

namespace {

// Bit `pos` of `value`, most significant first; zero outside the octets.
int bit_at(std::span<const std::uint8_t> value, long long pos) {
    if (pos < 0 || pos >= static_cast<long long>(value.size()) * 8) return 0;
    return (value[static_cast<std::size_t>(pos / 8)] >> (7 - pos % 8)) & 1;
}

octets pack(const std::vector<std::uint8_t> &bits) {
    octets out((bits.size() + 7) / 8, 0);
    for (std::size_t i = 0; i < bits.size(); ++i)
        if (bits[i]) out[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
    return out;
}

}  // namespace

const char *var_fault(long long varBits) {
    if (varBits < 0 || varBits > max_var_bits)
        return "a variable holds 0 to 1856 bits (232 octets, what an ISDU can carry)";
    return nullptr;
}

const char *layout_fault(long long varBits, long long offs, long long len) {
    if (const char *fault = var_fault(varBits)) return fault;
    if (offs < 0) return "a bit offset is negative";
    if (len < 1) return "an item has no bits";
    if (offs > varBits || len > varBits - offs) return "the item lies beyond its variable";
    return nullptr;
}

std::optional<octets> cut_item(std::span<const std::uint8_t> value, long long varBits,
                               long long offs, long long len) {
    if (layout_fault(varBits, offs, len)) return std::nullopt;
    // Bounded by max_var_bits from here on: none of this can overflow.
    const long long width = (len + 7) / 8 * 8;
    const long long end = varBits - offs;
    std::vector<std::uint8_t> bits(static_cast<std::size_t>(width), 0);
    // Only the item's own bits are copied: the octet padding above it is zero.
    for (long long i = width - len; i < width; ++i)
        bits[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(bit_at(value, end - width + i));
    return pack(bits);
}

std::optional<octets> merge_items(const std::optional<std::span<const std::uint8_t>> &base,
                                  long long varBits, std::span<const item_place> items,
                                  std::span<const std::uint8_t> src, bool ownPosition) {
    if (var_fault(varBits)) return std::nullopt;
    for (const auto &item : items)
        if (layout_fault(varBits, item.offs, item.len)) return std::nullopt;
    std::vector<std::uint8_t> bits;
    if (base) {
        bits.resize(base->size() * 8);
        for (std::size_t i = 0; i < bits.size(); ++i)
            bits[i] = static_cast<std::uint8_t>(bit_at(*base, static_cast<long long>(i)));
    } else {
        bits.assign(static_cast<std::size_t>(varBits), 0);
    }
    const long long nbits = static_cast<long long>(bits.size());
    const long long srcBits = static_cast<long long>(src.size()) * 8;
    for (const auto &item : items) {
        const long long first = varBits - item.offs - item.len, last = varBits - item.offs;
        if (last > nbits) return std::nullopt;  // a stored value shorter than its variable
        const long long from = ownPosition ? first : srcBits - item.len;
        for (long long k = 0; k < item.len; ++k)
            bits[static_cast<std::size_t>(first + k)] =
                static_cast<std::uint8_t>(bit_at(src, from + k));
    }
    return pack(bits);
}

int min_cycle_code(double ms) {
    static constexpr double bases[] = {0.1, 0.4, 1.6};
    // Nearest integer, a half going to the even neighbour.
    const int saved = std::fegetround();
    std::fesetround(FE_TONEAREST);
    double offset = 0.0, m = 0.0;
    int i = 0;
    for (;; ++i) {
        m = std::nearbyint((ms - offset) / bases[i]);
        if (m <= 63 || i == 2) break;
        offset += 64 * bases[i];
    }
    std::fesetround(saved);
    if (m > 63) m = 63;  // slower than IO-Link can state: the slowest code it has
    if (m < 0) m = 0;
    return i * 64 + static_cast<int>(m);
}

std::optional<std::vector<ds_list>> ds_index_lists(std::span<const ds_param> params,
                                                   std::span<const long long> continuation) {
    std::vector<ds_list> lists;
    // Storing under an index already stored replaces its content in place, as
    // a mapping keeps a key's first position.
    auto store = [&lists](long long index, octets content) {
        for (auto &l : lists)
            if (l.index == index) {
                l.content = std::move(content);
                return;
            }
        lists.push_back({index, std::move(content)});
    };
    octets current;
    std::size_t count = 0, next = 0;
    long long listIndex = 3;
    for (const auto &p : params) {
        if (++count > ds_list_entries) {
            if (continuation.empty()) return std::nullopt;
            const long long n = static_cast<long long>(continuation.size());
            const long long idx = next < continuation.size()
                                      ? continuation[next]
                                      : continuation.back() + static_cast<long long>(next) + 1 - n;
            if (idx < 0 || idx > 0xFFFF) return std::nullopt;
            ++next;
            current.push_back(static_cast<std::uint8_t>(idx >> 8));
            current.push_back(static_cast<std::uint8_t>(idx & 0xFF));
            store(listIndex, std::move(current));
            current = {};
            listIndex = idx;
            count -= ds_list_entries;
        }
        current.push_back(static_cast<std::uint8_t>(p.index >> 8));
        current.push_back(static_cast<std::uint8_t>(p.index & 0xFF));
        current.push_back(p.subindex);
    }
    current.push_back(0);
    current.push_back(0);
    store(listIndex, std::move(current));
    return lists;
}

}  // namespace brevant::core
