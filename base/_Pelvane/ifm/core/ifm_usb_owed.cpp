#include "ifm_usb_owed.hpp"

#include "ifm_usb_frame.hpp"

#include <algorithm>

namespace brevant::ifm {
namespace {

constexpr std::string_view kFrameStart("\x01\x01", 2);

// Where a frame may begin in `input`: its start octets, or a last octet that
// may be the first of them; npos when neither.
std::size_t frame_start(const std::string &input, std::size_t from = 0) {
    std::size_t at = input.find(kFrameStart, from);
    if (at != std::string::npos) return at;
    if (input.size() > from && input.back() == kFrameStart[0]) return input.size() - 1;
    return std::string::npos;
}

}  // namespace

void owe_reply(OwedReplies &owed, OwedReply reply) {
    owed.push_back(reply);
    if (owed.size() > kOwedRepliesKept)
        owed.erase(owed.begin(), owed.begin() + std::ptrdiff_t(owed.size() - kOwedRepliesKept));
}

void expire_owed(OwedReplies &owed, double now) {
    std::erase_if(owed, [now](const OwedReply &o) { return !(now < o.until); });
}

std::size_t settle_owed(OwedReplies &owed, std::string &input, std::uint64_t max_length) {
    std::size_t taken = 0;
    while (!owed.empty() && !input.empty()) {
        OwedReply &first = owed.front();
        if (first.rest > 0) {
            // The rest of a reply begun ends where the next frame starts,
            // if that comes sooner than its length said.
            std::size_t limit = static_cast<std::size_t>(std::min<std::uint64_t>(first.rest, input.size()));
            std::size_t next = frame_start(input);
            if (next != std::string::npos && next < limit) {
                input.erase(0, next);
                owed.erase(owed.begin());
                continue;
            }
            input.erase(0, limit);
            first.rest -= limit;
            if (first.rest == 0) owed.erase(owed.begin());
            continue;
        }
        std::size_t at = frame_start(input);
        input.erase(0, at == std::string::npos ? input.size() : at);
        if (input.size() < kUsbHeaderSize) break;
        UsbHeader h = usb_header(std::string_view(input).substr(0, kUsbHeaderSize));
        if (h.error != UsbHeaderError::None || h.length > max_length) {
            input.erase(0, kFrameStart.size());
            continue;
        }
        if (input.size() - kUsbHeaderSize < h.length) break;
        input.erase(0, kUsbHeaderSize + static_cast<std::size_t>(h.length));
        owed.erase(owed.begin());
        ++taken;
    }
    return taken;
}

}  // namespace brevant::ifm
