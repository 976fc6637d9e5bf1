#include "iq2_late.hpp"

#include <algorithm>
#include <utility>

namespace brevant::iq2 {

int request_key(View request) {
    if (request.size() < 3) return -1;
    return ((request[1] & kChannelMask) << 8) | (request[2] | 0x80);
}

int answer_key(View answer) {
    if (answer.size() < 3 || (answer[1] & kChannelMask) == 0) return -1;
    return ((answer[1] & kChannelMask) << 8) | answer[2];
}

bool sound(View answer) {
    return answer.size() >= 2 && (answer[1] & kChecksumMask) == checksum6(answer);
}

namespace {

View view_of(const std::string &s) {
    return View(reinterpret_cast<const std::uint8_t *>(s.data()), s.size());
}

// The first offset in `octets` where a whole answer passing its checksum
// stands; with `key` >= 0 only an answer of that kind or an error report.
std::size_t first_sound(View octets, int key) {
    for (std::size_t at = 0; at < octets.size(); ++at) {
        const std::size_t whole = 1 + static_cast<std::size_t>(octets[at]);
        if (whole == 1 || octets.size() - at < whole) continue;
        const View one = octets.subspan(at, whole);
        if (!sound(one)) continue;
        const int got = answer_key(one);
        if (key < 0 || got == key || got < 0) return at;
    }
    return std::string::npos;
}

}  // namespace

Resumed resume(const std::string &partial, const std::string &tail, int key) {
    if (partial.empty()) return {Resumed::Finished, 0};
    const std::size_t whole = 1 + static_cast<unsigned char>(partial[0]);
    const std::size_t need = whole > partial.size() ? whole - partial.size() : 0;
    if (tail.size() >= need) {
        if (sound(view_of(partial + tail.substr(0, need)))) return {Resumed::Finished, need};
        // Whatever came is the stream's own; where no whole answer stands
        // in it, its first octet begins the next.
        const std::size_t at = first_sound(view_of(tail), -1);
        return {Resumed::Abandoned, at == std::string::npos ? 0 : at};
    }
    const std::size_t at = first_sound(view_of(tail), key);
    if (at != std::string::npos) return {Resumed::Abandoned, at};
    return {Resumed::More, 0};
}

void LateAnswers::expire(double now) {
    std::erase_if(owed_, [now](const Owed &o) { return o.deadline <= now; });
    if (partial_.deadline <= now) partial_ = {};
}

Partial LateAnswers::take_partial() { return std::exchange(partial_, Partial{}); }

void LateAnswers::settle_waiting(const std::string &bytes, double deadline) {
    if (partial_.octets.empty()) partial_.deadline = deadline;
    partial_.octets = settle_all(partial_.octets + bytes);
}

std::deque<LateAnswers::Owed>::iterator LateAnswers::first_of(int key) {
    return std::find_if(owed_.begin(), owed_.end(), [key](const Owed &o) { return o.key == key; });
}

bool LateAnswers::owes(int key) const {
    return std::any_of(owed_.begin(), owed_.end(), [key](const Owed &o) { return o.key == key; });
}

double LateAnswers::deadline_of(int key) const {
    double latest = 0;
    for (const Owed &o : owed_)
        if (o.key == key) latest = std::max(latest, o.deadline);
    return latest;
}

void LateAnswers::give_up(int key) {
    std::erase_if(owed_, [key](const Owed &o) { return o.key == key; });
}

bool LateAnswers::settle(View answer) {
    if (owed_.empty()) return false;
    const int key = answer_key(answer);
    if (key < 0) {
        owed_.pop_front();
        return true;
    }
    auto it = first_of(key);
    if (it == owed_.end()) return false;
    owed_.erase(it);
    return true;
}

std::string LateAnswers::settle_all(const std::string &bytes) {
    const View all(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size());
    std::size_t at = 0;
    while (at < all.size()) {
        // A zero length octet announces nothing.
        const std::size_t whole = 1 + static_cast<std::size_t>(all[at]);
        if (whole == 1) {
            ++at;
            continue;
        }
        if (all.size() - at < whole) return bytes.substr(at);
        settle(all.subspan(at, whole));
        at += whole;
    }
    return {};
}

bool LateAnswers::own(View answer, int key) {
    const int got = answer_key(answer);
    if (got < 0 || got == key || !sound(answer)) return true;
    // A whole answer of another command cannot be this request's, owed or
    // not: a copy delivered twice or one held past its wait is never owed.
    auto it = first_of(got);
    if (it != owed_.end()) owed_.erase(it);
    return false;
}

void LateAnswers::owe(int key, int count, double deadline) {
    if (key < 0) return;
    for (int i = 0; i < count; ++i) {
        if (owed_.size() >= kMaxOwed) owed_.pop_front();
        owed_.push_back({key, deadline});
    }
}

}  // namespace brevant::iq2
