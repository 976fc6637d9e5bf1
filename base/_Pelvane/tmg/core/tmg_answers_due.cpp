#include "tmg/core/tmg_answers_due.hpp"

#include <algorithm>
#include <array>

namespace brevant::tmg {
namespace {

constexpr int master_error = 0x02;

// The confirmations of a request's command (none beyond -1 slots).
std::array<int, 2> confirmations(int command) {
    switch (command) {
    case code::isdu_read: return {code::isdu_read_conf, -1};
    case code::isdu_write: return {code::isdu_write_conf, -1};
    case 0x0C: return {0x0C, 0x0A};  // to all ports confirmed as a read of all
    default: return {command, -1};
    }
}

bool answered_with(int asked, int command) {
    if (command < 0) return false;
    if (command == asked || command == master_error) return true;
    for (int c : confirmations(asked))
        if (c == command) return true;
    return false;
}

}  // namespace

telegram_head head_of(view telegram) {
    telegram_head h;
    if (telegram.size() > 3) h.command = telegram[3];
    if (telegram.size() > 4) h.port = telegram[4];
    return h;
}

bool may_answer(telegram_head asked, telegram_head answer) {
    return asked.port == answer.port && answered_with(asked.command, answer.command);
}

bool may_pass_for(telegram_head earlier, telegram_head next) {
    if (earlier.port != next.port) return false;
    for (int c : confirmations(next.command))
        if (answered_with(earlier.command, c)) return true;
    return false;
}

void note_due(due_answers &dues, telegram_head asked, const exchange_end &end) {
    const double slack = end.patience / 2;
    const std::size_t n = end.sent.size();
    switch (end.how) {
    case exchange_end::outcome::answered: {
        const double answer_time = n ? std::max(0.0, end.ended - end.sent.front()) : 0.0;
        for (std::size_t k = 1; k < n; ++k)
            dues.push_back({asked, end.ended + double(k) * answer_time + slack});
        break;
    }
    case exchange_end::outcome::given_up:
        for (std::size_t k = 0; k < n; ++k) dues.push_back({asked, end.ended + slack});
        break;
    case exchange_end::outcome::interrupted: {
        const double given_up = n ? std::max(end.sent.front() + end.budget, end.ended) : end.ended;
        for (std::size_t k = 0; k < n; ++k) dues.push_back({asked, given_up + slack});
        break;
    }
    }
    if (dues.size() > due_answers_kept)
        dues.erase(dues.begin(), dues.begin() + std::ptrdiff_t(dues.size() - due_answers_kept));
}

void expire_due(due_answers &dues, double now) {
    std::erase_if(dues, [now](const due_answer &d) { return !(now < d.until); });
}

bool take_due(due_answers &dues, telegram_head answer, double now) {
    expire_due(dues, now);
    auto it = std::find_if(dues.begin(), dues.end(),
                           [answer](const due_answer &d) { return may_answer(d.asked, answer); });
    if (it == dues.end()) return false;
    dues.erase(it);
    return true;
}

double due_passing_for(const due_answers &dues, telegram_head next, double now) {
    double until = 0;
    for (const auto &d : dues)
        if (now < d.until && may_pass_for(d.asked, next)) until = std::max(until, d.until);
    return until;
}

}  // namespace brevant::tmg
