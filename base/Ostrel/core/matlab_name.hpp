// Matlab field names: any text turned into ASCII letters, digits and
// underscores. Works on code points; plain C++, no interpreter headers.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace brevant::core::matlab {

struct Spelling {
    char32_t from;
    std::string_view to;
};

// German umlauts, sharp s and four accented vowels spelled in ASCII; every
// other non-ASCII character is left for the field-name step to replace.
inline constexpr std::array<Spelling, 11> ascii_spellings{{
    {U'\u00E4', "ae"}, {U'\u00F6', "oe"}, {U'\u00FC', "ue"}, {U'\u00C4', "Ae"},
    {U'\u00D6', "Oe"}, {U'\u00DC', "Ue"}, {U'\u00DF', "ss"}, {U'\u00E9', "e"},
    {U'\u00E8', "e"},  {U'\u00E1', "a"},  {U'\u00E0', "a"},
}};

inline const Spelling *spelling_of(char32_t c) {
    for (const auto &s : ascii_spellings)
        if (s.from == c) return &s;
    return nullptr;
}

// The text with the eleven spellings applied; other characters unchanged.
inline std::u32string to_ascii(std::u32string_view name) {
    std::u32string out;
    out.reserve(name.size());
    for (char32_t c : name) {
        if (const Spelling *s = spelling_of(c))
            for (char a : s->to) out += static_cast<char32_t>(a);
        else
            out += c;
    }
    return out;
}

inline constexpr bool is_ascii_alnum(char32_t c) {
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
}

// The field name of a text: backslashes to "_", the ASCII spellings, every
// other character outside [A-Za-z0-9_] (and "." when `dot`) to "_", runs of
// "_" to one, no "_" at either end, and a prefix for an all-digit name.
inline std::string field_name(std::u32string_view name, bool index, bool dot) {
    std::string mapped;
    mapped.reserve(name.size());
    for (char32_t c : to_ascii(name)) {
        bool keep = is_ascii_alnum(c) || c == U'_' || (dot && c == U'.');
        mapped += keep ? static_cast<char>(c) : '_';
    }
    std::string out;
    out.reserve(mapped.size());
    for (char c : mapped)
        if (!(c == '_' && !out.empty() && out.back() == '_')) out += c;
    auto first = out.find_first_not_of('_');
    if (first == std::string::npos) return {};
    out = out.substr(first, out.find_last_not_of('_') - first + 1);
    bool all_digits = true;
    for (char c : out) all_digits = all_digits && c >= '0' && c <= '9';
    if (all_digits) out.insert(0, index ? "index_" : "subIdx_");
    return out;
}

}  // namespace brevant::core::matlab
