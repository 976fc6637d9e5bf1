#include "turck_objects.hpp"

#include <algorithm>
#include <stdexcept>

namespace brevant::turck {

std::uint64_t le_uint(View data) {
    std::uint64_t v = 0;
    std::size_t n = std::min<std::size_t>(data.size(), 8);
    for (std::size_t i = n; i-- > 0;) v = (v << 8) | data[i];
    return v;
}

std::uint64_t be_uint(View data) {
    std::uint64_t v = 0;
    std::size_t n = std::min<std::size_t>(data.size(), 8);
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | data[i];
    return v;
}

std::size_t port_count(std::size_t objectSize) {
    return objectSize < kPortCfgHead ? 0 : (objectSize - kPortCfgHead) / kPortBlock;
}

PortBlock decode_port_block(View b) {
    if (b.size() != kPortBlock) throw std::invalid_argument("a port block has 16 bytes");
    PortBlock r{};
    r.modeValue = b[0] & 0x0F;
    r.validation = b[0] & 0x03;
    r.dsCode = (b[0] >> 4) & 0x03;
    r.quickStartup = (b[0] & 0x40) != 0;
    r.iol10 = (b[2] & 0x01) != 0;
    r.noDiagPdInvalid = (b[2] & 0x02) != 0;
    r.diagDeactivate = b[2] & 0x0C;
    r.mapIn = (b[2] >> 4) & 0x03;
    r.mapOut = (b[2] >> 6) & 0x03;
    r.vid = static_cast<unsigned>(le_uint(b.subspan(8, 2)));
    r.did = static_cast<unsigned>(le_uint(b.subspan(10, 3)));
    return r;
}

void set_mode(std::span<std::uint8_t> b, unsigned modeCode, unsigned dsCode) {
    b[0] = static_cast<std::uint8_t>((b[0] & 0xC0) | (modeCode & 0x0F) | ((dsCode & 0x03) << 4));
}

void set_iol_rev(std::span<std::uint8_t> b, bool iol10) {
    b[2] = static_cast<std::uint8_t>(iol10 ? (b[2] | 0x01) : (b[2] & 0xFE));
}

void set_vid(std::span<std::uint8_t> b, unsigned vid) {
    if (vid > 0xFFFF) throw std::overflow_error("int too big to convert");
    b[8] = vid & 0xFF;
    b[9] = (vid >> 8) & 0xFF;
}

void set_did(std::span<std::uint8_t> b, unsigned did) {
    if (did > 0xFFFFFF) throw std::overflow_error("int too big to convert");
    b[10] = did & 0xFF;
    b[11] = (did >> 8) & 0xFF;
    b[12] = (did >> 16) & 0xFF;
}

void set_pin2_output(std::span<std::uint8_t> object, unsigned port, bool output) {
    if (port >= kBitPorts || object.size() < kPortCfgHead)
        throw std::invalid_argument("pin 2 of this port has no place in the head");
    std::uint8_t bit = static_cast<std::uint8_t>(2u << (2 * port));
    object[4] = static_cast<std::uint8_t>(output ? (object[4] | bit) : (object[4] & ~bit));
}

Bytes output_slot(View pd) {
    if (pd.size() > kSlot) throw std::length_error("process data longer than a port's slot");
    Bytes slot(kSlot, 0);
    std::size_t i = 0;
    for (; i + 1 < pd.size(); i += 2) {
        slot[i] = pd[i + 1];
        slot[i + 1] = pd[i];
    }
    if (i < pd.size()) slot[i + 1] = pd[i];
    return slot;
}

std::vector<HistoryEntry> parse_history(View object) {
    std::vector<HistoryEntry> out;
    if (object.size() < kHistoryHead) return out;
    std::size_t n = (object.size() - kHistoryHead) / kEntry;
    if (n == 0) return out;
    std::size_t w = static_cast<std::size_t>(le_uint(object.subspan(0, 2))) % n;
    std::size_t c = static_cast<std::size_t>(le_uint(object.subspan(2, 2)));
    out.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
        std::size_t s = (w + k) % n;
        View e = object.subspan(kHistoryHead + kEntry * s, kEntry);
        HistoryEntry h;
        h.port = static_cast<int>(e[4] & 0x0F) - 1;
        h.current = c >= n || k >= n - c;
        h.raw = {e[0], e[1], e[2], e[3], e[5], e[6], e[7]};
        out.push_back(h);
    }
    return out;
}

std::vector<ActiveEvent> parse_active_events(View object) {
    std::vector<ActiveEvent> out;
    // A last entry cut short still counts while it has its port byte: its
    // code is made of the code bytes present (0 when there are none).
    for (std::size_t i = 2; i + 2 <= object.size(); i += 4) {
        unsigned q = object[i];
        View code = object.subspan(i + 2, std::min<std::size_t>(2, object.size() - (i + 2)));
        out.push_back({object[i + 1] & 0x0Fu, q & 7u, (q >> 3) & 1u, (q >> 4) & 3u, (q >> 6) & 3u,
                       static_cast<unsigned>(be_uint(code))});
    }
    return out;
}

}  // namespace brevant::turck
